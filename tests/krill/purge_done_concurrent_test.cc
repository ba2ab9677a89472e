// Every way a purge pass ends, with a range purge's `done` on it: the pass finishing,
// the kvstore deleted, the kvstore rolled back, the instance destroyed; the range purge
// alone, joining a running full pass, or followed by a full pass; with and without
// `wait`. Each accepted `done` is called exactly once, and a waiting call returns only
// after it has returned.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libkrill/krill.h"
#include "platform/thread.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"
#include "tests/lsm/lsm_tree_test_util.h"

namespace krill {
namespace {

using test::engineConfig;
using test::metaOf;

constexpr uint16_t kID = 1;
constexpr uint64_t kDocsPerBatch = 10;
// Rolled back to: the seqno of the commit point taken after the first two batches.
constexpr uint64_t kPointSeqno = 2 * kDocsPerBatch;
// A hang is a failure, reported rather than waited out.
constexpr auto kWatchdog = std::chrono::seconds(60);

// Holds the next task a compaction worker takes, once armed, until the key index is
// shutting down (a deletion, a rollback or the instance's end draining it): the pass's
// next step then runs during that drain, which stops the pass there.
struct StepGate {
  std::atomic<bool> armed{false};
  std::atomic<bool> holding{false};
  std::atomic<LSMTree*> tree{nullptr};

  void Hook() {
    if (qx::currentThreadName().rfind("kr:compactor", 0) != 0) return;
    if (!armed.exchange(false)) return;
    holding = true;
    while (!LSMTreeTestAccess::ShuttingDown(*tree.load())) std::this_thread::yield();
  }
};

// One accepted `done`: its calls, counted as it returns.
struct DoneRecord {
  std::mutex mutex;
  std::condition_variable cond;
  int calls = 0;

  int Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  bool WaitForCall() {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, kWatchdog, [this] { return calls > 0; });
  }
};

enum class Ending { Finished, Deleted, RolledBack, Destroyed };
enum class Shape {
  RangeAlone,         // the range purge is the pass
  RangeJoiningPlain,  // a full pass runs, the range purge joins it
  PlainAfterRange,    // the range purge runs, a full pass follows (the call that waits)
};

struct Case {
  const char* name;
  Ending ending;
  Shape shape;
  bool wait;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PurgeDoneTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    config = engineConfig(dir.Path());
    // Every document has expired, so a full pass rewrites every key-index table.
    config.GetExpiryTime = [](const Slice&) { return uint64_t{1}; };
    config.IsTombstone = [](const Slice&) { return false; };
    config.TaskSetupHook = [gate = gate] { gate->Hook(); };
    krill = std::make_unique<Krill>(config);
    ASSERT_TRUE(krill->Open().IsOK());
    for (int batch = 0; batch < 3; ++batch) {
      std::unique_ptr<Krill::CommitBatch> b;
      ASSERT_TRUE(krill->NewCommitBatch(kID, b, 1).IsOK());
      for (uint64_t n = 0; n < kDocsPerBatch; ++n) {
        std::string key = std::to_string(n);
        key.insert(key.begin(), 'k');
        ++seqno;
        ASSERT_TRUE(b->Set(key, metaOf(seqno), "value" + std::to_string(seqno)).IsOK());
      }
      ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(b)).IsOK());
      if (seqno == kPointSeqno) {
        ASSERT_TRUE(krill->NewPersistentSnapshot(kID).IsOK());
      }
    }
    ASSERT_TRUE(krill->Sync().IsOK());  // two key-index tables
    gate->tree = KrillTestAccess::Impl(*krill).getKVStore(kID).second->keyIndex.get();
  }

  // A range purge over every key, whose `done` may call the instance.
  Status Range(bool wait) {
    return krill->PurgeKVStore(
        kID, "k", "k",
        [record = record, instance = krill.get()] {
          (void)instance->KVStoreExists(kID);
          std::lock_guard<std::mutex> lock(record->mutex);
          ++record->calls;
          record->cond.notify_all();
        },
        wait);
  }
  Status Plain(bool wait) { return krill->PurgeKVStore(kID, wait); }

  test::TempDir dir;
  Krill::Config config;
  std::unique_ptr<Krill> krill;
  std::shared_ptr<StepGate> gate = std::make_shared<StepGate>();
  std::shared_ptr<DoneRecord> record = std::make_shared<DoneRecord>();
  uint64_t seqno = 0;
};

TEST_P(PurgeDoneTest, DoneIsCalledOnceAndAWaitEndsAfterIt) {
  const Case& c = GetParam();
  LSMTree& tree = *gate->tree.load();
  // A waiting call holds the kvstore, so a deletion waits for its pass to finish.
  const bool stopped = c.ending != Ending::Finished && !(c.ending == Ending::Deleted && c.wait);
  gate->armed = stopped;

  // The first request; the second (or only) one is the call that may wait.
  if (c.shape == Shape::RangeJoiningPlain) {
    ASSERT_TRUE(Plain(false).IsOK());
  } else if (c.shape == Shape::PlainAfterRange) {
    ASSERT_TRUE(Range(false).IsOK());
  }
  auto last = [&]() { return c.shape == Shape::PlainAfterRange ? Plain(c.wait) : Range(c.wait); };
  std::atomic<int> callsAtReturn{-1};
  Status waited;
  std::thread waiter;
  if (c.wait) {
    waiter = std::thread([&] {
      waited = last();
      callsAtReturn = record->Calls();
    });
    // The request is made before the pass is ended.
    if (c.shape == Shape::PlainAfterRange) {
      while (!tree.IsPurgerRunning() && callsAtReturn < 0) std::this_thread::yield();
    } else {
      while (LSMTreeTestAccess::PurgeTables(tree).empty() && callsAtReturn < 0) std::this_thread::yield();
    }
  } else {
    ASSERT_TRUE(last().IsOK());
  }
  if (stopped) {
    while (!gate->holding) std::this_thread::yield();
  }

  switch (c.ending) {
    case Ending::Finished:
      break;
    case Ending::Deleted:
      ASSERT_TRUE(krill->DeleteKVStore(kID, 1).IsOK());
      EXPECT_EQ(record->Calls(), 1) << "DeleteKVStore returned before the done of the pass it stopped";
      break;
    case Ending::RolledBack:
      ASSERT_TRUE(krill->Rollback(kID, kPointSeqno, {}).IsOK());
      break;
    case Ending::Destroyed:
      krill.reset();
      EXPECT_EQ(record->Calls(), 1) << "the destructor returned before the done of the pass it stopped";
      break;
  }
  if (c.wait) {
    waiter.join();
    EXPECT_TRUE(waited.IsOK()) << waited.String();
    EXPECT_EQ(callsAtReturn, 1) << "the wait ended before done had run";
  }
  EXPECT_TRUE(record->WaitForCall()) << "done was never called";
  krill.reset();
  EXPECT_EQ(record->Calls(), 1);
}

std::vector<Case> allCases() {
  struct Named {
    const char* name;
    Shape shape;
  };
  const Named shapes[] = {{"RangeAlone", Shape::RangeAlone},
                          {"RangeJoiningPlain", Shape::RangeJoiningPlain},
                          {"PlainAfterRange", Shape::PlainAfterRange}};
  struct NamedEnding {
    const char* name;
    Ending ending;
  };
  const NamedEnding endings[] = {{"Finished", Ending::Finished},
                                 {"Deleted", Ending::Deleted},
                                 {"RolledBack", Ending::RolledBack},
                                 {"Destroyed", Ending::Destroyed}};
  static std::vector<std::string> names;
  names.reserve(64);  // the cases keep pointers into it
  std::vector<Case> cases;
  for (const NamedEnding& ending : endings) {
    for (const Named& shape : shapes) {
      for (bool wait : {false, true}) {
        // The destructor runs while no other thread uses the instance.
        if (ending.ending == Ending::Destroyed && wait) continue;
        std::string& name = names.emplace_back(ending.name);
        name.append(shape.name).append(wait ? "Waiting" : "NotWaiting");
        cases.push_back(Case{names.back().c_str(), ending.ending, shape.shape, wait});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Endings, PurgeDoneTest, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krill
