/*
 * Tests the kvstore registry of a Krill instance: creating a revision makes a directory named by
 * id and zero-padded revision with three tree directories; soft deletion hides a revision while
 * its directory stays; deletion removes the directory; and revisions of one id must rise above any
 * still on disk. The fixture opens an instance over a fresh temporary directory with a capturing
 * logger, so tests can match exact status strings and log lines. Some tests reach the engine's
 * state through KrillTestAccess to inspect the table, the write-ahead log and the trees' settings.
 * The directory-scan tests build directories by hand between two opens, then check what the second
 * open keeps, removes or leaves untouched.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "krill/krill_impl.h"
#include "platform/io.h"
#include "support/directory_image.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"
#include "util/common.h"

namespace krill {
namespace {

using test::engineConfig;

// Each test gets its own directory and log; the instance sits in a unique_ptr so a test can reset
// it to close the engine, then open again over the same files.
class KVStoreRegistryTest : public ::testing::Test {
 protected:
  // A fatal assertion here ends only this helper, as gtest assertions do in a void function, so
  // callers go on with a null or unopened instance.
  void open(Krill::Config config) {
    krill = std::make_unique<Krill>(config);
    ASSERT_TRUE(krill->Open().IsOK());
  }
  // The default open routes the engine's logging into the captured log, which the log-text checks
  // below depend on.
  void open() {
    Krill::Config config = engineConfig(dir.Path());
    config.ExternalSpdLogger = log.logger;
    open(config);
  }
  Krill::Impl& impl() { return KrillTestAccess::Impl(*krill); }
  // Prefixes are relative to the data directory, such as "kvstore-7/rev-000000001".
  std::string revisionPath(const std::string& prefix) { return JoinPath({dir.Path(), prefix}); }

  test::TempDir dir;
  test::CapturedLog log;
  std::unique_ptr<Krill> krill;
};

// Revision 1 of id 7 maps to the directory kvstore-7/rev-000000001, the revision padded to nine
// digits.
TEST_F(KVStoreRegistryTest, CreateMakesTheThreeTreeDirectories) {
  open();
  ASSERT_TRUE(krill->CreateKVStore(7, 1).IsOK());
  for (const char* tree : {"keyIndex", "seqIndex", "localIndex"}) {
    EXPECT_TRUE(qx::io::isDirectory(revisionPath(std::string("kvstore-7/rev-000000001/") + tree))) << tree;
  }
  EXPECT_NE(log.Text().find("[info] KVStore kvstore-7/rev-000000001 created"), std::string::npos);
  EXPECT_TRUE(krill->KVStoreExists(7));
  EXPECT_EQ(krill->GetKVStoreRevision(7), 1u);
  // While revision 1 is live, a second revision of the id is refused with Exists, and the message
  // names the revision asked for.
  EXPECT_EQ(krill->CreateKVStore(7, 2).String(),
            "Exists: KVStore ID:kvstore-7/rev-000000002 already exists;Unable to CreateKVStore");
}

TEST_F(KVStoreRegistryTest, SoftDeleteDeleteAndRecreateWithRevisions) {
  open();
  ASSERT_TRUE(krill->CreateKVStore(7, 1).IsOK());
  // Soft deletion returns the revision it hid; afterwards the id reads as absent and its revision
  // as 0, though the directory is still there.
  auto [soft, revision] = krill->SoftDeleteKVStore(7);
  ASSERT_TRUE(soft.IsOK());
  EXPECT_EQ(revision, 1u);
  EXPECT_FALSE(krill->KVStoreExists(7));
  EXPECT_EQ(krill->GetKVStoreRevision(7), 0u);

  // A higher revision can be created while the soft-deleted one is still on disk; the old
  // directory goes only when that exact revision is deleted.
  ASSERT_TRUE(krill->CreateKVStore(7, 2).IsOK());
  EXPECT_TRUE(qx::io::isDirectory(revisionPath("kvstore-7/rev-000000001")));
  ASSERT_TRUE(krill->DeleteKVStore(7, 1).IsOK());
  EXPECT_FALSE(Exists(revisionPath("kvstore-7/rev-000000001")));
  EXPECT_EQ(krill->GetKVStoreRevision(7), 2u);

  // Deleting the live revision soft-deletes it first.
  ASSERT_TRUE(krill->DeleteKVStore(7, 2).IsOK());
  // Deleting the live revision leaves the id with no kvstore at all, unlike the earlier deletion,
  // which left revision 2 in place.
  EXPECT_FALSE(krill->KVStoreExists(7));
  EXPECT_FALSE(Exists(revisionPath("kvstore-7/rev-000000002")));
  EXPECT_NE(log.Text().find("[info] KVStore kvstore-7/rev-000000002 deleted"), std::string::npos);
}

// A soft-deleted revision blocks creation at its own number until DeleteKVStore removes it, after
// which the same number is accepted.
TEST_F(KVStoreRegistryTest, ASoftDeletedRevisionIsNotCreatedAgainUntilDeleted) {
  open();
  ASSERT_TRUE(krill->CreateKVStore(7, 1).IsOK());
  ASSERT_TRUE(krill->SoftDeleteKVStore(7).first.IsOK());
  // Its trees are still open over the directory.
  EXPECT_EQ(krill->CreateKVStore(7, 1).String(),
            "Exists: KVStore ID:kvstore-7/rev-000000001 is soft deleted;Unable to CreateKVStore");
  EXPECT_FALSE(krill->KVStoreExists(7));
  ASSERT_TRUE(krill->DeleteKVStore(7, 1).IsOK());
  EXPECT_TRUE(krill->CreateKVStore(7, 1).IsOK());
}

// Log records name the id only, and Open keeps the newest revision on disk: a revision
// is created only above every revision of its id still on disk, and only above older
// ones that are open (a newer revision's deletion fences their trees).
TEST_F(KVStoreRegistryTest, ARevisionIsCreatedOnlyAboveEveryRevisionOnDisk) {
  // Revision 2 is created first, so revision 1 lies below a revision on disk.
  open();
  ASSERT_TRUE(krill->CreateKVStore(5, 2).IsOK());
  ASSERT_TRUE(krill->SoftDeleteKVStore(5).first.IsOK());
  const std::string belowTwo =
      "Exists: KVStore ID:kvstore-5/rev-000000001 is not above revision 2 of kvstore 5 (kvstore-5/rev-000000002) "
      "still on disk;Unable to CreateKVStore";
  EXPECT_EQ(krill->CreateKVStore(5, 1).String(), belowTwo);
  std::unique_ptr<Krill::CommitBatch> batch;
  // NewCommitBatch creates a kvstore implicitly and so meets the same rule and the same message as
  // CreateKVStore.
  EXPECT_EQ(krill->NewCommitBatch(5, batch, 1).String(), belowTwo);
  // The refused creation leaves no directory for revision 1.
  EXPECT_FALSE(Exists(revisionPath("kvstore-5/rev-000000001")));

  // Revision 3 is above the soft-deleted revision 2 and is accepted.
  ASSERT_TRUE(krill->CreateKVStore(5, 3).IsOK());
  ASSERT_TRUE(krill->SoftDeleteKVStore(5).first.IsOK());
  // What a creation that failed halfway leaves: a revision no kvstore holds open.
  qx::io::mkdirp(revisionPath("kvstore-5/rev-000000004"));
  // Revision 5 is refused because revision 4 exists only as a directory: it is on disk but not
  // open.
  EXPECT_EQ(krill->CreateKVStore(5, 5).String(),
            "Exists: KVStore ID:kvstore-5/rev-000000005: revision 4 of kvstore 5 (kvstore-5/rev-000000004) is on disk "
            "but not open; delete it first;Unable to CreateKVStore");
  EXPECT_FALSE(krill->KVStoreExists(5));
  // That revision itself opens, above the soft-deleted ones.
  ASSERT_TRUE(krill->CreateKVStore(5, 4).IsOK());
  // Revision 4, created over its leftover directory, becomes the live one above soft-deleted 2 and
  // 3.
  EXPECT_EQ(krill->GetKVStoreRevision(5), 4u);

  // Other ids are not concerned.
  EXPECT_TRUE(krill->CreateKVStore(6, 1).IsOK());
}

// Records the open batch logs after the new revision's start would replay into it.
TEST_F(KVStoreRegistryTest, NoRevisionIsCreatedWhileThisThreadWritesAnOlderOne) {
  // No kvstore 5 exists, so NewCommitBatch creates it at revision 1 and holds it for this thread.
  open();
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(5, batch, 1).IsOK());
  ASSERT_TRUE(krill->SoftDeleteKVStore(5).first.IsOK());
  // The refusal is tied to this thread's open batch on kvstore 5, so it answers Invalid rather
  // than Exists.
  EXPECT_EQ(krill->CreateKVStore(5, 2).String(),
            "Invalid: KVStore ID:kvstore-5/rev-000000002: this thread has a batch open on an older revision of kvstore "
            "5;Unable to CreateKVStore");
  // Another id is created beside the open batch as before.
  EXPECT_TRUE(krill->CreateKVStore(6, 1).IsOK());
  // Aborting the batch without committing releases the thread's hold on revision 1, which lifts
  // the refusal.
  ASSERT_TRUE(krill->AbortCommitBatch(std::move(batch), false).IsOK());
  EXPECT_TRUE(krill->CreateKVStore(5, 2).IsOK());
}

// A completed deletion leaves neither a "deleted-" directory nor any "rev-" directory under the
// id.
TEST_F(KVStoreRegistryTest, DeletionLeavesNoRenamedDirectoryBehind) {
  open();
  ASSERT_TRUE(krill->CreateKVStore(7, 1).IsOK());
  ASSERT_TRUE(krill->DeleteKVStore(7, 1).IsOK());
  // Both checks look under kvstore-7, so either kind of leftover would fail the test.
  EXPECT_TRUE(qx::io::findFilesWithPrefix(revisionPath("kvstore-7"), "deleted-").empty());
  EXPECT_TRUE(qx::io::findFilesWithPrefix(revisionPath("kvstore-7"), "rev-").empty());
}

// A file where a directory must go, or a removal the system refuses: a Status, never an
// exception, and the registry stays as it was.
TEST_F(KVStoreRegistryTest, DirectoryFailuresAreReportedAsStatus) {
  // Each block blocks a different path; the instance stays open between them.
  open();
  {
    // A regular file named kvstore-3 sits where the id's directory must go, so creating revision 1
    // beneath it fails.
    std::ofstream(revisionPath("kvstore-3")) << "in the way";
    Status s;
    ASSERT_NO_THROW(s = krill->CreateKVStore(3, 1));
    EXPECT_EQ(s.ErrorCode(), Status::IOError) << s.String();
    // The message carries the system's text for a path component that is not a directory.
    EXPECT_NE(s.Message().find("Not a directory"), std::string::npos) << s.String();
    EXPECT_FALSE(krill->KVStoreExists(3));
  }
  {
    // A tree's own directory blocked: the tree cannot be opened.
    qx::io::mkdirp(revisionPath("kvstore-4/rev-000000001"));
    // Here only the seqIndex tree is blocked; the status names the revision path, not the tree.
    std::ofstream(revisionPath("kvstore-4/rev-000000001/seqIndex")) << "in the way";
    Status s;
    ASSERT_NO_THROW(s = krill->CreateKVStore(4, 1));
    EXPECT_FALSE(s.IsOK());
    EXPECT_NE(s.Message().find("kvstore-4/rev-000000001"), std::string::npos) << s.String();
    EXPECT_FALSE(krill->KVStoreExists(4));
  }
  {
    ASSERT_TRUE(krill->CreateKVStore(5, 1).IsOK());
    // The hook throws for each filesystem change, so the deletion's removal of the directory fails
    // inside the engine.
    qx::io::SetChangeHookForTesting([](const char*, const std::string& path) {
      throw std::system_error(EIO, std::system_category(), "refused " + path);
    });
    Status s;
    EXPECT_NO_THROW(s = krill->DeleteKVStore(5, 1));
    // The hook is cleared before the following steps, which must reach the disk to remove the
    // directory.
    qx::io::SetChangeHookForTesting(nullptr);
    EXPECT_EQ(s.ErrorCode(), Status::IOError) << s.String();
    EXPECT_NE(s.Message().find("kvstore-5/rev-000000001"), std::string::npos) << s.String();
    // The kvstore is gone from the table; its directory is deleted once asked again.
    EXPECT_FALSE(krill->KVStoreExists(5));
    // The second deletion answers NotExists, since the table no longer holds the kvstore, yet it
    // still removes the directory left behind.
    EXPECT_EQ(krill->DeleteKVStore(5, 1).ErrorCode(), Status::NotExists);
    EXPECT_FALSE(Exists(revisionPath("kvstore-5/rev-000000001")));
  }
  // Blocked paths do not stop the next open.
  krill.reset();
  // Reopening over the leftover file and blocked paths must still succeed.
  open();
}

TEST_F(KVStoreRegistryTest, AbsentKVStoresAnswerNotExists) {
  open();
  // Id 9 was never created, so soft deletion answers NotExists with revision 0 and logs a warning.
  auto [soft, revision] = krill->SoftDeleteKVStore(9);
  EXPECT_EQ(soft.String(), "NotExists: KVStore ID:9 does not exist.");
  EXPECT_EQ(revision, 0u);
  EXPECT_NE(log.Text().find("[warning] Krill::SoftDeleteKVStore kvstore-9 does not exist."), std::string::npos);

  // The message says whether the revision left a directory to remove.
  const std::string path = revisionPath("kvstore-9/rev-000000001");
  // The first pass deletes with no directory present; the second makes one first, and the deletion
  // removes it; either way the answer is NotExists.
  for (const bool leftADirectory : {false, true}) {
    SCOPED_TRACE(leftADirectory);
    if (leftADirectory) std::filesystem::create_directories(path);
    const std::string text = "KVStore kvstore-9/rev-000000001 does not exist. " +
                             std::string(leftADirectory ? "Removed directory " : "No directory to remove at ") + path;
    EXPECT_EQ(krill->DeleteKVStore(9, 1).String(), "NotExists: " + text);
    EXPECT_NE(log.Text().find("[warning] Krill::DeleteKVStore " + text), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Lookup by id alone names the plain id, not a revision path.
  EXPECT_EQ(impl().getKVStore(9).first.String(), "NotExists: KVStore ID:9 does not exist");
}

// With MaxKVStores 8 the valid ids are 0 through 7.
TEST_F(KVStoreRegistryTest, IdsAtOrAboveMaxKVStoresAreRefused) {
  Krill::Config config = engineConfig(dir.Path());
  config.MaxKVStores = 8;
  {
    // Before Open the table has no slots at all.
    Krill unopened(config);
    // An instance that was never opened refuses even id 0, since its table has no slots.
    EXPECT_EQ(unopened.CreateKVStore(0, 1).ErrorCode(), Status::Invalid);
    EXPECT_FALSE(unopened.KVStoreExists(0));
  }
  open(config);
  EXPECT_TRUE(krill->CreateKVStore(7, 1).IsOK());
  // 8 is the first id past the table, 9 the next and 65535 the largest uint16_t; each operation
  // answers the same Invalid text for all three.
  for (uint16_t id : {uint16_t{8}, uint16_t{9}, uint16_t{65535}}) {
    SCOPED_TRACE(id);
    const std::string text = "Invalid: KVStore ID:" + std::to_string(id) + " is not below MaxKVStores 8";
    EXPECT_EQ(krill->CreateKVStore(id, 1).String(), text);
    EXPECT_EQ(krill->SoftDeleteKVStore(id).first.String(), text);
    EXPECT_EQ(krill->DeleteKVStore(id, 1).String(), text);
    EXPECT_EQ(impl().getKVStore(id).first.String(), text);
    EXPECT_FALSE(krill->KVStoreExists(id));
    EXPECT_EQ(krill->GetKVStoreRevision(id), 0u);
  }
  // The refused ids leave no trace in the list, which holds only the one kvstore created.
  EXPECT_EQ(krill->GetKVStoreList(), (std::vector<uint16_t>{7}));
}

TEST_F(KVStoreRegistryTest, ReadOnlyInstancesRefuseDeletion) {
  {
    open();
    ASSERT_TRUE(krill->CreateKVStore(2, 1).IsOK());
    // Closing the writable instance first lets the read-only open find kvstore 2 on disk.
    krill.reset();
  }
  Krill::Config config = engineConfig(dir.Path());
  config.ReadOnly = true;
  open(config);
  EXPECT_TRUE(krill->KVStoreExists(2));
  // The status joins the generic read-only text with the refused operation's own sentence.
  EXPECT_EQ(krill->SoftDeleteKVStore(2).first.String(),
            "ReadOnly: No CommitBatches in ReadOnly mode. Krill::SoftDeleteKVStore is refused: a read-only instance "
            "deletes no kvstore.");
  EXPECT_EQ(krill->DeleteKVStore(2, 1).String(),
            "ReadOnly: No CommitBatches in ReadOnly mode. Krill::DeleteKVStore is refused: a read-only instance "
            "deletes no kvstore.");
  // Both refusals leave the kvstore in place.
  EXPECT_TRUE(krill->KVStoreExists(2));
}

TEST_F(KVStoreRegistryTest, TreesAreConfiguredFromTheSettings) {
  Krill::Config config = engineConfig(dir.Path());
  // A host order that is not bytewise.
  config.Comparator = [](const Slice& a, const Slice& b) { return -compareSlice(a, b); };
  config.LSMNumLevels = 6;
  config.LSDNumLevels = 4;
  config.LocalNumLevels = 2;
  config.KeyTreeBlockSize = 8192;
  config.SeqTreeBlockSize = 2048;
  config.MaxWriteCacheSize = 1u << 20;
  config.EnableLSDSyncQueue = false;
  open(config);
  ASSERT_TRUE(krill->CreateKVStore(3, 1).IsOK());
  std::shared_ptr<KVStore> kvstore = impl().getKVStore(3).second;
  const LSMTreeConfig& key = kvstore->keyIndex->GetConfig();
  const LSMTreeConfig& seq = kvstore->seqIndex->GetConfig();
  const LSMTreeConfig& local = kvstore->localIndex->GetConfig();
  EXPECT_EQ(key.NumLevels, 6);
  EXPECT_EQ(seq.NumLevels, 4);
  EXPECT_EQ(local.NumLevels, 2);
  EXPECT_EQ(key.SSTableDataBlockSize, 8192u);
  EXPECT_EQ(seq.SSTableDataBlockSize, 2048u);
  EXPECT_EQ(local.SSTableDataBlockSize, LSMTreeConfig().SSTableDataBlockSize);
  // The memtable limit is the write cache size plus 1048576: here 1048576 + 1048576 = 2097152.
  EXPECT_EQ(key.MaxMemtableSize, (1u << 20) + 1048576u);
  EXPECT_TRUE(seq.IsLSD);
  EXPECT_FALSE(key.IsLSD);
  EXPECT_FALSE(key.SyncStateOnClose);
  EXPECT_EQ(key.UID, "kvstore-3/rev-000000001/keyIndex");
  // With the sync queue disabled, the kvstore gets no sync manager.
  EXPECT_EQ(kvstore->syncManager, nullptr);
  EXPECT_FALSE(key.MakeStateReadyCheck);
  EXPECT_FALSE(key.MakeUserStatsBuilder);

  // The document keys follow the host's order; sequence keys stay numeric.
  const std::string one("\0\0\0\0\0\0\0\1", 8);
  const std::string two("\0\0\0\0\0\0\0\2", 8);
  // keyIndex and localIndex use the reversed host order, so 1 sorts above 2; seqIndex compares
  // numerically, so 1 sorts below 2.
  EXPECT_GT(key.Comparator(Slice(one), Slice(two)), 0);
  EXPECT_LT(seq.Comparator(Slice(one), Slice(two)), 0);
  EXPECT_GT(local.Comparator(Slice(one), Slice(two)), 0);
}

TEST_F(KVStoreRegistryTest, NewKVStoreStartsAtTheWrittenEndOfTheLog) {
  open();
  // One transaction is written straight into the log before kvstore 1 exists.
  WAL* wal = impl().wal;
  ASSERT_TRUE(wal->BeginTxn(Slice("\1\0", 2)).IsOK());
  Slice key(std::string_view("k"));
  std::vector<Slice*> pieces{&key};
  WALOffset at;
  ASSERT_TRUE(wal->AddRecord(WAL::LocalDelete, pieces, at).IsOK());
  ASSERT_TRUE(wal->EndTxn(Slice(std::string_view("1"))).IsOK());

  ASSERT_TRUE(krill->CreateKVStore(1, 1).IsOK());
  WALOffset flushed;
  wal->GetFlushOffset(flushed);
  std::shared_ptr<KVStore> kvstore = impl().getKVStore(1).second;
  // Each new tree starts past that record and within the flushed part of the log, so the record
  // lies before the tree's start.
  for (LSMTree* tree : {kvstore->keyIndex.get(), kvstore->seqIndex.get(), kvstore->localIndex.get()}) {
    // Every record below the tree's starting offset is on disk.
    EXPECT_LE(tree->GetPersistedWALOffset(), flushed);
    EXPECT_GT(tree->GetPersistedWALOffset(), at);
  }
}

// ---- The directory scan at open ----------------------------------------------------------

TEST(KVStoreDirectoryScan, ParsesOnlyTheLastTwoComponents) {
  // ok says whether the path parses; id and revision are checked only when it does.
  struct Case {
    std::string path;
    bool ok;
    uint16_t id;
    uint32_t revision;
  };
  // Only the last two components count, so a nested path yields 12 and 1000000000; 65535 and
  // 4294967295 are the largest accepted values, 65536 and 4294967296 overflow, and signs, trailing
  // junk, empty numbers and wrong prefixes are refused.
  const std::vector<Case> cases = {
      {"/data/kvstore-7/rev-000000001", true, 7, 1},
      {"/data/kvstore-3/rev-5/kvstore-12/rev-1000000000", true, 12, 1000000000},
      {"/data/kvstore-7/rev-4294967295", true, 7, 4294967295u},
      {"/data/kvstore-65535/rev-1", true, 65535, 1},
      {"/data/kvstore-65536/rev-1", false, 0, 0},
      {"/data/kvstore-7/rev-4294967296", false, 0, 0},
      {"/data/kvstore-abc/rev-000000001", false, 0, 0},
      {"/data/kvstore-7/rev-", false, 0, 0},
      {"/data/kvstore-7/rev-12x", false, 0, 0},
      {"/data/kvstore-7/old-rev-1", false, 0, 0},
      {"/data/xkvstore-7/rev-1", false, 0, 0},
      {"/data/kvstore-+7/rev-1", false, 0, 0},
  };
  test::TempDir dir;
  // Parsing works on the unopened instance.
  Krill krill(engineConfig(dir.Path()));
  Krill::Impl& impl = KrillTestAccess::Impl(krill);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    uint16_t id = 0;
    uint32_t revision = 0;
    // ASSERT stops on a wrong verdict, so the id and revision of a failed parse are never
    // compared.
    ASSERT_EQ(impl.parseKVStoreIDandRevision(c.path, id, revision), c.ok);
    if (c.ok) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(revision, c.revision);
    }
  }
}

TEST(KVStoreDirectoryScan, KeepsTheNewestRevisionByNumber) {
  // The data directory's own path holds the prefixes too.
  test::TempDir base;
  // The data directory's own path ends in kvstore-3/rev-5, which the scan must not read as a
  // kvstore.
  const std::string path = base.File("kvstore-3/rev-5");
  {
    // This first open creates the data directory before the revisions are made by hand.
    Krill krill(engineConfig(path));
    ASSERT_TRUE(krill.Open().IsOK());
  }
  qx::io::mkdirp(JoinPath({path, "kvstore-1/rev-000000002"}));
  // Revisions compare as numbers: 10 beats 2, and 1000000000 beats 999999999 although it sorts
  // first as text.
  qx::io::mkdirp(JoinPath({path, "kvstore-1/rev-000000010"}));
  qx::io::mkdirp(JoinPath({path, "kvstore-2/rev-999999999"}));
  qx::io::mkdirp(JoinPath({path, "kvstore-2/rev-1000000000"}));
  qx::io::mkdirp(JoinPath({path, "kvstore-4"}));                  // emptied by a delete
  qx::io::mkdirp(JoinPath({path, "kvstore-abc/rev-000000001"}));  // not a kvstore
  qx::io::mkdirp(JoinPath({path, "kvstore-5/rev-x"}));            // no revision
  qx::io::mkdirp(JoinPath({path, "kvstore-5/rev-000000003"}));

  test::CapturedLog log;
  Krill::Config config = engineConfig(path);
  config.ExternalSpdLogger = log.logger;
  Krill krill(config);
  ASSERT_TRUE(krill.Open().IsOK()) << log.Text();
  // kvstore-4 holds no revision and is removed, kvstore-abc is not a kvstore, and rev-x is ignored
  // beside revision 3.
  EXPECT_EQ(krill.GetKVStoreList(), (std::vector<uint16_t>{1, 2, 5}));
  EXPECT_EQ(krill.GetKVStoreRevision(1), 10u);
  EXPECT_EQ(krill.GetKVStoreRevision(2), 1000000000u);
  EXPECT_EQ(krill.GetKVStoreRevision(5), 3u);
  EXPECT_FALSE(Exists(JoinPath({path, "kvstore-1/rev-000000002"})));
  EXPECT_FALSE(Exists(JoinPath({path, "kvstore-2/rev-999999999"})));
  EXPECT_FALSE(Exists(JoinPath({path, "kvstore-4"})));
  // A directory that is not a kvstore is left alone, not removed.
  EXPECT_TRUE(Exists(JoinPath({path, "kvstore-abc/rev-000000001"})));
  EXPECT_NE(log.Text().find("[warning] Krill: Removing old kvstore revision " + JoinPath({path, "kvstore-1/rev-000000002"})),
            std::string::npos)
      << log.Text();
}

// What a writer leaves while it creates or deletes kvstores, and what a crash leaves:
// a read-only open reads around it and changes no byte; a writable open tidies it.
TEST(KVStoreDirectoryScan, ReadOnlyOpenChangesNothingAWritableOpenTidies) {
  test::TempDir dir;
  {
    Krill krill(engineConfig(dir.Path()));
    ASSERT_TRUE(krill.Open().IsOK());
    ASSERT_TRUE(krill.CreateKVStore(1, 2).IsOK());
    ASSERT_TRUE(krill.CreateKVStore(2, 1).IsOK());
  }
  qx::io::mkdirp(dir.File("kvstore-1/rev-000000001/keyIndex"));        // an old revision
  qx::io::mkdirp(dir.File("kvstore-3/rev-000000001"));                 // no trees yet
  qx::io::mkdirp(dir.File("kvstore-4/rev-000000001/keyIndex"));        // a tree without its config
  qx::io::mkdirp(dir.File("kvstore-2/deleted-000000007/seqIndex"));    // a deletion cut short
  std::ofstream(dir.File("kvstore-2/deleted-000000007/seqIndex/state.1")) << "state";
  qx::io::mkdirp(dir.File("kvstore-6"));                               // emptied by a delete
  std::ofstream(dir.File("config.json.tmp")) << "torn";
  std::ofstream(dir.File("kvstore-2/rev-000000001/keyIndex/config.json.tmp")) << "torn";

  // A full image of the directory tree, compared after the read-only open to show it changed
  // nothing.
  const auto before = test::DirectoryImage(dir.Path());
  {
    test::CapturedLog log;
    Krill::Config config = engineConfig(dir.Path());
    config.ReadOnly = true;
    config.ExternalSpdLogger = log.logger;
    Krill krill(config);
    ASSERT_TRUE(krill.Open().IsOK()) << log.Text();
    // Only kvstores 1 and 2 are listed, at 1's newest revision 2; 3 and 4 are skipped because
    // their trees are missing.
    EXPECT_EQ(krill.GetKVStoreList(), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(krill.GetKVStoreRevision(1), 2u);
    for (const char* skipped : {"kvstore-3/rev-000000001", "kvstore-4/rev-000000001"}) {
      EXPECT_NE(log.Text().find("[warning] Krill::recovery skipping " + dir.File(skipped) + ": its trees are missing"),
                std::string::npos)
          << log.Text();
    }
    // Nor does a kvstore the host asks for make what is missing.
    EXPECT_EQ(krill.CreateKVStore(3, 1).ErrorCode(), Status::ReadOnly);
  }
  // An empty difference means no file or directory was added, changed or removed.
  EXPECT_EQ(test::ImageDifference(before, test::DirectoryImage(dir.Path())), "");

  test::CapturedLog log;
  Krill::Config config = engineConfig(dir.Path());
  config.ExternalSpdLogger = log.logger;
  Krill krill(config);
  ASSERT_TRUE(krill.Open().IsOK()) << log.Text();
  // A writable open lists 3 and 4 as well, which the read-only open skipped.
  EXPECT_EQ(krill.GetKVStoreList(), (std::vector<uint16_t>{1, 2, 3, 4}));
  // The older revision of kvstore 1, the interrupted deletion, the emptied id directory and the
  // torn config are all removed.
  EXPECT_FALSE(Exists(dir.File("kvstore-1/rev-000000001")));
  EXPECT_FALSE(Exists(dir.File("kvstore-2/deleted-000000007")));
  EXPECT_FALSE(Exists(dir.File("kvstore-6")));
  EXPECT_FALSE(Exists(dir.File("config.json.tmp")));
  EXPECT_NE(log.Text().find("[warning] Krill: Removing leftover of a deleted kvstore revision " +
                            dir.File("kvstore-2/deleted-000000007")),
            std::string::npos)
      << log.Text();
}

// With MaxKVStores 4, kvstore-9 lies outside the table and is skipped at open while kvstore-2 is
// kept.
TEST(KVStoreDirectoryScan, IdsAboveTheTableAreSkipped) {
  test::TempDir dir;
  Krill::Config config = engineConfig(dir.Path());
  config.MaxKVStores = 4;
  {
    Krill krill(config);
    ASSERT_TRUE(krill.Open().IsOK());
  }
  qx::io::mkdirp(dir.File("kvstore-9/rev-000000001"));
  qx::io::mkdirp(dir.File("kvstore-2/rev-000000001"));
  Krill krill(config);
  ASSERT_TRUE(krill.Open().IsOK());
  EXPECT_EQ(krill.GetKVStoreList(), (std::vector<uint16_t>{2}));
}

}  // namespace
}  // namespace krill
