// Durability and memory bounds of executed batches: the timed log sync, the release of
// batches the log has written, the flush cycle over every kvstore (with commit points
// and purger starts), the memory budget after it, the log trim, and Sync.
//
// Write-ahead rule: a tree may persist a memory table only when the log already holds
// every batch in it. The cycle therefore syncs the log before it switches out memory
// tables, and records the log's flush offset taken after that sync with them.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "krill/krill_impl.h"
#include "krill/value.h"
#include "krill/wal_records.h"

namespace krill {

namespace {

// Neither field set: no kvstore gave a restart offset.
constexpr WALOffset kNoRestartOffset{0xFFFFFFFF, 0xFFFFFFFF};

// One started purger: counted in the instance until its pass ends, or until the key
// tree drops the request unfinished (a shut-down stops the pass without calling it).
class PurgerCompletion {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  PurgerCompletion(KVStore* kvstore, std::atomic<int32_t>* active, Clock clock)
      : kvstore(kvstore), active(active), clock(std::move(clock)) {
    ++*active;
  }
  ~PurgerCompletion() {
    if (!done.exchange(true)) --*active;
  }
  PurgerCompletion(const PurgerCompletion&) = delete;
  PurgerCompletion& operator=(const PurgerCompletion&) = delete;

  void Complete() {
    if (done.exchange(true)) return;
    --*active;
    kvstore->lastPurgeTime = clock();
    kvstore->resources->logger->SpdLogger->info("purger complete - kvstore:{}", kvstore->kvID);
  }

 private:
  // The key tree that runs the completion is destroyed before its kvstore, waiting for
  // its purge steps: a raw pointer never dangles here.
  KVStore* kvstore;
  std::atomic<int32_t>* active;
  Clock clock;
  std::atomic<bool> done{false};
};

}  // namespace

// ---- Per kvstore -------------------------------------------------------------------------

void KVStore::SeqFlushCallback::operator()(Memtable* /*memtable*/) const {
  if (kvstore->docSeqManager) kvstore->docSeqManager->SetFlushedSeqno(seqno);
}

void KVStore::FlushMemTables(WALOffset& offset, FlushMode mode, bool wait) {
  const uint64_t seqno = maxSeqno.load();
  const std::string commitId = encodeCommitId(seqno);
  // A key-index state that waited for delta tokens is tested again only here: the next
  // key-index state would replace it unwritten, and with every later state made while
  // newer tokens are still unsynced, the key index's persisted state, and with it the
  // log's trim point, would never move.
  (void)keyIndex->TryPendingQueueFlush();
  for (LSMTree* tree : {keyIndex.get(), localIndex.get()}) {
    (void)tree->UpdateCommitInfo(commitId, offset);
    tree->Flush(mode, wait, nullptr);
  }
  FlushMode seqMode = mode;
  // Key-index states wait for the delta tokens issued before them; writing the buffer
  // and a sequence-index state moves those tokens along.
  if (mode == FlushMode::SyncWhenDue && keyIndex->GetNumPendingPersistentSnapshots() > config->MaxPendingCommitPoints) {
    if (docSeqManager) docSeqManager->Flush();
    seqMode = FlushMode::SyncRegular;
  }
  (void)seqIndex->UpdateCommitInfo(commitId, offset);
  seqIndex->Flush(seqMode, wait, SeqFlushCallback{seqno, this});
}

Status KVStore::Sync() { return syncTrees(false); }

Status KVStore::TakeCommitPoint() {
  Status s = syncTrees(true);
  if (!s.IsOK()) return s;
  // A key-index state still waiting for its deltas is not written: a crash would take
  // the point the host is about to rely on.
  if (keyIndex->GetNumPendingPersistentSnapshots() > 0) {
    return Status(Status::IOError, "KVStore " + prefix +
                                       ": the commit point's key-index state waits for sequence deltas that could "
                                       "not be written; it is not durable yet");
  }
  return s;
}

Status KVStore::syncTrees(bool commitPoint) {
  auto syncTree = [commitPoint](LSMTree& tree) {
    return commitPoint ? tree.NewPersistentSnapshot() : tree.Sync(false);
  };
  Status s = syncTree(*keyIndex);
  if (!s.IsOK()) return s;
  if (docSeqManager) {
    docSeqManager->Flush();
    // The sequence tree's state below then lists the deltas and syncs their tokens, so
    // the key tree's state just made need not wait for a later cycle.
    docSeqManager->WaitForFlushes();
  }
  s = syncTree(*seqIndex);
  if (!s.IsOK()) return s;
  // That state has synced the tokens the key tree's state waits for; nothing else would
  // write it before the key tree's next state, and until then the synced batches are
  // not durable in the key index.
  s = keyIndex->TryPendingQueueFlush();
  if (!s.IsOK()) return s;
  s = syncTree(*localIndex);
  UpdateAgreedState();
  return s;
}

Status KVStore::SyncAtOffset(WALOffset offset) {
  const std::string commitId = encodeCommitId(maxSeqno.load());
  for (LSMTree* tree : {keyIndex.get(), seqIndex.get(), localIndex.get()}) {
    (void)tree->UpdateCommitInfo(commitId, offset);
  }
  Status s = Sync();
  if (!s.IsOK()) return s;
  // A key-index state still waiting for its delta tokens would leave the key index
  // where it was.
  const WALOffset persisted = GetRestartWALOffset();
  if (persisted < offset) {
    return Status(Status::IOError, "KVStore " + prefix + " persisted its trees at " + persisted.String() +
                                       ", not at " + offset.String());
  }
  return s;
}

// ---- The instance ------------------------------------------------------------------------

Status Krill::Impl::getRestartWALOffset(const std::shared_ptr<KVStore>& kvstore, WALOffset& out) {
  out = kvstore->GetRestartWALOffset();
  return Status();
}

void Krill::Impl::maybeStartPurger(KVStore& kvstore, std::chrono::steady_clock::time_point now) {
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - kvstore.lastPurgeTime.load());
  if (idle <= config.KVStorePurgerInterval) return;
  std::atomic<int32_t>& active = resources->activePurgers;
  if (active.load() >= static_cast<int64_t>(config.ActivePurgersLimit)) return;
  if (kvstore.keyIndex->IsPurgerRunning()) return;
  auto completion = std::make_shared<PurgerCompletion>(&kvstore, &active, steadyNow);
  kvstore.keyIndex->RunPurger([completion] { completion->Complete(); }, false);
}

Status Krill::Impl::SyncCommitBatches(bool force) {
  if (config.ReadOnly) return Status(Status::ReadOnly, "No SyncCommitBatches in ReadOnly mode.");
  // A forced flush waits for the open batch's tree transactions.
  if (Status s = refuseWhileThisThreadHoldsTheCommitLock("Krill::SyncCommitBatches"); !s.IsOK()) return s;
  // No batch writes beside the cycle: one executed after its log sync would reach the
  // memory tables it switches out without being in the log on disk.
  CommitLockSection writer(commitLock, "Krill::SyncCommitBatches");
  if (!writer.status.IsOK()) return writer.status;
  return syncCommitBatches(force);
}

Status Krill::Impl::syncCommitBatches(bool force, CommitPoints commitPoints) {
  bool logSynced = false;
  WALOffset flushOffset;
  {
    std::lock_guard<std::mutex> logLock(logMutex);
    if (config.EnableWAL) {
      // Compared unrounded: with WALSyncTime 0 every call syncs. A log that has not
      // written a buffer yet has waited long enough.
      const auto lastWrite = wal->lastWriteTime();
      if (force || !lastWrite || std::chrono::steady_clock::now() - *lastWrite > config.WALSyncTime) {
        Status s = wal->Sync();
        if (!s.IsOK()) return s;
        logSynced = true;
      }
    }
    wal->GetFlushOffset(flushOffset);
  }
  // Batches whose EndTx the log has written are durable.
  auto durable = std::find_if(executedBatches.begin(), executedBatches.end(),
                              [&](const auto& batch) { return batch->walOffset > flushOffset; });
  executedBatches.erase(executedBatches.begin(), durable);

  uint64_t dirtyBytes = 0;
  for (const auto& [id, dirty] : dirtyKVStores) {
    auto [s, kvstore] = getKVStore(id);
    if (!s.IsOK()) continue;
    for (LSMTree* tree : {kvstore->keyIndex.get(), kvstore->seqIndex.get(), kvstore->localIndex.get()}) {
      dirtyBytes += tree->GetActiveMemtableSize();
    }
  }
  const auto now = steadyNow();
  if (dirtyBytes < writeCacheSize.load() && !force) return Status();

  // The memory tables about to be switched out hold every executed batch, also those
  // the log has not written yet (a busy log skips the timed sync).
  if (config.EnableWAL && !logSynced) {
    std::lock_guard<std::mutex> logLock(logMutex);
    Status s = wal->Sync();
    if (!s.IsOK()) return s;
    wal->GetFlushOffset(flushOffset);
  }

  WALOffset restartOffset = kNoRestartOffset;
  if (config.DumpDebugStats) dumpDebugStats();

  FlushMode mode = FlushMode::SyncWhenDue;
  if (commitPoints == CommitPoints::WhenDue && config.MaxCommitPoints > 0 &&
      std::chrono::duration_cast<std::chrono::milliseconds>(now - lastCommitPointTime) > config.CommitPointInterval) {
    lastCommitPointTime = now;
    mode = FlushMode::SyncPersistentSnapshot;
  }

  IndexMemory measured;
  for (uint16_t id : GetKVStoreList()) {
    auto [s, kvstore] = getKVStore(id);
    if (!s.IsOK()) continue;
    // Measured before the flush, as the budget has always been.
    measured.Add(*kvstore);
    maybeStartPurger(*kvstore, now);
    if (!kvstore->rollbackUnfinished) {
      kvstore->FlushMemTables(flushOffset, mode, force);
      // States the flushes above, or earlier ones, wrote in all three trees.
      kvstore->UpdateAgreedState();
    }
    WALOffset kvRestart;
    (void)getRestartWALOffset(kvstore, kvRestart);
    restartOffset = std::min(restartOffset, kvRestart);
  }

  // A soft-deleted kvstore is flushed as a live one is: the next Open brings it back
  // while it is the highest revision of its id on disk. No batch opens on it any more,
  // so from then on its flushes only move its log offset on, past the log it needs.
  for (const auto& kvstore : softDeletedKVStoreList()) {
    if (!kvstore->rollbackUnfinished) {
      kvstore->FlushMemTables(flushOffset, mode, force);
      kvstore->UpdateAgreedState();
    }
    WALOffset kvRestart;
    (void)getRestartWALOffset(kvstore, kvRestart);
    restartOffset = std::min(restartOffset, kvRestart);
  }

  updateMemoryBudget(measured);

  dirtyKVStores.clear();
  executedBatches.clear();

  if (restartOffset != kNoRestartOffset && !logHeldByUnopenedKVStore()) {
    std::lock_guard<std::mutex> logLock(logMutex);
    (void)wal->Trim(restartOffset);
  }
  return Status();
}

bool Krill::Impl::logHeldByUnopenedKVStore() {
  size_t unopened = 0;
  {
    std::lock_guard<std::shared_timed_mutex> tableLock(kvstoreTableLock);
    unopened = unopenedKVStores.size();
  }
  if (unopened > 0 && !trimHeldBackLogged) {
    logger->SpdLogger->warn(
        "Krill: the log is not trimmed while {} kvstore directories that could not be opened remain; their "
        "unflushed writes exist only in the log",
        unopened);
  }
  trimHeldBackLogged = unopened > 0;
  return unopened > 0;
}

Status Krill::Impl::Sync() {
  if (config.ReadOnly) return Status(Status::ReadOnly, "No Sync in ReadOnly mode.");
  Status s = refuseWhileThisThreadHoldsTheCommitLock("Krill::Sync");
  if (!s.IsOK()) return s;
  // Held to the end: a batch between the cycle and the trees' syncs would be persisted
  // by them before the log holds it.
  CommitLockSection writer(commitLock, "Krill::Sync");
  if (!writer.status.IsOK()) return writer.status;
  s = syncCommitBatches(true);
  if (!s.IsOK()) return s;
  auto syncTrees = [this](KVStore& kvstore) {
    if (kvstore.rollbackUnfinished) return Status();
    // The trees' syncs wait for their running compactions.
    ScopedWait compactions = waitForHolders("Krill::Sync", kvstore, static_cast<unsigned>(Held::Compaction));
    if (!compactions.status.IsOK()) return compactions.status;
    return kvstore.Sync();
  };
  for (uint16_t id : GetKVStoreList()) {
    auto [found, kvstore] = getKVStore(id);
    if (!found.IsOK()) continue;
    s = syncTrees(*kvstore);
    if (!s.IsOK()) return s;
    kvstore->CreateSnapshot();
  }
  // Soft-deleted kvstores too: the next Open may bring one back. A deletion of one
  // under way waits for this thread to let go of it.
  for (const auto& kvstore : softDeletedKVStoreList()) {
    s = syncTrees(*kvstore);
    if (!s.IsOK()) return s;
  }
  return Status();
}

}  // namespace krill
