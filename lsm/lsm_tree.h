#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libkrill/slice.h"
#include "libkrill/stats.h"
#include "libkrill/status.h"
#include "libkrill/wal_offset.h"
#include "lsm/comparator.h"
#include "lsm/gc_filter.h"
#include "lsm/iterator.h"
#include "lsm/kv_reader.h"
#include "lsm/lsm_tree_compaction.h"
#include "lsm/lsm_tree_config.h"
#include "lsm/lsm_tree_read.h"
#include "lsm/memtable.h"
#include "lsm/mvcc.h"
#include "lsm/sstable_config.h"
#include "lsm/table.h"
#include "lsm/tree_stats.h"
#include "lsm/tree_snapshot.h"
#include "lsm/persistent_state.h"
#include "lsm/worker.h"
#include "util/logging.h"

namespace krill {

class LookupBuffer;
class SnapshotIterator;
class SSTableWriter;

// What the installation of a flushed memory table does about the tree state.
enum class FlushMode : int {
  SyncWhenDue = 0,             // a Regular state only when one is due
  SyncRegular = 1,             // always a Regular state
  SyncPersistentSnapshot = 2,  // always a PersistentSnapshot state
};

// One durable, ordered key-value tree in its own directory: an active memory table
// taking writes, memory tables waiting to be flushed, levels of sorted tables described
// by the current TreeState and its TreeSnapshot, numbered tree-state files, persistent
// snapshots, and background flush, compaction and purge work on task queues.
//
// The directory holds "config.json" (written once, lsm/lsm_tree_config.cc),
// "state.<generation>" files (lsm/persistent_state.cc) and "sstable.<id>.data" tables.
//
// Thread safety: writes (BeginTxn ... EndTxn, Do, Flush, WriteSorted, Sync, Rollback,
// NewPersistentSnapshot) come from one writer thread at a time. Reads (Get, NewIterator,
// NewSnapshot), statistics and the accessors may run on any thread beside the writer
// and the background workers. Lock order inside a tree: txnMutex, then treeMutex, then
// either the statistics mutexes (levelStatsMutex, the four record mutexes of `stats`)
// or the snapshot manager's mutex. Each member group below names its guard.
//
// Definitions are split by concern: lsm_tree_open.cc (open, close, statistics),
// lsm_tree_state.cc (state sync and loading), lsm_tree_write.cc (transactions, writes,
// flushes), lsm_tree_read.cc (snapshots, lookups, iterators), lsm_tree_compaction_policy.cc,
// lsm_tree_compaction_execution.cc, lsm_tree_purger.cc, lsm_tree_rollback.cc.
class LSMTree {
 public:
  using TableList = std::vector<std::shared_ptr<Table>>;
  using TableCallback = std::function<void(TableInfo&)>;
  using ItemCallback = std::function<void(TableItemInfo&)>;

  // ---- Open, close and statistics (lsm_tree_open.cc) --------------------------------

  // Opens the tree: loads the newest state, verifies or writes "config.json", starts own
  // workers and then, unless LSMTreeConfig::DeferOpenCleanup, removes what the open
  // found left over (see RemoveOpenLeftovers); with it, a missing directory or
  // "config.json" is made only by MakeOpenAdditions. Throws std::logic_error for a stored
  // configuration that does not match, an unreadable "config.json" or older state file,
  // a table a state lists that cannot be opened, or a failed write of "config.json";
  // std::system_error when the directory cannot be made. An open that throws removes
  // nothing.
  explicit LSMTree(const LSMTreeConfig& config);
  LSMTree(const LSMTree&) = delete;
  LSMTree& operator=(const LSMTree&) = delete;
  // Unless read-only: waits for queued background work, drops the memory tables without
  // flushing them and, with SyncStateOnClose, writes a Regular state (not once closed).
  // Ends the purge requests not yet done (see RunPurger). Tables still held elsewhere
  // no longer remove their files.
  ~LSMTree();
  // Gives the directory up for good while others may still hold the tree (its engine is
  // going): waits for the queued flushes, compactions and purge steps, as a shut-down
  // does, and from then on the tree writes, removes and queues nothing. Writes, flushes,
  // syncs, bulk loads and rollbacks answer Invalid "<UID> Tree closed"; reads go on
  // over the memory tables and tables the tree holds. The purge requests not yet done
  // end here (see RunPurger). Idempotent.
  void Close();

  // Removes the files the open found left over: tables no kept state lists, state
  // files superseded or evicted under the queue rules, dropped by a rollback, or a
  // damaged newest one, and a temporary "config.json". With DeferOpenCleanup the owner
  // calls it once its own open has succeeded (the state files may have gone already,
  // with the first state written); otherwise the constructor has. Nothing in read-only
  // mode. Ends the choice of a state at open (EndStateChoice), and from then on the
  // tables that only kept states list go with the last of them. Called by the opening
  // thread; background work may run meanwhile, since it never writes those names.
  void RemoveOpenLeftovers();
  // Makes what a deferring open left to add: the tree's directory and its
  // "config.json", when a crash while the tree was first made left them missing (a
  // temporary of the file is replaced). The owner calls it once its own open can no
  // longer fail, before the tree's first flush; otherwise the constructor has made
  // them. Throws as the constructor would. Called by the opening thread.
  void MakeOpenAdditions();

  // Takes only the statistics mutexes.
  LSMTreeStats GetStats();
  // Under treeMutex.
  TreeInfo GetTreeInfo();
  // Under treeMutex, which stays held while the callbacks run.
  void DumpTableInfo(uint64_t tableID, TableCallback tableCallback, ItemCallback itemCallback);

  // Accessors the engine reads.
  // The walOffset / meta of the newest persisted state, or the configured initial ones.
  WALOffset GetPersistedWALOffset();
  std::string GetPersistedMeta();
  // Arena bytes of the active memory table (under treeMutex).
  uint64_t GetActiveMemtableSize();
  // Bloom-filter bytes loaded by the tree's tables.
  uint64_t GetBloomFilterSize();
  // States waiting for their readiness test (under treeMutex, then the manager's).
  uint64_t GetNumPendingPersistentSnapshots();
  // Writes the waiting states, oldest first, for as long as their readiness tests pass;
  // returns a failed write. Only the manager's mutex is taken.
  Status TryPendingQueueFlush();
  bool IsPurgerRunning();
  // Totals of the current picture (under treeMutex).
  uint64_t GetDataSize();
  uint64_t GetIndexBlocksSize();

  const LSMTreeConfig& GetConfig() const { return config; }
  // Levels of the open tree: the configured count, or the stored picture's when a
  // reopen asked for fewer. Every per-level loop runs to this, never to the configured
  // count.
  int NumLevels() const { return numLevels; }

  // ---- Writes, transactions and memory-table flushes (lsm_tree_write.cc) ------------

  // Opens the tree's one transaction; first retries failed flushes and returns their
  // error. Throws std::logic_error "<UID> Transaction already in progress".
  Status BeginTxn();
  // Throws std::logic_error "<UID> Transaction not started".
  void EndTxn();
  // Discards the transaction's writes.
  void AbortTxn();
  // One write at the next sequence number; may compact level 0 on this thread (write
  // stall). Throws std::logic_error "<UID> Invalid operation: <n>" for a seek.
  // The stored value is `value` followed by `valueTail` (see Memtable::Add).
  Status Do(Operation op, const Slice& key, const Slice& value, const Slice& valueTail = Slice());
  // Records commit information for the next memory-table switch; always OK.
  Status UpdateCommitInfo(const std::string& meta, WALOffset offset);
  // Switches the active memory table out for flushing.
  void Flush(FlushMode mode, bool wait, std::function<void(Memtable*)> callback);
  // Writes sorted user keys as one new level-0 table.
  Status WriteSorted(Iterator* iterator, Operation op, bool inTxn);

  // ---- Reads and snapshots (lsm_tree_read.cc) ----------------------------------------

  // Seals the open link of the snapshot chain at a fresh sequence number.
  std::shared_ptr<Snapshot> NewSnapshot();
  // A read view at the snapshot's sequence number (the newest write when it is empty)
  // that reads its own picture of the tree: the memory tables holding writes now and
  // the current tables, kept until the view is released. A link of the chain reads the
  // tree's current tables, whose answers a compaction or purge changes when the
  // garbage-collection hook drops or rewrites a version the link sees; a pinned view
  // answers the same for as long as it is held, whatever flushes, compactions and
  // purges do meanwhile. A view of a view that has its own picture reads that picture.
  // The view is a new object, not shared with anyone yet. Holding it holds its memory
  // tables, which the tree's close and rollback wait for, and its tables, whose files
  // stay until it is released; kept past the tree, its `anchor` must hold what the
  // tables use beyond it (the block cache of the tree's configuration).
  std::shared_ptr<Snapshot> PinSnapshot(const std::shared_ptr<Snapshot>& snapshot);
  // Point lookup at the snapshot (or at the newest write when it is empty).
  Status Get(const Slice& key, const std::shared_ptr<Snapshot>& snapshot, LookupBuffer& buffer, Slice& value,
             bool& found, bool merge);
  std::unique_ptr<SnapshotIterator> NewIterator(const std::shared_ptr<Snapshot>& snapshot);

  // ---- Compaction execution, public side (lsm_tree_compaction_execution.cc) ---------

  // Compacts the whole level (into the next, the bottom level into itself) on the
  // calling thread. OK without work when the level is empty, when every table of it
  // is being compacted, or while the tree is closing or a rollback drains it; NotFound
  // "Unable to find compaction candidates" when running compactions hold the tables it
  // would take first (the oldest of level 0, or those of the destination) or write
  // their outputs over part of the range its own would span (a compaction landing in a
  // gap between the tables it takes); Invalid for a level out of range; otherwise the
  // compaction's own status.
  Status CompactAll(int level);
  // The same, except that where the first form answers NotFound it answers OK and sets
  // `othersRunning` when one of those compactions runs on another thread: the caller
  // may wait for them (WaitForOtherCompactions) and call again. The calling thread's
  // own compactions (it may be inside one, in a callback of it) cannot be waited for,
  // and what they hold is left to them.
  Status CompactAll(int level, bool& othersRunning);
  bool Compact();
  void WaitForCompactionCompletion();
  // Waits until the compactions running now on other threads are done.
  void WaitForOtherCompactions();
  void WaitForCompactionWork();

  // ---- Holding back queued work (lsm_tree_compaction_policy.cc) ---------------------

  // Holds back the tree's new work for the compaction queue (compactions and purge
  // steps) until the matching ReleaseQueuedWork, which queues what was asked for
  // meanwhile (unless the tree is shutting down or closed; a close drops it, as it
  // drops work not yet begun). Returns the tree's tasks queued on that queue or
  // running now: from here on none is added, so a caller that sees none can wait for
  // the tree's queued work (a drain, a close) without a compaction worker. Holds nest.
  int HoldBackQueuedWork();
  void ReleaseQueuedWork();

  // ---- Purging (lsm_tree_purger.cc) --------------------------------------------------

  // A purge request ends when the chain of purge steps finds no work left (the pass
  // and every queued id done), or when the tree stops for good (Close, destruction)
  // first; a request made after that ends at once. A callback (may be empty) is called
  // exactly once when its request ends with its pass, on the thread that ends it, with
  // no lock of the tree held; one whose request the tree's stop ends is dropped
  // uncalled, on the stopping thread, once the tree's work has stopped. A rollback's
  // drain only pauses the pass: the restarted tree resumes it. With `wait` the call
  // returns once its request has ended and the callbacks of its pass have returned.
  void RunPurger(std::function<void()> callback, bool wait);
  void RunPurger(bool wait);
  // A range request; with `wait` and no callback it may return as soon as the queued
  // ids are all rewritten, before the pass of a RunPurger has ended.
  void PurgeRange(const Slice& low, const Slice& high, std::function<void()> callback, bool wait);

  // ---- Persistent snapshots and rollback (lsm_tree_rollback.cc) ---------------------

  // Flushes the active memory table with a state sync (a PersistentSnapshot state when
  // `persistent`, else a Regular one), waits until it is installed and then for the
  // compactions running at that moment. Returns the table or state write failure, or
  // the failure of a flush that could not complete. Holds txnMutex throughout.
  Status Sync(bool persistent);
  // Sync(true): a commit point at the commit information recorded last.
  Status NewPersistentSnapshot();
  // A copy of the persisted queue, oldest first.
  std::vector<PersistentSnapshot> GetAllPersistentSnapshots();
  // The newest entry, pending ones first, matching both; NotFound otherwise.
  Status GetPersistentSnapshot(const std::string& meta, WALOffset& offset, PersistentSnapshot& out);
  // ---- One commit across the trees of an owner (lsm_tree_state.cc) -----------------
  //
  // An owner that syncs several trees one after another, and reopens them without a log
  // to bring them together, keeps in each tree the newest commit all of them hold
  // (KeepState) until they all hold a newer one, and reopens each tree at the newest
  // commit they share (OpenAtState). Called by the owner's writer or opening thread.

  // The identities of the tree's written states, oldest first: the persisted and kept
  // ones and, until EndStateChoice, every state the open loaded. A tree without any
  // state is at its initial identity (InitMeta, InitWALOffset).
  std::vector<StateIdentity> GetStateIdentities();
  // Keeps the newest state of `identity` (PersistentSnapshotManager::Keep), also one
  // the open loaded and the queue rules dropped; false when the tree holds none.
  bool KeepState(const StateIdentity& identity);
  void ReleaseState(const StateIdentity& identity);
  // At open, before any write: makes the newest loaded state of `identity` the tree's
  // current one. A writable tree writes it again as a rollback state (see Rollback), so
  // that the newer states are never loaded again; a read-only one only adopts it.
  // NotFound when the tree holds no such state.
  Status OpenAtState(const StateIdentity& identity);
  // Forgets the loaded states that are neither queued nor kept.
  void EndStateChoice();
  // Read-only, before EndStateChoice: true when the tree loaded a state a rollback wrote
  // above its newest state of `identity`. The tree was rolled back past that commit, to
  // one the others may not hold yet: a view at `identity` would be older than the
  // rollback's target, and older than what the writer held before it.
  bool RolledBackPast(const StateIdentity& identity);
  // Read-only, before EndStateChoice: true when the directory now holds a state whose
  // commit the open did not load (a writer beside it moved the tree on since), or a
  // state file vanished or unreadable while it was looked at. Newer states of a commit
  // it loaded (a compaction's) change nothing.
  bool MovedOnSinceOpen();

  // Restarts the tree on a copy of the entry's state at `offset`: waits for the tree's
  // queued work, writes the rollback state, drops newer states and their tables and the
  // memory tables. A failed write is returned and changes nothing. The caller runs no
  // transaction, flush or compaction request meanwhile and holds no iterator over the
  // tree.
  Status Rollback(PersistentSnapshot entry, WALOffset offset);

 private:
  friend class LSMTreeTestAccess;
  friend class SnapshotIterator;

  // Compaction bookkeeping of one level.
  struct treeLevelState {
    std::string nextCompactionKey;  // round-robin cursor; empty = start of the level
    uint64_t compactingBytes = 0;
    int compactingTables = 0;
    uint64_t lsdTables = 0;
    uint64_t lsdBytes = 0;
  };

  // ---- Open and close helpers (lsm_tree_open.cc) -------------------------------------

  // Builds the running state from the current tree state; the constructor and rollback.
  void initializeTree();
  // Waits for queued background work, drops memory tables and own workers.
  void shutdownTree();
  Status persistConfig();
  // Invalid when the configuration has no stored form.
  Status storableConfig() const;
  // True when the directory and its "config.json" exist.
  bool isOnDisk() const;
  // Throws, as makeOnDisk would, for damage in the way of making the tree: a file
  // where a directory goes, or a configuration that cannot be stored.
  void checkRoomOnDisk() const;
  // Makes the directory and writes "config.json" where missing.
  void makeOnDisk();
  // What a closed tree answers to a write, flush, sync, bulk load or rollback.
  Status closedStatus() const;
  LSMTreeConfig readConfig();
  void verifyConfig(LSMTreeConfig stored);
  // Refreshes treeStats and levelStats from the current picture. REQUIRES: treeMutex.
  void updateStats();
  // The memory-usage callback every memory table of the tree reports through.
  void memoryUsage(size_t bytes, bool allocated);
  std::shared_ptr<Memtable> newMemtable(int64_t maxSeqno);

  // ---- State sync and loading (lsm_tree_state.cc) ------------------------------------

  // Open-time loading into `current`; see lsm_tree_state.cc.
  void readState(TreeState* current);
  // Reads every kept state file and opens the tables they list; changes nothing in the
  // tree or on disk. The files of states a rollback dropped and of a damaged newest
  // state go to `unloaded`. Throws for what cannot be read (lsm/open_failure.h).
  std::vector<std::shared_ptr<TreeState>> readStateFiles(std::vector<std::string>& unloaded);
  // Queues a copy of the current state. REQUIRES: treeMutex.
  Status syncState(TreeStateType type);
  // True when a Regular state is due by time or bytes. REQUIRES: treeMutex.
  bool stateSyncDue();
  // Adds the table files no kept state lists to openLeftovers; returns the id after
  // which new tables are numbered: the highest listed one, or with DeferOpenCleanup the
  // highest on disk, so that no new table takes the name of a file still to go (an
  // orphan in the upper half of the id range excepted: past it the ids would wrap).
  uint64_t cleanupOrphanedSSTables();
  // The newest written or loaded state of `identity`, or null.
  std::shared_ptr<TreeState> newestStateOf(const StateIdentity& identity);
  // A state the open loaded is needed again: its tables are no leftovers.
  void keepLoadedTables(const TreeState& state);
  // Marks Obsolete the tables that kept states list and the current picture does not:
  // nothing makes them current again but a rollback (which marks its own), so each
  // file goes with the last kept state or view that holds its table. Loaded as
  // Active, they would otherwise outlive their states until the next open.
  void obsoleteTablesOutsidePicture();
  // The table loader of readState: opens each listed table once per open.
  std::shared_ptr<Table> loadTable(uint64_t id, std::map<uint64_t, std::shared_ptr<Table>>& loaded);

  // ---- Writes and flushes (lsm_tree_write.cc) ----------------------------------------

  Status add(Operation op, const Slice& key, const Slice& value, const Slice& valueTail);
  Status flushMemtable(std::shared_ptr<Memtable> memtable, bool wait);
  void queueMemtableFlush(std::shared_ptr<Memtable> memtable);
  // A failed `setupFailure` (the task's set-up hook threw) fails the flush without
  // writing, as a failed write would: the next switch or transaction tries it again.
  Status doMemtableFlushWork(std::shared_ptr<Memtable> memtable, const Status& setupFailure = Status());
  Status writeMemtable(const std::shared_ptr<Memtable>& memtable, const Status& setupFailure);
  // sourceKeepsBytes: the iterator's slices stay valid while the table is written (a
  // memory table being flushed), so they are passed on without a copy.
  Status writeSSTable(Iterator* iterator, uint64_t& count, int64_t maxSeqno, std::shared_ptr<Table>& out,
                      const KVReader::StopPredicate& stop, bool sourceKeepsBytes);
  void addTable(const std::shared_ptr<TreeSnapshot>& snapshot, const std::shared_ptr<Table>& table, bool toBottom);
  std::unique_ptr<ItemGCFilter> newGCFilter(int64_t watermark, Comparator comparator, bool dropDeletes,
                                            int64_t maxSeqno, bool contextFlag);
  static Status AddKVs(SSTableWriter& writer, const std::vector<KVReader::KVPair>& pairs);
  SSTableConfig newSSTableConfig(uint64_t id) const;
  SSTableConfig nextSSTableConfig();
  std::string sstableFilename(uint64_t id) const;
  Status tryRetryMemtableFlush();
  // Installs one Written memory table into a fresh clone of the picture and runs its
  // state sync and callback. REQUIRES: treeMutex.
  void installMemtable(Memtable& memtable);
  // Ends a flush run: wakes switch waiters and a waiting shutdown. REQUIRES: treeMutex.
  void completeFlush();

  // ---- Compaction policy (lsm_tree_compaction_policy.cc); all REQUIRE treeMutex ------

  uint64_t getLevelTargetSize(int level);
  double getLevelSizeRatio(int level);
  bool needsLSDCompaction(uint64_t minBytes, int level);
  bool needsCompaction(int level);
  bool needsCompaction();
  std::vector<std::pair<int, double>> getLevelsBySizeRatio();
  uint64_t getLevelSSTableSize(int level);
  bool compact(std::unique_lock<std::mutex>& lock);
  Status compactLevel(int level, std::unique_lock<std::mutex>& lock, bool all);
  Status computeCompactionInputs(int level, bool all, int& destLevel, TableList& inputs, TableList& dest);
  Status computeCompactionDestination(int level, const Slice& low, const Slice& high, int& destLevel,
                                      TableList& dest);
  Slice computeNextTableKey(int level, const std::shared_ptr<Table>& table);
  void queueCompaction();
  // A failed `setupFailure` fails the compaction before it starts (logged and counted).
  void doCompactionWork(const Status& setupFailure = Status());
  // A level's bytes and tables that no running compaction holds.
  uint64_t availableBytes(int level);
  int availableTables(int level);
  // Whether a running compaction writes its outputs over part of the range from `low`
  // to `high` of `level` (level 0 is never reserved: its tables may overlap).
  bool rangeReserved(int level, const Slice& low, const Slice& high);
  // The LSD fragmentation test with `minBytes` as the byte threshold.
  bool lsdTailFragmented(int level, uint64_t minBytes);
  // compactLevel that also says whether a compaction was run (and so counted its own
  // failure) rather than refused by the choice.
  Status chooseAndCompact(int level, std::unique_lock<std::mutex>& lock, bool all, bool& executed);

  // ---- Compaction execution (lsm_tree_compaction_execution.cc) ----------------------

  // Both forms of CompactAll; `busyIsOK` selects the second. Takes treeMutex.
  Status compactAll(int level, bool& othersRunning, bool busyIsOK);
  // Entered and left with treeMutex held; releases it while merging, and while the
  // version filter (with the engine's hook, which may run host code) is made and ended.
  Status compactLevelForInputs(int srcLevel, int destLevel, std::unique_lock<std::mutex>& lock,
                               const TableList& inputs, const TableList& dest);
  Status mergeSSTables(const TableList& tables, ItemGCFilter& filter, uint64_t maxSize, bool bloom,
                       TableList& out);
  Status compactTable(int level, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Table>& table);
  bool verifyTree(const std::shared_ptr<TreeSnapshot>& snapshot);
  void verifyTreeOnCompact(const std::shared_ptr<TreeSnapshot>& snapshot, const TableList& inputs,
                           const TableList& dest);
  void updateCompactionState(Table::State state, int level, const TableList& tables);
  // Puts a finished compaction's outputs in place of its inputs and destination tables
  // in a new picture and installs it; throws, leaving the state in force untouched, when
  // the edit or the level-order check refuses. REQUIRES: treeMutex.
  void installCompaction(int srcLevel, int destLevel, const TableList& inputs, const TableList& dest,
                         const TableList& outputs);

  // ---- Rollback helpers (lsm_tree_rollback.cc) --------------------------------------

  // Stops new compaction and purge tasks and waits until the queued flushes,
  // compactions and purge steps have ended. Takes treeMutex.
  void drainTreeWork();
  // The body of drainTreeWork and of the shut-down: stops new work and waits for the
  // flushes, compactions, purge steps and purge callbacks under way. REQUIRES: lock
  // holds treeMutex.
  void stopTreeWork(std::unique_lock<std::mutex>& lock);
  // Restarts what a drain stopped: a compaction the picture calls for and an unfinished
  // purge pass. REQUIRES: treeMutex.
  void resumeTreeWork();

  // ---- Purging (lsm_tree_purger.cc); all REQUIRE treeMutex --------------------------

  void queuePurgingWork();
  // A failed `setupFailure` fails the step as a throwing one would: the chain ends.
  void doPurgingWork(const Status& setupFailure = Status());
  std::vector<std::pair<int, std::shared_ptr<Table>>> getSSTables(uint64_t first, uint64_t last, uint64_t& next);
  // Queues the first step of a new chain.
  void startPurgeChain();
  // The body of doPurgingWork; may throw, which ends the chain.
  void purgeStep(std::unique_lock<std::mutex>& lock);
  // Position of the newest queued id that no chain is rewriting now.
  bool nextQueuedPurge(size_t& index);
  // Every request made so far is done: ends the pass and calls every kept callback.
  void finishPurgeRequests();
  // The tree stops for good: every request not yet done ends here, its waiters return
  // and its callbacks are dropped uncalled, outside treeMutex (which this takes). The
  // queued ids stay in the tree state. REQUIRES: the tree's work has stopped and
  // `closed` is set or the tree is being destroyed, so that no later request waits for
  // a chain.
  void dropPurgeRequests();
  // Runs the callbacks of finished purge requests with `lock` released (and taken
  // again before it returns). REQUIRES: lock holds treeMutex.
  void runDuePurgeCallbacks(std::unique_lock<std::mutex>& lock);
  // Waits, polling, until request `ticket` is done or `drained` holds (may be empty),
  // and no purge callback runs. A rollback's drain does not end the wait: the pass
  // resumes after it.
  void waitForPurgeRequest(std::unique_lock<std::mutex>& lock, uint64_t ticket, const std::function<bool()>& drained);

  // ==== Members ========================================================================

  // Settings, identity and key order: set in the constructor, read-only afterwards
  // (numLevels is also set by initializeTree, which runs before the tree is shared or
  // while it is shut down).
  LSMTreeConfig config;
  std::unique_ptr<Logger> logger;
  Comparator userComparator;
  KeyVersionCompare versionComparator;
  KeyOnlyCompare keyComparator;
  int numLevels = 0;

  // Sequencing: atomics, any thread. openSnapshot: under txnMutex.
  std::atomic<int64_t> seqno{0};
  // Shared with every link of the snapshot chain.
  std::shared_ptr<std::atomic<int64_t>> watermark = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<Snapshot> openSnapshot;

  // Transaction: under txnMutex.
  std::mutex txnMutex;
  std::condition_variable txnCond;
  bool txnActive = false;
  int64_t txnSeqno = 0;

  // Memory tables: the list under treeMutex; memUsed and flushFailed atomic;
  // commitWALOffset and commitMeta written by the single writer without a lock.
  // The accounting is declared before the tables, so that it outlives them: a memory
  // table reports its release through wrappedMemoryCallback as it dies.
  std::atomic<uint64_t> memUsed{0};
  std::mutex memMutex;              // with memCond: woken when memUsed or liveMemtables reaches 0
  std::condition_variable memCond;
  uint64_t liveMemtables = 0;       // memory tables made and not yet destroyed; under memMutex
  MemoryCallback wrappedMemoryCallback;
  std::shared_ptr<Memtable> activeMemtable;
  std::deque<std::shared_ptr<Memtable>> memtables;  // oldest first, the active one last
  std::atomic<bool> flushFailed{false};
  Status flushFailure;  // the failure that last set flushFailed; under treeMutex
  WALOffset commitWALOffset;
  std::string commitMeta;

  // Shape: under treeMutex; lastSSTableID atomic.
  std::mutex treeMutex;
  std::unique_ptr<TreeState> treeState;
  std::vector<treeLevelState> treeLevelStates;  // numLevels entries while open
  std::atomic<uint64_t> lastSSTableID{0};

  // Background work: queues and workers set by initializeTree and cleared by
  // shutdownTree; pendingFlushes atomic, incremented without and decremented under
  // treeMutex; the rest under treeMutex.
  std::shared_ptr<TaskQueue> flushQueue;
  std::shared_ptr<TaskQueue> compactionQueue;
  std::vector<std::unique_ptr<TaskWorker>> workers;
  std::atomic<int> pendingFlushes{0};
  int activeCompactions = 0;
  int pendingPurges = 0;
  CompactionRegistry compactionRegistry;
  // HoldBackQueuedWork calls not yet released, and whether a compaction or a purge
  // step was asked for meanwhile.
  int queuedWorkHolds = 0;
  bool compactionHeldBack = false;
  bool purgeHeldBack = false;
  std::condition_variable compactionCond;  // after each compaction and installation
  std::condition_variable flushCond;       // after each flush task
  std::condition_variable shutdownCond;
  std::atomic<bool> shuttingDown{false};
  // Set by Close, never cleared.
  std::atomic<bool> closed{false};
  // Shared with every table the tree makes (SSTableConfig::OwnsDirectory); cleared by
  // Close and the destructor.
  std::shared_ptr<std::atomic<bool>> ownsDirectory = std::make_shared<std::atomic<bool>>(true);

  // Purging: under treeMutex.
  uint64_t purgeCursor = 0;
  uint64_t purgeTarget = 0;
  bool purgerRunning = false;
  // Callbacks of the requests not yet completed, each called once.
  std::vector<std::function<void()>> purgeCallbacks;
  // Callbacks of finished requests not yet run, and how many threads run such callbacks
  // now (with treeMutex released).
  std::vector<std::function<void()>> purgeCallbacksDue;
  int purgeCallbacksRunning = 0;
  // Requests made and requests completed (RunPurger and PurgeRange are numbered).
  uint64_t purgeRequests = 0;
  uint64_t purgeRequestsDone = 0;
  // Counts RunPurger restarts of the pass.
  uint64_t purgePass = 0;
  // Queued ids a chain is rewriting right now.
  std::vector<uint64_t> purgeInProgress;
  std::condition_variable purgeCond;  // after each purge step and completed request

  // State syncing: lastSyncTime under treeMutex; bytesWrittenAtLastSync atomic;
  // the manager has its own mutex, taken after treeMutex.
  std::chrono::steady_clock::time_point lastSyncTime;
  // The steady clock, replaceable so that tests can move time instead of sleeping.
  std::function<std::chrono::steady_clock::time_point()> steadyNow = std::chrono::steady_clock::now;
  std::atomic<uint64_t> bytesWrittenAtLastSync{0};
  std::unique_ptr<PersistentSnapshotManager> snapshotManager;

  // What the open found to remove besides state files (which the manager keeps), and
  // whether it deferred making the directory or "config.json": the opening thread only
  // (constructor, RemoveOpenLeftovers and MakeOpenAdditions; a rollback reads the flag
  // once the owner has shared the tree).
  OpenLeftovers openLeftovers;
  bool openAdditionsPending = false;
  // Every state the open loaded, oldest first, until EndStateChoice: the opening
  // thread only.
  std::vector<std::shared_ptr<TreeState>> loadedStates;
  // The highest state generation the open loaded, none when it loaded none, and the
  // highest it listed (a damaged newest one included): the opening thread only.
  std::optional<uint64_t> highestLoadedGeneration;
  std::optional<uint64_t> highestListedGeneration;

  // Statistics: stats' counters atomic, its records under their own mutexes; the two
  // TableStats atomic; levelStats under levelStatsMutex.
  AtomicLSMTreeStats stats;
  std::shared_ptr<TableStats> tableStats;  // every open table of the tree
  std::shared_ptr<TableStats> treeStats;   // the tables of the current picture
  std::mutex levelStatsMutex;
  std::vector<LSMTreeLevelStats> levelStats;
};

}  // namespace krill
