// The sync cycle: the timed log sync and the release of durable batches, the write
// budget, commit points on an injected clock, purger starts, the write-ahead rule, the
// log trim over live and soft-deleted kvstores, key-index states that wait for delta
// tokens, and the read-only refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "krill/krill_impl.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

using std::chrono::steady_clock;

std::string metaOf(uint64_t seqno) {
  std::string meta(8, '\0');
  for (int i = 7; i >= 0; --i, seqno >>= 8) meta[i] = static_cast<char>(seqno & 0xff);
  return meta;
}

// A steady clock the test moves; safe to read from workers.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> millis = std::make_shared<std::atomic<int64_t>>(0);
  steady_clock::time_point base = steady_clock::now();

  std::function<steady_clock::time_point()> Function() const {
    return [millis = millis, base = base] { return base + std::chrono::milliseconds(millis->load()); };
  }
  void Advance(std::chrono::milliseconds by) { *millis += by.count(); }
};

class FlushCycleTest : public ::testing::Test {
 protected:
  void Open(const std::function<void(Krill::Config&)>& adjust = {}) {
    config = test::engineConfig(dir.Path());
    if (adjust) adjust(config);
    krill = std::make_unique<Krill>(config);
    Krill::Impl& impl = KrillTestAccess::Impl(*krill);
    impl.steadyNow = clock.Function();
    impl.lastCommitPointTime = impl.steadyNow();
    ASSERT_TRUE(krill->Open().IsOK());
  }

  Krill::Impl& Impl() { return KrillTestAccess::Impl(*krill); }
  std::shared_ptr<KVStore> Store(uint16_t id) { return Impl().getKVStore(id).second; }

  // One batch of `docs` documents of `valueSize` bytes on kvstore `id`.
  void Write(uint16_t id, int docs, size_t valueSize = 100) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(id, batch, 1).IsOK());
    for (int i = 0; i < docs; ++i) {
      ++seqno;
      ASSERT_TRUE(batch->Set("key" + std::to_string(seqno), metaOf(seqno), std::string(valueSize, 'v')).IsOK());
    }
    ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  }

  // Persistent-snapshot states of a tree, and the commit ids they carry.
  static std::vector<std::string> CommitPoints(LSMTree& tree) {
    std::vector<std::string> ids;
    for (auto& point : tree.GetAllPersistentSnapshots()) {
      if (point.getState()->type == TreeStateType::PersistentSnapshot) ids.push_back(point.getState()->meta);
    }
    return ids;
  }

  test::TempDir dir;
  Krill::Config config;
  FakeClock clock;
  std::unique_ptr<Krill> krill;
  uint64_t seqno = 0;
};

TEST_F(FlushCycleTest, WriteBudgetFlushesEveryTreeWithCommitMetadata) {
  Open([](Krill::Config& c) {
    // A budget of 32 KiB per memory table.
    c.MaxWriteCacheSize = 64 << 10;
    c.CommitPointInterval = std::chrono::minutes(2);
  });
  Write(1, 10);
  ASSERT_TRUE(krill->SyncCommitBatches(false).IsOK());
  EXPECT_EQ(Impl().dirtyKVStores.size(), 1u);
  std::shared_ptr<KVStore> kvstore = Store(1);
  EXPECT_GT(kvstore->keyIndex->GetActiveMemtableSize(), 0u);

  // Past the budget, with a commit point due: every tree switches its memory table and
  // writes a commit point carrying the kvstore's highest sequence number.
  clock.Advance(std::chrono::minutes(2) + std::chrono::milliseconds(1));
  while (Impl().dirtyKVStores.size() == 1 && !::testing::Test::HasFatalFailure()) {
    Write(1, 50);
    ASSERT_TRUE(krill->SyncCommitBatches(false).IsOK());
  }
  EXPECT_TRUE(Impl().executedBatches.empty());
  for (LSMTree* tree : {kvstore->keyIndex.get(), kvstore->seqIndex.get(), kvstore->localIndex.get()}) {
    // Waits for the budget's flush: memory tables are installed oldest first.
    tree->Flush(FlushMode::SyncWhenDue, true, nullptr);
    EXPECT_EQ(CommitPoints(*tree), std::vector<std::string>{std::to_string(seqno)}) << tree->GetConfig().UID;
  }
  EXPECT_GT(kvstore->keyIndex->GetStats().NTablesCreated, 0u);
  EXPECT_GT(kvstore->seqIndex->GetStats().NTablesCreated, 0u);
}

TEST_F(FlushCycleTest, CommitPointEveryIntervalOnTheInjectedClock) {
  Open([](Krill::Config& c) {
    c.MaxCommitPoints = 5;
    c.CommitPointInterval = std::chrono::minutes(2);
  });
  std::shared_ptr<KVStore> kvstore;
  std::vector<std::string> expected;
  // Forced cycles every 30 seconds for ten minutes: a commit point in the first cycle
  // more than two minutes after the previous one, never two within two minutes.
  for (int second = 30; second <= 600; second += 30) {
    Write(1, 1);
    if (!kvstore) kvstore = Store(1);
    clock.Advance(std::chrono::seconds(30));
    ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
    if (second % 150 == 0) expected.push_back(std::to_string(seqno));
    EXPECT_EQ(CommitPoints(*kvstore->keyIndex), expected) << second;
  }
  EXPECT_EQ(expected.size(), 4u);
  EXPECT_EQ(CommitPoints(*kvstore->seqIndex), expected);
  EXPECT_EQ(CommitPoints(*kvstore->localIndex), expected);
}

TEST_F(FlushCycleTest, NoCommitPointsWhenDisabled) {
  Open([](Krill::Config& c) { c.MaxCommitPoints = 0; });
  Write(1, 1);
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
  EXPECT_TRUE(CommitPoints(*Store(1)->keyIndex).empty());
}

TEST_F(FlushCycleTest, DurableBatchesReleasedByTheLogsFlushOffset) {
  Open([](Krill::Config& c) {
    // Longer than any uptime: the first sync below is due because the log has never
    // written, not because the steady clock's zero lies long enough ago.
    c.WALSyncTime = std::chrono::hours(24 * 365 * 100);
    c.WALBufferSize = 64 << 10;
  });
  // The log has never written a buffer: the timer syncs it.
  Write(1, 1);
  ASSERT_TRUE(krill->SyncCommitBatches(false).IsOK());
  EXPECT_TRUE(Impl().executedBatches.empty());
  EXPECT_EQ(Impl().dirtyKVStores.size(), 1u);

  // A log that has just written is not synced: batches still in its buffer stay.
  std::vector<WALOffset> ends;
  auto writeBatch = [&](int docs) {
    Write(1, docs);
    ends.emplace_back();
    Impl().wal->GetTailOffset(ends.back());
  };
  for (int i = 0; i < 3; ++i) writeBatch(1);
  ASSERT_TRUE(krill->SyncCommitBatches(false).IsOK());
  EXPECT_EQ(Impl().executedBatches.size(), 3u);

  // A batch that fills the buffer makes the log write it: what lies before the flush
  // offset is released, whatever lies beyond it stays.
  writeBatch(1000);
  writeBatch(1);
  ASSERT_TRUE(krill->SyncCommitBatches(false).IsOK());
  WALOffset flushOffset;
  Impl().wal->GetFlushOffset(flushOffset);
  size_t beyond = 0;
  for (const WALOffset& end : ends) beyond += end > flushOffset ? 1 : 0;
  ASSERT_GT(beyond, 0u);
  EXPECT_LT(beyond, ends.size());
  EXPECT_EQ(Impl().executedBatches.size(), beyond);
}

TEST_F(FlushCycleTest, LogIsSyncedBeforeMemoryTablesAreSwitched) {
  Open([](Krill::Config& c) {
    c.WALSyncTime = std::chrono::minutes(1);
    c.MaxWriteCacheSize = 64 << 10;
  });
  Write(1, 1);
  // The timer's sync happens here; from now on the log counts as busy.
  ASSERT_TRUE(krill->SyncCommitBatches(false).IsOK());
  while (Impl().dirtyKVStores.size() == 1 && !::testing::Test::HasFatalFailure()) {
    Write(1, 50);
    ASSERT_TRUE(krill->SyncCommitBatches(false).IsOK());
  }
  // Every batch in the switched memory tables is in the log's files, and the trees
  // recorded the offset after that sync.
  WALOffset tail, flushOffset;
  Impl().wal->GetTailOffset(tail);
  Impl().wal->GetFlushOffset(flushOffset);
  EXPECT_EQ(flushOffset, tail);
  std::shared_ptr<KVStore> kvstore = Store(1);
  ASSERT_TRUE(kvstore->keyIndex->Sync(false).IsOK());
  EXPECT_EQ(kvstore->keyIndex->GetPersistedWALOffset(), tail);
}

// The key index's state made by a sync waits for the deltas its flush produced; the
// sequence index's sync that follows syncs them, and the state must then be written
// before Sync returns: without the log nothing else holds those batches.
TEST_F(FlushCycleTest, SyncLeavesNoKeyIndexStateWaitingForDeltas) {
  Open([](Krill::Config& c) {
    c.EnableWAL = false;
    // Superseded versions reach the sequence index through the key index's garbage
    // collection and four-entry delta buffers.
    c.EnableUpdateStatusForSet = false;
    c.MaxKVStoreLSDBufferSize = 64;
  });
  for (int round = 0; round < 40; ++round) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
    for (int i = 0; i < 20; ++i) {
      ++seqno;
      ASSERT_TRUE(batch->Set("key" + std::to_string(i), metaOf(seqno), std::string("value")).IsOK());
    }
    ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
    // A flush cycle leaves superseded versions in tables for the next flush to collect.
    ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
    if (round % 2 == 0) continue;
    ASSERT_TRUE(krill->Sync().IsOK());
    std::shared_ptr<KVStore> kvstore = Store(1);
    EXPECT_EQ(kvstore->keyIndex->GetNumPendingPersistentSnapshots(), 0u) << "round " << round;
  }

  // What the syncs wrote is what a restart finds.
  krill.reset();
  krill = std::make_unique<Krill>(config);
  ASSERT_TRUE(krill->Open().IsOK());
  uint64_t maxSeqno = 0;
  ASSERT_TRUE(krill->GetMaxSeqno(1, maxSeqno).IsOK());
  EXPECT_EQ(maxSeqno, seqno);
  Krill::FetchBuffer buf;
  Slice meta;
  bool found = false;
  ASSERT_TRUE(krill->KeyExists(1, std::string("key7"), buf, meta, found).IsOK());
  ASSERT_TRUE(found);
  EXPECT_EQ(meta.ToString(), metaOf(seqno - 12));
}

TEST_F(FlushCycleTest, LogTrimKeepsWhatSoftDeletedKVStoresNeed) {
  Open([](Krill::Config& c) {
    c.WALSegmentSize = 64 << 10;
    c.WALBufferSize = 16 << 10;
  });
  Write(2, 10);
  ASSERT_TRUE(krill->Sync().IsOK());
  // Kvstore 2's newest batch lives only in its memory tables and the log.
  Write(2, 10);
  const WALOffset pinned = Store(2)->GetRestartWALOffset();
  ASSERT_TRUE(krill->SoftDeleteKVStore(2).first.IsOK());

  // Kvstore 1 fills several segments and syncs past them.
  for (int i = 0; i < 20; ++i) Write(1, 50);
  ASSERT_TRUE(krill->Sync().IsOK());
  WALOffset start;
  Impl().wal->GetStartOffset(start);
  const WALOffset live = Store(1)->GetRestartWALOffset();
  ASSERT_GT(live.SegID, pinned.SegID + 1);
  EXPECT_EQ(start.SegID, pinned.SegID);

  // Once it is gone for good, the log moves up to the live kvstore's offset.
  ASSERT_TRUE(krill->DeleteKVStore(2, 1).IsOK());
  ASSERT_TRUE(krill->Sync().IsOK());
  Impl().wal->GetStartOffset(start);
  EXPECT_EQ(start.SegID, Store(1)->GetRestartWALOffset().SegID);

  // With no kvstore at all, a forced cycle trims nothing.
  for (int i = 0; i < 5; ++i) Write(1, 50);
  ASSERT_TRUE(krill->DeleteKVStore(1, 1).IsOK());
  WALOffset before;
  Impl().wal->GetStartOffset(before);
  ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
  Impl().wal->GetStartOffset(start);
  EXPECT_EQ(start, before);
}

// A kvstore left soft-deleted, synced before or not, while the host overwrites another
// at constant live data with a Sync now and then: the log stays within a few Syncs'
// worth of writes, and the soft-deleted kvstore, which the next Open brings back, keeps
// every batch.
class SoftDeletedLogTrimTest : public FlushCycleTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Bytes of the files in `directory` and below it.
  static uint64_t DirectoryBytes(const std::string& directory) {
    uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
      if (entry.is_regular_file()) bytes += entry.file_size();
    }
    return bytes;
  }
};

TEST_P(SoftDeletedLogTrimTest, TheLogStaysBoundedWhileAKVStoreStaysSoftDeleted) {
  const bool syncedBefore = GetParam();
  auto smallLog = [](Krill::Config& c) {
    c.WALSegmentSize = 64 << 10;
    c.WALBufferSize = 16 << 10;
    c.MaxWriteCacheSize = 64 << 10;
  };
  Open(smallLog);
  Write(2, 10);
  if (syncedBefore) {
    ASSERT_TRUE(krill->Sync().IsOK());
  }
  Write(2, 10);
  const uint64_t softDeletedSeqno = seqno;
  ASSERT_TRUE(krill->SoftDeleteKVStore(2).first.IsOK());

  // About 2 MiB of overwrites of 100 documents, a Sync every 200 KiB. The soft-deleted
  // kvstore's own files stay level from its first Sync on: it gains nothing to keep.
  const std::string softDeletedPath = Impl().getKVStorePath(2, 1);
  uint64_t largest = 0;
  uint64_t softDeletedBytes = 0;
  for (int round = 0; round < 100 && !::testing::Test::HasFatalFailure(); ++round) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
    for (int i = 0; i < 20; ++i) {
      ++seqno;
      ASSERT_TRUE(batch->Set("live" + std::to_string(seqno % 100), metaOf(seqno), std::string(1000, 'v')).IsOK());
    }
    ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
    ASSERT_TRUE(krill->SyncCommitBatches(false).IsOK());
    if (round % 10 == 9) {
      ASSERT_TRUE(krill->Sync().IsOK());
      if (round == 9) softDeletedBytes = DirectoryBytes(softDeletedPath);
    }
    largest = std::max(largest, DirectoryBytes(Impl().walConfig.Path));
  }
  EXPECT_LT(largest, 1u << 20) << "the soft-deleted kvstore holds the log back";
  // Its state files are replaced, their numbers growing a digit now and then.
  EXPECT_LT(DirectoryBytes(softDeletedPath), softDeletedBytes + 1024);

  // Reopened, the soft-deleted kvstore is back with both its batches.
  krill.reset();
  Open(smallLog);
  test::Documents documents;
  ASSERT_TRUE(test::documentsOf(*krill, 2, documents).IsOK());
  EXPECT_EQ(documents.size(), 20u);
  uint64_t maxSeqno = 0;
  ASSERT_TRUE(krill->GetMaxSeqno(2, maxSeqno).IsOK());
  EXPECT_EQ(maxSeqno, softDeletedSeqno);
}

INSTANTIATE_TEST_SUITE_P(SyncedBefore, SoftDeletedLogTrimTest, ::testing::Bool());

// Key-index states wait until a sequence-index state has synced every delta flush
// issued before them. Each case below issues such a flush after the sequence index's
// last state, as the key index's garbage collection does between cycles, so the key
// index's next state is not ready when it is made, only once the sequence index's
// following state has synced the flush.
class KeyIndexStateTest : public FlushCycleTest {
 protected:
  void Open(const std::function<void(Krill::Config&)>& adjust = {}) {
    FlushCycleTest::Open([&](Krill::Config& c) {
      c.WALSegmentSize = 64 << 10;
      c.WALBufferSize = 16 << 10;
      c.MaxWriteCacheSize = 64 << 10;
      // No compaction and no delta flush of the engine's own: the flushes issued here
      // are the only ones.
      c.LSMMaxNumLevel0Tables = 1000;
      c.MaxKVStoreLSDBufferSize = 1 << 30;
      if (adjust) adjust(c);
    });
  }

  // `count` single-document batches over ten keys, each with a local document as a host
  // keeps its own progress, each followed by an unforced cycle.
  void UpdateBatches(uint16_t id, int count) {
    for (int i = 0; i < count && !::testing::Test::HasFatalFailure(); ++i) {
      std::unique_ptr<Krill::CommitBatch> batch;
      ASSERT_TRUE(krill->NewCommitBatch(id, batch, 1).IsOK());
      ++seqno;
      ASSERT_TRUE(batch->Set("key" + std::to_string(seqno % 10), metaOf(seqno), std::string(200, 'v')).IsOK());
      ASSERT_TRUE(batch->SetLocal(std::string("progress"), std::to_string(seqno)).IsOK());
      ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
      ASSERT_TRUE(krill->SyncCommitBatches(false).IsOK());
    }
  }

  // A delta flush whose token is Flushed but synced by no sequence-index state yet.
  static void FlushDeltas(KVStore& kvstore) {
    kvstore.docSeqManager->Flush();
    kvstore.docSeqManager->WaitForFlushes();
  }
};

TEST_F(KeyIndexStateTest, SyncLeavesEveryTreeAtTheLastBatch) {
  Open();
  UpdateBatches(1, 300);
  std::shared_ptr<KVStore> kvstore = Store(1);
  ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
  FlushDeltas(*kvstore);
  UpdateBatches(1, 1);

  ASSERT_TRUE(krill->Sync().IsOK());
  const std::string last = std::to_string(seqno);
  for (LSMTree* tree : {kvstore->keyIndex.get(), kvstore->seqIndex.get(), kvstore->localIndex.get()}) {
    EXPECT_EQ(tree->GetPersistedMeta(), last) << tree->GetConfig().UID;
  }
  EXPECT_EQ(kvstore->keyIndex->GetNumPendingPersistentSnapshots(), 0u);
  // Every tree's state holds everything the log had written at the Sync, so the next
  // cycle trims the log up to there.
  WALOffset flushOffset;
  Impl().wal->GetFlushOffset(flushOffset);
  EXPECT_EQ(kvstore->GetRestartWALOffset(), flushOffset);
  ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
  WALOffset start;
  Impl().wal->GetStartOffset(start);
  EXPECT_EQ(start.SegID, flushOffset.SegID);

  // The states are on disk: a reopen starts every tree at the last batch.
  kvstore.reset();
  krill.reset();
  Open();
  kvstore = Store(1);
  for (LSMTree* tree : {kvstore->keyIndex.get(), kvstore->seqIndex.get(), kvstore->localIndex.get()}) {
    EXPECT_EQ(tree->GetPersistedMeta(), last) << tree->GetConfig().UID;
  }
}

TEST_F(KeyIndexStateTest, KeyIndexStatesReachDiskWhileTheInstanceRuns) {
  // Budget-driven cycles would interleave their own states with the rounds below.
  Open([](Krill::Config& c) { c.MaxWriteCacheSize = 64 << 20; });
  // Every memory-table flush that writes a table is due a state.
  for (LSMTreeConfig* tree : {&Impl().keyIndexConfig, &Impl().seqIndexConfig, &Impl().localIndexConfig}) {
    tree->StateSyncBytes = 0;
  }
  ASSERT_TRUE(krill->CreateKVStore(1, 1).IsOK());
  std::shared_ptr<KVStore> kvstore = Store(1);
  WALOffset first;
  Impl().wal->GetStartOffset(first);

  // Each round: delta flush, batches, a cycle whose key-index state waits for that flush
  // and whose sequence-index state syncs it. Without Sync the key index's states must
  // still reach the disk, one round behind, and the log must follow them.
  std::string previous;
  for (int round = 0; round < 8 && !::testing::Test::HasFatalFailure(); ++round) {
    FlushDeltas(*kvstore);
    UpdateBatches(1, 40);
    ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
    if (round > 0) {
      EXPECT_EQ(kvstore->keyIndex->GetPersistedMeta(), previous) << "round " << round;
    }
    previous = std::to_string(seqno);
  }
  WALOffset start;
  Impl().wal->GetStartOffset(start);
  EXPECT_EQ(start.SegID, kvstore->GetRestartWALOffset().SegID);
  EXPECT_GT(start.SegID, first.SegID);
}

TEST_F(FlushCycleTest, PurgerStartsOncePerIntervalAndCompletes) {
  test::CapturedLog log;
  Open([&](Krill::Config& c) {
    c.ExternalSpdLogger = log.logger;
    c.KVStorePurgerInterval = std::chrono::minutes(60);
  });
  Write(1, 10);
  std::shared_ptr<KVStore> kvstore = Store(1);
  ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
  EXPECT_EQ(log.Text().find("purger complete - kvstore:1"), std::string::npos);

  clock.Advance(std::chrono::minutes(60) + std::chrono::seconds(1));
  ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
  // Waits for the pass the cycle started (requests complete together).
  kvstore->keyIndex->RunPurger(true);
  EXPECT_NE(log.Text().find("purger complete - kvstore:1"), std::string::npos);
  EXPECT_EQ(Impl().resources->activePurgers.load(), 0);
  EXPECT_EQ(kvstore->lastPurgeTime.load(), Impl().steadyNow());
}

TEST_F(FlushCycleTest, ReadOnlyRefusals) {
  Open();
  Write(1, 1);
  ASSERT_TRUE(krill->Sync().IsOK());
  krill.reset();
  config.ReadOnly = true;
  Krill readOnly(config);
  ASSERT_TRUE(readOnly.Open().IsOK());
  const std::string low = "a", high = "z";
  struct Case {
    Status status;
    const char* text;
  } cases[] = {
      {readOnly.SyncCommitBatches(true), "No SyncCommitBatches in ReadOnly mode."},
      {readOnly.Sync(), "No Sync in ReadOnly mode."},
      {readOnly.CompactKVStore(1, Krill::StoreType::KeyIndex), "No CompactKVStore in ReadOnly mode."},
      {readOnly.UpdatePurgeSeqno(7, 1), "No UpdatePurgeSeqno in ReadOnly mode."},
      {readOnly.PurgeKVStore(7, true), "No PurgeKVStore in ReadOnly mode."},
      {readOnly.PurgeKVStore(1, low, high, nullptr, true), "No PurgeKVStore in ReadOnly mode."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.ErrorCode(), Status::ReadOnly) << c.text;
    EXPECT_EQ(c.status.Message(), c.text);
  }
}

}  // namespace
}  // namespace krill
