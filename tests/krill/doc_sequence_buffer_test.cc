// The sequence-delta buffer, the key index's garbage-collection hook, and the delta
// flush through the engine: superseded sequence-index records are retired after flush
// and sync, and a failed delta write holds its sync token until a later flush writes it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krill/doc_seq_gc_context.h"
#include "krill/doc_sequence_buffer.h"
#include "krill/krill_impl.h"
#include "krill/value.h"
#include "support/fault_file.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

std::string metaOf(uint64_t seqno) {
  std::string meta(8, '\0');
  for (int i = 7; i >= 0; --i, seqno >>= 8) meta[i] = static_cast<char>(seqno & 0xff);
  return meta;
}

std::unique_ptr<std::vector<DocSequence>> chunk(std::vector<DocSequence> entries) {
  return std::make_unique<std::vector<DocSequence>>(std::move(entries));
}

TEST(DocSequenceBufferTest, SortsChunksIntoDeltaRecords) {
  DocSequenceBuffer buffer;
  EXPECT_FALSE(buffer.Valid());
  buffer.Add(chunk({{30, 100}, {10, 0}}));
  buffer.Add(chunk({}));
  buffer.Add(chunk({{20, 7}}));
  // A version collected twice retires its record once.
  buffer.Add(chunk({{10, 0}}));
  EXPECT_EQ(buffer.Size(), 64u);
  EXPECT_EQ(buffer.MaxSeqno(), 30u);
  buffer.Sort();
  std::vector<std::pair<uint64_t, uint32_t>> seen;
  for (buffer.SeekFirst(); buffer.Valid(); buffer.Next()) {
    SeqIndexRecord record;
    ASSERT_TRUE(decodeSeqIndexValue(buffer.GetValue(), record).IsOK());
    EXPECT_EQ(record.kind, SeqRecordKind::Delta);
    EXPECT_EQ(buffer.GetValue().size, kDeltaValueSize);
    seen.emplace_back(decodeSeqno(buffer.GetKey()), record.supersededValueLen);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint32_t>>{{10, 0}, {20, 7}, {30, 100}}));
  EXPECT_THROW(buffer.Seek(Slice(std::string("x"))), std::invalid_argument);
}

// A manager that never flushes (closed): what the hook hands over stays buffered.
struct ClosedManager {
  TaskQueue queue;
  LocalLogger logger{"", false};
  DocSequenceBufferManager manager{8192, &queue, test::engineConfig("").GetSeqNum, {}, {}, &logger, "test"};
};

class Drops : public Krill::CompactionCallback {
 public:
  explicit Drops(Status* finalStatus) : finalStatus(finalStatus) {}
  ~Drops() override { *finalStatus = status; }
  bool operator()(const Slice& key, const Slice& meta, Slice&) override {
    return key.ToString() == "drop" && meta.size == 8;
  }
  Status* finalStatus;
};

TEST(DocSeqGCContextTest, CollectsDroppedVersionsAndAsksTheHost) {
  ClosedManager closed;
  EXPECT_THROW(DocSeqGCContext(nullptr, {}, {}), std::invalid_argument);

  std::string inlineValue, separated, tombstone;
  encodeKeyIndexValue(inlineValue, metaOf(5), std::string("small"), true);
  encodeKeyIndexValue(separated, metaOf(6), std::string(100, 'v'), false);
  encodeKeyIndexValue(tombstone, metaOf(7) + "T", std::string(), true);
  Status finalStatus;
  {
    // A flush's context: no host callback.
    DocSeqGCContext flush(&closed.manager, {}, {});
    EXPECT_FALSE(flush.EnableTransform());
    flush.Callback(std::string("a"), inlineValue);
    flush.Callback(std::string("b"), separated);
  }
  EXPECT_EQ(closed.manager.BufferedEntries(), 2u);
  {
    // A compaction's context with the deletion filter: only tombstones are collected.
    auto filter = [](const Slice& meta) { return meta.size == 9; };
    DocSeqGCContext compaction(&closed.manager, filter, [&] { return std::make_unique<Drops>(&finalStatus); });
    EXPECT_TRUE(compaction.EnableTransform());
    compaction.Callback(std::string("a"), inlineValue);
    compaction.Callback(std::string("c"), tombstone);
    std::string buf;
    Slice out;
    EXPECT_TRUE(compaction.Transform(std::string("drop"), inlineValue, buf, &out));
    EXPECT_EQ(out.ToString(), inlineValue);
    EXPECT_FALSE(compaction.Transform(std::string("keep"), inlineValue, buf, &out));
    compaction.FinalStatus = Status(Status::IOError, "final");
  }
  EXPECT_EQ(closed.manager.BufferedEntries(), 3u);
  EXPECT_EQ(finalStatus.ErrorCode(), Status::IOError);
}

// ---- Through the engine ----------------------------------------------------------------

class DeltaFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = test::engineConfig(dir.Path());
    // Only garbage collection writes deltas, and it collects every dropped version.
    config.EnableUpdateStatusForSet = false;
    injector = std::make_shared<test::FaultInjector>();
    config.FileConstructor = test::FaultFileConstructor(injector);
    krill = std::make_unique<Krill>(config);
    ASSERT_TRUE(krill->Open().IsOK());
  }

  void Write(const std::string& key, uint64_t seqno) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
    ASSERT_TRUE(batch->Set(key, metaOf(seqno), std::string(100, 'v')).IsOK());
    ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  }

  std::shared_ptr<KVStore> Store() { return KrillTestAccess::Impl(*krill).getKVStore(1).second; }

  // Version 1 of "a", superseded by version 2 and dropped by the key index, waits in
  // the delta buffer while the sequence index has flushed past it.
  void BufferOneSupersededVersion() {
    Write("a", 1);
    Write("a", 2);
    Write("b", 3);
    ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
    ASSERT_EQ(Store()->docSeqManager->BufferedEntries(), 1u);
  }

  // Whether the sequence index itself (not the key-index-checked scan) still resolves
  // the sequence number to a record.
  bool SeqIndexHolds(uint64_t seqno) {
    std::shared_ptr<KVStore> kvstore = Store();
    LookupBuffer buffer;
    Slice value;
    bool found = false;
    char key[kSeqnoKeySize];
    EXPECT_TRUE(kvstore->seqIndex->Get(encodeSeqno(seqno, key), nullptr, buffer, value, found, true).IsOK());
    return found;
  }

  std::vector<uint64_t> ScanSeqnos() {
    std::vector<uint64_t> seqnos;
    std::unique_ptr<Krill::SeqIterator> it = krill->NewSeqIterator(1);
    for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) {
      Slice key, meta, value;
      uint64_t seqno = 0;
      it->GetRecord(key, meta, value, seqno);
      seqnos.push_back(seqno);
    }
    return seqnos;
  }

  test::TempDir dir;
  Krill::Config config;
  std::shared_ptr<test::FaultInjector> injector;
  std::unique_ptr<Krill> krill;
};

TEST_F(DeltaFlushTest, SupersededRecordsAreRetiredAfterFlushAndSync) {
  Write("a", 1);
  Write("b", 2);
  Write("a", 3);
  // Moves the read snapshots past version 3, so that version 1 is garbage.
  Write("c", 4);
  EXPECT_TRUE(SeqIndexHolds(1));
  ASSERT_TRUE(krill->Sync().IsOK());

  EXPECT_FALSE(SeqIndexHolds(1));
  EXPECT_TRUE(SeqIndexHolds(2));
  EXPECT_TRUE(SeqIndexHolds(3));
  EXPECT_EQ(ScanSeqnos(), (std::vector<uint64_t>{2, 3, 4}));
  // The delta flush's token was synced by the sequence index's state.
  std::shared_ptr<KVStore> kvstore = Store();
  EXPECT_EQ(kvstore->syncManager->String(), "flushToken:1 maxSyncedToken:1\nFlushQueue:\nSyncQueue:");
  EXPECT_EQ(kvstore->docSeqManager->BufferedEntries(), 0u);
}

TEST_F(DeltaFlushTest, FailedDeltaWriteKeepsTheDeltasAndHoldsTheToken) {
  BufferOneSupersededVersion();
  if (HasFatalFailure()) return;
  std::shared_ptr<KVStore> kvstore = Store();

  injector->OnlyPaths("seqIndex/sstable");
  injector->FailNth(test::FaultInjector::Op::Write, 1);
  kvstore->docSeqManager->Flush();
  kvstore->docSeqManager->WaitForFlushes();
  EXPECT_EQ(kvstore->docSeqManager->FailedEntries(), 1u);
  EXPECT_TRUE(SeqIndexHolds(1));
  // A sequence-index state does not pass the failed token, so a key-index state made
  // after it keeps waiting.
  ASSERT_TRUE(kvstore->seqIndex->Sync(false).IsOK());
  ASSERT_TRUE(kvstore->keyIndex->Sync(false).IsOK());
  EXPECT_EQ(kvstore->syncManager->String(),
            "flushToken:1 maxSyncedToken:0\nFlushQueue:[seqno:1| tokenState:Created]\nSyncQueue:");
  EXPECT_GT(kvstore->keyIndex->GetNumPendingPersistentSnapshots(), 0u);

  // The next flush writes the same deltas under the same token.
  injector->Clear();
  ASSERT_TRUE(krill->Sync().IsOK());
  EXPECT_EQ(kvstore->docSeqManager->FailedEntries(), 0u);
  EXPECT_FALSE(SeqIndexHolds(1));
  // Token 2 is Sync's own flush of the (empty) current buffer.
  EXPECT_EQ(kvstore->syncManager->String(), "flushToken:2 maxSyncedToken:2\nFlushQueue:\nSyncQueue:");
  ASSERT_TRUE(kvstore->keyIndex->Sync(false).IsOK());
  EXPECT_EQ(kvstore->keyIndex->GetNumPendingPersistentSnapshots(), 0u);
}

// Replay can hand the key index batches it had already persisted, and garbage
// collection then drops the same version twice: one delta flush writes it once.
TEST_F(DeltaFlushTest, AVersionCollectedTwiceIsRetiredByOneDelta) {
  BufferOneSupersededVersion();
  if (HasFatalFailure()) return;
  std::shared_ptr<KVStore> kvstore = Store();
  kvstore->docSeqManager->Add(chunk({{1, 100}}));

  kvstore->docSeqManager->Flush();
  kvstore->docSeqManager->WaitForFlushes();
  EXPECT_EQ(kvstore->docSeqManager->FailedEntries(), 0u);
  EXPECT_FALSE(SeqIndexHolds(1));
  EXPECT_EQ(ScanSeqnos(), (std::vector<uint64_t>{2, 3}));
  ASSERT_TRUE(krill->Sync().IsOK());
  EXPECT_EQ(kvstore->syncManager->String(), "flushToken:2 maxSyncedToken:2\nFlushQueue:\nSyncQueue:");
}

TEST_F(DeltaFlushTest, BufferWaitsUntilTheSequenceIndexHasFlushedPastIt) {
  Write("a", 1);
  Write("a", 2);
  Write("b", 3);
  std::shared_ptr<KVStore> kvstore = Store();
  // Only the key index flushes: the records the deltas retire are still in memory.
  kvstore->keyIndex->Flush(FlushMode::SyncWhenDue, true, nullptr);
  ASSERT_EQ(kvstore->docSeqManager->BufferedEntries(), 1u);
  kvstore->docSeqManager->Flush();
  kvstore->docSeqManager->WaitForFlushes();
  EXPECT_EQ(kvstore->docSeqManager->BufferedEntries(), 1u);
  EXPECT_EQ(kvstore->syncManager->String(), "flushToken:0 maxSyncedToken:0\nFlushQueue:\nSyncQueue:");

  ASSERT_TRUE(krill->Sync().IsOK());
  EXPECT_EQ(kvstore->docSeqManager->BufferedEntries(), 0u);
  EXPECT_FALSE(SeqIndexHolds(1));
}

}  // namespace
}  // namespace krill
