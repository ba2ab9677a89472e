// Persistent snapshots of a tree (commit points made by a synchronous flush) and
// rollback of the tree to one of them.
//
// Rollback is ordered for crash safety and for the tree's running work:
//   1. Drain: no flush, compaction or purge step may install into the picture once the
//      rollback state is chosen, or the next state written would list tables the
//      rollback dropped.
//   2. Write the rollback state ("state.<newest + 1>", `parent` = the target's
//      generation) before any newer state file is removed. A crash in between leaves
//      the newer files behind; loading drops every state in [parent, generation) of a
//      rollback state, so they never come back.
//   3. Only then mark the dropped tables Obsolete: their files go once nothing holds
//      them, after every state file that listed them is gone.
//   4. Restart the tree on the rollback state. Sequence numbers and table ids keep
//      rising past everything used before, read snapshots taken before keep their
//      place in the snapshot chain (so the watermark does not pass them), and stopped
//      work is resumed.
// A failed write changes nothing: the tree restarts its work on the state it had.

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "lsm/lsm_tree.h"

namespace krill {

namespace {

std::set<uint64_t> tableIDs(const TreeSnapshot& picture) {
  std::set<uint64_t> ids;
  for (int level = 0; level < picture.NumLevels(); ++level) {
    for (const auto& table : picture.GetAllTables(level)) ids.insert(table->GetTableID());
  }
  return ids;
}

void markDropped(const TreeSnapshot& picture, const std::set<uint64_t>& kept) {
  for (int level = 0; level < picture.NumLevels(); ++level) {
    for (const auto& table : picture.GetAllTables(level)) {
      if (kept.count(table->GetTableID()) == 0) table->SetState(Table::State::Obsolete);
    }
  }
}

}  // namespace

Status LSMTree::Sync(bool persistent) {
  std::unique_lock<std::mutex> txnLock(txnMutex);
  txnCond.wait(txnLock, [this] { return !txnActive; });

  std::shared_ptr<Memtable> memtable = activeMemtable;
  memtable->FlushMode =
      static_cast<int>(persistent ? FlushMode::SyncPersistentSnapshot : FlushMode::SyncRegular);
  memtable->FlushCallback = nullptr;
  Status status = flushMemtable(memtable, true);

  std::unique_lock<std::mutex> lock(treeMutex);
  // The flush task records its table write or state write failure here; it wins over
  // the request's own status, which only says whether the flush completed.
  if (!memtable->FlushStatus.IsOK()) status = memtable->FlushStatus;
  if (status.IsOK()) compactionRegistry.WaitForCompactionCompletion(lock);
  return status;
}

Status LSMTree::NewPersistentSnapshot() { return Sync(true); }

std::vector<PersistentSnapshot> LSMTree::GetAllPersistentSnapshots() { return snapshotManager->GetAll(); }

Status LSMTree::GetPersistentSnapshot(const std::string& meta, WALOffset& offset, PersistentSnapshot& out) {
  return snapshotManager->Get(meta, offset, out);
}

Status LSMTree::Rollback(PersistentSnapshot entry, WALOffset offset) {
  if (closed) return closedStatus();
  drainTreeWork();

  auto newState = std::make_shared<TreeState>(*entry.getState());
  newState->walOffset = offset;
  // Chosen after the drain: a flush that ended during it may have written a newer state.
  std::shared_ptr<TreeState> newest = snapshotManager->GetNewestState();
  newState->generation = (newest ? std::max(newest->generation, entry.getGeneration()) : entry.getGeneration()) + 1;
  newState->parent = entry.getGeneration();
  uint64_t rememberedID = lastSSTableID.load();

  Status status = snapshotManager->Rollback(newState);
  if (!status.IsOK()) {
    logger->SpdLogger->critical("{} Error occured during state file creation ({}).", config.UID, status.String());
    std::lock_guard<std::mutex> lock(treeMutex);
    shuttingDown = false;
    resumeTreeWork();
    return status;
  }

  {
    std::lock_guard<std::mutex> lock(treeMutex);
    // Tables only the newest state or the running picture list are dropped with them.
    // The running picture may hold flushed tables no state lists yet.
    std::set<uint64_t> kept = tableIDs(*newState->snapshot);
    if (newest && newest->snapshot) markDropped(*newest->snapshot, kept);
    markDropped(*treeState->snapshot, kept);
    newState->snapshot->SetTableState(Table::State::Active);
  }

  // The rollback discards the memory tables and their unflushed writes.
  shutdownTree();

  // No transaction is open (the engine's writer rolls back); the transaction mutex
  // keeps readers taking a new snapshot off the chain while it is carried over.
  std::lock_guard<std::mutex> txnLock(txnMutex);
  std::lock_guard<std::mutex> lock(treeMutex);
  int64_t usedSeqno = seqno.load();
  int64_t usedWatermark = watermark->load();
  std::shared_ptr<Snapshot> openLink = openSnapshot;
  *treeState = *newState;
  initializeTree();
  // Live read snapshots and bulk-loaded tables may hold numbers above the target's
  // maxSn: a new write must never share a number with an older version.
  seqno = std::max(usedSeqno, newState->maxSn) + 1;
  // Read snapshots taken before keep their place in the chain, and the watermark does
  // not pass them: version garbage collection must keep what they can still read.
  openSnapshot = std::move(openLink);
  watermark->store(usedWatermark);
  commitWALOffset = offset;
  commitMeta = newState->meta;
  // Ids are never handed out twice, even if the counter moved after it was read.
  lastSSTableID = std::max(lastSSTableID.load(), rememberedID) + 1;
  updateStats();
  resumeTreeWork();
  return Status();
}

void LSMTree::drainTreeWork() {
  std::unique_lock<std::mutex> lock(treeMutex);
  stopTreeWork(lock);
}

void LSMTree::stopTreeWork(std::unique_lock<std::mutex>& lock) {
  shuttingDown = true;
  shutdownCond.wait(lock, [this] {
    return pendingFlushes == 0 && activeCompactions == 0 && pendingPurges == 0 && purgeCallbacksRunning == 0;
  });
}

void LSMTree::resumeTreeWork() {
  if (needsCompaction()) queueCompaction();
  // A drain stops a purge chain between two steps without ending it: unless resumed,
  // the pass never ends, its callbacks never run and the tree is never purged again.
  if (purgerRunning || !treeState->purgeTables.empty() || purgeRequestsDone < purgeRequests) queuePurgingWork();
}

}  // namespace krill
