#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "krill/krill_impl.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

using test::engineConfig;

// Holds every task of one instance in its set-up hook while armed.
struct Gate {
  std::mutex mutex;
  std::condition_variable cond;
  bool armed = false;
  bool open = false;
  int waiting = 0;

  void Hook() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!armed) return;
    ++waiting;
    cond.notify_all();
    cond.wait(lock, [this] { return open; });
  }
  void WaitForBlockedTask() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return waiting > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cond.notify_all();
  }
};

void writeAndFlush(KVStore& kvstore, bool wait) {
  ASSERT_TRUE(kvstore.BeginTxn().IsOK());
  ASSERT_TRUE(kvstore.keyIndex->Do(Operation::Update, Slice(std::string_view("key")), Slice(std::string_view("v"))).IsOK());
  ASSERT_TRUE(kvstore.localIndex->Do(Operation::Update, Slice(std::string_view("key")), Slice(std::string_view("v"))).IsOK());
  kvstore.EndTxn();
  kvstore.keyIndex->Flush(FlushMode::SyncRegular, wait, nullptr);
  kvstore.localIndex->Flush(FlushMode::SyncRegular, wait, nullptr);
}

// One instance of a group goes while its flushes are still queued on the shared pool;
// the other instance keeps working on the same workers.
TEST(KrillSharedPool, DestroyingOneInstanceWaitsForItsOwnQueuedWork) {
  test::TempDir dir;
  auto gate = std::make_shared<Gate>();
  Krill::Config configA = engineConfig(dir.File("a"));
  configA.GroupName = "shared-pool-test";
  configA.TaskSetupHook = [gate] { gate->Hook(); };
  Krill::Config configB = engineConfig(dir.File("b"));
  configB.GroupName = "shared-pool-test";
  configB.NumFlushers = 4;  // ignored: B joins A's pool

  auto a = std::make_unique<Krill>(configA);
  ASSERT_TRUE(a->Open().IsOK());
  Krill b(configB);
  ASSERT_TRUE(b.Open().IsOK());
  ASSERT_EQ(KrillTestAccess::Impl(*a).resources->threadPool, KrillTestAccess::Impl(b).resources->threadPool);

  ASSERT_TRUE(a->CreateKVStore(1, 1).IsOK());
  ASSERT_TRUE(b.CreateKVStore(1, 1).IsOK());
  {
    std::shared_ptr<KVStore> kvstore = KrillTestAccess::Impl(*a).getKVStore(1).second;
    {
      std::lock_guard<std::mutex> lock(gate->mutex);
      gate->armed = true;
    }
    // The first flush holds the only flusher; the second waits in the queue behind it.
    writeAndFlush(*kvstore, false);
  }
  gate->WaitForBlockedTask();

  std::atomic<bool> destroying{false};
  std::thread destroyer([&] {
    destroying = true;
    a.reset();
  });
  while (!destroying) std::this_thread::yield();

  std::shared_ptr<KVStore> other = KrillTestAccess::Impl(b).getKVStore(1).second;
  writeAndFlush(*other, false);
  gate->Release();
  destroyer.join();

  writeAndFlush(*other, true);
  EXPECT_GT(other->keyIndex->GetStats().NTablesCreated, 0u);
}

}  // namespace
}  // namespace krill
