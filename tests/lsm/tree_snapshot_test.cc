/*
 * Tests the tree snapshot, a per-level list of tables with running size totals, using fake tables
 * that have fixed key ranges. TablePool hands out one shared object per id, so edits, clones and
 * state changes can be checked by identity. layoutOf reduces a snapshot to table ids per level,
 * and expectSumsMatchTables recomputes every stored sum from the listed tables. The edit tests
 * clone before each change and require the original to stay as it was. A refused insert or replace
 * must leave the level and its sums untouched, while a failed remove keeps what it erased first.
 */
#include "lsm/tree_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_table.h"
#include "lsm/mvcc.h"

namespace krill {
namespace {

using test::FakeTable;
using test::vkey;
using Layout = std::vector<std::vector<uint64_t>>;

// Compares user keys only, so all versions of one user key are equal.
Comparator keyOnly() { return KeyOnlyCompare(compareSlice); }

// Tables by id, made on first use from a fixed key range per id.
class TablePool {
 public:
  // The same id yields the same object each time, so tests can compare tables by pointer and see
  // state set through a snapshot. An id missing from the range table makes at() throw
  // std::out_of_range.
  std::shared_ptr<Table> operator[](uint64_t id) {
    auto it = tables.find(id);
    if (it != tables.end()) return it->second;
    // Fixtures 10 to 13 are disjoint and ordered (a..c, e..g, i..k, m..o), and 30 to 35 are placed
    // between, inside or against them.
    static const std::map<uint64_t, std::pair<std::string, std::string>> ranges = {
        {1, {"a", "c"}},  {2, {"b", "d"}},  {3, {"a", "z"}},  {4, {"a", "d"}},  {5, {"k", "m"}},
        {10, {"a", "c"}}, {11, {"e", "g"}}, {12, {"i", "k"}}, {13, {"m", "o"}}, {20, {"a", "f"}},
        {21, {"h", "q"}}, {30, {"n", "n5"}}, {31, {"b", "e"}}, {32, {"d", "e"}}, {33, {"f", "m"}},
        {34, {"c", "d"}}, {35, {"f", "l"}},  {99, {"x", "y"}}};
    auto range = ranges.at(id);
    auto table = std::make_shared<FakeTable>(id, range.first, range.second);
    tables[id] = table;
    return table;
  }
  TableList List(const std::vector<uint64_t>& ids) {
    TableList list;
    for (uint64_t id : ids) list.push_back((*this)[id]);
    return list;
  }

 private:
  std::map<uint64_t, std::shared_ptr<Table>> tables;
};

Layout layoutOf(const TreeSnapshot& snapshot) {
  Layout layout;
  for (int level = 0; level < snapshot.NumLevels(); ++level) {
    std::vector<uint64_t> ids;
    for (const auto& table : snapshot.GetAllTables(level)) ids.push_back(table->GetTableID());
    layout.push_back(ids);
  }
  return layout;
}

// The invariant: every level's sums and the three totals equal the sums over the
// tables listed.
void expectSumsMatchTables(const TreeSnapshot& snapshot) {
  // Bloom and index sizes are kept only as tree-wide totals, so only those are checked; size and
  // logical size are checked per level as well.
  uint64_t data = 0, bloom = 0, index = 0;
  for (int level = 0; level < snapshot.NumLevels(); ++level) {
    uint64_t size = 0, logical = 0;
    for (const auto& table : snapshot.GetAllTables(level)) {
      size += table->Size();
      logical += table->LogicalSize();
      bloom += table->BloomFilterSize();
      index += table->IndexBlocksSize();
    }
    data += size;
    EXPECT_EQ(snapshot.levels[static_cast<size_t>(level)]->size, size) << "level " << level;
    EXPECT_EQ(snapshot.levels[static_cast<size_t>(level)]->logicalSize, logical) << "level " << level;
  }
  EXPECT_EQ(snapshot.dataSize.load(), data);
  EXPECT_EQ(snapshot.bloomFilterSize.load(), bloom);
  EXPECT_EQ(snapshot.indexBlocksSize.load(), index);
}

void expectSameSums(const TreeSnapshot& a, const TreeSnapshot& b) {
  ASSERT_EQ(a.NumLevels(), b.NumLevels());
  for (int level = 0; level < a.NumLevels(); ++level) {
    EXPECT_EQ(a.levels[static_cast<size_t>(level)]->size, b.levels[static_cast<size_t>(level)]->size);
    EXPECT_EQ(a.levels[static_cast<size_t>(level)]->logicalSize, b.levels[static_cast<size_t>(level)]->logicalSize);
  }
  EXPECT_EQ(a.dataSize.load(), b.dataSize.load());
  EXPECT_EQ(a.bloomFilterSize.load(), b.bloomFilterSize.load());
  EXPECT_EQ(a.indexBlocksSize.load(), b.indexBlocksSize.load());
}

TEST(TreeSnapshotTest, ConstructionGivesEmptyLevelsOrSumsOfTheLists) {
  TreeSnapshot empty(keyOnly(), 5);
  EXPECT_EQ(empty.NumLevels(), 5);
  EXPECT_EQ(empty.GetHeight(), 0);
  TreeInfo info = empty.GetTreeInfo();
  EXPECT_EQ(info.Size + info.LogicalSize + info.BloomFilterSize + info.IndexBlocksSize, 0u);
  expectSumsMatchTables(empty);

  TablePool pool;
  // The level count is not consulted when lists are given.
  TreeSnapshot built(keyOnly(), 7, {pool.List({1, 2}), {}, pool.List({20})});
  // Three lists give three levels although 7 was passed, and the height is 2 even with level 1
  // empty.
  EXPECT_EQ(layoutOf(built), (Layout{{1, 2}, {}, {20}}));
  EXPECT_EQ(built.GetHeight(), 2);
  expectSumsMatchTables(built);
  info = built.GetTreeInfo();
  // The expected totals follow the id sum 1 + 2 + 20 = 23 at 1000, 700, 10 and 3 per unit. This
  // matches ids 1 and 2 giving 3000, 2100, 30 and 9 in the String test.
  EXPECT_EQ(info.Size, 23000u);
  EXPECT_EQ(info.LogicalSize, 16100u);
  EXPECT_EQ(info.BloomFilterSize, 230u);
  EXPECT_EQ(info.IndexBlocksSize, 69u);
}

// Each step edits a clone of the previous picture, as the tree does; the previous
// picture must stay as it was.
TEST(TreeSnapshotTest, EditSequenceKeepsSumsAndClonesReproduceThem) {
  enum class Op { Add, Insert, Remove, Replace };
  struct Step {
    const char* name;
    Op op;
    int level;
    std::vector<uint64_t> first;   // added, inserted, removed or replaced tables
    std::vector<uint64_t> second;  // the replacing tables
    Layout expected;
  };
  // Add appends on level 0, so the newest table is last, but InsertTables on level 0 puts the run
  // first. On deeper levels the run lands at its key position, and replacing with an empty list
  // only removes.
  const std::vector<Step> steps = {
      {"add first", Op::Add, 0, {1}, {}, {{1}, {}, {}}},
      {"add second is newest", Op::Add, 0, {2}, {}, {{1, 2}, {}, {}}},
      {"insert into empty level", Op::Insert, 1, {10, 13}, {}, {{1, 2}, {10, 13}, {}}},
      {"insert run between two tables", Op::Insert, 1, {11, 12}, {}, {{1, 2}, {10, 11, 12, 13}, {}}},
      {"insert on level 0 goes first", Op::Insert, 0, {3}, {}, {{3, 1, 2}, {10, 11, 12, 13}, {}}},
      {"replace two level-0 tables by one", Op::Replace, 0, {1, 2}, {4}, {{3, 4}, {10, 11, 12, 13}, {}}},
      {"remove a run of a deeper level", Op::Remove, 1, {11, 12}, {}, {{3, 4}, {10, 13}, {}}},
      {"insert into bottom level", Op::Insert, 2, {20, 21}, {}, {{3, 4}, {10, 13}, {20, 21}}},
      {"remove from level 0 in any order", Op::Remove, 0, {4, 3}, {}, {{}, {10, 13}, {20, 21}}},
      {"remove the last table of a level", Op::Remove, 2, {21}, {}, {{}, {10, 13}, {20}}},
      {"insert after the last table", Op::Insert, 2, {21}, {}, {{}, {10, 13}, {20, 21}}},
      {"replace the only table", Op::Replace, 2, {20}, {}, {{}, {10, 13}, {21}}},
      {"empty lists change nothing", Op::Insert, 1, {}, {}, {{}, {10, 13}, {21}}},
      {"add after emptying", Op::Add, 0, {5}, {}, {{5}, {10, 13}, {21}}},
  };
  TablePool pool;
  std::shared_ptr<TreeSnapshot> current = std::make_shared<TreeSnapshot>(keyOnly(), 3);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Layout before = layoutOf(*current);
    // Every edit goes to a fresh clone, and the previous snapshot's layout and sums are then
    // checked unchanged, so a clone must not share mutable level state with its source.
    std::shared_ptr<TreeSnapshot> next = current->Clone();
    switch (step.op) {
      case Op::Add:
        next->AddTable(pool[step.first.at(0)]);
        break;
      case Op::Insert:
        next->InsertTables(step.level, pool.List(step.first));
        break;
      case Op::Remove:
        next->RemoveTables(step.level, pool.List(step.first));
        break;
      case Op::Replace:
        next->ReplaceTables(step.level, pool.List(step.first), pool.List(step.second));
        break;
    }
    EXPECT_EQ(layoutOf(*next), step.expected);
    expectSumsMatchTables(*next);
    EXPECT_EQ(layoutOf(*current), before);
    expectSumsMatchTables(*current);

    // A second clone must match the edited snapshot in its layout and in every stored sum.
    std::shared_ptr<TreeSnapshot> clone = next->Clone();
    EXPECT_EQ(layoutOf(*clone), step.expected);
    expectSameSums(*clone, *next);
    for (int level = 0; level < next->NumLevels(); ++level) {
      // The same table objects, not copies.
      EXPECT_EQ(clone->GetAllTables(level), next->GetAllTables(level));
    }
    // The edited snapshot becomes the base for the next step.
    current = next;
  }
}

TEST(TreeSnapshotTest, InsertTablesRefusesRunsThatBreakTheLevelOrder) {
  struct Case {
    const char* name;
    std::vector<uint64_t> tables;
    bool accepted;
  };
  // Level 1 holds a..c and m..o.
  const std::vector<Case> cases = {
      {"run between the neighbours", {32, 35}, true},
      {"low key inside the table at the position", {30}, false},
      {"first table overlaps the previous table", {31}, false},
      {"first low key shares a user key with the previous high", {34}, false},
      {"last table overlaps the next table", {32, 33}, false},
  };
  TablePool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh snapshot with 10 (a..c) and 13 (m..o) on level 1. Table 34
    // (c..d) starts at c, the high key of 10, and 33 (f..m) ends at m, the low key of 13. Under
    // the key-only order such touching is refused.
    TreeSnapshot snapshot(keyOnly(), 0, {{}, pool.List({10, 13})});
    TableList list = pool.List(c.tables);
    if (c.accepted) {
      snapshot.InsertTables(1, list);
      expectSumsMatchTables(snapshot);
      continue;
    }
    // The message is the snapshot as rendered before the attempt, followed by the level and the
    // refused list.
    std::string expected = "InsertTables: Tree Snapshot:\n" + snapshot.String() + "Level:1 Table List :" +
                           stringifyTableList(list) + "\n\n";
    try {
      snapshot.InsertTables(1, list);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), expected);
    }
    // A refused run leaves the level and its sums as they were.
    EXPECT_EQ(layoutOf(snapshot), (Layout{{}, {10, 13}}));
    expectSumsMatchTables(snapshot);
  }
}

TEST(TreeSnapshotTest, RemoveTablesOfAMissingTableThrowsWithTheCounts) {
  TablePool pool;
  TreeSnapshot snapshot(keyOnly(), 0, {{}, pool.List({10, 13})});
  try {
    // Table 10 is found and erased before 99 is missed, and the message reports 1 against 2.
    snapshot.RemoveTables(1, pool.List({10, 99}));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("Tree Snapshot:\n", 0), 0u) << text;
    EXPECT_NE(text.find("Table List : | T10 |  | T99 | \n\n"), std::string::npos) << text;
    const std::string tail = "Unable to remove tables: 1 vs 2 level: 1";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
  // What was erased before the failure stays erased, with the sums following.
  EXPECT_EQ(layoutOf(snapshot), (Layout{{}, {13}}));
  expectSumsMatchTables(snapshot);
}

TEST(TreeSnapshotTest, ReplaceTablesRefusesARunNotInTheLevel) {
  TablePool pool;
  // Each run is refused: 1 and 3 are not adjacent, 3 then 1 is out of order, 99 is absent, and an
  // empty run names nothing to replace.
  const std::vector<std::vector<uint64_t>> runs = {{1, 3}, {3, 1}, {99}, {}};
  for (const auto& run : runs) {
    TreeSnapshot snapshot(keyOnly(), 0, {pool.List({1, 2, 3})});
    EXPECT_THROW(snapshot.ReplaceTables(0, pool.List(run), pool.List({4})), std::runtime_error);
    EXPECT_EQ(layoutOf(snapshot), (Layout{{1, 2, 3}}));
    expectSumsMatchTables(snapshot);
  }
}

TEST(TreeSnapshotTest, GetTablesAndFindIndex) {
  TablePool pool;
  TreeSnapshot snapshot(keyOnly(), 0, {pool.List({1, 2, 3}), pool.List({10, 11, 12, 13})});
  // An empty high means no upper bound; both bounds are versioned keys built by vkey.
  auto ids = [&](int level, const std::string& low, const std::string& high, int limit) {
    std::vector<uint64_t> out;
    Slice highKey;
    std::string highText = high.empty() ? "" : vkey(high);
    if (!high.empty()) highKey = Slice(highText);
    std::string lowText = vkey(low);
    for (const auto& t : snapshot.GetTables(level, Slice(lowText), highKey, limit)) out.push_back(t->GetTableID());
    return out;
  };
  // Level 0: every table containing the whole range, newest first; the limit is ignored.
  EXPECT_EQ(ids(0, "b", "b", 1), (std::vector<uint64_t>{3, 2, 1}));
  // Only table 3 (a..z) covers a through d, because 1 ends at c and 2 starts at b.
  EXPECT_EQ(ids(0, "a", "d", -1), (std::vector<uint64_t>{3}));
  EXPECT_EQ(ids(0, "e", "e", -1), (std::vector<uint64_t>{3}));
  // Deeper levels: from the first table whose high key is not below the low key.
  EXPECT_EQ(ids(1, "f", "", 2), (std::vector<uint64_t>{11, 12}));
  // From d, the first table whose high key is not below it is 11 (e..g). A high of j still takes
  // in 12 (i..k), but a high of h stops before it.
  EXPECT_EQ(ids(1, "d", "", -1), (std::vector<uint64_t>{11, 12, 13}));
  EXPECT_EQ(ids(1, "f", "j", -1), (std::vector<uint64_t>{11, 12}));
  EXPECT_EQ(ids(1, "f", "h", -1), (std::vector<uint64_t>{11}));
  EXPECT_EQ(ids(1, "f", "", 0), (std::vector<uint64_t>{}));
  // A limit of 0 yields nothing, and p lies past o, the high key of 13.
  EXPECT_EQ(ids(1, "p", "", -1), (std::vector<uint64_t>{}));

  // Versions of one user key compare equal under the key-only order.
  EXPECT_EQ(snapshot.findIndex(1, Slice(vkey("g", 99))), 1);
  // h falls after 11 (high g), so the index is 2. z lies past every table, which gives the level
  // size 4. Passing table 12 itself finds its position, 2.
  EXPECT_EQ(snapshot.findIndex(1, Slice(vkey("h"))), 2);
  EXPECT_EQ(snapshot.findIndex(1, Slice(vkey("z"))), 4);
  EXPECT_EQ(snapshot.findIndex(1, pool[12]), 2);
  // A comparator given by the caller replaces the snapshot's own.
  Comparator reversed = [](const Slice& a, const Slice& b) { return -compareSlice(UserKeyOf(a), UserKeyOf(b)); };
  // Under the reversed order, z sorts before every table's high key, so the index is 0.
  EXPECT_EQ(snapshot.findIndex(1, Slice(vkey("z")), reversed), 0);

  TreeSnapshot noComparator(nullptr, 0, {{}, pool.List({10})});
  // Construction with a null comparator succeeds; findIndex then throws std::bad_function_call
  // from the empty function.
  EXPECT_THROW(noComparator.findIndex(1, Slice(vkey("a"))), std::bad_function_call);
}

TEST(TreeSnapshotTest, StringRendersTotalsThenEachLevel) {
  TablePool pool;
  TreeSnapshot snapshot(keyOnly(), 0, {pool.List({1, 2}), {}});
  const std::string dashes(54, '-');
  // Traced layout: a 54-dash rule and the bloom and index totals. Each level then gets a rule, a
  // header with its size and logical size, and one T<id> line per table. A final rule closes the
  // text.
  EXPECT_EQ(snapshot.String(), dashes + "\nBloomFilterSize:30, IndexBlocksSize:9\n" + dashes +
                                   "\n# Level:0, Size:3000, LogicalSize:2100 #\nT1\nT2\n" + dashes +
                                   "\n# Level:1, Size:0, LogicalSize:0 #\n" + dashes + "\n");
}

TEST(TreeSnapshotTest, SetTableStateReachesEveryTable) {
  TablePool pool;
  TreeSnapshot snapshot(keyOnly(), 0, {pool.List({1}), pool.List({10, 13})});
  snapshot.SetTableState(Table::State::Obsolete);
  // The pool returns the same objects the snapshot holds, so the new state is visible through it.
  for (uint64_t id : {1, 10, 13}) EXPECT_EQ(pool[id]->GetState(), Table::State::Obsolete);
}

TEST(TreeSnapshotTest, DumpTableInfoReportsTablesAndBottomLevelItems) {
  auto top = std::make_shared<FakeTable>(1, "a", "c");
  top->items = {{vkey("a", 5), "top"}};
  auto bottom = std::make_shared<FakeTable>(10, "a", "c");
  // The bottom table's high key becomes a delete version of c, which the report must show with its
  // sequence number and operation.
  bottom->high = vkey("c", 7, Operation::Delete);
  bottom->items = {{vkey("a", 3), "va"}, {vkey("c", 7, Operation::Delete), ""}};
  TreeSnapshot snapshot(keyOnly(), 0, {{top}, {bottom}});

  std::vector<TableInfo> tables;
  std::vector<std::string> items;
  auto onTable = [&](TableInfo& info) { tables.push_back(info); };
  auto onItem = [&](TableItemInfo& item) {
    items.push_back(item.Key.UserKey.ToString() + "@" + std::to_string(item.Key.Seqno) + ":" + item.Key.Op + "=" +
                    item.Value.ToString());
  };

  // With 0, tables of every level are reported in level order, and items only for the last level.
  snapshot.DumpTableInfo(0, onTable, onItem);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].Level, 0);
  EXPECT_EQ(tables[0].TableID, 1u);
  EXPECT_EQ(tables[1].Level, 1);
  EXPECT_EQ(tables[1].TableID, 10u);
  EXPECT_EQ(tables[1].Size, 10000u);
  EXPECT_EQ(tables[1].LogicalSize, 7000u);
  EXPECT_EQ(tables[1].CachedBytes, 10u);
  EXPECT_EQ(tables[1].TotalBytes, 10000u);
  EXPECT_EQ(tables[1].Low.UserKey.ToString(), "a");
  EXPECT_EQ(tables[1].Low.Op, "update");
  EXPECT_EQ(tables[1].High.UserKey.ToString(), "c");
  EXPECT_EQ(tables[1].High.Seqno, 7u);
  EXPECT_EQ(tables[1].High.Op, "delete");
  // Only the last level's items are reported.
  EXPECT_EQ(items, (std::vector<std::string>{"a@3:update=va", "c@7:delete="}));

  tables.clear();
  items.clear();
  // With 1, the bottom level is left out: only table 1 is reported, and a null item callback is
  // accepted.
  snapshot.DumpTableInfo(1, onTable, nullptr);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].TableID, 1u);
  EXPECT_TRUE(items.empty());

  // A null table callback throws std::bad_function_call once a table is reported.
  EXPECT_THROW(snapshot.DumpTableInfo(0, nullptr, nullptr), std::bad_function_call);
}

TEST(TreeSnapshotTest, DecodeKeyForDumpKnowsFourOperations) {
  // An empty slice decodes to an update with sequence 0 and an empty user key rather than failing.
  DecodedKey empty = DecodeKeyForDump(Slice());
  EXPECT_EQ(empty.Op, "update");
  EXPECT_EQ(empty.Seqno, 0u);
  EXPECT_EQ(empty.UserKey.size, 0u);

  // The decoded user key points into the key, which must outlive it.
  std::string deltaKey = vkey("key", 0x0102030405060708ull, Operation::Delta);
  DecodedKey delta = DecodeKeyForDump(Slice(deltaKey));
  EXPECT_EQ(delta.Op, "delta");
  EXPECT_EQ(delta.Seqno, 0x0102030405060708ull);
  EXPECT_EQ(delta.UserKey.ToString(), "key");
  // Seek decodes along with update, delete and delta.
  EXPECT_EQ(DecodeKeyForDump(Slice(vkey("k", 1, Operation::Seek))).Op, "seek");

  std::string bad = vkey("key", 1);
  // Writing 4 into the key's last byte makes the operation unreadable, so decoding throws
  // std::logic_error.
  bad.back() = 4;
  try {
    DecodeKeyForDump(Slice(bad));
    ADD_FAILURE() << "accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "lsm::MVCCKey OpString invalid option");
  }
}

}  // namespace
}  // namespace krill
