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
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    auto iterator = (*it)->NewIterator();
    for (iterator->SeekFirst(); iterator->Valid(); iterator->Next()) {
      VersionedKey parts = DecodeVersionedKey(iterator->GetKey());
      keys.push_back(parts.userKey.ToString() + "@" + std::to_string(parts.seqno));
    }
  }
  return keys;
}

void commit(LSMTree& tree, const std::vector<std::string>& keys) {
  ASSERT_TRUE(tree.BeginTxn().IsOK());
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
  const std::vector<Row> rows = {
      {"end without begin", [&] { tree.EndTxn(); }, "tree-under-test Transaction not started"},
      {"abort without begin", [&] { tree.AbortTxn(); }, "Attempting AbortTxn while transaction not  active"},
      {"begin twice",
       [&] {
         ASSERT_TRUE(tree.BeginTxn().IsOK());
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
    tree.UpdateCommitInfo("7", {1, 4096});
    bool called = false;
    tree.Flush(FlushMode::SyncPersistentSnapshot, true, [&](Memtable*) { called = true; });
    EXPECT_TRUE(called);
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
  tree->Flush(FlushMode::SyncWhenDue, false,
              [&](Memtable*) { seenByFirst = LSMTreeTestAccess::PictureHeld(*tree); });
  commit(*tree, {"b"});
  tree->Flush(FlushMode::SyncWhenDue, false, nullptr);

  // Both tasks wait; the newer one would finish first, the older one installs both.
  TaskWorker worker(queue.get(), "test-flusher");
  worker.Start();
  queue->Close();
  worker.Shutdown();
  ASSERT_NE(seenByFirst, nullptr);
  EXPECT_EQ(seenByFirst->GetAllTables(0).size(), 1u);
  EXPECT_EQ(LSMTreeTestAccess::Picture(*tree)->GetAllTables(0).size(), 2u);
  tree.reset();
}

class ThrowingContext : public GCContext {
 public:
  void Callback(const Slice&, const Slice&) override {}
};

TEST(LSMTreeWriteTest, AFlushThatThrowsFailsAndIsRetriedByTheNextTransaction) {
  TempDir dir;
  bool broken = true;
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  config.MakeGCContext = [&](bool) -> std::unique_ptr<GCContext> {
    if (broken) throw std::runtime_error("engine hook failed");
    return std::make_unique<ThrowingContext>();
  };
  LSMTree tree(config);
  commit(tree, {"a"});
  tree.Flush(FlushMode::SyncRegular, false, nullptr);

  Status retried = tree.BeginTxn();
  EXPECT_FALSE(retried.IsOK());
  EXPECT_NE(retried.Message().find("engine hook failed"), std::string::npos) << retried;

  broken = false;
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
    ASSERT_TRUE(LSMTreeTestAccess::SyncState(tree, TreeStateType::Regular).IsOK());
  }
  LSMTree reopened(config);
  EXPECT_GT(LSMTreeTestAccess::Seqno(reopened), loadedAt);
}

}  // namespace
}  // namespace krill
