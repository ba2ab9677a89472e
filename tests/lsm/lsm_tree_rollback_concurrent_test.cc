// Rollback beside the tree's background work: a flush, a compaction or a purge step in
// flight is held at a gate while the rollback begins, then let go.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "lsm/lsm_tree.h"
#include "lsm_tree_rollback_test_util.h"
#include "lsm_tree_test_util.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using test::Data;
using test::RollbackFixture;
using test::commit;
using test::listed;
using test::scan;
using test::tableFiles;

// Holds background work at one point until opened: a task's set-up hook or a hook the
// table writer calls while a compaction merges. Only threads other than the test's own
// are held, so flushes that run inline on the test thread pass.
class Gate {
 public:
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = true;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = false;
    cond.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!armed || std::this_thread::get_id() == owner) return;
    entered = true;
    cond.notify_all();
    cond.wait(lock, [this] { return !armed; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return entered; });
  }

 private:
  std::mutex mutex;
  std::condition_variable cond;
  bool armed = false;
  bool entered = false;
  const std::thread::id owner = std::this_thread::get_id();
};

// A worker of the test's own on a queue of the test's own; the tree using the queue
// must be gone before this is.
struct TestQueue {
  TestQueue() : worker(queue.get(), "test-worker") { worker.Start(); }
  ~TestQueue() {
    queue->Close();
    worker.Shutdown();
  }
  std::shared_ptr<TaskQueue> queue = std::make_shared<TaskQueue>();
  TaskWorker worker;
};

class LSMTreeRollbackConcurrentTest : public RollbackFixture {};

// Runs a rollback to `entry` on its own thread and lets `gate` go only once the
// rollback has begun to stop the tree's work.
void rollbackThroughGate(LSMTree& tree, const PersistentSnapshot& entry, Gate& gate) {
  Status status;
  std::thread rollback([&] { status = tree.Rollback(entry, WALOffset{7, 7}); });
  while (!LSMTreeTestAccess::ShuttingDown(tree)) std::this_thread::yield();
  gate.Open();
  rollback.join();
  ASSERT_TRUE(status.IsOK());
}

// The rollback state, the running picture and a reopen list exactly the target's
// tables, and every file they list is there.
void expectRolledBackTo(LSMTree& tree, const LSMTreeConfig& config, const std::set<uint64_t>& tables,
                        const Data& data) {
  EXPECT_EQ(listed(*tree.GetAllPersistentSnapshots().back().getState()->snapshot), tables);
  EXPECT_EQ(listed(*LSMTreeTestAccess::Picture(tree)), tables);
  EXPECT_EQ(scan(tree), data);
  ASSERT_TRUE(tree.Sync(false).IsOK());  // a state written from the running picture
  EXPECT_EQ(listed(*tree.GetAllPersistentSnapshots().back().getState()->snapshot), tables);
  for (uint64_t id : tables) EXPECT_TRUE(test::FileExists(config.Path, "sstable." + std::to_string(id) + ".data"));
}

TEST_F(LSMTreeRollbackConcurrentTest, RollbackWaitsForAFlushInFlight) {
  TestQueue flushes;
  Gate gate;
  config.FlushQueue = flushes.queue;
  config.TaskSetupHook = [&gate] { gate.Pass(); };
  auto tree = std::make_unique<LSMTree>(config);
  commitPoint(*tree, 0);
  commitPoint(*tree, 1);

  gate.Arm();
  commit(*tree, {{"late", "flushed during the rollback"}});
  tree->Flush(FlushMode::SyncRegular, false, nullptr);
  gate.WaitEntered();
  rollbackThroughGate(*tree, tree->GetAllPersistentSnapshots().front(), gate);

  expectRolledBackTo(*tree, config, {1}, saved[0]);
  EXPECT_EQ(tableFiles(dir.Path()), (std::set<uint64_t>{1}));
  tree.reset();
  LSMTree reopened(config);
  EXPECT_EQ(scan(reopened), saved[0]);
}

TEST_F(LSMTreeRollbackConcurrentTest, RollbackWaitsForACompactionInFlight) {
  TestQueue compactions;
  Gate gate;
  config.CompactionQueue = compactions.queue;
  config.MaxConcurrentCompactions = 1;
  config.MaxNumLevel0Tables = 1;  // two level-0 tables call for a compaction
  config.BlockWritesThresholdRatio = 1e9;
  config.StateSyncBytes = 0;  // the compaction writes a state when it installs
  // Called by the table writer for every item: a compaction is held in mid-merge.
  config.LogicalSizeEstimator = [&gate](const Slice& key, const Slice& value) {
    gate.Pass();
    return key.size + value.size;
  };
  auto tree = std::make_unique<LSMTree>(config);
  commitPoint(*tree, 0);

  gate.Arm();
  commit(*tree, {{"k1", "v1"}, {"shared", "s1"}});
  tree->UpdateCommitInfo("m1", offsetOf(1));
  // Not Sync, which would wait for the held compaction.
  tree->Flush(FlushMode::SyncPersistentSnapshot, true, nullptr);
  gate.WaitEntered();
  // The compaction merges tables 1 and 2 and would make table 1 Obsolete behind the
  // rollback state's back.
  rollbackThroughGate(*tree, tree->GetAllPersistentSnapshots().front(), gate);

  expectRolledBackTo(*tree, config, {1}, saved[0]);
  tree.reset();
  LSMTree reopened(config);
  EXPECT_EQ(scan(reopened), saved[0]);
  EXPECT_EQ(listed(*LSMTreeTestAccess::Picture(reopened)), (std::set<uint64_t>{1}));
}

class OneByteStats : public SSTableUserStatsBuilder {
 public:
  void Update(const Slice&, const Slice&) override {}
  Slice Encode() override { return Slice("x", 1); }
};

TEST_F(LSMTreeRollbackConcurrentTest, APurgePassStoppedByARollbackResumesAndEnds) {
  TestQueue compactions;
  Gate gate;
  config.CompactionQueue = compactions.queue;
  config.TaskSetupHook = [&gate] { gate.Pass(); };
  config.MaxNumLevel0Tables = 100;
  config.MakeUserStatsBuilder = [] { return std::make_unique<OneByteStats>(); };
  config.PurgePredicate = [](const Slice&) { return true; };
  config.MaxPurgeBatchTables = 0;  // one table per step: a pass of several steps
  auto tree = std::make_unique<LSMTree>(config);
  for (int i = 0; i < 3; ++i) commitPoint(*tree, i);

  std::mutex mutex;
  std::condition_variable cond;
  bool called = false;
  gate.Arm();
  tree->RunPurger(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        called = true;
        cond.notify_all();
      },
      false);
  gate.WaitEntered();
  rollbackThroughGate(*tree, tree->GetAllPersistentSnapshots().back(), gate);

  // The callback runs under the tree mutex and takes `mutex`: never hold `mutex` while
  // asking the tree, or the two orders meet.
  auto wasCalled = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return called;
  };
  bool resumed = wasCalled() || LSMTreeTestAccess::PendingPurges(*tree) > 0 || wasCalled();
  ASSERT_TRUE(resumed) << "the purge pass was not resumed";
  {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return called; });
  }
  EXPECT_FALSE(tree->IsPurgerRunning());
  EXPECT_EQ(scan(*tree), saved[2]);
  tree.reset();
}

}  // namespace
}  // namespace krill

