#include "krill/log_replay.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "krill/boundary.h"
#include "krill/value.h"
#include "krill/wal_records.h"

namespace krill {

WALOffset KVStoreOffset::Min() const { return std::min({keyOffset, seqOffset, localOffset}); }

LogReplay::LogReplay(Krill::Impl& impl) : impl(impl), kvstoreOffset(impl.config.MaxKVStores) {}

void LogReplay::Track(uint16_t id, const KVStoreOffset& offsets) { kvstoreOffset.at(id) = offsets; }

Status LogReplay::Run(WALOffset start) {
  KrillBatchIterator batches(impl.wal, start, impl.logger);
  if (!batches.GetStatus().IsOK()) {
    return Status("Failed to initialize wal iterator :" + batches.GetStatus().String());
  }
  uint16_t id = 0;
  std::vector<BatchOp> batch;
  WALOffset end;
  for (; batches.Valid(); batches.Next()) {
    batches.GetBatch(id, batch, end);
    Status s = replayBatch(id, batch, end);
    if (!s.IsOK()) return s;
  }
  // Damage after the first batch: the batches behind it were logged and may have been
  // acknowledged, so opening without them (and then recording the log's end as every
  // tree's offset) would lose them for good.
  Status s = batches.GetStatus();
  if (!s.IsOK()) {
    impl.logger->SpdLogger->critical("Krill::recovery log unreadable after {} - {}", end.String(), s.String());
  }
  return s;
}

Status LogReplay::replayBatch(uint16_t id, const std::vector<BatchOp>& batch, WALOffset end) {
  // Batches of kvstores that are not open are ignored, and so are ids not below
  // MaxKVStores.
  if (id >= kvstoreOffset.size() || !kvstoreOffset[id].valid) return Status();
  KVStoreOffset& offsets = kvstoreOffset[id];
  // Every tree already holds the batch.
  if (offsets.keyOffset >= end && offsets.seqOffset >= end && offsets.localOffset >= end) return Status();
  std::shared_ptr<KVStore> kvstore = impl.getKVStore(id).second;
  if (!kvstore) return Status();

  for (const BatchOp& op : batch) {
    // As ExecuteCommitBatch does before the batch ends: the log holds no record of it.
    Status s = op.type == WAL::EndTx && offsets.seqOffset < end ? retireOutranked(*kvstore, batch) : Status();
    if (s.IsOK()) s = replayOperation(*kvstore, offsets, op, end);
    if (!s.IsOK()) {
      offsets.valid = false;
      return s;
    }
  }
  applyFlushRule(*kvstore, end);
  return Status();
}

Status LogReplay::retireOutranked(KVStore& kvstore, const std::vector<BatchOp>& batch) {
  std::vector<uint64_t> seqnos;
  bool rising = true;
  for (const BatchOp& op : batch) {
    if (op.type != WAL::Insert && op.type != WAL::Replace && op.type != WAL::Delete) continue;
    const uint64_t seqno = impl.config.GetSeqNum(op.meta);
    rising = rising && (seqnos.empty() || seqno > seqnos.back());
    seqnos.push_back(seqno);
  }
  if (rising) return Status();
  std::sort(seqnos.begin(), seqnos.end());
  // Logs from before repeats were refused may hold one number twice.
  seqnos.erase(std::unique(seqnos.begin(), seqnos.end()), seqnos.end());
  return kvstore.RetireOutrankedDocuments(seqnos);
}

Status LogReplay::replayOperation(KVStore& kvstore, const KVStoreOffset& offsets, const BatchOp& op,
                                  WALOffset end) {
  const bool toKey = offsets.keyOffset < end;
  const bool toSeq = offsets.seqOffset < end;
  const bool toLocal = offsets.localOffset < end;
  const Krill::Config& config = impl.config;
  Status s;
  switch (op.type) {
    case WAL::BeginTx:
      s = kvstore.BeginTxn();
      if (!s.IsOK()) {
        impl.logger->SpdLogger->critical("Krill::recovery kvid:{} BeginTxn failed - {}", kvstore.kvID, s.String());
      }
      return s;
    case WAL::EndTx:
      kvstore.EndTxn();
      return s;
    case WAL::AbortTx:
      throw std::logic_error("Never process AbortTx");
    case WAL::Insert:
    case WAL::Replace: {
      const uint64_t seqno = config.GetSeqNum(op.meta);
      const bool isInline = isValueInline(op.value.size, impl.fetchMinValue(op.meta));
      if (toKey) {
        // As in CommitBatch::Set: the value goes from the log's mapping straight into
        // the memory table.
        encodeKeyIndexHead(keyIndexValue, op.meta, op.value.size, isInline);
        s = kvstore.keyIndex->Do(Operation::Update, op.key, Slice(keyIndexValue), isInline ? op.value : Slice());
        if (!s.IsOK()) return s;
      }
      if (toSeq) {
        char seqKeyBytes[kSeqnoKeySize];
        const Slice separated = isInline ? Slice() : op.value;
        encodeSeqIndexDocumentHead(seqIndexValue, op.key, separated.size);
        s = kvstore.seqIndex->Do(Operation::Update, encodeSeqno(seqno, seqKeyBytes), Slice(seqIndexValue),
                                 separated);
        if (!s.IsOK()) return s;
        if (op.type == WAL::Replace) {
          s = kvstore.seqIndex->Do(Operation::Delta, op.oldSeqKey, op.oldSeqValue);
          if (!s.IsOK()) return s;
        }
      }
      // Raised, never lowered: a batch may carry its sequence numbers out of order.
      if (toKey || toSeq) kvstore.UpdateMaxSeqno(seqno);
      return s;
    }
    case WAL::Delete: {
      const uint64_t seqno = config.GetSeqNum(op.meta);
      if (toKey) {
        s = kvstore.keyIndex->Do(Operation::Delete, op.key, Slice());
        if (!s.IsOK()) return s;
      }
      if (toSeq) {
        char seqKeyBytes[kSeqnoKeySize];
        encodeSeqIndexDeletion(seqIndexValue, op.key, op.meta);
        s = kvstore.seqIndex->Do(Operation::Update, encodeSeqno(seqno, seqKeyBytes), Slice(seqIndexValue));
        if (!s.IsOK()) return s;
      }
      if (toKey || toSeq) kvstore.UpdateMaxSeqno(seqno);
      return s;
    }
    case WAL::LocalInsert:
      if (toLocal) s = kvstore.localIndex->Do(Operation::Update, op.key, op.value);
      return s;
    case WAL::LocalDelete:
      if (toLocal) s = kvstore.localIndex->Do(Operation::Delete, op.key, Slice());
      return s;
    case WAL::Rollback:
      return replayRollback(kvstore, offsets, op, end);
    default:
      return s;
  }
}

Status LogReplay::replayRollback(KVStore& kvstore, const KVStoreOffset& offsets, const BatchOp& op,
                                 WALOffset end) {
  Krill::CommitPoint point;
  point.meta = op.key.ToString();
  Status s = decodeRollbackOffset(op.value, point.offset);
  if (!s.IsOK()) return s;
  uint64_t commitId = 0;
  s = parseCommitId(op.key, commitId);
  if (!s.IsOK()) return s;

  // Only the trees that had not persisted the rollback before the crash repeat it.
  const KVStore::TreeSelection trees = {offsets.keyOffset < end, offsets.seqOffset < end, offsets.localOffset < end};
  KVStore::RollbackSnapshots snapshots;
  s = kvstore.GetRollbackSnapshots(point, trees, snapshots);
  if (!s.IsOK()) return s;
  // Deltas that garbage collection found in the history before the rollback would
  // retire records the rollback makes live again.
  kvstore.PauseDeltas();
  s = kvstore.RollbackTrees(snapshots, end);
  kvstore.ResumeDeltas();
  if (!s.IsOK()) return s;
  // Set outright: the documents above the commit id are gone.
  kvstore.maxSeqno = commitId;
  return s;
}

void LogReplay::applyFlushRule(KVStore& kvstore, WALOffset end) {
  const uint64_t inMemory = kvstore.keyIndex->GetActiveMemtableSize() + kvstore.seqIndex->GetActiveMemtableSize() +
                            kvstore.localIndex->GetActiveMemtableSize();
  if (inMemory < impl.config.MaxWriteCacheSize) return;
  kvstore.FlushMemTables(end, FlushMode::SyncWhenDue, false);
}

}  // namespace krill
