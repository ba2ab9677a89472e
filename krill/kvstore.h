#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "krill/doc_sequence_buffer.h"
#include "krill/instance_resources.h"
#include "krill/purge_dones.h"
#include "krill/purger.h"
#include "krill/sync_manager.h"
#include "krill/wait_for.h"
#include "libkrill/krill.h"
#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "libkrill/wal_offset.h"
#include "lsm/lsm_tree.h"
#include "lsm/lsm_tree_read.h"
#include "lsm/persistent_state.h"

namespace krill {

class Memtable;

// One logical key-value store of an instance, named by a 16-bit id and a 32-bit
// revision, living in "<Path>/kvstore-<id>/rev-<revision, 9 digits>". It is made of
// three trees: the key index (document key to metadata and small values), the sequence
// index (big-endian sequence number to key and separated value, in LSD mode, always in
// bytewise key order) and the local index (host-private documents). Made only by
// Krill::CreateKVStore and held by shared pointer: readers, batches and iterators keep
// it alive while they use it, and it keeps the instance's resources alive in turn.
//
// Background tasks (flush completions, purger completions, delta-buffer flushes) refer
// to a kvstore by raw or weak pointer only: the trees' and the delta manager's shut-down
// waits for them, and releasing the last reference on a worker would make a tree wait
// for its own task.
//
// Thread-safety: the transaction calls, `inTxn` and the writes to `maxSeqno` belong to
// the thread holding the instance's commit mutex (or to recovery). `snapshotMutex`
// guards the three read snapshots: readers copy them under it, CreateSnapshot replaces
// them under it. The counters and `maxSeqno` are atomic and read from any thread. The
// trees carry their own locking.
class KVStore {
 public:
  explicit KVStore(std::shared_ptr<InstanceResources> resources);
  // Aborts an open transaction, then (unless read-only) shuts the trees down so that no
  // queued flush, compaction or purge runs against a member already destroyed: the key
  // index first (its garbage collection feeds the delta-buffer manager), then the
  // manager's last flush and its close, then the sequence index (its flush completions
  // call back into the manager), then the rest; the manager itself goes after the
  // sequence index. Writes no state and flushes no memory table.
  ~KVStore();

  KVStore(const KVStore&) = delete;
  KVStore& operator=(const KVStore&) = delete;

  // The instance's end, for a kvstore a host may still hold (an iterator, a batch):
  // aborts an open transaction, then closes the trees (LSMTree::Close) in the
  // destructor's order, the delta buffers' last flush and close after the key index,
  // so that nothing of the kvstore writes into the directory afterwards. Reads of what
  // it holds go on; writes are refused. Drops the log, which ends with the instance.
  // Idempotent.
  void Close();

  // The end of an Open that succeeds: each tree removes what its open left for later
  // (LSMTree::RemoveOpenLeftovers).
  void RemoveOpenLeftovers();
  // Once the Open can no longer fail: each tree makes what its open left to add
  // (LSMTree::MakeOpenAdditions). Throws as opening the trees would.
  void MakeOpenAdditions();

  // ---- Transactions across the three trees and read snapshots (kvstore.cc) ----------

  // Begins on the key, sequence and local trees, each tried; when one refuses, ends
  // them all and returns the last refusal.
  Status BeginTxn();
  void EndTxn();
  void AbortTxn();
  // Under snapshotMutex: fresh read snapshots of the key, sequence and local trees.
  void CreateSnapshot();
  // Bloom-filter bytes of the key index.
  uint64_t GetBloomFilterSize();
  // Data bytes of the key index plus index-block bytes of the sequence index.
  uint64_t GetIndexSize();
  // maxSeqno = the larger of it and seqno.
  void UpdateMaxSeqno(uint64_t seqno);
  // For a transaction whose writes did not come in rising sequence order, before it
  // ends: a key it set at one number and again later at a lower one (a deletion between
  // them or not) leaves the earlier document record above the key's current number,
  // where a scan by sequence would take it for damage. Retires, with a delta, every
  // document record among `seqnos` (the transaction's numbers, ascending) that lies
  // above its key's current number in the key index. Replay of a logged batch runs it
  // again, so the log needs no record of it.
  Status RetireOutrankedDocuments(const std::vector<uint64_t>& seqnos);

  // ---- Reads (reads.cc) ------------------------------------------------------------

  // Key-index lookup at the latest state; valueLen (may be null) receives the length of
  // a value kept in the sequence index.
  Status KeyExists(const Slice& key, LookupBuffer& buf, Slice& meta, bool& found, uint32_t* valueLen);

  // ---- Flushes and sync (flush.cc) -----------------------------------------------------

  // Commit metadata and flush of the key, local and sequence trees, in that order; with
  // too many key-index states waiting for their deltas, the delta buffer is flushed and
  // the sequence tree writes a state whatever the mode.
  void FlushMemTables(WALOffset& offset, FlushMode mode, bool wait);
  // Syncs the key tree, writes the delta buffer, then syncs the sequence and local trees.
  Status Sync();
  // The same, with a commit-point state in each tree; returns OK only once all three
  // states are written.
  Status TakeCommitPoint();
  // The oldest log position one of the three trees still needs.
  WALOffset GetRestartWALOffset();
  // Syncs the three trees with `offset` as their log offset, so that replay hands them
  // nothing logged before it. REQUIRES: the log is synced up to `offset` and holds
  // nothing of this kvstore past it; no transaction can begin on it.
  Status SyncAtOffset(WALOffset offset);

  // ---- One commit across the three trees (kvstore.cc) ---------------------------------
  //
  // The trees write their states one after another and each when its own turn comes,
  // so after a crash without the log (which alone brings them together again), and to a
  // read-only instance beside a writer, only a commit that all three hold on disk is a
  // state of the kvstore. Each tree keeps the newest such commit (agreedState) until all
  // three hold a newer one, and an open takes the newest one they share.

  // The newest commit all three trees hold, or none.
  std::optional<StateIdentity> SharedState();
  // The identities each tree holds, key, sequence and local index.
  std::array<std::vector<StateIdentity>, 3> StateIdentities();
  // At open: with `adopt`, each tree is reopened at the newest commit the three share
  // (LSMTree::OpenAtState); every tree keeps it (unless read-only). NotFound when they
  // share none, and in a read-only instance when a tree was rolled back past it (a
  // rollback under way, or cut short); a failed rollback state write otherwise.
  Status AgreeAtOpen(bool adopt);
  // Once states were written: every tree keeps the newest commit the three share now,
  // then lets go of the one kept before. Any thread, under agreedMutex.
  void UpdateAgreedState();
  // Run by each tree once it wrote a state (LSMTreeConfig::StateWritten), on the
  // thread that wrote it: a commit all three hold is kept from then on, before another
  // state of a tree can supersede it. Without this, a flush on a worker could drop the
  // newest shared commit before the writer thread keeps it, and a reader that saw it
  // would see an older one next. Does nothing until the open's choice of a state is
  // over (RemoveOpenLeftovers) and once the kvstore is being destroyed.
  void StateWritten();
  // A new kvstore: each tree without any state writes its first, empty one, so that
  // the three share a commit before the first sync. Writer thread.
  Status WriteInitialStates();

  // Run by the sequence tree when a flushed memory table is installed.
  struct SeqFlushCallback {
    uint64_t seqno;
    KVStore* kvstore;
    void operator()(Memtable* memtable) const;
  };

  // ---- Rollback to a commit point (rollback.cc) --------------------------------------

  // Per tree, in the order a rollback visits them: key, sequence, local index.
  using TreeSelection = std::array<bool, 3>;
  using RollbackSnapshots = std::array<std::optional<PersistentSnapshot>, 3>;

  // The commit point's persistent snapshot of every selected tree. The first failure is
  // returned (NotFound "Matching persistent snapshot does not exist." from a tree that
  // no longer holds the point); nothing is changed either way.
  Status GetRollbackSnapshots(const Krill::CommitPoint& point, const TreeSelection& trees, RollbackSnapshots& out);
  // Rolls every tree that has a snapshot back to it: key, sequence, then local index.
  // Each tree's new state records `at` as its log offset, so the log records before it
  // (the rollback's own among them) are never replayed into it. The first failure is
  // returned and the later trees are left alone. Runs inside the kvstore's transaction
  // (BeginTxn), so that flushes and new read snapshots wait for it; the caller sets
  // maxSeqno to the point's commit id.
  Status RollbackTrees(RollbackSnapshots& snapshots, WALOffset at);
  // Around a rollback of the trees: the delta buffers stop writing (after the writes in
  // flight), their deltas, which describe the history being removed, are dropped, and
  // the sync tokens start over; then again after the trees' rollback, since garbage
  // collection keeps buffering meanwhile (a key-index compaction that started before
  // it). REQUIRES: a writable kvstore.
  void PauseDeltas();
  void ResumeDeltas();
  // What batches, commit points and rollbacks of the kvstore get once a rollback failed
  // after its log record was synced: its trees may be partly rolled back, and only the
  // replay of that record at the next open finishes the job.
  Status RefusedAfterFailedRollback() const;

  // ---- Compactions by hand beside a rollback (kvstore.cc) ----------------------------
  //
  // A tree restarted by a rollback drains its own queued work first, but a compaction
  // run by hand on a host thread (CompactKVStore) is none of it: installed into the
  // restarted tree, its outputs would replace tables the tree no longer lists. So
  // RollbackTrees waits until no compaction by hand runs, and one that begins
  // meanwhile waits until the trees are restarted, then works on them. Once a rollback
  // waits, new compactions by hand wait behind it: a stream of them cannot hold it off.

  // Entered by CompactKVStore for its whole length. Its wait for a restart under way
  // is entered in the wait-for record (a wait for the Rollback's holder): Invalid,
  // entering nothing, when it would never end. `operation` names the caller.
  Status BeginHandCompaction(const char* operation);
  void EndHandCompaction();

  // The restart of the trees in RollbackTrees, for its length.
  class TreeRestart {
   public:
    explicit TreeRestart(KVStore& kvstore);
    ~TreeRestart();
    TreeRestart(const TreeRestart&) = delete;
    TreeRestart& operator=(const TreeRestart&) = delete;

   private:
    KVStore& kvstore;
  };

  // ---- Background work held back (kvstore.cc) -----------------------------------------

  // Holds back the three trees' new compactions and purge steps (LSMTree::
  // HoldBackQueuedWork) until ReleaseQueuedWork, and returns how many of their tasks
  // are queued for the compaction workers or running now. None is added meanwhile, so
  // when there are none, the trees' drain or close needs no compaction worker (see
  // krill/kvstore_wait.h).
  int HoldBackQueuedWork();
  void ReleaseQueuedWork();

  // ==== Members ========================================================================

  // Identity: set by CreateKVStore before the kvstore is shared; read-only afterwards.
  uint16_t kvID = 0;
  uint32_t revision = 1;
  // "kvstore-<id>/rev-<revision>", for messages.
  std::string prefix;

  // The instance's settings and log, kept alive by `resources`; the log is null once
  // closed.
  std::shared_ptr<InstanceResources> resources;
  const Krill::Config* config;
  WAL* wal;

  // Writer thread only: the open transaction and the lookup state of writes that look
  // a key up first.
  bool inTxn = false;
  // Writer thread only: set when a rollback failed after its log record was synced. The
  // kvstore then takes no batch, and the sync cycle writes no state of its trees (a
  // state past the record would keep replay from finishing the rollback).
  bool rollbackUnfinished = false;
  LookupBuffer lookupBuffer;

  // Purge predicate state and sync tokens (the latter only with EnableLSDSyncQueue):
  // set by CreateKVStore before the trees open, which use them; their own locking.
  std::unique_ptr<PurgerStats::NeedsPurging> needsPurging;
  std::shared_ptr<SyncManager> syncManager;

  // The `done`s of the kvstore's range purges not yet called (their own locking).
  // Shared, so that a deletion calls those its stop of the trees cut short once the
  // kvstore is gone.
  const std::shared_ptr<PurgeDones> purgeDones = std::make_shared<PurgeDones>();

  // Collector of superseded versions, fed by the key index's garbage collection and
  // writing into the sequence index (its own locking). Declared before the trees, so
  // that it outlives the sequence tree whose flush completions reach it.
  std::unique_ptr<DocSequenceBufferManager> docSeqManager;

  // The trees: set by CreateKVStore before the kvstore is shared, cleared only by the
  // destructor. The sequence index is shared with the delta-buffer manager.
  std::unique_ptr<LSMTree> keyIndex;
  std::shared_ptr<LSMTree> seqIndex;
  std::unique_ptr<LSMTree> localIndex;

  // The commit every tree keeps: under agreedMutex once the open is over (the opening
  // thread before). agreeOnStateWrites: whether StateWritten keeps commits, under
  // agreedMutex.
  std::mutex agreedMutex;
  std::optional<StateIdentity> agreedState;
  bool agreeOnStateWrites = false;

  // Read snapshots: under snapshotMutex.
  std::mutex snapshotMutex;
  std::shared_ptr<Snapshot> keySnapshot;
  std::shared_ptr<Snapshot> seqSnapshot;
  std::shared_ptr<Snapshot> localSnapshot;

  // Holds of this kvstore (iterators, scans, a rollback, compactions) are entered in
  // resources->waitFor under this object's address, named by `prefix`.

  // Sequence numbers and counters: atomic, written by the writer thread (lastPurgeTime
  // by the purger completion), read from any thread.
  std::atomic<uint64_t> maxSeqno{0};
  std::atomic<uint64_t> nGets{0};
  std::atomic<uint64_t> nSets{0};
  std::atomic<uint64_t> nDeletes{0};
  std::atomic<uint64_t> nCommitBatches{0};
  std::atomic<uint64_t> bytesIncoming{0};
  std::atomic<uint64_t> bytesOutgoing{0};
  std::atomic<std::chrono::steady_clock::time_point> lastPurgeTime;

 private:
  // Compactions by hand and a rollback's restart of the trees: under
  // handCompactionMutex; handCompactionCond is woken as either ends.
  std::mutex handCompactionMutex;
  std::condition_variable handCompactionCond;
  int handCompactions = 0;
  bool treesRestarting = false;

  // Sync and TakeCommitPoint: a regular or a commit-point state in each tree.
  Status syncTrees(bool commitPoint);
  // UpdateAgreedState. REQUIRES: agreedMutex.
  void updateAgreedState();
};

}  // namespace krill
