#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lsm/lsm_tree.h"
#include "lsm_tree_rollback_test_util.h"
#include "lsm_tree_test_util.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using Access = LSMTreeTestAccess;
using test::TempDir;

// User statistics of a table: its first user key, so a predicate can pick tables by it.
class FirstKeyStats : public SSTableUserStatsBuilder {
 public:
  void Update(const Slice& key, const Slice&) override {
    if (first.empty()) first = UserKeyOf(key).ToString();
  }
  Slice Encode() override { return Slice(first); }

 private:
  std::string first;
};

std::string keyOf(int i) {
  char name[16];
  std::snprintf(name, sizeof(name), "k%02d", i);
  return name;
}

// Counts a purge callback's calls, for a test to wait for: a pass's end clears
// IsPurgerRunning before its callbacks run. Declared before the tree, so that it
// outlives every callback the tree keeps.
class CallCount {
 public:
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      cond.notify_all();
    };
  }
  void WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return calls >= n; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

 private:
  std::mutex mutex;
  std::condition_variable cond;
  int calls = 0;
};

// A callback that counts its calls and, as it is destroyed, whether it was dropped.
struct Tracked {
  std::atomic<int> calls{0};
  std::atomic<int> copiesAlive{0};

  struct Callable {
    Tracked* tracked;
    explicit Callable(Tracked* t) : tracked(t) { ++tracked->copiesAlive; }
    Callable(const Callable& other) : tracked(other.tracked) { ++tracked->copiesAlive; }
    Callable& operator=(const Callable&) = delete;
    ~Callable() { --tracked->copiesAlive; }
    void operator()() const { ++tracked->calls; }
  };
  std::function<void()> Callback() { return Callable(this); }
};

std::vector<uint64_t> ids(LSMTree& tree, int level) {
  std::vector<uint64_t> out;
  for (const auto& t : Access::Picture(tree)->GetAllTables(level)) out.push_back(t->GetTableID());
  return out;
}

// A tree with a worker of its own that runs one compaction or purge step at a time,
// each first running `taskHook`, whose tables record their first key for `predicate`.
LSMTreeConfig purgeConfig(const std::string& path, std::function<void()> taskHook,
                          std::function<bool(const Slice&)> predicate = [](const Slice&) { return true; }) {
  LSMTreeConfig config = test::TestTreeConfig(path);
  config.OwnCompactionWorkers = true;
  config.MaxConcurrentCompactions = 1;
  config.TaskSetupHook = std::move(taskHook);
  config.MakeUserStatsBuilder = [] { return std::make_unique<FirstKeyStats>(); };
  config.PurgePredicate = std::move(predicate);
  return config;
}

// Level 1 gets one table per key, keyOf(1) to keyOf(n).
void installKeyTables(LSMTree& tree, int n) {
  TableList tables;
  for (int i = 1; i <= n; ++i) tables.push_back(Access::NewTable(tree, {{keyOf(i), "v"}}));
  Access::Install(tree, 1, tables);
}

TEST(LSMTreePurgerTest, PassRewritesInBatches) {
  struct Row {
    const char* name;
    int firstChosen;      // tables firstChosen..12 satisfy the predicate
    int steps;            // purge steps the pass takes
  };
  const std::vector<Row> rows = {{"all twelve: 1-5, 6-10, 11-12", 1, 3}, {"only 7-12: 7-11, then 12", 7, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto steps = std::make_shared<std::atomic<int>>(0);
    int first = row.firstChosen;
    LSMTree tree(purgeConfig(dir.Path(), [steps] { ++*steps; },
                             [first](const Slice& stats) { return stats.ToString() >= keyOf(first); }));
    installKeyTables(tree, 12);

    int callbacks = 0;
    tree.RunPurger([&callbacks] { ++callbacks; }, true);
    EXPECT_EQ(*steps, row.steps);
    EXPECT_EQ(callbacks, 1);
    EXPECT_FALSE(tree.IsPurgerRunning());
    std::vector<uint64_t> level1 = ids(tree, 1);
    ASSERT_EQ(level1.size(), 12u);
    for (int i = 1; i <= 12; ++i) {
      bool rewritten = i >= row.firstChosen;
      EXPECT_EQ(level1[i - 1] > 12, rewritten) << keyOf(i);
    }
  }
}

TEST(LSMTreePurgerTest, EveryCallbackIsCalledOnceWhenThePassEnds) {
  TempDir dir;
  // The first step is held in its set-up until both requests are in.
  struct Hold {
    std::mutex mu;
    std::condition_variable cond;
    bool released = false;
    int callbacks = 0;
  };
  auto hold = std::make_shared<Hold>();
  LSMTreeConfig config = test::TestTreeConfig(dir.Path());
  config.OwnCompactionWorkers = true;
  config.MaxConcurrentCompactions = 1;
  config.TaskSetupHook = [hold] {
    std::unique_lock<std::mutex> lock(hold->mu);
    hold->cond.wait(lock, [&] { return hold->released; });
  };
  LSMTree tree(config);
  Access::Install(tree, 1, {Access::NewTable(tree, {{"a", "v"}})});

  auto callback = [hold] {
    std::lock_guard<std::mutex> lock(hold->mu);
    ++hold->callbacks;
    hold->cond.notify_all();
  };
  tree.RunPurger(callback, false);
  EXPECT_TRUE(tree.IsPurgerRunning());
  tree.RunPurger(callback, false);      // a pass is running: kept, not dropped
  tree.PurgeRange(Slice(), Slice(), callback, false);
  {
    std::unique_lock<std::mutex> lock(hold->mu);
    hold->released = true;
    hold->cond.notify_all();
    hold->cond.wait(lock, [&] { return hold->callbacks == 3; });
  }
  tree.RunPurger(true);  // waits for a pass of its own
  std::lock_guard<std::mutex> lock(hold->mu);
  EXPECT_EQ(hold->callbacks, 3);
}

TEST(LSMTreePurgerTest, RangePurgeQueuesOverlappingTablesAndTheListSurvivesAReopen) {
  TempDir dir;
  std::vector<uint64_t> queued;
  uint64_t partial = 0;
  uint64_t outside = 0;
  {
    // No compaction queue: the ids stay queued.
    LSMTree tree(test::TestTreeConfig(dir.Path()));
    auto whole = Access::NewTable(tree, {{"a", "v"}, {"z", "v"}});
    auto part = Access::NewTable(tree, {{"b", "v"}, {"cc", "v"}});  // overlaps [c, d] without containing it
    auto away = Access::NewTable(tree, {{"x", "v"}});
    Access::Install(tree, 0, {whole, part, away});
    auto deeper = Access::NewTable(tree, {{"c1", "v"}, {"e", "v"}});
    Access::Install(tree, 1, {deeper});
    partial = part->GetTableID();
    outside = away->GetTableID();

    tree.PurgeRange(std::string("c"), std::string("d"), nullptr, false);
    queued = Access::PurgeTables(tree);
    EXPECT_NE(std::find(queued.begin(), queued.end(), partial), queued.end());
    EXPECT_NE(std::find(queued.begin(), queued.end(), whole->GetTableID()), queued.end());
    EXPECT_NE(std::find(queued.begin(), queued.end(), deeper->GetTableID()), queued.end());
    EXPECT_EQ(std::find(queued.begin(), queued.end(), outside), queued.end());
    Access::SetMaxSn(tree, 1);
    ASSERT_TRUE(Access::SyncState(tree, TreeStateType::Regular).IsOK());
  }
  LSMTree reopened(test::TestTreeConfig(dir.Path()));
  EXPECT_EQ(Access::PurgeTables(reopened), queued);
}

TEST(LSMTreePurgerTest, TwoChainsHandleEveryQueuedID) {
  TempDir dir;
  LSMTreeConfig config = test::TestTreeConfig(dir.Path());
  config.OwnCompactionWorkers = true;
  config.MaxConcurrentCompactions = 2;
  LSMTree tree(config);
  TableList tables;
  for (int i = 1; i <= 8; ++i) tables.push_back(Access::NewTable(tree, {{keyOf(i), "v"}}));
  Access::Install(tree, 1, tables);

  // Two range purges, no pass: each starts a chain of its own, both on one queue.
  tree.PurgeRange(std::string("k01"), std::string("k04"), nullptr, false);
  tree.PurgeRange(std::string("k05"), std::string("k08"), nullptr, true);
  while (!Access::PurgeTables(tree).empty()) tree.WaitForCompactionWork();
  tree.RunPurger(true);  // no predicate: only drains what is left of the chains

  // Every queued table was rewritten under a new id.
  std::vector<uint64_t> level1 = ids(tree, 1);
  ASSERT_EQ(level1.size(), 8u);
  for (size_t i = 0; i < level1.size(); ++i) EXPECT_GT(level1[i], 8u) << keyOf(static_cast<int>(i) + 1);
}

// Holds the next background task, once armed, until the tree is shutting down (a close
// or a rollback draining it), so that this task is sure to run during the drain.
struct HoldUntilDrain {
  std::atomic<bool> armed{false};
  std::atomic<LSMTree*> tree{nullptr};

  std::function<void()> Hook() {
    return [this] {
      if (!armed.exchange(false)) return;
      while (!Access::ShuttingDown(*tree.load())) std::this_thread::yield();
    };
  }
};

std::set<uint64_t> idSet(LSMTree& tree, int level) {
  std::vector<uint64_t> v = ids(tree, level);
  return {v.begin(), v.end()};
}

bool anyLeft(const std::set<uint64_t>& now, const std::vector<uint64_t>& old) {
  for (uint64_t id : old) {
    if (now.count(id) != 0) return true;
  }
  return false;
}

TEST(LSMTreePurgerTest, APassStoppedByARollbackDrainIsResumedAndRewritesEveryTable) {
  // Without a waiter the test waits for the callback; a waiter must return only after it.
  for (bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "a waiting request" : "no waiter");
    TempDir dir;
    CallCount count;
    HoldUntilDrain hold;
    LSMTree tree(purgeConfig(dir.Path(), hold.Hook()));
    hold.tree = &tree;
    installKeyTables(tree, 3);
    std::vector<uint64_t> purged = ids(tree, 1);

    // The commit point the tree rolls back to lists the same three tables.
    test::commit(tree, {{"k99", "v"}});
    tree.UpdateCommitInfo("m0", WALOffset{1, 100});
    ASSERT_TRUE(tree.NewPersistentSnapshot().IsOK());
    PersistentSnapshot entry;
    WALOffset offset{1, 100};
    ASSERT_TRUE(tree.GetPersistentSnapshot("m0", offset, entry).IsOK());

    hold.armed = true;
    std::atomic<int> callsAtReturn{-1};
    std::thread waiter;
    if (wait) {
      waiter = std::thread([&] {
        tree.RunPurger(count.Callback(), true);
        callsAtReturn = count.Calls();
      });
      while (!tree.IsPurgerRunning()) std::this_thread::yield();
    } else {
      tree.RunPurger(count.Callback(), false);
    }
    // The pass's first step runs while the rollback drains the tree's work: it must
    // leave its batch for the pass the rollback resumes, and the waiter must go on
    // waiting for it.
    ASSERT_TRUE(tree.Rollback(entry, offset).IsOK());
    // No new request: the stopped pass itself must go on and end.
    if (wait) {
      waiter.join();
      EXPECT_EQ(callsAtReturn, 1) << "the wait ended before the pass's callback had run";
    }
    count.WaitFor(1);

    EXPECT_EQ(count.Calls(), 1);
    EXPECT_FALSE(anyLeft(idSet(tree, 1), purged)) << "a table of the pass was never rewritten";
  }
}

// A range request with a callback joins the running pass: its callback runs when that
// pass ends, and its wait ends only after it, not once the queued ids are rewritten.
TEST(LSMTreePurgerTest, ARangeWaitReturnsOnlyOnceItsCallbackHasReturned) {
  TempDir dir;
  CallCount count;
  std::atomic<bool> rangeReturned{false};
  std::atomic<bool> calledAfterReturn{false};
  std::atomic<int> steps{0};
  std::mutex mutex;
  std::condition_variable returned;
  LSMTreeConfig config = test::TestTreeConfig(dir.Path());
  config.OwnCompactionWorkers = true;
  config.MaxConcurrentCompactions = 1;
  config.MaxPurgeBatchTables = 1;
  // From the second step on, a step waits a while for the range request to return, so
  // that a wait ending early is seen (the pass and its callback are still to come).
  config.TaskSetupHook = [&] {
    if (++steps < 2) return;
    std::unique_lock<std::mutex> lock(mutex);
    returned.wait_for(lock, std::chrono::milliseconds(200), [&] { return rangeReturned.load(); });
  };
  config.MakeUserStatsBuilder = [] { return std::make_unique<FirstKeyStats>(); };
  config.PurgePredicate = [](const Slice&) { return true; };
  LSMTree tree(config);
  installKeyTables(tree, 6);

  // A pass of three steps (two tables each); the range's one id goes first.
  const std::function<void()> counted = count.Callback();
  std::function<void()> callback = [&] {
    if (rangeReturned) calledAfterReturn = true;
    counted();
  };
  tree.RunPurger(false);
  tree.PurgeRange(keyOf(3), keyOf(3), callback, true);
  {
    std::lock_guard<std::mutex> lock(mutex);
    rangeReturned = true;
    returned.notify_all();
  }
  EXPECT_EQ(count.Calls(), 1) << "the range wait returned before its callback had run";
  count.WaitFor(1);
  EXPECT_FALSE(calledAfterReturn);
}

// Close (and destruction) stop the tree for good: the requests not yet done end there.
// Their waiters return, their callbacks are dropped uncalled by then (the owner calls
// what it must), and a request made after the close ends at once.
TEST(LSMTreePurgerTest, AStopForGoodEndsEveryRequestAndDropsItsCallback) {
  TempDir dir;
  Tracked pass, range, late;
  HoldUntilDrain hold;
  LSMTree tree(purgeConfig(dir.Path(), hold.Hook()));
  hold.tree = &tree;
  installKeyTables(tree, 3);

  hold.armed = true;
  tree.RunPurger(pass.Callback(), false);
  std::atomic<bool> waiterReturned{false};
  std::thread waiter([&] {
    tree.PurgeRange(keyOf(1), keyOf(3), range.Callback(), true);
    waiterReturned = true;
  });
  while (Access::PurgeTables(tree).empty()) std::this_thread::yield();
  tree.Close();
  waiter.join();
  EXPECT_TRUE(waiterReturned);
  for (Tracked* t : {&pass, &range}) {
    EXPECT_EQ(t->calls, 0);
    EXPECT_EQ(t->copiesAlive, 0) << "a callback the close ended is still kept";
  }
  EXPECT_FALSE(tree.IsPurgerRunning());

  tree.RunPurger(late.Callback(), true);
  tree.PurgeRange(keyOf(1), keyOf(3), late.Callback(), true);
  EXPECT_EQ(late.calls, 0);
  EXPECT_EQ(late.copiesAlive, 0);
}

TEST(LSMTreePurgerTest, QueuedIDsStoppedByACloseStayQueuedAndAreRewrittenAfterTheReopen) {
  TempDir dir;
  std::vector<uint64_t> queued;
  {
    HoldUntilDrain hold;
    LSMTreeConfig config = test::TestTreeConfig(dir.Path());
    config.OwnCompactionWorkers = true;
    config.MaxConcurrentCompactions = 1;
    config.SyncStateOnClose = true;  // the close persists the purge list as it is then
    config.TaskSetupHook = hold.Hook();
    LSMTree tree(config);
    hold.tree = &tree;
    TableList tables;
    for (int i = 1; i <= 3; ++i) tables.push_back(Access::NewTable(tree, {{keyOf(i), "v"}}));
    Access::Install(tree, 1, tables);
    Access::SetMaxSn(tree, 1);

    hold.armed = true;
    tree.PurgeRange(keyOf(1), keyOf(3), nullptr, false);
    queued = Access::PurgeTables(tree);
    ASSERT_EQ(queued.size(), 3u);
    // The destructor drains the tree; the first step runs during that drain.
  }

  LSMTreeConfig config = test::TestTreeConfig(dir.Path());
  config.OwnCompactionWorkers = true;
  config.MaxConcurrentCompactions = 1;
  LSMTree reopened(config);
  EXPECT_EQ(Access::PurgeTables(reopened), queued);
  // The next purge request takes the queued ids first.
  reopened.RunPurger(true);
  EXPECT_TRUE(Access::PurgeTables(reopened).empty());
  EXPECT_FALSE(anyLeft(idSet(reopened, 1), queued)) << "a queued table was never rewritten";
}

}  // namespace
}  // namespace krill
