/*
 * Tests rolling a tree back to one of its persistent snapshot entries, and the entry lookups,
 * sizes and read views a rollback builds on. Each test makes commit points through RollbackFixture
 * (writes, commit information, a persistent sync, one new level-0 table each) and compares the
 * tree, its state files and its table files with the model saved at each point. Fault injection on
 * the table and state files checks that failed writes leave the entries as they were. Rewriting
 * old state files after a rollback stands in for a crash before their removal, and reopening the
 * directory checks what was persisted.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lsm/lsm_tree.h"
#include "lsm_tree_rollback_test_util.h"
#include "lsm_tree_test_util.h"
#include "support/fault_file.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using test::Data;
using test::FaultInjector;
using test::RollbackFixture;
using test::TempDir;
using test::TestTreeConfig;
using test::commit;
using test::generations;
using test::listed;
using test::metas;
using test::scan;
using test::stateFiles;
using test::tableFiles;

class LSMTreeRollbackTest : public RollbackFixture {};

TEST_F(LSMTreeRollbackTest, RollbackDropsNewerEntriesTheirFilesAndTheirTables) {
  struct Case {
    const char* name;
    int target;           // index of the commit point rolled back to
    bool pendingBehind;   // a fourth commit point waits for its readiness test
  };
  const std::vector<Case> cases = {
      {"to the newest", 2, false},
      {"to the oldest", 0, false},
      {"to the middle, with a pending state behind", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    LSMTreeConfig cfg = TestTreeConfig(caseDir.Path());
    bool ready = true;
    // While `ready` is false, a persistent sync stays pending instead of being written, which is
    // how the fourth commit point is held back.
    cfg.MakeStateReadyCheck = [&ready] { return [&ready] { return ready; }; };
    model.clear();
    saved.clear();
    auto tree = std::make_unique<LSMTree>(cfg);
    for (int i = 0; i < 3; ++i) commitPoint(*tree, i);
    if (c.pendingBehind) {
      ready = false;
      commitPoint(*tree, 3);
      ASSERT_EQ(tree->GetNumPendingPersistentSnapshots(), 1u);
      // Restored so that the rollback state itself can be written. The pending point is not among
      // the three entries listed below.
      ready = true;
    }
    commit(*tree, {{"unflushed", "dropped"}});
    std::shared_ptr<Snapshot> liveReader = tree->NewSnapshot();

    std::vector<PersistentSnapshot> before = tree->GetAllPersistentSnapshots();
    ASSERT_EQ(before.size(), 3u);
    uint64_t target = before[c.target].getGeneration();
    // The pending commit point already took generation 3, so the rollback state must come after
    // it.
    uint64_t newest = c.pendingBehind ? 3 : 2;
    uint64_t rememberedID = LSMTreeTestAccess::LastSSTableID(*tree);
    int64_t seqnoBefore = LSMTreeTestAccess::Seqno(*tree);

    ASSERT_TRUE(tree->Rollback(before[c.target], WALOffset{7, 7}).IsOK());
    // Drops the test's handles on the entries the rollback removes, so that only the live reader
    // and `rolled` still hold their tables.
    before.clear();

    // The entries older than the target survive, and the target is replaced by a rollback state at
    // the next generation. For example, target 1 with a pending point behind gives generations {0,
    // 4}; target 0 without one gives {3}.
    std::vector<uint64_t> expected;
    for (uint64_t g = 0; g < target; ++g) expected.push_back(g);
    expected.push_back(newest + 1);
    EXPECT_EQ(generations(*tree), expected);
    EXPECT_EQ(stateFiles(caseDir.Path()), std::set<uint64_t>(expected.begin(), expected.end()));
    EXPECT_EQ(tree->GetNumPendingPersistentSnapshots(), 0u);
    PersistentSnapshot rolled = tree->GetAllPersistentSnapshots().back();
    // The rollback state keeps the target's meta and picture, but carries the offset passed to
    // Rollback and names the target as its parent.
    EXPECT_EQ(rolled.getState()->parent, target);
    EXPECT_EQ(rolled.GetWALOffset(), (WALOffset{7, 7}));
    EXPECT_EQ(rolled.GetMeta(), "m" + std::to_string(c.target));
    EXPECT_EQ(rolled.getState()->type, TreeStateType::PersistentSnapshot);
    EXPECT_EQ(tree->GetPersistedWALOffset(), (WALOffset{7, 7}));

    // Commit point i made table i+1: the tables of the dropped points go once nothing
    // holds them. The live reader still holds the pre-rollback picture.
    std::set<uint64_t> kept;
    for (int i = 0; i <= c.target; ++i) kept.insert(static_cast<uint64_t>(i + 1));
    EXPECT_EQ(listed(*rolled.getState()->snapshot), kept);
    EXPECT_EQ(listed(*LSMTreeTestAccess::Picture(*tree)), kept);
    liveReader.reset();
    rolled = PersistentSnapshot();
    // Only now, with the reader and the entry released, are the dropped points' tables gone from
    // disk.
    EXPECT_EQ(tableFiles(caseDir.Path()), kept);

    EXPECT_EQ(scan(*tree), saved[c.target]);
    // Numbers keep rising past everything handed out, readers' included; table ids
    // are never handed out twice.
    EXPECT_GT(LSMTreeTestAccess::Seqno(*tree), seqnoBefore);
    // The rollback uses up exactly one table id, so the next commit point writes table
    // rememberedID + 2.
    EXPECT_EQ(LSMTreeTestAccess::LastSSTableID(*tree), rememberedID + 1);

    // Restarts the model at the target, so saved.back() after commit point 9 is the target's data
    // plus k9 and shared = s9.
    model = saved[c.target];
    commitPoint(*tree, 9);
    EXPECT_TRUE(test::FileExists(caseDir.Path(), "sstable." + std::to_string(rememberedID + 2) + ".data"));
    tree.reset();

    LSMTree reopened(cfg);
    EXPECT_EQ(scan(reopened), saved.back());
    EXPECT_EQ(metas(reopened).back(), "m9");
    // After the reopen the entry before the newest is the rollback state, still carrying the
    // target's meta.
    EXPECT_EQ(metas(reopened)[metas(reopened).size() - 2], "m" + std::to_string(c.target));
  }
}

// The second sync finds nothing new, so it replaces the first entry (generation 0) with generation
// 1 instead of adding one; only state.1 remains.
TEST_F(LSMTreeRollbackTest, TwoPersistentSyncsWithNoWriteBetweenKeepOneEntry) {
  LSMTree tree(config);
  commitPoint(tree, 0);
  ASSERT_TRUE(tree.NewPersistentSnapshot().IsOK());
  EXPECT_EQ(generations(tree), (std::vector<uint64_t>{1}));
  EXPECT_EQ(stateFiles(dir.Path()), (std::set<uint64_t>{1}));
  EXPECT_EQ(tree.GetAllPersistentSnapshots()[0].GetMeta(), "m0");
}

// The pending entry (generation 1) shares meta and offset with the written one (generation 0); the
// lookup returns the pending one, marked by its readyCheck. A match on meta alone is not enough.
TEST_F(LSMTreeRollbackTest, LookupFindsThePendingEntryFirstAndNeedsBothMetaAndOffset) {
  bool ready = true;
  config.MakeStateReadyCheck = [&ready] { return [&ready] { return ready; }; };
  LSMTree tree(config);
  commitPoint(tree, 0);
  ready = false;
  ASSERT_TRUE(tree.NewPersistentSnapshot().IsOK());  // the same commit point, pending

  WALOffset offset = offsetOf(0);
  PersistentSnapshot found;
  ASSERT_TRUE(tree.GetPersistentSnapshot("m0", offset, found).IsOK());
  EXPECT_EQ(found.getGeneration(), 1u);
  EXPECT_TRUE(found.readyCheck != nullptr);

  WALOffset otherOffset{1, 999};
  Status missing = tree.GetPersistentSnapshot("m0", otherOffset, found);
  EXPECT_EQ(missing.ErrorCode(), Status::NotFound);
  EXPECT_EQ(missing.Message(), "Matching persistent snapshot does not exist.");
  EXPECT_EQ(tree.GetPersistentSnapshot("m1", offset, found).ErrorCode(), Status::NotFound);
}

// An empty tree's entry has size 0. After two commit points, the two level-0 tables account for
// the whole size.
TEST_F(LSMTreeRollbackTest, SizeIsTheSumOfThePictureLevels) {
  LSMTree tree(config);
  ASSERT_TRUE(tree.NewPersistentSnapshot().IsOK());
  EXPECT_EQ(tree.GetAllPersistentSnapshots().back().GetSize(), 0u);

  commitPoint(tree, 0);
  commitPoint(tree, 1);
  PersistentSnapshot entry = tree.GetAllPersistentSnapshots().back();
  uint64_t level0 = 0;
  for (const auto& table : entry.getState()->snapshot->GetAllTables(0)) level0 += table->Size();
  EXPECT_GT(level0, 0u);
  EXPECT_EQ(entry.GetSize(), level0);
}

// The view is built once and shared; its number is the entry's maxSn, so point 1's k1 and the
// unflushed write stay hidden.
TEST_F(LSMTreeRollbackTest, ReadViewReadsTheEntryAsOfItsMaxSn) {
  LSMTree tree(config);
  commitPoint(tree, 0);
  commitPoint(tree, 1);
  commit(tree, {{"shared", "unflushed"}});

  PersistentSnapshot first = tree.GetAllPersistentSnapshots().front();
  std::shared_ptr<Snapshot> view = first.GetSnapshot();
  EXPECT_EQ(view, first.GetSnapshot());
  EXPECT_EQ(view->seqno, first.getState()->maxSn);
  EXPECT_EQ(scan(tree, view), saved[0]);

  LookupBuffer buffer;
  Slice value;
  bool found = false;
  ASSERT_TRUE(tree.Get(std::string("shared"), view, buffer, value, found, false).IsOK());
  ASSERT_TRUE(found);
  EXPECT_EQ(value.ToString(), "s0");
  ASSERT_TRUE(tree.Get(std::string("k1"), view, buffer, value, found, false).IsOK());
  EXPECT_FALSE(found);
}

// Every table write fails, so the flush fails and its memory table is kept as failed.
TEST_F(LSMTreeRollbackTest, AFailedEarlierFlushRefusesANewPersistentSnapshot) {
  auto injector = std::make_shared<FaultInjector>();
  config.FileConstructor = test::FaultFileConstructor(injector);
  LSMTree tree(config);
  injector->OnlyPaths("sstable.");
  injector->FailAlways(FaultInjector::Op::Write);
  commit(tree, {{"a", "1"}});
  tree.Flush(FlushMode::SyncRegular, false, nullptr);
  // The new memory table's own write would succeed; the failed one ahead of it blocks.
  injector->Clear();

  tree.UpdateCommitInfo("m", WALOffset{1, 1});
  EXPECT_FALSE(tree.NewPersistentSnapshot().IsOK());
  EXPECT_TRUE(tree.GetAllPersistentSnapshots().empty());
}

// Fails the first state write after arming, which is the rollback state's own write.
TEST_F(LSMTreeRollbackTest, AFailedRollbackWriteChangesNothing) {
  auto injector = std::make_shared<FaultInjector>();
  config.FileConstructor = test::FaultFileConstructor(injector);
  LSMTree tree(config);
  commitPoint(tree, 0);
  commitPoint(tree, 1);
  commit(tree, {{"unflushed", "kept"}});
  std::vector<uint64_t> before = generations(tree);
  uint64_t rememberedID = LSMTreeTestAccess::LastSSTableID(tree);

  injector->OnlyPaths("state.");
  injector->FailNth(FaultInjector::Op::Write, 1);
  EXPECT_FALSE(tree.Rollback(tree.GetAllPersistentSnapshots().front(), WALOffset{7, 7}).IsOK());
  injector->Clear();

  // Entries, state files, tables, the table id counter and even the unflushed write are unchanged,
  // and commit points keep working afterwards.
  EXPECT_EQ(generations(tree), before);
  EXPECT_EQ(stateFiles(dir.Path()), std::set<uint64_t>(before.begin(), before.end()));
  EXPECT_EQ(tableFiles(dir.Path()), (std::set<uint64_t>{1, 2}));
  EXPECT_EQ(LSMTreeTestAccess::LastSSTableID(tree), rememberedID);
  Data expected = saved[1];
  expected["unflushed"] = "kept";
  EXPECT_EQ(scan(tree), expected);

  commitPoint(tree, 2);
  EXPECT_EQ(metas(tree), (std::vector<std::string>{"m0", "m1", "m2"}));
}

// A read snapshot taken before a rollback reads the rolled-back tree at its number.
// Newer writes made after the rollback must not let a compaction drop the versions it
// reads.
TEST_F(LSMTreeRollbackTest, ReadSnapshotsTakenBeforeARollbackKeepTheirVersions) {
  LSMTree tree(config);
  commitPoint(tree, 0);
  commitPoint(tree, 1);
  // This reader's number lies past commit point 1, yet after the rollback it sees the data of
  // point 0.
  std::shared_ptr<Snapshot> reader = tree.NewSnapshot();
  ASSERT_TRUE(tree.Rollback(tree.GetAllPersistentSnapshots().front(), WALOffset{7, 7}).IsOK());

  commit(tree, {{"shared", "after the rollback"}});
  // A newer reader that comes and goes moves the watermark only as far as the chain
  // lets it.
  tree.NewSnapshot().reset();
  ASSERT_TRUE(tree.Sync(false).IsOK());
  // Compacting everything would merge away the versions the old reader sees if the watermark had
  // moved past them.
  ASSERT_TRUE(tree.CompactAll(0).IsOK());

  EXPECT_EQ(scan(tree, reader), saved[0]);
  Data now = saved[0];
  now["shared"] = "after the rollback";
  EXPECT_EQ(scan(tree), now);
  reader.reset();
}

// A crash after the rollback state was written and before the dropped states' files
// were removed: they come back on disk, and the open must not bring them back.
TEST_F(LSMTreeRollbackTest, StatesDroppedByARollbackStayDroppedAfterACrash) {
  std::map<std::string, std::string> image;
  {
    LSMTree tree(config);
    for (int i = 0; i < 3; ++i) commitPoint(tree, i);
    // The image holds state.0 to state.2 as they were before the rollback removed them.
    image = test::DirectoryImage(dir.Path());
    ASSERT_TRUE(tree.Rollback(tree.GetAllPersistentSnapshots().front(), WALOffset{7, 7}).IsOK());
  }
  ASSERT_EQ(stateFiles(dir.Path()), (std::set<uint64_t>{3}));
  // The dropped states' tables are gone too: loading must not even open them.
  ASSERT_EQ(tableFiles(dir.Path()), (std::set<uint64_t>{1}));
  for (const auto& [name, bytes] : image) {
    // Only state files are restored; the tables that only the dropped states listed stay deleted.
    if (name.rfind("state.", 0) == 0) test::WriteRawFile(dir.File(name), bytes);
  }

  {
    LSMTreeConfig readOnly = config;
    readOnly.ReadOnly = true;
    // A read-only open ignores the restored states and removes nothing, so all four state files
    // remain on disk.
    LSMTree tree(readOnly);
    EXPECT_EQ(generations(tree), (std::vector<uint64_t>{3}));
    EXPECT_EQ(scan(tree), saved[0]);
    EXPECT_EQ(stateFiles(dir.Path()), (std::set<uint64_t>{0, 1, 2, 3}));
  }
  // A writable open does delete the restored states, keeping only the rollback state with its
  // offset and meta.
  LSMTree tree(config);
  EXPECT_EQ(generations(tree), (std::vector<uint64_t>{3}));
  EXPECT_EQ(tree.GetPersistedWALOffset(), (WALOffset{7, 7}));
  EXPECT_EQ(tree.GetPersistedMeta(), "m0");
  EXPECT_EQ(scan(tree), saved[0]);
  EXPECT_EQ(stateFiles(dir.Path()), (std::set<uint64_t>{3}));
}
}  // namespace
}  // namespace krill
