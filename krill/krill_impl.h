#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krill/boundary.h"
#include "krill/call_gate.h"
#include "krill/commit_lock.h"
#include "krill/instance_resources.h"
#include "krill/kvstore.h"
#include "libkrill/krill.h"
#include "lsm/lsm_tree_config.h"
#include "util/open_leftovers.h"
#include "wal/wal.h"

namespace krill {

// The whole state of one instance behind the Krill facade.
//
// Definitions are split by concern: facade.cc (the public boundary: the open check,
// exceptions turned into a Status, the operations that only forward), krill.cc
// (construction, Open, destruction),
// memory_budget.cc, registry.cc (kvstore table, create, lookup, delete),
// kvstore_scan.cc (kvstore directories on disk), recovery.cc (reopening kvstores and
// replaying the log at Open), commit_batch.cc, reads.cc, seq_iterator.cc, flush.cc
// (sync, memory-table flushes, commit points, log trim), rollback.cc, purge.cc, engine_stats.cc.
//
// Lock order (a thread holding several takes them in this order): commitLock;
// fenceMutex; kvstoreTableLock; one entry of kvstoreLocks; logMutex; a kvstore's
// snapshotMutex; the tree locks. Every wait a host call can start that is not bounded
// by the locks above (the commit lock, a kvstore's holders, compactions and purges a
// host callback may be inside of) is entered in resources->waitFor first, which refuses
// the wait that would close a cycle (krill/wait_for.h).
// Each member group below names its guard.
class Krill::Impl {
 public:
  // A kvstore id with its revision, ordered by id, then revision.
  struct KVStoreKey {
    uint16_t id;
    uint32_t revision;
    friend auto operator<=>(const KVStoreKey&, const KVStoreKey&) = default;
  };

  Impl(Krill* owner, const Krill::Config& config);
  ~Impl();

  // ---- Lifecycle (krill.cc) ---------------------------------------------------------

  Status Open();
  // Compares the layout settings stored in "config.json" with the running ones.
  Status verifyConfig(Krill::Config& stored);
  // The recovery hook of Open: reopens every kvstore found on disk and replays the log.
  Status recovery();
  // The body of recovery; it may throw for damaged files, which recovery turns into a
  // Status.
  Status recoverKVStores();
  // The end of an Open that succeeds: removes what it found left over, its own and its
  // kvstores' trees'.
  void removeOpenLeftovers();
  // Once recovery can no longer refuse the Open: the kvstores' trees make what their
  // open deferred adding (a kvstore a crash left half made), before anything flushes
  // into them. Throws as opening the trees would.
  void makeOpenAdditions();

  // ---- The public boundary (facade.cc) -----------------------------------------------

  // currentExceptionStatus, logged at critical; call only inside a catch block.
  Status exceptionStatus(const char* operation) const noexcept;
  // Runs `body` (returning a Status) so that no exception leaves it.
  template <class Body>
  Status catching(const char* operation, Body&& body) noexcept {
    try {
      return body();
    } catch (...) {
      return exceptionStatus(operation);
    }
  }
  // Runs `body` on an open instance, inside its gate, so that no exception leaves it.
  template <class Body>
  Status guard(const char* operation, Body&& body) noexcept {
    const CallGate::Entry entry(*gate);
    if (!entry) return gate->Refusal();
    return catching(operation, std::forward<Body>(body));
  }
  // The same for an operation that answers a value and no Status: `fallback` when the
  // instance is not open or the body throws (the exception is logged).
  template <class T, class Body>
  T guardValue(const char* operation, T fallback, Body&& body) noexcept {
    const CallGate::Entry entry(*gate);
    if (!entry) return fallback;
    try {
      return body();
    } catch (...) {
      (void)exceptionStatus(operation);
      return fallback;
    }
  }

  // ---- Memory budget (memory_budget.cc) ---------------------------------------------

  // The in-memory parts of the kvstores' tables that the budget is computed from.
  struct IndexMemory {
    uint64_t bloomFilterBytes = 0;
    uint64_t indexBytes = 0;
    void Add(KVStore& kvstore);
  };

  // Recomputes writeCacheSize and the block-cache partition capacities from memoryQuota.
  void updateMemoryQuota(uint64_t bfSize, uint64_t indexSize);
  // Keeps the measured sizes for SetMemoryQuota and recomputes the budget from them.
  void updateMemoryBudget(const IndexMemory& measured);
  // Measures every open kvstore and recomputes the budget: the end of Open, so that the
  // block cache is sized before the first flush cycle (a read-only instance never has one).
  void sizeMemoryBudgetFromTrees();
  void SetMemoryQuota(uint64_t quota);

  // ---- Commit batches (commit_batch.cc) ----------------------------------------------

  Status NewCommitBatch(uint16_t id, std::unique_ptr<Krill::CommitBatch>& batch, uint32_t revision);
  Status ExecuteCommitBatch(std::unique_ptr<Krill::CommitBatch> batch);
  Status AbortCommitBatch(std::unique_ptr<Krill::CommitBatch>&& batch, bool skipWALAbort);
  // The inline threshold of a document: MinValueSize, or every value inline when
  // IsValueSeparable says no.
  int32_t fetchMinValue(const Slice& meta) const;
  // Aborts the kvstore's three tree transactions. The trees' abort switches out memory
  // tables holding earlier executed batches, so the log is written and synced first.
  void abortTreeTxns(KVStore& kvstore);
  // Hands the commit lock back after an executed or aborted batch.
  void releaseCommitLock();
  // Aborts the open batch, as AbortCommitBatch does. REQUIRES: a batch is open.
  void abortOpenBatch(bool skipWALAbort);
  // A batch destroyed while still open, on whichever thread: aborted with a warn line,
  // so that the commit lock is not held for ever.
  void dropOpenBatch(Krill::CommitBatch& batch) noexcept;
  // Invalid naming `operation` when the calling thread holds the commit lock, for its
  // open batch or for a writer operation it is inside of (a RollbackCallback calling
  // back): the operation would wait for that lock, which only this thread can release.
  Status refuseWhileThisThreadHoldsTheCommitLock(const char* operation) const;
  // The calling thread's wait for the holders of `kvstore` of `kinds`, entered in the
  // wait-for record; its status is Invalid when the wait would never end.
  ScopedWait waitForHolders(const char* operation, const KVStore& kvstore, unsigned kinds);

  // ---- Sync, memory-table flushes, commit points, log trim (flush.cc) ---------------

  Status SyncCommitBatches(bool force);
  // Whether a flush cycle may take a commit point that has fallen due.
  enum class CommitPoints { WhenDue, Never };
  // The body of SyncCommitBatches. REQUIRES: the commit lock held by this thread.
  Status syncCommitBatches(bool force, CommitPoints commitPoints = CommitPoints::WhenDue);
  Status Sync();
  // The oldest log position one of the kvstore's trees still needs; always OK.
  Status getRestartWALOffset(const std::shared_ptr<KVStore>& kvstore, WALOffset& out);
  // True while a kvstore directory that recovery could not open remains (warns once).
  bool logHeldByUnopenedKVStore();
  // Starts the kvstore's purger when its interval has passed, the instance runs fewer
  // than ActivePurgersLimit and its key tree is not purging.
  void maybeStartPurger(KVStore& kvstore, std::chrono::steady_clock::time_point now);

  // ---- Commit points and rollback (rollback.cc) --------------------------------------

  Status NewPersistentSnapshot(uint16_t id);
  Status GetRollbackPoint(uint16_t id, uint64_t seqno, bool& found, Krill::CommitPoint& point);
  // Logs BeginTx, Rollback, EndTx for the point; nothing without EnableWAL.
  Status writeRollbackRecord(uint16_t id, Krill::CommitPoint point);
  // The same; `end` receives the position of the EndTx record, the offset replay gives
  // the trees it rolls back.
  Status writeRollbackRecord(uint16_t id, Krill::CommitPoint point, WALOffset& end);
  Status Rollback(uint16_t id, uint64_t seqno, Krill::RollbackCallback callback);

  // ---- Statistics (engine_stats.cc) --------------------------------------------------

  // The instance-wide statistics record of Krill::GetStats.
  Krill::KrillStats collectStats();
  // Logs the one-line summary of amplification and memory at info level.
  void dumpDebugStats();

  // ---- Kvstore registry (registry.cc) -------------------------------------------------

  // OK for ids below MaxKVStores (the size of the table once open); Invalid otherwise.
  Status checkKVStoreID(uint16_t id) const;
  Status CreateKVStore(uint16_t id, uint32_t revision);
  // Opens the kvstore's three trees from the filled templates, each at the commit they
  // share where the log cannot join them (KVStore::AgreeAtOpen); a read-only instance
  // reads them again, a bounded number of times, while a writer keeps them apart.
  Status openTrees(KVStore& kvstore);
  // OK unless recovery could not open a directory of kvstore `id`; then the Corruption
  // that names it and says why the id cannot be opened now. REQUIRES: kvstoreTableLock.
  Status unopenedKVStoreStatus(uint16_t id) const;
  std::pair<Status, std::shared_ptr<KVStore>> getKVStore(uint16_t id);
  // As getKVStore, for the host's reads: an id whose directory recovery could not open
  // answers with that failure rather than NotExists, since its documents are on disk and
  // an empty answer would hide them.
  std::pair<Status, std::shared_ptr<KVStore>> getReadableKVStore(uint16_t id);
  std::vector<uint16_t> GetKVStoreList();
  std::pair<Status, uint32_t> SoftDeleteKVStore(uint16_t id);
  // The soft-deleted kvstores now, held: a deletion of one waits until they are let go.
  std::vector<std::shared_ptr<KVStore>> softDeletedKVStoreList();
  Status DeleteKVStore(uint16_t id, uint32_t revision);
  std::string getKVStorePrefix(uint16_t id, uint32_t revision) const;
  std::string getKVStorePath(uint16_t id, uint32_t revision) const;

  // ---- Kvstore directories on disk (kvstore_scan.cc) --------------------------------

  // The newest revision directory of every kvstore directory. Unless read-only, older
  // revisions, leftovers of deletions and kvstore directories without any revision go
  // to openLeftovers.
  std::vector<std::string> getKVStoreDirectoryList();
  // Parses "<...>/kvstore-<id>/rev-<revision>" from its last two components; false for
  // anything else (a name with no digits, other text, a number out of range).
  bool parseKVStoreIDandRevision(const std::string& path, uint16_t& id, uint32_t& revision) const;
  // The revision directories in one kvstore directory, as (revision, path), in no
  // particular order; other entries are logged and skipped.
  std::vector<std::pair<uint32_t, std::string>> listRevisionDirectories(const std::string& kvstoreDirectory) const;
  // True when each of the three tree directories of the revision holds its
  // "config.json": a writer that crashed while creating the kvstore leaves less.
  bool hasTreesOnDisk(const std::string& revisionPath) const;
  // Where a revision directory goes while it is removed: a name the scan never takes
  // for a revision, so that a crash during the removal leaves the kvstore whole or gone.
  std::string getDeletedRevisionPath(uint16_t id, uint32_t revision) const;
  // Renames the revision directory out of the scan's sight, makes the rename durable,
  // then removes it. IOError when the system refuses.
  Status removeRevisionDirectory(uint16_t id, uint32_t revision);

  // ---- Revisions of one kvstore id (revisions.cc) -----------------------------------

  // Log records carry the kvstore id only: every record of an id logged after a
  // revision's start offset belongs to that revision, since a newer revision is created
  // above every revision of the id still on disk and no batch of an older one is open
  // then. OK when `revision` may be created now; Exists when a higher revision of the
  // id is on disk or a lower one that is not open (it could not be fenced), Invalid
  // when this thread's open batch is on the id. REQUIRES: kvstoreTableLock held.
  Status checkNewRevision(uint16_t id, uint32_t revision);
  // Before revision `revision` of `id` is removed from disk: every older revision of
  // the id that is soft-deleted or being deleted persists its trees at the log's synced
  // tail, so that if it is reopened, it holds every batch it took (without the log too)
  // and replay never hands it the removed revision's records. Any thread; REQUIRES: no
  // batch, iterator or reader holds that revision.
  Status fenceOlderRevisions(uint16_t id, uint32_t revision);

  // ==== Members ========================================================================

  // Set by the constructor and Open on the host's thread before the instance is shared;
  // read-only afterwards. `config`, `logger`, `wal`, `blockCache`, `fileStats` and the
  // thread pool live in `resources`, shared with every kvstore (krill/instance_resources.h).
  bool isOpen = false;
  // Set when Open returns OK, before the gate opens; tells recovery's kvstore creations
  // from later ones.
  bool openSucceeded = false;
  // What the constructor's run of Config::TaskSetupHook threw, answered by Open.
  Status constructionFailure;
  // Every public operation but Open passes it (guard, guardValue, the batches' writes):
  // open once Open succeeded, closed for good by the destructor before it frees
  // anything. Shared with the batches, which may outlive the instance.
  const std::shared_ptr<CallGate> gate;
  // What Open found to remove, removed only once it succeeds (with its trees' own,
  // which CreateKVStore defers while Open runs, as it defers what they would add), so
  // that a refused Open changes nothing on disk. Open's thread only.
  OpenLeftovers openLeftovers;
  Krill* owner;
  std::shared_ptr<InstanceResources> resources;
  Krill::Config& config;
  Logger* logger;
  WAL* wal = nullptr;
  // Deletion test handed to key-index garbage collection; empty unless set by Open.
  std::function<bool(const Slice& meta)> gcDocFilter;
  const std::string kvstorePrefix = "kvstore-";
  // The tree directories of a revision directory, in the order key, sequence and local
  // index.
  static constexpr std::array<const char*, 3> treeDirectories{"keyIndex", "seqIndex", "localIndex"};
  const std::string revisionPrefix = "rev-";
  // The name of a revision directory being removed: "deleted-<revision>" in its kvstore
  // directory (no "rev-" in it, so the scan never reopens it).
  const std::string deletedRevisionPrefix = "deleted-";

  // Tree templates, completed per kvstore by CreateKVStore: under kvstoreTableLock.
  LSMTreeConfig keyIndexConfig;
  LSMTreeConfig seqIndexConfig;
  LSMTreeConfig localIndexConfig;
  WAL::WALConfig walConfig;

  // The kvstore table. kvstoreTableLock guards the set of occupied slots as a whole,
  // softDeletedKVStores, pendingDeletes and unopenedKVStores; kvstoreLocks[id] guards
  // slot `id`. Both are always taken exclusively. Both vectors are sized once by Open and
  // never resized.
  std::shared_timed_mutex kvstoreTableLock;
  std::vector<std::unique_ptr<std::shared_timed_mutex>> kvstoreLocks;
  std::vector<std::shared_ptr<KVStore>> kvstores;
  std::map<KVStoreKey, std::shared_ptr<KVStore>> softDeletedKVStores;
  // Kvstores whose DeleteKVStore waits for their last holder; the same id and revision
  // cannot be created meanwhile. The deletion holds the kvstore; a fence of a newer
  // revision's deletion may borrow it.
  std::map<KVStoreKey, std::weak_ptr<KVStore>> pendingDeletes;
  // Kvstore directories on disk that recovery could not open, with the failure. Their
  // unflushed writes exist only in the log, which only recovery replays: the log is not
  // trimmed while any is left, and CreateKVStore refuses their ids. A DeleteKVStore of
  // the same id and revision takes one out.
  std::map<KVStoreKey, std::string> unopenedKVStores;

  // Under commitLock: batches executed and not yet durable (in log order), kvstores
  // written since the last flush cycle, the last commit point.
  std::vector<std::unique_ptr<Krill::CommitBatch>> executedBatches;
  std::unordered_map<uint16_t, bool> dirtyKVStores;
  std::chrono::steady_clock::time_point lastCommitPointTime;
  // The flush cycle has said that an unopened kvstore holds the log back (said once).
  bool trimHeldBackLogged = false;
  // The clock of commit points and purger intervals, replaceable so that tests move time
  // instead of sleeping. Set before Open; called from the writer and from purger
  // completions on workers, so a replacement must be thread-safe.
  std::function<std::chrono::steady_clock::time_point()> steadyNow = std::chrono::steady_clock::now;

  // Held from NewCommitBatch until the batch is executed or aborted, and by the writer
  // operations for their length (krill/commit_lock.h); openBatch is the batch holding it
  // (null while free or held by an operation), set by the opener while it holds the
  // lock and cleared by whichever thread releases it, read by any thread that hands a
  // batch back.
  CommitLock commitLock;
  std::atomic<Krill::CommitBatch*> openBatch{nullptr};
  // The open batch's kvstore and its highest sequence number when the batch opened:
  // what aborting it needs, kept here so that the destructor aborts it without touching
  // the batch, which a host thread may free meanwhile. Written by the lock's holder.
  std::shared_ptr<KVStore> openBatchKVStore;
  uint64_t openBatchStartSeqno = 0;

  // The log is written and synced only under commitLock (batches, syncs and trims,
  // rollback records, a new kvstore's start offset, a deletion's fence). logMutex is
  // taken inside it around those uses, for a batch dropped on a thread other than the
  // lock's holder.
  std::mutex logMutex;
  // One fence at a time: a fence that read an older tail must not persist it after a
  // newer one. Taken after commitLock.
  std::mutex fenceMutex;

  // The count of purgers started and not yet complete is resources->activePurgers.

  // Memory budget: atomics, each stored whole; the last store wins.
  std::atomic<uint64_t> memoryQuota{0};
  std::atomic<uint64_t> writeCacheSize{0};
  std::atomic<uint64_t> lastBFSize{0};
  std::atomic<uint64_t> lastIndexSize{0};
};

}  // namespace krill
