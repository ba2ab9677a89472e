// Commit points and rollback: Krill::NewPersistentSnapshot, the listing of the commit
// points all three trees of a kvstore hold, and Krill::Rollback, which logs the
// rollback (BeginTx, Rollback, EndTx; krill/wal_records.cc), tells the host of the
// documents it removes and restarts the trees on the point's states. The tree-level
// part is shared with the replay of a logged rollback at open.
//
// Order of a rollback, for crash safety: everything executed is synced into the trees;
// the point's tree states are found; the record is logged and the log synced; only then
// is any tree touched. A crash (or a failure) after the log sync leaves replay to
// repeat the rollback on every tree that has not persisted it, so until a reopen the
// kvstore takes no batch and its trees write no state past the record.

#include <array>
#include <bitset>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "krill/krill_impl.h"
#include "krill/kvstore_wait.h"
#include "krill/value.h"
#include "krill/wal_records.h"
#include "lsm/lsm_tree_read.h"

namespace krill {

namespace {

// The kvstore's trees in rollback order.
std::array<LSMTree*, 3> treesOf(KVStore& kvstore) {
  return {kvstore.keyIndex.get(), kvstore.seqIndex.get(), kvstore.localIndex.get()};
}

}  // namespace

Status KVStore::GetRollbackSnapshots(const Krill::CommitPoint& point, const TreeSelection& trees,
                                     RollbackSnapshots& out) {
  // Every snapshot is found before any tree is touched: a tree that no longer holds the
  // point must not leave the others rolled back without it.
  RollbackSnapshots found;
  std::array<LSMTree*, 3> all = treesOf(*this);
  for (size_t i = 0; i < all.size(); ++i) {
    if (!trees[i]) continue;
    WALOffset offset = point.offset;
    PersistentSnapshot snapshot;
    Status s = all[i]->GetPersistentSnapshot(point.meta, offset, snapshot);
    if (!s.IsOK()) return s;
    found[i] = std::move(snapshot);
  }
  out = std::move(found);
  return Status();
}

Status KVStore::RollbackTrees(RollbackSnapshots& snapshots, WALOffset at) {
  const TreeRestart restart(*this);
  std::array<LSMTree*, 3> all = treesOf(*this);
  for (size_t i = 0; i < all.size(); ++i) {
    if (!snapshots[i]) continue;
    Status s = all[i]->Rollback(*snapshots[i], at);
    if (!s.IsOK()) return s;
  }
  return Status();
}


void KVStore::PauseDeltas() {
  // Close waits for the flushes in flight, whose tokens the reset must not lose.
  docSeqManager->Close();
  docSeqManager->Discard();
  if (syncManager) syncManager->Reset();
}

void KVStore::ResumeDeltas() {
  // Written into the restored sequence index, these deltas would retire records that
  // are live again, and the values they count would later be lost.
  docSeqManager->Discard();
  docSeqManager->Attach(seqIndex);
}

Status KVStore::RefusedAfterFailedRollback() const {
  return Status(Status::Error, "KVStore " + prefix +
                                   " has a logged rollback that did not complete; reopen the instance to complete "
                                   "the rollback");
}

// ---- Commit points and the facade's rollback ----------------------------------------------

namespace {

// Holds a kvstore's delta buffers closed for the length of a rollback.
class DeltaPause {
 public:
  explicit DeltaPause(KVStore& kvstore) : kvstore(kvstore) { kvstore.PauseDeltas(); }
  ~DeltaPause() { kvstore.ResumeDeltas(); }
  DeltaPause(const DeltaPause&) = delete;
  DeltaPause& operator=(const DeltaPause&) = delete;

 private:
  KVStore& kvstore;
};

// The part of a rollback after its log record was synced. Unless Done is called, the
// kvstore is left consistent for readers and closed for writers: an open transaction
// is aborted, fresh read snapshots are published (no reader ever meets a kvstore
// without them), and batches are refused until a reopen replays the record.
class LoggedRollback {
 public:
  explicit LoggedRollback(KVStore& kvstore) : kvstore(kvstore) {}
  ~LoggedRollback() {
    if (done) return;
    if (kvstore.inTxn) kvstore.AbortTxn();
    kvstore.rollbackUnfinished = true;
    kvstore.CreateSnapshot();
  }
  LoggedRollback(const LoggedRollback&) = delete;
  LoggedRollback& operator=(const LoggedRollback&) = delete;

  void Done() { done = true; }

 private:
  KVStore& kvstore;
  bool done = false;
};

// Tells the host of every document the rollback removes: each record of the
// pre-rollback sequence index above the commit id. A record with exactly the commit id
// need not exist (its document may have changed since), so the scan starts above it.
// Deltas name no document and are skipped.
Status reportRolledBack(KVStore& kvstore, uint64_t commitId, std::shared_ptr<Snapshot> keySnapshot,
                        std::shared_ptr<Snapshot> seqSnapshot, const Krill::RollbackCallback& callback) {
  if (commitId == UINT64_MAX) return Status();
  std::unique_ptr<SnapshotIterator> it = kvstore.seqIndex->NewIterator(seqSnapshot);
  char seekKey[kSeqnoKeySize];
  for (it->Seek(encodeSeqno(commitId + 1, seekKey)); it->Valid(); it->Next()) {
    uint64_t seqno = 0;
    SeqIndexRecord record;
    Status s = decodeSeqnoKey(it->GetKey(), seqno);
    if (s.IsOK()) s = decodeSeqIndexValue(it->GetValue(), record);
    if (!s.IsOK()) return Status(Status::Corruption, kvstore.prefix + ": " + s.Message());
    if (record.kind == SeqRecordKind::Delta) continue;
    callHost("the RollbackCallback", callback, record.key, seqno, keySnapshot, seqSnapshot);
  }
  return it->GetStatus();
}

}  // namespace

Status Krill::Impl::NewPersistentSnapshot(uint16_t id) {
  if (config.ReadOnly) return Status(Status::ReadOnly, "No NewPersistentSnapshot in ReadOnly mode.");
  // The trees would keep such points without limit.
  if (config.MaxCommitPoints <= 0) {
    return Status(Status::Invalid, "No NewPersistentSnapshot: commit points are disabled (MaxCommitPoints is " +
                                       std::to_string(config.MaxCommitPoints) + ")");
  }
  Status s = refuseWhileThisThreadHoldsTheCommitLock("Krill::NewPersistentSnapshot");
  if (!s.IsOK()) return s;
  // No batch between the flush and the point: the point must hold what the log holds.
  CommitLockSection writer(commitLock, "Krill::NewPersistentSnapshot");
  if (!writer.status.IsOK()) return writer.status;
  s = syncCommitBatches(true);
  if (!s.IsOK()) return s;
  auto [found, kvstore] = getKVStore(id);
  if (!found.IsOK()) return found;
  if (kvstore->rollbackUnfinished) return kvstore->RefusedAfterFailedRollback();
  // The trees' flushes wait for their running compactions.
  ScopedWait compactions =
      waitForHolders("Krill::NewPersistentSnapshot", *kvstore, static_cast<unsigned>(Held::Compaction));
  if (!compactions.status.IsOK()) return compactions.status;
  return kvstore->TakeCommitPoint();
}

Status Krill::Impl::GetRollbackPoint(uint16_t id, uint64_t seqno, bool& found, Krill::CommitPoint& point) {
  found = false;
  auto [s, kvstore] = getKVStore(id);
  if (!s.IsOK()) return s;

  // A commit point is one log offset with one commit id, held by all three trees. Trees
  // are counted, not entries: a tree may hold two states at one offset with one commit
  // id (a sync right after the point records the same offset and commit id again).
  // Without the log every point records the same offset, so the commit id tells them
  // apart there; ids only rise along the points a tree keeps.
  struct Holders {
    std::string meta;
    std::bitset<3> trees;
  };
  std::map<std::pair<WALOffset, uint64_t>, Holders> points;
  std::array<LSMTree*, 3> all = treesOf(*kvstore);
  for (size_t i = 0; i < all.size(); ++i) {
    for (const PersistentSnapshot& snapshot : all[i]->GetAllPersistentSnapshots()) {
      // The trailing regular state is replaced by the tree's next state (a rollback
      // syncs first): never a point to return to.
      if (snapshot.getState()->type != TreeStateType::PersistentSnapshot) continue;
      const std::string meta = snapshot.GetMeta();
      uint64_t commitId = 0;
      // A commit id that is no number is no point to return to.
      if (!parseCommitId(Slice(meta), commitId).IsOK()) continue;
      auto [entry, added] = points.try_emplace({snapshot.GetWALOffset(), commitId}, Holders{meta, {}});
      if (entry->second.meta == meta) entry->second.trees.set(i);
    }
  }

  point = Krill::CommitPoint{"0", WALOffset{0, 0}};
  for (const auto& [at, holders] : points) {
    if (!holders.trees.all() || at.second > seqno) continue;
    found = true;
    point = Krill::CommitPoint{holders.meta, at.first};
  }
  // At or above the highest number the kvstore's current state is the point: a
  // rollback syncs it into every tree and has nothing to undo.
  const uint64_t highest = kvstore->maxSeqno.load();
  if (seqno >= highest && (!found || point.meta != std::to_string(highest))) {
    found = true;
    point.meta = std::to_string(highest);
    wal->GetFlushOffset(point.offset);
  }
  return Status();
}

Status Krill::Impl::writeRollbackRecord(uint16_t id, Krill::CommitPoint point) {
  WALOffset end;
  return writeRollbackRecord(id, std::move(point), end);
}

Status Krill::Impl::writeRollbackRecord(uint16_t id, Krill::CommitPoint point, WALOffset& end) {
  if (config.ReadOnly) return Status(Status::ReadOnly, "No writeRollbackRecord in ReadOnly mode.");
  if (!config.EnableWAL) return Status();
  char idBytes[2];
  Status s = wal->BeginTxn(encodeKVStoreID(id, idBytes));
  if (!s.IsOK()) return s;
  const std::string offsetJson = encodeRollbackOffset(point.offset);
  LogPayload payload = LogPayload::Rollback(Slice(point.meta), Slice(offsetJson));
  std::vector<Slice*> pieces;
  payload.Pieces(pieces);
  WALOffset at;
  s = wal->AddRecord(payload.type, pieces, at);
  if (!s.IsOK()) return s;
  return wal->EndTxn(Slice(point.meta), end);
}

Status Krill::Impl::Rollback(uint16_t id, uint64_t seqno, Krill::RollbackCallback callback) {
  if (config.ReadOnly) return Status(Status::ReadOnly, "No Rollback in ReadOnly mode.");
  if (Status held = refuseWhileThisThreadHoldsTheCommitLock("Krill::Rollback"); !held.IsOK()) return held;
  // No batch may be open during a rollback, nor start from its callback: the restored
  // trees would discard it after it was acknowledged. Taken before the lookup, so that
  // no thread waits for it while holding a kvstore.
  CommitLockSection writer(commitLock, "Krill::Rollback");
  if (!writer.status.IsOK()) return writer.status;
  auto [s, kvstore] = getKVStore(id);
  if (!s.IsOK()) return s;
  // The point is the one GetRollbackPoint names before anything is synced. The syncs
  // below, and the work they wait for, write key-index states that waited for their
  // sequence deltas: a newer point all three trees then hold would otherwise take its
  // place, one the host was never told of.
  const bool belowHighest = seqno < kvstore->maxSeqno.load();
  bool found = false;
  Krill::CommitPoint point;
  if (belowHighest) {
    s = GetRollbackPoint(id, seqno, found, point);
    if (!s.IsOK()) return s;
  }
  // The sync waits for the trees' compactions, and the trees' rollback for their work
  // (queued work included, and compactions by hand) and for every reader of their
  // memory tables (iterators, scans): entered before anything is done, and kept through
  // the callback, after which the wait is certain.
  const KVStoreWait holders(*kvstore, "Krill::Rollback",
                            Held::Iterator | Held::Scan | Held::Compaction | Held::Purge | Held::Queued);
  if (!holders.status.IsOK()) return holders.status;
  if (kvstore->rollbackUnfinished) return kvstore->RefusedAfterFailedRollback();
  // Its callback may call back: a DeleteKVStore of this kvstore would wait for this
  // very rollback.
  const ScopedHold rollingBack(resources->waitFor, kvstore.get(), Held::Rollback, &kvstore->prefix);

  // Everything executed so far is in the trees' tables and states. A commit point
  // taken here could evict the oldest point, the one the host may have found for this
  // rollback.
  s = syncCommitBatches(true, CommitPoints::Never);
  if (!s.IsOK()) return s;
  s = kvstore->Sync();
  if (!s.IsOK()) return s;

  // At or above the highest number the kvstore is already there: restarting the trees
  // on a point's states would only lose what later syncs added (deltas that retire
  // superseded records, local documents) and the point itself.
  if (!belowHighest) return Status();
  if (!found) return Status(Status::NotFound, "Rollback point not found, please reset kvstore");
  uint64_t commitId = 0;
  s = parseCommitId(Slice(point.meta), commitId);
  if (!s.IsOK()) return s;

  // Found before the rollback is logged: a point no tree can return to must not become
  // a logged rollback that every later open fails to replay. (The syncs above may have
  // evicted the named point, the oldest of a tree at capacity: NotFound then, rather
  // than a rollback to some other point.)
  KVStore::RollbackSnapshots snapshots;
  s = kvstore->GetRollbackSnapshots(point, KVStore::TreeSelection{true, true, true}, snapshots);
  if (!s.IsOK()) return s;
  DeltaPause pause(*kvstore);

  // Where replay places the rollback's end: the trees rolled back here and those a
  // replay rolls back after a crash hold the point at one offset, and find it again.
  WALOffset end;
  {
    std::lock_guard<std::mutex> logLock(logMutex);
    s = writeRollbackRecord(id, point, end);
    if (!s.IsOK()) return s;
    if (config.EnableWAL) {
      s = wal->Sync();
      if (!s.IsOK()) return s;
    }
  }
  // From here on the rollback is durable in the log.
  LoggedRollback logged(*kvstore);

  std::shared_ptr<Snapshot> keyBefore;
  std::shared_ptr<Snapshot> seqBefore;
  {
    std::lock_guard<std::mutex> lock(kvstore->snapshotMutex);
    keyBefore = kvstore->keySnapshot;
    seqBefore = kvstore->seqSnapshot;
    kvstore->keySnapshot = snapshots[0]->GetSnapshot();
    kvstore->seqSnapshot = snapshots[1]->GetSnapshot();
    kvstore->localSnapshot = snapshots[2]->GetSnapshot();
  }
  // The host reads these views while compactions and purges go on: each keeps its own
  // picture of the tree, so a document the host's CompactionCallback drops meanwhile
  // stays readable at them. Everything is synced, so they hold no memory table that
  // a copy the host keeps would make the trees' restart wait for; such a copy keeps
  // the block cache and file statistics its tables read through.
  keyBefore = kvstore->keyIndex->PinSnapshot(keyBefore);
  seqBefore = kvstore->seqIndex->PinSnapshot(seqBefore);
  keyBefore->anchor = kvstore->resources;
  seqBefore->anchor = kvstore->resources;
  // The log holds the rollback already, and a reopen would finish it whatever the host
  // was told: a callback that throws stops the reports, not the rollback, and its
  // failure is the answer once the kvstore is at the point.
  Status callbackFailure;
  if (callback) {
    try {
      s = reportRolledBack(*kvstore, commitId, keyBefore, seqBefore, callback);
    } catch (const HostCallbackError&) {
      callbackFailure = exceptionStatus("Krill::Rollback");
    }
    if (!s.IsOK()) return s;
  }
  keyBefore.reset();
  seqBefore.reset();
  {
    std::lock_guard<std::mutex> lock(kvstore->snapshotMutex);
    kvstore->keySnapshot.reset();
    kvstore->seqSnapshot.reset();
    kvstore->localSnapshot.reset();
  }

  s = kvstore->BeginTxn();
  if (!s.IsOK()) return s;
  // Without the log a tree's offset marks no position, and the rollback states take
  // the point's own: a rollback cut short then leaves the trees it reached at the very
  // commit the others still hold as the point, and the next open finds it done there.
  if (!config.EnableWAL) end = point.offset;
  s = kvstore->RollbackTrees(snapshots, end);
  if (!s.IsOK()) return s;
  kvstore->UpdateAgreedState();
  kvstore->EndTxn();
  kvstore->CreateSnapshot();
  kvstore->maxSeqno = commitId;
  logged.Done();
  return callbackFailure;
}

}  // namespace krill
