// The kvstore registry: the table of live kvstores, creation with the filling of the
// three tree templates, lookup, listing, soft deletion and deletion.
//
// Directory layout under the instance's Path: one kvstore lives in
// "kvstore-<id>/rev-<revision>" (the id in decimal, the revision filled with '0' to at
// least 9 digits), holding the tree directories "keyIndex", "seqIndex" and "localIndex".
// A deletion first renames the revision directory to "kvstore-<id>/deleted-<revision>"
// (kvstore_scan.cc), so that a crash leaves the kvstore whole or gone.

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "krill/boundary.h"
#include "krill/doc_seq_gc_context.h"
#include "krill/krill_impl.h"
#include "krill/kvstore_wait.h"
#include "krill/seq_merge.h"
#include "lsm/comparator.h"
#include "lsm/open_failure.h"
#include "platform/io.h"
#include "util/common.h"

namespace krill {

namespace {

// Reads of a kvstore's trees by a read-only instance before it answers IOError when none
// finds a commit all three hold that stood still while they were read (a writer beside
// it moving them on, or in the middle of a step); reads that found the trees unchanged
// wait a little longer each time.
constexpr int kReadOnlyOpenAttempts = 8;

// The settings every tree of a kvstore takes from the instance's configuration.
void fillCommonTreeSettings(LSMTreeConfig& tree, const Krill::Config& config) {
  tree.ReadOnly = config.ReadOnly;
  tree.UseCompression = config.UseCompression;
  tree.NumMemtables = config.LSMNumMemtables;
  tree.MemoryUsageCallback = config.MemoryUsageCallback;
  tree.MaxSSTableSize = config.LSMMaxSSTableSize;
  tree.MaxBaseLevelSize = config.LSMMaxBaseLevelSize;
  tree.MaxNumLevel0Tables = config.LSMMaxNumLevel0Tables;
  tree.SizeMultiplierBaseLevel = config.LSMSizeMultiplierBaseLevel;
  tree.LevelSizeMultiplier = config.LSMLevelSizeMultiplier;
  tree.BlockWritesThresholdRatio = config.LSMBlockWritesThresholdRatio;
  tree.MaxMemtableSize = config.MaxWriteCacheSize + 1048576;
  tree.Comparator = config.Comparator;
  tree.TaskSetupHook = config.TaskSetupHook;
  tree.ExternalSpdLogger = config.ExternalSpdLogger;
  tree.LogLevel = config.LogLevel;
  tree.SyncStateOnClose = false;
  tree.MaxPersistentSnapshots = static_cast<uint64_t>(static_cast<int64_t>(config.MaxCommitPoints));
  tree.EnableCompactVerification = config.EnableLSMTreeVerification;
  tree.FileConstructor = config.FileConstructor;
}

}  // namespace

std::string Krill::Impl::getKVStorePrefix(uint16_t id, uint32_t revision) const {
  return JoinPath({kvstorePrefix + std::to_string(id), revisionPrefix + fmt::format("{:09d}", revision)});
}

std::string Krill::Impl::getKVStorePath(uint16_t id, uint32_t revision) const {
  return JoinPath({config.Path, getKVStorePrefix(id, revision)});
}

Status Krill::Impl::checkKVStoreID(uint16_t id) const {
  // The table has MaxKVStores slots and locks once open, none before.
  if (id < kvstores.size()) return Status();
  return Status(Status::Invalid, "KVStore ID:" + std::to_string(id) + " is not below MaxKVStores " +
                                     std::to_string(kvstores.size()));
}

Status Krill::Impl::CreateKVStore(uint16_t id, uint32_t revision) {
  Status s = checkKVStoreID(id);
  if (!s.IsOK()) return s;
  const std::string prefix = getKVStorePrefix(id, revision);
  std::shared_ptr<TaskQueue> flushQueue = resources->flushQueue;
  std::shared_ptr<TaskQueue> compactionQueue = resources->compactionQueue;

  // The new trees start at the log's tail, read after a sync of the log: no other
  // thread's batch may write the log meanwhile. Borrowed when this thread's batch (or
  // NewCommitBatch) already holds it.
  CommitLockSection writer(commitLock, "Krill::CreateKVStore");
  if (!writer.status.IsOK()) return writer.status;
  std::lock_guard<std::shared_timed_mutex> tableLock(kvstoreTableLock);
  std::lock_guard<std::shared_timed_mutex> idLock(*kvstoreLocks[id]);
  if (kvstores[id]) return Status(Status::Exists, "KVStore ID:" + prefix + " already exists;Unable to CreateKVStore");
  // Its directory is about to be removed; opening it now would lose the data.
  if (pendingDeletes.contains(KVStoreKey{id, revision})) {
    return Status(Status::Exists, "KVStore ID:" + prefix + " is being deleted;Unable to CreateKVStore");
  }
  // The soft-deleted instance still has its trees open over that directory: a second
  // set would write the same files.
  if (softDeletedKVStores.contains(KVStoreKey{id, revision})) {
    return Status(Status::Exists, "KVStore ID:" + prefix + " is soft deleted;Unable to CreateKVStore");
  }
  // Opened now, such a kvstore would lack its writes that only the log holds.
  s = unopenedKVStoreStatus(id);
  if (!s.IsOK()) return s;
  s = checkNewRevision(id, revision);
  if (!s.IsOK()) return s;

  const std::string path = getKVStorePath(id, revision);
  if (config.ReadOnly) {
    // A read-only instance creates nothing, and its trees would make what is missing.
    if (!hasTreesOnDisk(path)) {
      return Status(Status::NotExists, "KVStore ID:" + prefix + " has no trees on disk;Unable to CreateKVStore in "
                                                                "ReadOnly mode");
    }
  } else {
    try {
      qx::io::mkdirp(path);
    } catch (const std::system_error&) {
      return currentExceptionStatus("Unable to CreateKVStore " + prefix);
    }
  }
  auto kvstore = std::make_shared<KVStore>(resources);

  struct TreeTemplate {
    LSMTreeConfig& tree;
    const char* name;
  };
  for (TreeTemplate t : {TreeTemplate{keyIndexConfig, treeDirectories[0]},
                         TreeTemplate{seqIndexConfig, treeDirectories[1]},
                         TreeTemplate{localIndexConfig, treeDirectories[2]}}) {
    t.tree.Path = JoinPath({path, t.name});
    t.tree.UID = JoinPath({prefix, t.name});
    fillCommonTreeSettings(t.tree, config);
    // Trees that Open's recovery opens leave their removals to the end of an Open that
    // succeeds (removeOpenLeftovers), and their additions to the point from which it
    // cannot fail (makeOpenAdditions). Every kvstore's trees keep their superseded state
    // files until the three have agreed on the state they open at (openTrees).
    t.tree.DeferOpenCleanup = true;
    t.tree.FlushQueue = flushQueue;
    t.tree.CompactionQueue = compactionQueue;
    // The trees are destroyed before the kvstore, which stops the calls first.
    KVStore* owner = kvstore.get();
    t.tree.StateWritten = [owner] { owner->StateWritten(); };
  }

  keyIndexConfig.SSTableDataBlockSize = config.KeyTreeBlockSize;
  keyIndexConfig.SSTableIndexBlockSize = config.KeyTreeIndexBlockSize;
  keyIndexConfig.SSTableMaxIndexDepth = config.KeyTreeMaxIndexDepth;
  keyIndexConfig.CompactionReadAheadSize = config.CompactionReadAheadSize;
  keyIndexConfig.AlignBlocks = config.KeyTreeAlignBlocks;
  keyIndexConfig.EnableDirectIO = config.EnableDirectIO;
  keyIndexConfig.OptimizeBloomFilterForMisses = config.OptimizeBloomFilterForMisses;
  keyIndexConfig.NumLevels = config.LSMNumLevels;
  keyIndexConfig.BlockCache = resources->blockCache.get();
  keyIndexConfig.CacheDataBlocks = true;

  seqIndexConfig.SSTableDataBlockSize = config.SeqTreeBlockSize;
  seqIndexConfig.SSTableIndexBlockSize = config.SeqTreeIndexBlockSize;
  seqIndexConfig.SSTableMaxIndexDepth = config.SeqTreeMaxIndexDepth;
  seqIndexConfig.CompactionReadAheadSize = config.CompactionReadAheadSize;
  seqIndexConfig.AlignBlocks = config.SeqTreeAlignBlocks;
  seqIndexConfig.EnableDirectIO = config.EnableDirectIO;
  seqIndexConfig.NumLevels = config.LSDNumLevels;
  seqIndexConfig.BlockCache = resources->blockCache.get();
  seqIndexConfig.CacheDataBlocks = false;
  // Its keys are big-endian sequence numbers: only bytewise order is numeric order,
  // whatever order the host gives its document keys.
  seqIndexConfig.Comparator = compareSlice;
  seqIndexConfig.IsLSD = true;
  seqIndexConfig.LSDFragmentationRatio = config.LSDFragmentationRatio;
  seqIndexConfig.MergeOperator = SeqMergeDeltaOperator;
  // A delta with no record left to retire (a second delta of a version: a replace
  // retires it, and so does the key index's garbage collection) is dropped at the
  // bottom; kept, such deltas pile up with every overwrite.
  seqIndexConfig.DropUnresolvedDeltasAtBottom = true;
  seqIndexConfig.LogicalSizeEstimator = EstimateLogicalSize;

  localIndexConfig.NumLevels = config.LocalNumLevels;

  kvstore->needsPurging =
      std::make_unique<PurgerStats::NeedsPurging>(config.ExpiryFragThreshold, config.TombstoneFragThreshold);
  keyIndexConfig.MakeUserStatsBuilder = makePurgerStatsBuilderFactory(config);
  // The key index, which calls it, is destroyed before needsPurging.
  PurgerStats::NeedsPurging* needsPurging = kvstore->needsPurging.get();
  keyIndexConfig.PurgePredicate = [needsPurging](const Slice& userStats) { return (*needsPurging)(userStats); };

  DocSequenceBufferManager::BeginFlushHook beginFlush;
  if (config.EnableLSDSyncQueue) {
    kvstore->syncManager = std::make_shared<SyncManager>();
    std::shared_ptr<SyncManager> syncManager = kvstore->syncManager;
    beginFlush = [syncManager] {
      const int64_t token = syncManager->BeginFlush();
      return DocSequenceBufferManager::FlushTicket{[syncManager, token] { syncManager->CompleteFlush(token); },
                                                   [syncManager, token] { syncManager->FailFlush(token); }};
    };
    keyIndexConfig.MakeStateReadyCheck = [syncManager] { return syncManager->GetSyncable(); };
    seqIndexConfig.BeginStateSync = [syncManager]() -> std::function<void()> {
      const int64_t token = syncManager->BeginSync();
      return [syncManager, token] { syncManager->CompleteSync(token); };
    };
  }
  kvstore->docSeqManager = std::make_unique<DocSequenceBufferManager>(
      static_cast<uint64_t>(static_cast<int64_t>(config.MaxKVStoreLSDBufferSize)), flushQueue.get(),
      config.GetSeqNum, config.TaskSetupHook, std::move(beginFlush), logger, prefix);
  // The key index, which calls it, is destroyed before the manager.
  DocSequenceBufferManager* docSeqManager = kvstore->docSeqManager.get();
  // A compaction that calls the host back holds the kvstore on its thread meanwhile: a
  // callback calling into the instance must not start a wait for that compaction.
  WaitForGraph* waitFor = &resources->waitFor;
  const KVStore* holdObject = kvstore.get();
  const std::string* holdName = &kvstore->prefix;
  keyIndexConfig.MakeGCContext = [docSeqManager, filter = gcDocFilter, makeCallback = config.MakeCompactionCallback,
                                  waitFor, holdObject, holdName](bool forFlush) {
    const bool callsHost = !forFlush && makeCallback;
    return std::make_unique<DocSeqGCContext>(
        docSeqManager, filter, forFlush ? DocSeqGCContext::CallbackFactory() : makeCallback,
        callsHost ? std::make_unique<ScopedHold>(*waitFor, holdObject, Held::Compaction, holdName) : nullptr);
  };

  // A new tree stores the log's tail as its starting offset for good, and replay skips
  // what lies before it. Records still in the log's buffer would be below the offset at
  // which the log resumes after a crash, so write them first.
  WALOffset tail;
  {
    std::lock_guard<std::mutex> logLock(logMutex);
    if (!config.ReadOnly) {
      s = wal->Sync();
      if (!s.IsOK()) return s;
    }
    wal->GetTailOffset(tail);
  }
  for (LSMTreeConfig* tree : {&keyIndexConfig, &seqIndexConfig, &localIndexConfig}) {
    tree->InitWALOffset = tail;
    tree->InitMeta = "0";
  }

  // The purger interval is measured on the instance's clock.
  kvstore->lastPurgeTime = steadyNow();
  kvstore->kvID = id;
  kvstore->revision = revision;
  kvstore->prefix = prefix;

  s = openTrees(*kvstore);
  if (!s.IsOK()) return s;
  if (openSucceeded) {
    // Made now, as Open makes them once it cannot fail any more.
    try {
      kvstore->MakeOpenAdditions();
    } catch (const std::exception&) {
      return currentExceptionStatus("Unable to open KVStore " + prefix);
    }
    if (!config.ReadOnly) {
      s = kvstore->WriteInitialStates();
      if (!s.IsOK()) return s;
    }
    kvstore->RemoveOpenLeftovers();
  }
  kvstore->CreateSnapshot();

  unopenedKVStores.erase(KVStoreKey{id, revision});
  kvstores[id] = std::move(kvstore);
  logger->SpdLogger->info("KVStore {} created", prefix);
  return Status();
}

Status Krill::Impl::openTrees(KVStore& kvstore) {
  // Without the log nothing but the trees' own states brings them together again, and a
  // read-only instance replays nothing: both open each tree at the newest commit the
  // three share. A writer with the log opens each at its newest state, as replay
  // continues each from there.
  const bool adopt = config.ReadOnly || !config.EnableWAL;
  const std::string path = getKVStorePath(kvstore.kvID, kvstore.revision);
  std::array<std::vector<StateIdentity>, 3> previous;
  for (int attempt = 1;; ++attempt) {
    // Read-only only: a file the trees' states name went while it was read.
    bool vanished = false;
    try {
      // A read-only instance reads the trees again when a writer beside it changed them
      // between the reads of two of them.
      kvstore.localIndex.reset();
      kvstore.keyIndex.reset();
      kvstore.seqIndex.reset();
      kvstore.seqIndex = std::make_shared<LSMTree>(seqIndexConfig);
      // A read-only instance has no flusher queue: its manager stays closed.
      if (!config.ReadOnly) kvstore.docSeqManager->Attach(kvstore.seqIndex);
      kvstore.keyIndex = std::make_unique<LSMTree>(keyIndexConfig);
      kvstore.localIndex = std::make_unique<LSMTree>(localIndexConfig);
    } catch (const VanishedFileError&) {
      vanished = true;
    } catch (const std::exception&) {
      // A damaged or unreadable file of a tree; the trees opened so far close with the
      // kvstore.
      return currentExceptionStatus("Unable to open KVStore " + kvstore.prefix);
    }
    Status s;
    if (!vanished) {
      try {
        s = kvstore.AgreeAtOpen(adopt);
      } catch (const std::exception&) {
        return currentExceptionStatus("Unable to open KVStore " + kvstore.prefix);
      }
    }
    if (!config.ReadOnly) {
      if (s.IsOK() || s.ErrorCode() != Status::NotFound) return s;
      // Trees that share no commit were written that way (by a version that did not keep
      // one, or with the log, whose replay joins them): a writer opens each at its newest
      // state, as before.
      logger->SpdLogger->warn("KVStore {}: its trees share no written commit; each opens at its newest state",
                              kvstore.prefix);
      return Status();
    }
    // A writer deleted the revision while its trees were read: what was read may be
    // part of it, or trees that look new because their directories went.
    if (!hasTreesOnDisk(path)) {
      return Status(Status::NotExists, "KVStore " + kvstore.prefix + " was deleted while it was opened");
    }
    if (!vanished && !s.IsOK() && s.ErrorCode() != Status::NotFound) return s;
    // The trees are read one after another: a writer beside this instance may have moved
    // them on meanwhile, to a commit all three now hold that is newer than the one
    // shared by what was read. Taken then, the view could be older than one an earlier
    // reader saw.
    const bool movedOn = !vanished && s.IsOK() &&
                         (kvstore.keyIndex->MovedOnSinceOpen() || kvstore.seqIndex->MovedOnSinceOpen() ||
                          kvstore.localIndex->MovedOnSinceOpen());
    if (!vanished && s.IsOK() && !movedOn) return s;
    // A read-only instance replays nothing: its trees at their newest states would be a
    // view no writer made (one tree rolled back and the others not yet, trees that only
    // the log's replay joins). A writer beside it soon writes a commit all three hold.
    std::array<std::vector<StateIdentity>, 3> held;
    if (!vanished) held = kvstore.StateIdentities();
    const std::string why = vanished  ? "files they listed vanished"
                            : movedOn ? "a writer moved them on while they were read"
                                      : s.Message();
    if (attempt == kReadOnlyOpenAttempts) {
      return Status(Status::IOError, "KVStore " + kvstore.prefix + ": no commit all three trees hold stood still in " +
                                         std::to_string(attempt) + " reads (the last: " + why +
                                         "); a writer beside this instance changes them, or is in the middle of a "
                                         "rollback until it opens again, or its next Sync joins them");
    }
    // Unchanged, the trees wait for a writer in the middle of a step.
    if (!vanished && !movedOn && held == previous) std::this_thread::sleep_for(std::chrono::milliseconds(1 << attempt));
    previous = std::move(held);
  }
}

Status Krill::Impl::unopenedKVStoreStatus(uint16_t id) const {
  auto entry = unopenedKVStores.lower_bound(KVStoreKey{id, 0});
  if (entry == unopenedKVStores.end() || entry->first.id != id) return Status();
  const KVStoreKey& key = entry->first;
  return Status(Status::Corruption,
                "KVStore " + getKVStorePrefix(key.id, key.revision) + " could not be opened at Open (" + entry->second +
                    "); its writes since its last flush are in the log, which only Open replays. Repair it and "
                    "reopen the instance, or DeleteKVStore(" +
                    std::to_string(key.id) + ", " + std::to_string(key.revision) + ")");
}

std::pair<Status, std::shared_ptr<KVStore>> Krill::Impl::getKVStore(uint16_t id) {
  Status s = checkKVStoreID(id);
  if (!s.IsOK()) return {s, nullptr};
  std::shared_ptr<KVStore> kvstore;
  {
    std::lock_guard<std::shared_timed_mutex> idLock(*kvstoreLocks[id]);
    kvstore = kvstores[id];
  }
  if (!kvstore) return {Status(Status::NotExists, "KVStore ID:" + std::to_string(id) + " does not exist"), nullptr};
  return {Status(), std::move(kvstore)};
}

std::pair<Status, std::shared_ptr<KVStore>> Krill::Impl::getReadableKVStore(uint16_t id) {
  auto found = getKVStore(id);
  if (found.first.ErrorCode() == Status::NotExists) {
    std::lock_guard<std::shared_timed_mutex> tableLock(kvstoreTableLock);
    Status unopened = unopenedKVStoreStatus(id);
    if (!unopened.IsOK()) return {unopened, nullptr};
  }
  return found;
}

std::vector<uint16_t> Krill::Impl::GetKVStoreList() {
  std::vector<uint16_t> ids;
  std::lock_guard<std::shared_timed_mutex> tableLock(kvstoreTableLock);
  for (const auto& slot : kvstores) {
    if (slot) ids.push_back(slot->kvID);
  }
  return ids;
}

namespace {

// The refusal NewCommitBatch gives a read-only instance, with the operation named.
Status readOnlyRefusal(const char* operation) {
  return Status(Status::ReadOnly, std::string("No CommitBatches in ReadOnly mode. ") + operation +
                                      " is refused: a read-only instance deletes no kvstore.");
}

}  // namespace

std::pair<Status, uint32_t> Krill::Impl::SoftDeleteKVStore(uint16_t id) {
  if (config.ReadOnly) return {readOnlyRefusal("Krill::SoftDeleteKVStore"), 0};
  Status s = checkKVStoreID(id);
  if (!s.IsOK()) return {s, 0};
  std::lock_guard<std::shared_timed_mutex> tableLock(kvstoreTableLock);
  std::lock_guard<std::shared_timed_mutex> idLock(*kvstoreLocks[id]);
  std::shared_ptr<KVStore>& slot = kvstores[id];
  if (!slot) {
    logger->SpdLogger->warn("Krill::SoftDeleteKVStore kvstore-{} does not exist.", id);
    return {Status(Status::NotExists, "KVStore ID:" + std::to_string(id) + " does not exist."), 0};
  }
  const uint32_t revision = slot->revision;
  softDeletedKVStores[KVStoreKey{id, revision}] = std::move(slot);
  slot.reset();
  logger->SpdLogger->info("KVStore {} soft deleted", getKVStorePrefix(id, revision));
  return {Status(), revision};
}

std::vector<std::shared_ptr<KVStore>> Krill::Impl::softDeletedKVStoreList() {
  std::vector<std::shared_ptr<KVStore>> softDeleted;
  std::lock_guard<std::shared_timed_mutex> tableLock(kvstoreTableLock);
  for (const auto& [key, kvstore] : softDeletedKVStores) softDeleted.push_back(kvstore);
  return softDeleted;
}

Status Krill::Impl::DeleteKVStore(uint16_t id, uint32_t revision) {
  if (config.ReadOnly) return readOnlyRefusal("Krill::DeleteKVStore");
  Status s = checkKVStoreID(id);
  if (!s.IsOK()) return s;
  const KVStoreKey key{id, revision};
  const std::string prefix = getKVStorePrefix(id, revision);
  const std::string path = getKVStorePath(id, revision);
  // The revision is looked for, taken out of use and entered as pending under both
  // locks in one step: a creation of the id on another thread (a batch creating it on
  // first use) comes wholly before, and is deleted here, or wholly after, once this
  // deletion has said NotExists or ended.
  std::unique_lock<std::shared_timed_mutex> tableLock(kvstoreTableLock);
  std::unique_lock<std::shared_timed_mutex> idLock(*kvstoreLocks[id]);
  if (pendingDeletes.contains(key)) {
    return Status(Status::NotExists, "KVStore " + prefix + " is already being deleted");
  }
  std::shared_ptr<KVStore>& slot = kvstores[id];
  const bool isLive = slot && slot->revision == revision;
  auto softDeleted = softDeletedKVStores.find(key);
  std::shared_ptr<KVStore> kvstore =
      isLive ? slot : softDeleted != softDeletedKVStores.end() ? softDeleted->second : nullptr;
  // The wait for the revision's holders is entered before anything changes, so that a
  // wait that would never end (this thread holds the revision, or a holder waits,
  // directly or through others, for what this thread holds) is refused untouched.
  std::unique_ptr<KVStoreWait> holders;
  // Held while the revision is pending: a deletion of a newer revision of the id waits
  // for this one to end (fenceOlderRevisions).
  std::optional<ScopedHold> deleting;
  if (kvstore) {
    holders = std::make_unique<KVStoreWait>(*kvstore, "Krill::DeleteKVStore", kAnyKVStoreHold);
    if (!holders->status.IsOK()) return holders->status;
    if (isLive) {
      slot.reset();
      logger->SpdLogger->info("KVStore {} soft deleted", prefix);
    } else {
      softDeletedKVStores.erase(softDeleted);
    }
    std::weak_ptr<KVStore>& pending = pendingDeletes[key];
    pending = kvstore;
    deleting.emplace(resources->waitFor, &pending, Held::Deletion, &prefix);
  }
  tableLock.unlock();

  if (!kvstore) {
    // Said as it is: a revision that left a directory behind, or none at all.
    const bool onDisk = Exists(path);
    Status notFound(Status::NotExists, "KVStore " + prefix + " does not exist. " +
                                           (onDisk ? "Removed directory " : "No directory to remove at ") + path);
    logger->SpdLogger->warn("Krill::DeleteKVStore {}", notFound.Message());
    s = removeRevisionDirectory(id, revision);
    if (!s.IsOK()) return s;
    logger->SpdLogger->info("KVStore {} deleted", prefix);
    idLock.unlock();
    std::lock_guard<std::shared_timed_mutex> relock(kvstoreTableLock);
    unopenedKVStores.erase(key);
    return notFound;
  }

  // The slot is already empty, so lookups of the id answer NotExists without waiting;
  // a holder that looks the id up while we wait (an iterator, a range callback) would
  // otherwise deadlock with us.
  idLock.unlock();
  // Entered in the wait-for record, so a holder that starts to wait for what this thread
  // holds is refused instead; the holders that are not entered there (readers, the flush
  // cycle) end by themselves.
  while (kvstore.use_count() > 1 && !gate->Closing()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  // The instance is being destroyed: its holder may be the destroying host thread,
  // which lets go only afterwards. The kvstore stays soft-deleted, for the destructor.
  s = kvstore.use_count() > 1 ? gate->Refusal() : fenceOlderRevisions(id, revision);
  if (!s.IsOK()) {
    // Its directory stays, and so does the kvstore, soft-deleted, for another try.
    logger->SpdLogger->critical("Krill::DeleteKVStore {} not removed - {}", prefix, s.String());
    // Ended while this thread still holds the kvstore: once it is back in the table,
    // another deletion may destroy it.
    holders.reset();
    std::lock_guard<std::shared_timed_mutex> relock(kvstoreTableLock);
    deleting.reset();
    pendingDeletes.erase(key);
    softDeletedKVStores[key] = std::move(kvstore);
    return s;
  }
  // The kvstore's trees wait for their queued compactions and purges as it closes, so
  // the wait stays entered until then; work it held back goes with the trees.
  holders->ForgetKVStore();
  const std::shared_ptr<PurgeDones> dones = kvstore->purgeDones;
  std::weak_ptr<KVStore> closing = kvstore;
  kvstore.reset();
  // The deletion of a higher revision may have taken this one up since the wait above,
  // to persist its trees (fenceOlderRevisions): the directory goes only once that is
  // over and the trees are closed, or that deletion would write into a directory gone.
  while (!closing.expired() && !gate->Closing()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  holders.reset();
  s = removeRevisionDirectory(id, revision);
  if (s.IsOK()) logger->SpdLogger->info("KVStore {} deleted", prefix);
  {
    std::lock_guard<std::shared_timed_mutex> relock(kvstoreTableLock);
    deleting.reset();
    pendingDeletes.erase(key);
  }
  // The passes the deletion cut short end here: their `done`s are called once the
  // deletion is over, with no lock held, so they may call the instance.
  PurgeDones::CallAll(dones->TakeAll(), *logger);
  return s;
}

}  // namespace krill
