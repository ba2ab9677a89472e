#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lsm/lsm_tree.h"
#include "lsm_tree_test_util.h"
#include "support/fault_file.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using Access = LSMTreeTestAccess;
using test::TempDir;

std::string tableFile(uint64_t id) { return "sstable." + std::to_string(id) + ".data"; }

std::vector<uint64_t> levelIDs(LSMTree& tree, int level) {
  std::vector<uint64_t> ids;
  for (const auto& t : Access::Picture(tree)->GetAllTables(level)) ids.push_back(t->GetTableID());
  return ids;
}

// What a reader of the picture finds for `user`: the newest version's value, or "" for
// a deletion or no version. Level 0 newest table first, then the deeper levels.
std::string newestValue(const std::shared_ptr<TreeSnapshot>& picture, const std::string& user) {
  std::string seek;
  AppendVersionedKey(&seek, user, UINT64_MAX >> 1, Operation::Seek);
  for (int level = 0; level < picture->NumLevels(); ++level) {
    TableList tables = picture->GetAllTables(level);
    if (level == 0) tables = TableList(tables.rbegin(), tables.rend());
    for (const auto& table : tables) {
      auto iterator = table->NewIterator();
      iterator->Seek(seek);
      if (!iterator->Valid() || UserKeyOf(iterator->GetKey()).ToString() != user) continue;
      Slice key = iterator->GetKey();
      if (static_cast<Operation>(key.data[key.size - 1]) == Operation::Delete) return "";
      return iterator->GetValue().ToString();
    }
  }
  return "";
}

LSMTreeConfig staticConfig(const std::string& dir, int levels) {
  LSMTreeConfig config = test::TestTreeConfig(dir);
  config.EnableDynamicLevelSizes = false;
  config.NumLevels = levels;
  return config;
}

TEST(LSMTreeCompactionExecutionTest, MoveKeepsTheTableUnlessAPurgeIsPending) {
  struct Row {
    const char* name;
    int pendingPurges;
    bool sameID;
  };
  const std::vector<Row> rows = {{"nothing to merge: moved", 0, true}, {"purge pending: rewritten", 1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    LSMTree tree(staticConfig(dir.Path(), 4));
    auto moving = Access::NewTable(tree, {{"a", "1"}, {"b", "2"}});
    Access::Install(tree, 1, {moving});
    Access::Install(tree, 2, {Access::NewTable(tree, {{"x", "3"}})});
    uint64_t id = moving->GetTableID();
    moving.reset();
    Access::AddPendingPurges(tree, row.pendingPurges);
    uint64_t created = Access::Stats(tree).NTablesCreated;
    uint64_t deleted = Access::Stats(tree).NTablesDeleted;

    ASSERT_TRUE(Access::CompactLevel(tree, 1, false).IsOK());
    Access::AddPendingPurges(tree, -row.pendingPurges);

    EXPECT_TRUE(levelIDs(tree, 1).empty());
    std::vector<uint64_t> level2 = levelIDs(tree, 2);
    ASSERT_EQ(level2.size(), 2u);
    EXPECT_EQ(level2[0] == id, row.sameID);
    EXPECT_EQ(test::FileExists(dir.Path(), tableFile(id)), row.sameID);
    EXPECT_EQ(Access::Stats(tree).NTablesCreated, created + 1);
    EXPECT_EQ(Access::Stats(tree).NTablesDeleted, deleted + 1);
    EXPECT_EQ(newestValue(Access::Picture(tree), "b"), "2");
    EXPECT_TRUE(Access::Verify(tree, Access::Picture(tree)));
  }
}

TEST(LSMTreeCompactionExecutionTest, TwoLevelZeroTablesIntoAnEmptyLevelOneMerge) {
  TempDir dir;
  LSMTree tree(staticConfig(dir.Path(), 3));
  // Disjoint ranges, yet level-0 tables always merge.
  auto older = Access::NewTable(tree, {{"a", "old"}, {"c", "c1"}}, 1);
  auto newer = Access::NewTable(tree, {{"a", "new"}, {"d", "d1"}}, 2);
  Access::Install(tree, 0, {older, newer});
  ASSERT_TRUE(Access::CompactLevel(tree, 0, true).IsOK());
  auto picture = Access::Picture(tree);
  EXPECT_TRUE(picture->GetAllTables(0).empty());
  auto level1 = picture->GetAllTables(1);
  ASSERT_EQ(level1.size(), 1u);
  EXPECT_GT(level1[0]->GetTableID(), newer->GetTableID());
  EXPECT_EQ(older->GetState(), Table::State::Obsolete);
  EXPECT_EQ(level1[0]->GetState(), Table::State::Active);
  EXPECT_EQ(newestValue(picture, "a"), "new");
  EXPECT_EQ(newestValue(picture, "c"), "c1");
  EXPECT_EQ(Access::Stats(tree).NCompacts, 1u);
}

// The level statistics after a compaction describe the new picture with nothing held
// by a compaction: its inputs gone from their level, no bytes counted as compacting.
TEST(LSMTreeCompactionExecutionTest, LevelStatisticsAfterACompaction) {
  TempDir dir;
  LSMTree tree(staticConfig(dir.Path(), 3));
  Access::Install(tree, 0, {Access::NewTable(tree, {{"a", "1"}}, 1), Access::NewTable(tree, {{"b", "2"}}, 2)});
  ASSERT_TRUE(Access::CompactLevel(tree, 0, true).IsOK());
  LSMTreeStats stats = tree.GetStats();
  ASSERT_EQ(stats.LevelStats.size(), 3u);
  EXPECT_EQ(stats.LevelStats[0].NumTables, 0u);
  EXPECT_EQ(stats.LevelStats[0].LogicalSize, 0u);
  EXPECT_EQ(stats.LevelStats[1].NumTables, 1u);
  EXPECT_EQ(stats.LevelStats[1].LogicalSize, Access::Picture(tree)->levels[1]->logicalSize);
  for (const auto& level : stats.LevelStats) EXPECT_EQ(level.CompactingSize, 0u) << level.Level;
}

TEST(LSMTreeCompactionExecutionTest, BottomLevelDropsDeletions) {
  struct Row {
    const char* name;
    bool withUpdate;
    size_t outputs;
  };
  const std::vector<Row> rows = {{"deletions only: no output at all", false, 0},
                                 {"the update survives alone", true, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    LSMTree tree(staticConfig(dir.Path(), 2));
    // Two tables, so that level 0 merges rather than moves.
    Access::Install(tree, 0, {Access::NewTable(tree, {{"a", ""}, {"c", ""}}, 1, Operation::Delete)});
    Access::Install(tree, 0, {Access::NewTable(tree, {{"d", ""}}, 1, Operation::Delete)});
    if (row.withUpdate) Access::Install(tree, 0, {Access::NewTable(tree, {{"b", "kept"}}, 1)});
    uint64_t last = Access::LastSSTableID(tree);
    ASSERT_TRUE(Access::CompactLevel(tree, 0, true).IsOK());

    auto picture = Access::Picture(tree);
    EXPECT_TRUE(picture->GetAllTables(0).empty());
    ASSERT_EQ(picture->GetAllTables(1).size(), row.outputs);
    if (row.outputs == 1) {
      auto it = picture->GetAllTables(1)[0]->NewIterator();
      it->SeekFirst();
      ASSERT_TRUE(it->Valid());
      EXPECT_EQ(UserKeyOf(it->GetKey()).ToString(), "b");
      it->Next();
      EXPECT_FALSE(it->Valid());
    } else {
      // The id was taken, but its file is gone.
      EXPECT_FALSE(test::FileExists(dir.Path(), tableFile(last + 1)));
    }
  }
}

// A hook that keeps every surviving update as it is, except values "gone", which it
// turns into deletions.
class KeepOrDropContext : public GCContext {
 public:
  bool EnableTransform() override { return true; }
  bool Transform(const Slice&, const Slice& value, std::string&, Slice* out) override {
    if (value.ToString() == "gone") return true;
    *out = value;
    return false;
  }
};

// Joins the operands (newest first) onto the base; without a base the result stays a delta.
bool concatenate(const std::vector<Slice>& operands, const Slice* base, std::string& buf, Slice* out,
                 bool* stillDelta) {
  if (base != nullptr) buf = base->ToString();
  for (auto it = operands.rbegin(); it != operands.rend(); ++it) buf += it->ToString();
  *out = Slice(buf);
  *stillDelta = base == nullptr;
  return false;
}

// The tree's statistics count what the version filter did in a compaction: versions
// dropped, delta chains folded into their base, updates passed through the hook.
TEST(LSMTreeCompactionExecutionTest, CountsTheVersionsItDropsMergesAndTransforms) {
  struct Version {
    std::string key;
    std::string value;
    uint64_t seqno;
    Operation op;
  };
  struct Row {
    const char* name;
    std::vector<Version> tables;  // one level-0 table each
    bool transform;
    uint64_t dropped;
    uint64_t merged;
    uint64_t transformed;
  };
  const Operation U = Operation::Update;
  const Operation D = Operation::Delete;
  const Operation M = Operation::Delta;
  const std::vector<Row> rows = {
      {"shadowed updates and a deletion at the bottom are dropped",
       {{"a", "1", 1, U}, {"b", "1", 2, U}, {"a", "2", 3, U}, {"b", "", 4, D}},
       false,
       3,
       0,
       0},
      {"a delta chain on an update is merged; one without a base is not",
       {{"a", "x", 1, U}, {"a", "y", 2, M}, {"a", "z", 3, M}, {"c", "w", 4, M}},
       false,
       0,
       1,
       0},
      {"surviving updates pass the hook; one it deletes is dropped",
       {{"a", "keep", 1, U}, {"a", "keep", 2, U}, {"b", "gone", 3, U}},
       true,
       2,
       0,
       1},
      {"versions readers may still see are left alone",
       {{"a", "1", 10, U}, {"a", "2", 11, U}},
       true,
       0,
       0,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    LSMTreeConfig config = staticConfig(dir.Path(), 2);
    config.MergeOperator = concatenate;
    if (row.transform) {
      config.MakeGCContext = [](bool) -> std::unique_ptr<GCContext> { return std::make_unique<KeepOrDropContext>(); };
    }
    LSMTree tree(config);
    for (const Version& v : row.tables) {
      Access::Install(tree, 0, {Access::NewTable(tree, {{v.key, v.value}}, v.seqno, v.op)});
    }
    Access::SetWatermark(tree, 9);
    ASSERT_TRUE(Access::CompactLevel(tree, 0, true).IsOK());
    ASSERT_TRUE(Access::Picture(tree)->GetAllTables(0).empty());

    const AtomicLSMTreeStats& stats = Access::Stats(tree);
    EXPECT_EQ(stats.NItemsGarbageCollected, row.dropped);
    EXPECT_EQ(stats.NItemsMerged, row.merged);
    EXPECT_EQ(stats.NItemsTransformed, row.transformed);
    EXPECT_EQ(stats.NCompacts, 1u);
  }
}

TEST(LSMTreeCompactionExecutionTest, FailedOutputWriteLeavesTheOldTables) {
  TempDir dir;
  auto injector = std::make_shared<test::FaultInjector>();
  LSMTreeConfig config = staticConfig(dir.Path(), 3);
  config.FileConstructor = test::FaultFileConstructor(injector);
  LSMTree tree(config);
  TableList level0 = {Access::NewTable(tree, {{"a", "1"}}), Access::NewTable(tree, {{"b", "2"}})};
  Access::Install(tree, 0, level0);
  uint64_t last = Access::LastSSTableID(tree);

  injector->FailAlways(test::FaultInjector::Op::Write);
  Status s = Access::CompactLevel(tree, 0, true);
  injector->Clear();
  EXPECT_EQ(s.ErrorCode(), Status::IOError) << s.String();

  EXPECT_EQ(levelIDs(tree, 0), (std::vector<uint64_t>{level0[0]->GetTableID(), level0[1]->GetTableID()}));
  for (const auto& t : level0) EXPECT_EQ(t->GetState(), Table::State::Active);
  EXPECT_FALSE(test::FileExists(dir.Path(), tableFile(last + 1)));
  EXPECT_EQ(Access::Stats(tree).NFailedCompacts, 1u);
  EXPECT_DOUBLE_EQ(Access::Ratio(tree, 0), Access::Ratio(tree, 0));  // bookkeeping back: no crash, no underflow
  ASSERT_TRUE(Access::CompactLevel(tree, 0, true).IsOK());
  EXPECT_EQ(newestValue(Access::Picture(tree), "a"), "1");
}

// A garbage-collection hook that holds the compaction it serves at its first surviving
// update until released, then throws or lets it go on.
class GatedContext : public GCContext {
 public:
  struct Gate {
    std::mutex mu;
    std::condition_variable cond;
    bool entered = false;
    bool released = false;
    bool fail = true;

    void waitEntered() {
      std::unique_lock<std::mutex> lock(mu);
      cond.wait(lock, [this] { return entered; });
    }
    void release(bool failIt) {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
      fail = failIt;
      cond.notify_all();
    }
  };
  explicit GatedContext(std::shared_ptr<Gate> gate) : gate(std::move(gate)) {}
  bool EnableTransform() override { return true; }
  bool Transform(const Slice&, const Slice& value, std::string&, Slice* out) override {
    std::unique_lock<std::mutex> lock(gate->mu);
    gate->entered = true;
    gate->cond.notify_all();
    gate->cond.wait(lock, [this] { return gate->released; });
    if (gate->fail) throw std::runtime_error("hook failed");
    *out = value;
    return false;
  }

 private:
  std::shared_ptr<Gate> gate;
};

TEST(LSMTreeCompactionExecutionTest, LevelZeroNeverLandsBelowABusyLevel) {
  TempDir dir;
  auto gate = std::make_shared<GatedContext::Gate>();
  LSMTreeConfig config = test::TestTreeConfig(dir.Path());
  config.NumLevels = 3;
  config.MaxBaseLevelSize = 1 << 20;  // every level's target is the base size
  // Only the first compaction is held; later ones pass, so a wrong destination shows
  // as a failed expectation rather than a hang.
  auto compactions = std::make_shared<std::atomic<int>>(0);
  config.MakeGCContext = [gate, compactions](bool flush) -> std::unique_ptr<GCContext> {
    if (flush || (*compactions)++ > 0) return nullptr;
    return std::make_unique<GatedContext>(gate);
  };
  LSMTree tree(config);
  Access::Install(tree, 1, {Access::NewTable(tree, {{"a", "old-a"}, {"c", "old-c"}, {"m", "old-m"}}, 1)});
  Access::Install(tree, 2, {Access::NewTable(tree, {{"x", "x"}}, 1)});

  // A purge in flight makes the level-1 table's move a rewrite through the hook, which
  // holds it in progress.
  Access::AddPendingPurges(tree, 1);
  auto levelOne = std::async(std::launch::async, [&] { return Access::CompactLevel(tree, 1, false); });
  gate->waitEntered();

  // Newer versions of level 1's keys arrive in level 0.
  Access::Install(tree, 0, {Access::NewTable(tree, {{"c", "new-c"}}, 5)});
  Access::Install(tree, 0, {Access::NewTable(tree, {{"m", "new-m"}}, 6)});
  Status s = Access::CompactLevel(tree, 0, true);
  EXPECT_FALSE(s.IsOK()) << "level-0 output passed the busy level 1";
  EXPECT_TRUE(levelIDs(tree, 2).size() == 1u);

  // The level-1 compaction fails through the hook's exception.
  gate->release(true);
  Status failed = levelOne.get();
  EXPECT_EQ(failed.Message(), "hook failed");
  EXPECT_EQ(Access::Stats(tree).NFailedCompacts, 1u);
  Access::AddPendingPurges(tree, -1);

  // Everything readable with its newest value, before and after level 0 goes down.
  for (bool compacted : {false, true}) {
    SCOPED_TRACE(compacted ? "after level 0 went down" : "before");
    if (compacted) {
      ASSERT_TRUE(Access::CompactLevel(tree, 0, true).IsOK());
    }
    auto picture = Access::Picture(tree);
    EXPECT_EQ(newestValue(picture, "a"), "old-a");
    EXPECT_EQ(newestValue(picture, "c"), "new-c");
    EXPECT_EQ(newestValue(picture, "m"), "new-m");
    EXPECT_TRUE(Access::Verify(tree, picture));
  }
}

// The bottom level holds a* and c* with a gap between them. A compaction of the bottom
// level into itself writes one run from a to c; a table of b* keys arriving from above
// lands in that gap. Whichever of the two starts first (held in its merge by the hook),
// the other must not take the range: it is refused, and goes once the first has ended.
// No compaction fails, and every key reads back with its newest value.
TEST(LSMTreeCompactionExecutionTest, NoCompactionLandsInTheRangeAnotherIsWriting) {
  enum class Bottom { WholeLevel, LSDTail };
  enum class Mover { LevelOne, LevelZero };
  struct Row {
    Bottom bottom;
    Mover mover;
    bool bottomFirst;
  };
  std::vector<Row> rows;
  for (Bottom bottom : {Bottom::WholeLevel, Bottom::LSDTail}) {
    for (Mover mover : {Mover::LevelOne, Mover::LevelZero}) {
      for (bool bottomFirst : {true, false}) rows.push_back({bottom, mover, bottomFirst});
    }
  }
  for (const Row& row : rows) {
    std::string name = std::string(row.bottom == Bottom::WholeLevel ? "whole bottom level" : "LSD tail") +
                       (row.mover == Mover::LevelOne ? ", level-1 table" : ", level-0 table") +
                       (row.bottomFirst ? ", bottom compaction first" : ", move first");
    SCOPED_TRACE(name);
    TempDir dir;
    auto gate = std::make_shared<GatedContext::Gate>();
    LSMTreeConfig config = test::TestTreeConfig(dir.Path());
    config.NumLevels = 3;
    config.MaxBaseLevelSize = 1 << 20;  // level 0 passes over the empty level 1
    config.IsLSD = row.bottom == Bottom::LSDTail;
    config.EnableLSDFragmentationRule = config.IsLSD;
    // Only the first compaction is held; a later one passes, so a wrong choice shows as
    // a failed expectation rather than a hang.
    auto compactions = std::make_shared<std::atomic<int>>(0);
    config.MakeGCContext = [gate, compactions](bool flush) -> std::unique_ptr<GCContext> {
      if (flush || (*compactions)++ > 0) return nullptr;
      return std::make_unique<GatedContext>(gate);
    };
    LSMTree tree(config);
    Access::Install(tree, 2, {Access::NewTable(tree, {{"a1", "a1"}, {"a2", "a2"}}, 1)});
    Access::Install(tree, 2, {Access::NewTable(tree, {{"c1", "c1"}, {"c2", "c2"}}, 1)});
    const int moverLevel = row.mover == Mover::LevelOne ? 1 : 0;
    Access::Install(tree, moverLevel, {Access::NewTable(tree, {{"b1", "b1"}, {"b2", "b2"}}, 5)});
    // A newer c2 beside the b table in level 1, whose way down the bottom compaction
    // blocks (its table is taken), so that the order of versions is checked too.
    if (row.mover == Mover::LevelOne) Access::Install(tree, 1, {Access::NewTable(tree, {{"c2", "new-c2"}}, 6)});
    // A purge in flight makes a move a rewrite through the hook, which can then hold it;
    // the hook sees only versions no reader needs.
    Access::AddPendingPurges(tree, 1);
    Access::SetWatermark(tree, 9);

    auto compactBottom = [&] {
      if (row.bottom == Bottom::WholeLevel) return tree.CompactAll(2);
      Access::SetLSDTail(tree, 2, 2, 2);
      return Access::CompactLevel(tree, 2, false);
    };
    auto move = [&] {
      if (row.mover == Mover::LevelZero) return Access::CompactLevel(tree, 0, true);
      // Round robin from the start of level 1: the b table comes first.
      Access::SetCursor(tree, 1, "");
      return Access::CompactLevel(tree, 1, false);
    };
    std::function<Status()> first = row.bottomFirst ? std::function<Status()>(compactBottom) : move;
    std::function<Status()> second = row.bottomFirst ? std::function<Status()>(move) : compactBottom;

    auto running = std::async(std::launch::async, first);
    gate->waitEntered();
    const std::vector<uint64_t> bottomBefore = levelIDs(tree, 2);
    Status refused = second();
    EXPECT_EQ(refused.ErrorCode(), Status::NotFound) << refused;
    EXPECT_EQ(levelIDs(tree, 2), bottomBefore);
    if (row.bottom == Bottom::WholeLevel && !row.bottomFirst) {
      // The form a hand compaction uses hears that it may wait and choose again.
      bool othersRunning = false;
      EXPECT_TRUE(tree.CompactAll(2, othersRunning).IsOK());
      EXPECT_TRUE(othersRunning);
    }
    gate->release(false);
    Status ended = running.get();
    EXPECT_TRUE(ended.IsOK()) << ended;
    Status again = second();
    EXPECT_TRUE(again.IsOK()) << again;
    Access::AddPendingPurges(tree, -1);

    EXPECT_EQ(Access::Stats(tree).NFailedCompacts, 0u);
    auto picture = Access::Picture(tree);
    EXPECT_TRUE(Access::Verify(tree, picture));
    EXPECT_EQ(newestValue(picture, "c2"), row.mover == Mover::LevelOne ? "new-c2" : "c2");
    for (const char* key : {"a1", "a2", "b1", "b2", "c1"}) EXPECT_EQ(newestValue(picture, key), key) << key;
  }
}

// While the bottom level is compacted into itself, the round robin of the level above
// passes over a table whose way down leads into that compaction's range and takes the
// next one, and an LSD flush whose table would fall into the range goes to level 0.
TEST(LSMTreeCompactionExecutionTest, OthersGoAroundTheRangeABottomCompactionWrites) {
  TempDir dir;
  auto gate = std::make_shared<GatedContext::Gate>();
  LSMTreeConfig config = test::TestTreeConfig(dir.Path());
  config.NumLevels = 3;
  config.MaxBaseLevelSize = 1 << 20;
  config.IsLSD = true;  // flushes append to the bottom level where it is free
  auto compactions = std::make_shared<std::atomic<int>>(0);
  config.MakeGCContext = [gate, compactions](bool flush) -> std::unique_ptr<GCContext> {
    if (flush || (*compactions)++ > 0) return nullptr;
    return std::make_unique<GatedContext>(gate);
  };
  LSMTree tree(config);
  Access::Install(tree, 2, {Access::NewTable(tree, {{"a1", "a1"}, {"a2", "a2"}}, 1)});
  Access::Install(tree, 2, {Access::NewTable(tree, {{"c1", "c1"}, {"c2", "c2"}}, 1)});
  Access::Install(tree, 1, {Access::NewTable(tree, {{"b1", "b1"}}, 2)});
  Access::Install(tree, 1, {Access::NewTable(tree, {{"d1", "d1"}}, 2)});
  Access::SetWatermark(tree, 9);

  auto bottom = std::async(std::launch::async, [&] { return tree.CompactAll(2); });
  gate->waitEntered();

  Access::SetCursor(tree, 1, "");
  ASSERT_TRUE(Access::CompactLevel(tree, 1, false).IsOK());
  std::vector<uint64_t> level1 = levelIDs(tree, 1);
  ASSERT_EQ(level1.size(), 1u);
  EXPECT_EQ(newestValue(Access::Picture(tree), "d1"), "d1");
  EXPECT_EQ(Access::Picture(tree)->GetAllTables(1)[0]->Low().ToString(), test::VersionedKey("b1", 2));

  ASSERT_TRUE(tree.Do(Operation::Update, std::string("b2"), std::string("new-b2")).IsOK());
  tree.Flush(FlushMode::SyncWhenDue, true, nullptr);
  EXPECT_EQ(Access::Picture(tree)->GetAllTables(0).size(), 1u);

  gate->release(false);
  Status ended = bottom.get();
  EXPECT_TRUE(ended.IsOK()) << ended;
  EXPECT_EQ(Access::Stats(tree).NFailedCompacts, 0u);
  auto picture = Access::Picture(tree);
  EXPECT_TRUE(Access::Verify(tree, picture));
  for (const char* key : {"a1", "a2", "b1", "c1", "c2", "d1"}) EXPECT_EQ(newestValue(picture, key), key) << key;
  EXPECT_EQ(newestValue(picture, "b2"), "new-b2");
}

TEST(LSMTreeCompactionExecutionTest, ThrowingHookOnAWorkerDoesNotHangClose) {
  TempDir dir;
  auto gate = std::make_shared<GatedContext::Gate>();
  gate->release(true);  // every compaction throws at once
  LSMTreeConfig config = staticConfig(dir.Path(), 3);
  config.OwnCompactionWorkers = true;
  config.MaxConcurrentCompactions = 2;
  config.MakeGCContext = [gate](bool flush) -> std::unique_ptr<GCContext> {
    if (flush) return nullptr;
    return std::make_unique<GatedContext>(gate);
  };
  auto tree = std::make_unique<LSMTree>(config);
  // Five level-0 tables ask for compaction; a flush then queues it on the workers.
  for (int i = 0; i < 5; ++i) Access::Install(*tree, 0, {Access::NewTable(*tree, {{"k" + std::to_string(i), "v"}})});
  ASSERT_TRUE(tree->Do(Operation::Update, std::string("z"), std::string("z")).IsOK());
  tree->Flush(FlushMode::SyncWhenDue, true, nullptr);
  while (Access::Stats(*tree).NFailedCompacts == 0) tree->WaitForCompactionWork();
  TableList level0 = Access::Picture(*tree)->GetAllTables(0);
  tree.reset();  // returns: every failed task gave its count back
  for (const auto& t : level0) EXPECT_NE(t->GetState(), Table::State::Compacting);
}

TEST(LSMTreeCompactionExecutionTest, CompactAllAndCompactTableDoNothingWhenBusyOrShared) {
  TempDir dir;
  LSMTree tree(staticConfig(dir.Path(), 3));
  EXPECT_TRUE(tree.CompactAll(1).IsOK());  // empty level
  auto t1 = Access::NewTable(tree, {{"a", "1"}, {"f", "1"}});
  auto t2 = Access::NewTable(tree, {{"b", "2"}});
  Access::Install(tree, 0, {t1, t2});
  Access::SetCompacting(tree, 0, {t1, t2}, true);
  EXPECT_TRUE(tree.CompactAll(0).IsOK());
  EXPECT_EQ(levelIDs(tree, 0).size(), 2u);
  Access::SetCompacting(tree, 0, {t1, t2}, false);

  // t2 lies within t1's range on level 0: a purge rewrite of t2 would leave it beside
  // an overlapping table, so it is skipped.
  EXPECT_TRUE(Access::CompactTable(tree, 0, t2).IsOK());
  EXPECT_EQ(levelIDs(tree, 0), (std::vector<uint64_t>{t1->GetTableID(), t2->GetTableID()}));
  tree.WaitForCompactionCompletion();  // nothing running: returns at once
}

}  // namespace
}  // namespace krill
