// CompactKVStore beside other compactions of the same key index. The bottom level holds
// a table of a* keys and one of c* keys with a gap between them; CompactKVStore merges
// the bottom level into one run from a to c, while a table of b* keys reaches the
// bottom level another way (the engine's own compaction, or a CompactKVStore from a
// CompactionCallback), in either order. Every call answers OK, no compaction fails, and
// every document reads back, also after a Sync and a reopen.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "libkrill/krill.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"
#include "tests/lsm/lsm_tree_test_util.h"

namespace krill {
namespace {

using Access = LSMTreeTestAccess;

// Where the test's action runs: at the first callback call on the host's thread (a
// compaction CompactKVStore runs there), or on any other (a compaction worker).
enum class On { Host, Worker };

// The host's compaction hook: keeps every document, and runs the test's action once, at
// its first call on the chosen thread.
class Hook {
 public:
  void Arm(On on, std::function<void()> run) {
    std::lock_guard<std::mutex> lock(mutex);
    where = on;
    action = std::move(run);
  }

  void Call() {
    std::function<void()> run;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const bool onHost = std::this_thread::get_id() == host;
      if (onHost) ++hostCalls;
      if (action && onHost == (where == On::Host)) run = std::exchange(action, nullptr);
      cond.notify_all();
    }
    if (run) run();
  }

  bool Ran() {
    std::lock_guard<std::mutex> lock(mutex);
    return !action;
  }

  // Waits until a compaction called back on the host's thread, or `limit` has passed.
  bool WaitForHostCall(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, limit, [this] { return hostCalls > 0; });
  }

  // The thread that counts as the host's from now on.
  void SetHost(std::thread::id id) {
    std::lock_guard<std::mutex> lock(mutex);
    host = id;
    hostCalls = 0;
  }

 private:
  std::mutex mutex;
  std::condition_variable cond;
  std::thread::id host = std::this_thread::get_id();
  On where = On::Host;
  std::function<void()> action;
  int hostCalls = 0;
};

class HookedCallback : public Krill::CompactionCallback {
 public:
  explicit HookedCallback(Hook& hook) : hook(hook) {}
  bool operator()(const Slice&, const Slice&, Slice&) override {
    hook.Call();
    return false;
  }

 private:
  Hook& hook;
};

class CompactBesideCompactionTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kID = 1;

  void SetUp() override {
    config = test::engineConfig(dir.Path());
    // Two level-0 tables call for the engine's own compaction.
    config.LSMMaxNumLevel0Tables = 1;
    config.MakeCompactionCallback = [this] { return std::make_unique<HookedCallback>(hook); };
    Open();
    // a* and c* in the bottom level, each a table of its own, with a gap between them:
    // level 0 alone is compacted (CompactKVStore would merge the bottom level too), and
    // its table passes over the empty levels.
    for (const char* prefix : {"a", "c"}) {
      Write(prefix, 1);
      ASSERT_TRUE(krill->Sync().IsOK());
      ASSERT_TRUE(Tree().CompactAll(0).IsOK());
    }
    auto picture = Access::Picture(Tree());
    for (int level = 0; level < bottom; ++level) ASSERT_TRUE(picture->GetAllTables(level).empty()) << level;
    ASSERT_EQ(picture->GetAllTables(bottom).size(), 2u);
  }

  void Open() {
    krill = std::make_unique<Krill>(config);
    ASSERT_TRUE(krill->Open().IsOK());
  }

  LSMTree& Tree() { return *KrillTestAccess::Impl(*krill).getKVStore(kID).second->keyIndex; }

  // Ten documents "<prefix><round><i>", then the batches synced: with `round` the
  // documents are flushed as one level-0 table of their own.
  void Write(const std::string& prefix, int round) {
    for (int i = 0; i < 10; ++i) {
      const std::string key = prefix + std::to_string(round) + std::to_string(i);
      const std::string value = "value-" + key;
      ASSERT_TRUE(test::commitOne(*krill, kID, key, value).IsOK()) << key;
      expected[key] = value;
    }
    ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
  }

  // Until the compaction tasks the flushes queued have ended.
  void WaitForBackground() {
    while (Access::ActiveCompactions(Tree()) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  uint64_t FailedCompactions() {
    Krill::KrillStats stats;
    krill->GetStats(stats);
    return stats.keyStats.NFailedCompacts;
  }

  void ExpectWhole(const char* when) {
    SCOPED_TRACE(when);
    test::Documents documents;
    ASSERT_TRUE(test::documentsOf(*krill, kID, documents).IsOK());
    std::map<std::string, std::string> values;
    for (const auto& [key, document] : documents) values[key] = document.second;
    EXPECT_EQ(values, expected);
  }

  // Every document back, no compaction failed, and the same after a Sync and a reopen.
  void ExpectWholeAfterReopen() {
    EXPECT_EQ(FailedCompactions(), 0u);
    ExpectWhole("before the reopen");
    ASSERT_TRUE(krill->Sync().IsOK());
    krill.reset();
    Open();
    ExpectWhole("after the reopen");
  }

  test::TempDir dir;
  Krill::Config config;
  const int bottom = config.LSMNumLevels - 1;
  Hook hook;
  std::unique_ptr<Krill> krill;
  std::map<std::string, std::string> expected;
};

// CompactKVStore merges the bottom level; meanwhile, from its callback, the host writes
// two level-0 tables of b* keys, and the engine's compaction takes them down.
TEST_F(CompactBesideCompactionTest, HandFirstThenTheEnginesCompactionOfTheGap) {
  hook.Arm(On::Host, [this] {
    Write("b", 1);
    Write("b", 2);
    WaitForBackground();
  });
  Status s = krill->CompactKVStore(kID, Krill::StoreType::KeyIndex);
  EXPECT_TRUE(s.IsOK()) << s;
  EXPECT_TRUE(hook.Ran());
  WaitForBackground();
  ExpectWholeAfterReopen();
}

// The same with a CompactKVStore from the hand compaction's own callback taking a
// level-0 table of b* keys down.
TEST_F(CompactBesideCompactionTest, HandFirstThenACompactKVStoreFromItsCallback) {
  Status nested;
  hook.Arm(On::Host, [this, &nested] {
    Write("b", 1);
    nested = krill->CompactKVStore(kID, Krill::StoreType::KeyIndex);
  });
  Status s = krill->CompactKVStore(kID, Krill::StoreType::KeyIndex);
  EXPECT_TRUE(s.IsOK()) << s;
  ASSERT_TRUE(hook.Ran());
  EXPECT_TRUE(nested.IsOK()) << nested;
  ExpectWholeAfterReopen();
}

// The engine's compaction takes two level-0 tables of b* keys down; from its callback,
// on the worker, the host compacts the kvstore's key index.
TEST_F(CompactBesideCompactionTest, TheEnginesCompactionFirstThenACompactKVStoreFromItsCallback) {
  Status nested;
  hook.Arm(On::Worker, [this, &nested] { nested = krill->CompactKVStore(kID, Krill::StoreType::KeyIndex); });
  Write("b", 1);
  Write("b", 2);
  WaitForBackground();
  ASSERT_TRUE(hook.Ran());
  EXPECT_TRUE(nested.IsOK()) << nested;
  Status s = krill->CompactKVStore(kID, Krill::StoreType::KeyIndex);
  EXPECT_TRUE(s.IsOK()) << s;
  ExpectWholeAfterReopen();
}

// The engine's compaction of two level-0 tables of b* keys is held in its callback
// while the host, on another thread, compacts the kvstore's key index: that waits for
// it and then compacts the rest. It is let go once the host's compaction has called
// back (it merged beside it) or after a while (it waits, as it should).
TEST_F(CompactBesideCompactionTest, TheEnginesCompactionFirstThenACompactKVStoreBeside) {
  std::mutex mutex;
  std::condition_variable cond;
  bool held = false;
  bool released = false;
  hook.Arm(On::Worker, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    cond.notify_all();
    cond.wait(lock, [&] { return released; });
  });
  Write("b", 1);
  Write("b", 2);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
  }
  auto hand = std::async(std::launch::async, [&] {
    hook.SetHost(std::this_thread::get_id());
    return krill->CompactKVStore(kID, Krill::StoreType::KeyIndex);
  });
  hook.WaitForHostCall(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cond.notify_all();
  }
  Status s = hand.get();
  EXPECT_TRUE(s.IsOK()) << s;
  WaitForBackground();
  ExpectWholeAfterReopen();
}

}  // namespace
}  // namespace krill
