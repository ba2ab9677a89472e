/*
 * Exercises the tree's write path: the exact texts thrown on transaction misuse, flushing
 * committed updates into level-0 tables, persisting the commit point across a reopen, dropping
 * aborted writes, publishing one picture per installation, recovering from a flush that throws,
 * bulk loading, and where an LSD flush places its main table. Each test writes through commit,
 * which wraps its keys in one transaction. It then inspects the result through level0Keys,
 * LSMTreeTestAccess or plain reads. Several tests reopen a tree in the same directory to check
 * what reached its state file.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lsm/lsm_tree.h"
#include "lsm_tree_test_util.h"
#include "support/temp_dir.h"
#include "vector_iterator.h"

namespace krill {
namespace {

using test::TempDir;
using test::TestTreeConfig;

// Every versioned key of the picture's level-0 tables, newest table first, as
// "<user key>@<seqno>".
std::vector<std::string> level0Keys(const std::shared_ptr<TreeSnapshot>& picture) {
  std::vector<std::string> keys;
  auto tables = picture->GetAllTables(0);
  // Walking GetAllTables backwards is what puts the newest table first, matching the order the
  // tests expect.
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    auto iterator = (*it)->NewIterator();
    for (iterator->SeekFirst(); iterator->Valid(); iterator->Next()) {
      // The decoded operation is dropped, so an update and a delete of the same version print
      // alike.
      VersionedKey parts = DecodeVersionedKey(iterator->GetKey());
      keys.push_back(parts.userKey.ToString() + "@" + std::to_string(parts.seqno));
    }
  }
  return keys;
}

void commit(LSMTree& tree, const std::vector<std::string>& keys) {
  // An ASSERT failing here returns only from this helper, so the calling test carries on and
  // reports its own mismatches.
  ASSERT_TRUE(tree.BeginTxn().IsOK());
  // Each value is "v-" plus its key, which the LSD test's reads rely on.
  for (const auto& key : keys) ASSERT_TRUE(tree.Do(Operation::Update, key, std::string("v-" + key)).IsOK());
  tree.EndTxn();
}

TEST(LSMTreeWriteTest, TransactionMisuseTexts) {
  TempDir dir;
  LSMTree tree(TestTreeConfig(dir.Path()));
  struct Row {
    const char* name;
    std::function<void()> misuse;
    const char* text;
  };
  // Each text is compared character for character against what() of the thrown logic_error.
  const std::vector<Row> rows = {
      {"end without begin", [&] { tree.EndTxn(); }, "tree-under-test Transaction not started"},
      {"abort without begin", [&] { tree.AbortTxn(); }, "Attempting AbortTxn while transaction not  active"},
      {"begin twice",
       [&] {
         ASSERT_TRUE(tree.BeginTxn().IsOK());
         // The second BeginTxn throws, leaving the first transaction open; the EndTxn after the
         // loop closes it.
         tree.BeginTxn();
       },
       "tree-under-test Transaction already in progress"},
      {"seek as a write", [&] { tree.Do(Operation::Seek, std::string("k"), std::string()); }, "tree-under-test Invalid operation: 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.misuse();
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), row.text);
    }
  }
  tree.EndTxn();
}

TEST(LSMTreeWriteTest, FlushInstallsATableAndPersistsTheCommitPoint) {
  TempDir dir;
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  {
    LSMTree tree(config);
    commit(tree, {"a", "b"});
    // The meta string and WAL offset recorded here are the ones read back after the flush and
    // after the reopen.
    tree.UpdateCommitInfo("7", {1, 4096});
    bool called = false;
    tree.Flush(FlushMode::SyncPersistentSnapshot, true, [&](Memtable*) { called = true; });
    EXPECT_TRUE(called);
    // The two updates took sequence numbers 3 and 4, so the reopened tree's counter is expected at
    // 5, one past the last written.
    EXPECT_EQ(level0Keys(LSMTreeTestAccess::Picture(tree)), (std::vector<std::string>{"a@3", "b@4"}));
    EXPECT_EQ(tree.GetPersistedMeta(), "7");
    EXPECT_EQ(tree.GetStats().LevelStats[0].NumTables, 1u);
  }
  LSMTree reopened(config);
  EXPECT_EQ(LSMTreeTestAccess::Seqno(reopened), 5);
  EXPECT_EQ(reopened.GetPersistedWALOffset(), (WALOffset{1, 4096}));
  EXPECT_EQ(level0Keys(LSMTreeTestAccess::Picture(reopened)), (std::vector<std::string>{"a@3", "b@4"}));
}

TEST(LSMTreeWriteTest, AbortedWritesNeverReachATable) {
  TempDir dir;
  LSMTree tree(TestTreeConfig(dir.Path()));
  commit(tree, {"kept"});
  ASSERT_TRUE(tree.BeginTxn().IsOK());
  for (std::string key : {"x", "y", "z"}) ASSERT_TRUE(tree.Do(Operation::Update, key, std::string("aborted")).IsOK());
  tree.AbortTxn();
  // Only the committed "kept" update reaches the table; none of x, y or z appears in it.
  tree.Flush(FlushMode::SyncRegular, true, nullptr);
  EXPECT_EQ(level0Keys(LSMTreeTestAccess::Picture(tree)), (std::vector<std::string>{"kept@3"}));
}

// Two memory tables installed by one flush run: the picture published for the first
// must not change when the second is installed.
TEST(LSMTreeWriteTest, EachInstallationPublishesItsOwnPicture) {
  TempDir dir;
  auto queue = std::make_shared<TaskQueue>();
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  config.FlushQueue = queue;
  config.NumMemtables = 3;
  auto tree = std::make_unique<LSMTree>(config);

  std::shared_ptr<TreeSnapshot> seenByFirst;
  commit(*tree, {"a"});
  // Nothing runs the queue until the worker starts, so this flush and the next both stay queued.
  // The callback uses PictureHeld because the tree runs it with its mutex held.
  tree->Flush(FlushMode::SyncWhenDue, false,
              [&](Memtable*) { seenByFirst = LSMTreeTestAccess::PictureHeld(*tree); });
  commit(*tree, {"b"});
  tree->Flush(FlushMode::SyncWhenDue, false, nullptr);

  // Both tasks wait; the newer one would finish first, the older one installs both.
  TaskWorker worker(queue.get(), "test-flusher");
  worker.Start();
  // Closing the queue lets Shutdown return once the worker has drained both queued flush tasks.
  queue->Close();
  worker.Shutdown();
  ASSERT_NE(seenByFirst, nullptr);
  // The first installation's picture still holds one level-0 table while the current one holds
  // two. Installing the second table therefore made a new picture rather than changing the first.
  EXPECT_EQ(seenByFirst->GetAllTables(0).size(), 1u);
  EXPECT_EQ(LSMTreeTestAccess::Picture(*tree)->GetAllTables(0).size(), 2u);
  tree.reset();
}

// Its Callback ignores every pair. The factory hands it out only once it stops throwing.
class ThrowingContext : public GCContext {
 public:
  void Callback(const Slice&, const Slice&) override {}
};

TEST(LSMTreeWriteTest, AFlushThatThrowsFailsAndIsRetriedByTheNextTransaction) {
  TempDir dir;
  bool broken = true;
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  config.MakeGCContext = [&](bool) -> std::unique_ptr<GCContext> {
    // While broken, the flush fails as soon as it asks for its garbage-collection context.
    if (broken) throw std::runtime_error("engine hook failed");
    return std::make_unique<ThrowingContext>();
  };
  LSMTree tree(config);
  commit(tree, {"a"});
  tree.Flush(FlushMode::SyncRegular, false, nullptr);

  // The next transaction retries the failed flush and returns that failure, whose message still
  // carries the hook's text.
  Status retried = tree.BeginTxn();
  EXPECT_FALSE(retried.IsOK());
  EXPECT_NE(retried.Message().find("engine hook failed"), std::string::npos) << retried;

  broken = false;
  // With the factory fixed, the retry succeeds and installs the update that the earlier flush
  // could not.
  ASSERT_TRUE(tree.BeginTxn().IsOK());
  tree.EndTxn();
  EXPECT_EQ(level0Keys(LSMTreeTestAccess::Picture(tree)), (std::vector<std::string>{"a@3"}));
}

TEST(LSMTreeWriteTest, AThrowingFlushCallbackDoesNotHangClose) {
  TempDir dir;
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  config.OwnFlushWorker = true;
  LSMTree tree(config);
  commit(tree, {"a"});
  // The table is still installed even though the callback throws; the tree's destructor at the end
  // of the test must then return.
  tree.Flush(FlushMode::SyncRegular, true, [](Memtable*) { throw std::runtime_error("host callback failed"); });
  EXPECT_EQ(level0Keys(LSMTreeTestAccess::Picture(tree)), (std::vector<std::string>{"a@3"}));
}

TEST(LSMTreeWriteTest, BulkLoadedNumbersSurviveAReopen) {
  TempDir dir;
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  int64_t loadedAt;
  {
    LSMTree tree(config);
    test::VectorIterator source({{"k1", "v1"}, {"k2", "v2"}});
    ASSERT_TRUE(tree.WriteSorted(&source, Operation::Update, false).IsOK());
    loadedAt = LSMTreeTestAccess::Seqno(tree);
    // TestTreeConfig turns SyncStateOnClose off, so the state is synced by hand before the tree
    // closes.
    ASSERT_TRUE(LSMTreeTestAccess::SyncState(tree, TreeStateType::Regular).IsOK());
  }
  LSMTree reopened(config);
  EXPECT_GT(LSMTreeTestAccess::Seqno(reopened), loadedAt);
}

// An LSD tree's flush puts its main table straight into the bottom level, but only where
// no table there overlaps it: a replay may write again what a bottom table holds, and
// bottom tables must never overlap. Level 0 takes such a table; compaction merges it
// down.
TEST(LSMTreeWriteTest, AnLSDFlushGoesToTheBottomLevelOnlyWhereNothingThereOverlaps) {
  struct Row {
    const char* name;
    std::vector<std::string> keys;
    bool toBottom;
  };
  // The bottom level holds k10..k19 and k30..k39.
  const std::vector<Row> rows = {
      {"above every bottom table", {"k40", "k45"}, true},
      {"in the gap between two bottom tables", {"k20", "k25"}, true},
      {"below every bottom table", {"k03", "k07"}, true},
      {"a bottom table's keys again, as a replay writes them", {"k10", "k14", "k19"}, false},
      {"from below a bottom table into it", {"k05", "k12"}, false},
      {"inside a bottom table", {"k15", "k16"}, false},
      {"across two bottom tables", {"k18", "k32"}, false},
  };
  // bottomItems(10) yields k10..k19. All keys have two digits, so string order matches numeric
  // order and "k03" sorts before "k10".
  auto bottomItems = [](int first) {
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = first; i < first + 10; ++i) {
      const std::string key = "k" + std::to_string(i);
      items.emplace_back(key, "v-" + key);
    }
    return items;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    LSMTreeConfig config = TestTreeConfig(dir.Path());
    config.IsLSD = true;
    std::vector<std::string> keys = row.keys;
    // The bottom keys join the checked keys, so each check reads every value on both levels.
    for (const auto& items : {bottomItems(10), bottomItems(30)}) {
      for (const auto& item : items) keys.push_back(item.first);
    }
    // Every key reads back its one value, the bottom level stays in key order without
    // overlaps, and the tables sit where `bottom` and `level0` say.
    auto check = [&](LSMTree& tree, size_t bottom, size_t level0) {
      std::shared_ptr<TreeSnapshot> picture = LSMTreeTestAccess::Picture(tree);
      EXPECT_EQ(picture->GetAllTables(4).size(), bottom);
      EXPECT_EQ(picture->GetAllTables(0).size(), level0);
      EXPECT_TRUE(LSMTreeTestAccess::Verify(tree, picture)) << picture->String();
      LookupBuffer buffer;
      for (const auto& key : keys) {
        Slice value;
        bool found = false;
        ASSERT_TRUE(tree.Get(key, nullptr, buffer, value, found, false).IsOK()) << key;
        ASSERT_TRUE(found) << key;
        // Committed and preloaded keys share the "v-" value format, so a replayed key reads the
        // same value whichever table answers it.
        EXPECT_EQ(value.ToString(), "v-" + key);
      }
    };
    // A table placed at the bottom adds a third bottom table and leaves level 0 empty. Otherwise
    // the two preloaded tables stay alone and level 0 takes one.
    const size_t bottom = row.toBottom ? 3 : 2;
    const size_t level0 = row.toBottom ? 0 : 1;
    {
      LSMTree tree(config);
      LSMTreeTestAccess::Install(tree, 4, {LSMTreeTestAccess::NewTable(tree, bottomItems(10)),
                                           LSMTreeTestAccess::NewTable(tree, bottomItems(30))});
      commit(tree, row.keys);
      tree.Flush(FlushMode::SyncRegular, true, nullptr);
      // The flush was installed: a failed one is retried, and refused, here.
      ASSERT_TRUE(tree.BeginTxn().IsOK());
      tree.EndTxn();
      check(tree, bottom, level0);
    }
    LSMTree reopened(config);
    check(reopened, bottom, level0);
    // Compacting levels 0 through 3 merges any level-0 table down, so the last check expects an
    // empty level 0 and whatever bottom count results.
    for (int level = 0; level < 4; ++level) ASSERT_TRUE(reopened.CompactAll(level).IsOK()) << level;
    EXPECT_EQ(LSMTreeTestAccess::Picture(reopened)->GetHeight(), 4);
    check(reopened, LSMTreeTestAccess::Picture(reopened)->GetAllTables(4).size(), 0);
  }
}

}  // namespace
}  // namespace krill
