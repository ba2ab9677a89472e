#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lsm/lsm_tree.h"
#include "lsm_tree_test_util.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using Access = LSMTreeTestAccess;
using test::TempDir;

// Small sizes so that a table's logical size is simply the bytes of its values.
LSMTreeConfig policyConfig(const std::string& dir) {
  LSMTreeConfig config = test::TestTreeConfig(dir);
  config.MaxBaseLevelSize = 1000;
  config.LevelSizeMultiplier = 10;
  config.SizeMultiplierBaseLevel = 1;
  config.MaxSSTableSize = 500;
  config.MaxNumLevel0Tables = 4;
  config.NumLevels = 5;
  config.LogicalSizeEstimator = [](const Slice&, const Slice& value) { return value.size; };
  return config;
}

// A table of one update per user key, `bytes` of value spread over them.
std::shared_ptr<Table> table(LSMTree& tree, const std::vector<std::string>& keys, size_t bytes) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& key : keys) items.emplace_back(key, std::string(bytes / keys.size(), 'v'));
  return Access::NewTable(tree, items);
}

std::vector<uint64_t> ids(const TableList& tables) {
  std::vector<uint64_t> out;
  for (const auto& t : tables) out.push_back(t->GetTableID());
  return out;
}

TEST(LSMTreeCompactionPolicyTest, TargetsForStaticAndDynamicSizes) {
  struct Row {
    const char* name;
    bool dynamic;
    std::vector<uint64_t> targets;  // levels 0 to 4, with 200000 bytes in level 3 only
  };
  const std::vector<Row> rows = {
      {"dynamic: derived down from the bottom, never below the base", true, {1000, 1000, 2000, 20000, 200000}},
      {"static: the base times the fan-out per level", false, {1000, 1000, 10000, 100000, 1000000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    LSMTreeConfig config = policyConfig(dir.Path());
    config.EnableDynamicLevelSizes = row.dynamic;
    LSMTree tree(config);
    Access::Install(tree, 3, {table(tree, {"a", "b"}, 200000)});
    for (int level = 0; level < 5; ++level) EXPECT_EQ(Access::Target(tree, level), row.targets[level]) << level;
    EXPECT_EQ(Access::OutputTableSize(tree, 3), config.MaxBottomLevelSSTableSize);
    EXPECT_EQ(Access::OutputTableSize(tree, 2), config.MaxSSTableSize);
  }
}

TEST(LSMTreeCompactionPolicyTest, SizeRatios) {
  TempDir dir;
  LSMTree tree(policyConfig(dir.Path()));

  // Five small level-0 tables: 500 bytes give 0.5 by bytes, but five tables outnumber
  // 500 / 500, so the count rule gives 5 / 4.
  TableList level0;
  for (int i = 0; i < 5; ++i) level0.push_back(table(tree, {"k" + std::to_string(i)}, 100));
  Access::Install(tree, 0, level0);
  EXPECT_DOUBLE_EQ(Access::Ratio(tree, 0), 1.25);

  // Level 1 at twice its target; the last level never asks by size.
  TableList level1 = {table(tree, {"a"}, 1000), table(tree, {"b"}, 1000)};
  Access::Install(tree, 1, level1);
  Access::Install(tree, 4, {table(tree, {"z"}, 900000)});
  EXPECT_DOUBLE_EQ(Access::Ratio(tree, 1), 2.0);
  EXPECT_DOUBLE_EQ(Access::Ratio(tree, 4), 0.0);
  auto order = Access::LevelsByRatio(tree);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].first, 1);
  EXPECT_EQ(order[1].first, 0);
  EXPECT_TRUE(Access::NeedsCompaction(tree));

  // Tables being compacted do not count: a level wholly taken has ratio 0.
  Access::SetCompacting(tree, 1, level1, true);
  EXPECT_DOUBLE_EQ(Access::Ratio(tree, 1), 0.0);
  Access::SetCompacting(tree, 0, level0, true);
  EXPECT_DOUBLE_EQ(Access::Ratio(tree, 0), 0.0);
  EXPECT_FALSE(Access::NeedsCompaction(tree));
  Access::SetCompacting(tree, 1, level1, false);
  Access::SetCompacting(tree, 0, level0, false);
}

TEST(LSMTreeCompactionPolicyTest, LSDRuleGivesTheBottomLevelOnePointOne) {
  struct Row {
    const char* name;
    uint64_t lsdTables;
    uint64_t lsdBytes;
    double ratio;
  };
  // MaxSSTableSize 500: fragmented means below 375 bytes per appended table.
  const std::vector<Row> rows = {
      {"fragmented tail", 3, 300, 1.1},
      {"one table is no fragmentation", 1, 300, 0.0},
      {"not more than the minimum bytes", 3, 100, 0.0},
      {"tables big enough", 2, 800, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    LSMTreeConfig config = policyConfig(dir.Path());
    config.IsLSD = true;
    config.EnableLSDFragmentationRule = true;
    config.LSDMinBottomLevelBytes = 100;
    LSMTree tree(config);
    Access::Install(tree, 4, {table(tree, {"a"}, 100), table(tree, {"b"}, 100), table(tree, {"c"}, 100)});
    Access::SetLSDTail(tree, 4, row.lsdTables, row.lsdBytes);
    EXPECT_DOUBLE_EQ(Access::Ratio(tree, 4), row.ratio);
  }
}

class InputChoiceTest : public ::testing::Test {
 protected:
  InputChoiceTest() : tree(policyConfig(dir.Path())) {}

  Status choose(int level, bool all) { return Access::ComputeInputs(tree, level, all, destLevel, inputs, dest); }

  TempDir dir;
  LSMTree tree;
  int destLevel = -1;
  TableList inputs;
  TableList dest;
};

TEST_F(InputChoiceTest, WholeLevelZeroStopsAtTheFirstBusyTable) {
  TableList level0 = {table(tree, {"a", "c"}, 600), table(tree, {"b", "d"}, 600), table(tree, {"e"}, 600)};
  Access::Install(tree, 0, level0);
  ASSERT_TRUE(choose(0, false).IsOK());
  EXPECT_EQ(ids(inputs), ids(level0));
  // An empty tree below: the output passes the empty levels whose targets are the base
  // size; level 4's target (the 1800 bytes of the highest level holding data) is not.
  EXPECT_EQ(destLevel, 3);
  EXPECT_TRUE(dest.empty());

  Access::SetCompacting(tree, 0, {level0[1]}, true);
  ASSERT_TRUE(choose(0, false).IsOK());
  EXPECT_EQ(ids(inputs), ids({level0[0]}));

  Access::SetCompacting(tree, 0, {level0[0]}, true);
  EXPECT_EQ(choose(0, false).ErrorCode(), Status::NotFound);
  Access::SetCompacting(tree, 0, {level0[0], level0[1]}, false);
}

TEST_F(InputChoiceTest, LevelZeroStopsAtTheFirstLevelHoldingDataEvenWhenItIsBusy) {
  // Level 1 holds one table, wholly being compacted; level 2 holds data too.
  auto busy = table(tree, {"c", "m"}, 300);
  Access::Install(tree, 1, {busy});
  Access::Install(tree, 2, {table(tree, {"x", "y"}, 300)});
  Access::SetCompacting(tree, 1, {busy}, true);

  // Newer versions of keys the busy table holds must not land below it.
  Access::Install(tree, 0, {table(tree, {"d"}, 600), table(tree, {"e"}, 600)});
  // The busy destination refuses the whole level, which leaves no candidate.
  EXPECT_EQ(choose(0, true).ErrorCode(), Status::NotFound);
  EXPECT_TRUE(inputs.empty());

  // Outside the busy table's range the output goes to level 1 beside it.
  Access::SetCompacting(tree, 1, {busy}, false);
  TempDir other;
  LSMTree fresh(policyConfig(other.Path()));
  auto busy2 = table(fresh, {"c", "m"}, 300);
  Access::Install(fresh, 1, {busy2});
  Access::SetCompacting(fresh, 1, {busy2}, true);
  Access::Install(fresh, 0, {table(fresh, {"p"}, 600), table(fresh, {"q"}, 600)});
  int level = -1;
  TableList in, out;
  ASSERT_TRUE(Access::ComputeInputs(fresh, 0, true, level, in, out).IsOK());
  EXPECT_EQ(level, 1);
  EXPECT_TRUE(out.empty());
  Access::SetCompacting(fresh, 1, {busy2}, false);
}

TEST_F(InputChoiceTest, LevelZeroMergeTakesTheNewestTablesOfAboutEqualSize) {
  // A busy destination makes the whole-level way give up; more than four available
  // level-0 tables then merge among themselves, newest first, while the running figure
  // allows: 100 and 100 are taken, then 50 (half of 100), and the big 5000 ends it.
  auto below = table(tree, {"a", "z"}, 300);
  Access::Install(tree, 1, {below});
  Access::SetCompacting(tree, 1, {below}, true);
  TableList level0 = {table(tree, {"b"}, 900), table(tree, {"c"}, 5000), table(tree, {"d"}, 50),
                      table(tree, {"e"}, 100), table(tree, {"f"}, 100)};
  Access::Install(tree, 0, level0);
  ASSERT_TRUE(choose(0, false).IsOK());
  EXPECT_EQ(destLevel, 0);
  EXPECT_TRUE(dest.empty());
  EXPECT_EQ(ids(inputs), ids({level0[2], level0[3], level0[4]}));  // oldest first

  // A single available table is never merged with itself.
  Access::SetCompacting(tree, 0, {level0[0], level0[1], level0[2], level0[3]}, true);
  EXPECT_EQ(choose(0, false).ErrorCode(), Status::NotFound);
  Access::SetCompacting(tree, 0, {level0[0], level0[1], level0[2], level0[3]}, false);
  Access::SetCompacting(tree, 1, {below}, false);
}

TEST_F(InputChoiceTest, RoundRobinWalksTheLevelAndWraps) {
  TableList level1 = {table(tree, {"a", "b"}, 100), table(tree, {"c", "d"}, 100), table(tree, {"e", "f"}, 100)};
  Access::Install(tree, 1, level1);
  struct Step {
    uint64_t input;
    std::string cursorAfter;  // user key of the cursor, empty at the end
  };
  const std::vector<Step> steps = {{level1[0]->GetTableID(), "c"},
                                   {level1[1]->GetTableID(), "e"},
                                   {level1[2]->GetTableID(), ""},
                                   {level1[0]->GetTableID(), "c"}};
  for (const Step& step : steps) {
    ASSERT_TRUE(choose(1, false).IsOK());
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0]->GetTableID(), step.input);
    EXPECT_EQ(destLevel, 2);
    EXPECT_EQ(UserKeyOf(Access::Cursor(tree, 1)).ToString(), step.cursorAfter);
  }

  // A cursor at the last table wraps to the first after it.
  Access::SetCursor(tree, 1, level1[2]->Low().ToString());
  Access::SetCompacting(tree, 1, {level1[2]}, true);
  ASSERT_TRUE(choose(1, false).IsOK());
  EXPECT_EQ(inputs[0]->GetTableID(), level1[0]->GetTableID());
  Access::SetCompacting(tree, 1, {level1[2]}, false);
}

TEST_F(InputChoiceTest, RoundRobinSkipsBusyDestinationsAndWidens) {
  // Level 2: one wide table under a..d (busy later) and one under e..p.
  auto under = table(tree, {"a", "d"}, 100);
  auto wide = table(tree, {"e", "p"}, 100);
  Access::Install(tree, 2, {under, wide});
  TableList level1 = {table(tree, {"b", "c"}, 100), table(tree, {"f", "g"}, 100), table(tree, {"h", "i"}, 100),
                      table(tree, {"o", "q"}, 100)};
  Access::Install(tree, 1, level1);

  // The first table's destination is busy: skipped. The second's is `wide`; the third
  // lies inside wide's span and goes along; the fourth reaches past it and stays.
  Access::SetCompacting(tree, 2, {under}, true);
  ASSERT_TRUE(choose(1, false).IsOK());
  EXPECT_EQ(ids(inputs), ids({level1[1], level1[2]}));
  EXPECT_EQ(ids(dest), ids({wide}));
  EXPECT_EQ(UserKeyOf(Access::Cursor(tree, 1)).ToString(), "o");

  // Every destination busy: no candidate.
  Access::SetCompacting(tree, 2, {wide}, true);
  Access::SetCursor(tree, 1, "");
  Status s = choose(1, false);
  EXPECT_EQ(s.ErrorCode(), Status::NotFound);
  EXPECT_EQ(s.Message(), "Unable to find compaction candidates");
  Access::SetCompacting(tree, 2, {under, wide}, false);
}

TEST(LSMTreeCompactionPolicyTest, LSDTailIsRewrittenInTheBottomLevel) {
  TempDir dir;
  LSMTreeConfig config = policyConfig(dir.Path());
  config.IsLSD = true;
  config.EnableLSDFragmentationRule = true;
  LSMTree tree(config);
  TableList bottom = {table(tree, {"a"}, 100), table(tree, {"b"}, 100), table(tree, {"c"}, 100),
                      table(tree, {"d"}, 100)};
  Access::Install(tree, 4, bottom);

  // The tail holds a busy table: nothing, and the counters stay.
  Access::SetLSDTail(tree, 4, 2, 200);
  Access::SetCompacting(tree, 4, {bottom[3]}, true);
  int destLevel = -1;
  TableList inputs, dest;
  EXPECT_EQ(Access::ComputeInputs(tree, 4, false, destLevel, inputs, dest).ErrorCode(), Status::NotFound);
  EXPECT_EQ(Access::LSDTables(tree, 4), 2u);
  Access::SetCompacting(tree, 4, {bottom[3]}, false);

  ASSERT_TRUE(Access::ComputeInputs(tree, 4, false, destLevel, inputs, dest).IsOK());
  EXPECT_EQ(ids(inputs), ids({bottom[2], bottom[3]}));
  EXPECT_EQ(destLevel, 4);
  EXPECT_TRUE(dest.empty());
  EXPECT_EQ(Access::LSDTables(tree, 4), 0u);
}

}  // namespace
}  // namespace krill
