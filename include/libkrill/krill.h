#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "libkrill/export.h"
#include "libkrill/file.h"
#include "libkrill/slice.h"
#include "libkrill/stats.h"
#include "libkrill/status.h"
#include "libkrill/wal_offset.h"

// The host's logger type; a host that sets Config::ExternalSpdLogger includes spdlog itself.
namespace spdlog {
class logger;
}

namespace krill {

class CallGate;
class KVStore;
class LookupBuffer;
class SeqItrCtx;
class Snapshot;

// The engine's facade: the one class a host uses. One instance owns one data directory
// (Config::Path) with up to Config::MaxKVStores kvstores and one write-ahead log. A
// kvstore is a key-value store of its own, named by a 16-bit id below MaxKVStores and
// carrying a 32-bit revision; it holds documents (a key, the host's metadata, from
// which Config::GetSeqNum reads the document's sequence number, and a value) and local
// documents (a key and a value, no sequence number).
//
// Use: construct, Open once, then the other operations, then destroy. Every write goes
// through a CommitBatch; executed batches are in the log and visible to reads at once,
// and become durable through SyncCommitBatches and Sync.
//
// Errors: no operation throws, crashes or hangs on a caller's mistake. Every failure is
// a Status: Invalid for a caller's mistake (an instance that is not open, a kvstore id
// at or above MaxKVStores, arguments out of order), NotExists for a kvstore id with no
// live kvstore, ReadOnly for a write to a read-only instance, IOError for a failing
// system call (too many open files included), Corruption for data on disk that does
// not read back as written (the message names the file), Error naming the callback for
// an exception of any type thrown by one of the host's own callbacks (the table of host
// callbacks above Krill::Config says which call answers it). Invalid also answers a
// call whose wait would never end (the wait rule below). Until Open has returned
// OK, every operation but Open and SetMemoryQuota is refused with Invalid "Krill is not
// open: ..."; an instance whose Open failed stays that way and is good only for
// destruction.
//
// Descriptors. Table files are read through one process-wide cache of open files,
// whose bound follows the process's descriptor limit (RLIMIT_NOFILE, the soft value, read
// again at each file the cache opens): it keeps at most three quarters of the limit,
// leaving at least 64 descriptors, and never more than 6400, so that the log, table
// writers, state files and the host have room. When the process or the system runs out
// of descriptors all the same, the engine closes the cache's idle files and tries the
// open again (of a file, or of a directory it syncs, lists or removes), for about a
// second at most; an open that still fails answers IOError naming the file or
// directory, and no call spins: a write whose level-0 compaction fails goes on
// (compaction is tried again after the next flush), and a flush that fails is answered
// by the next Sync or commit point that needs it.
//
// Thread-safety: every operation but Open and the destructor may be called from any
// thread at once. Reads (Get, KeyExists, GetLocal, GetAllLocal, GetRange, GetMaxSeqno,
// NewSeqIterator), SetMemoryQuota and the statistics run side by side and beside the
// writers. The writers (commit batches, SyncCommitBatches, Sync, NewPersistentSnapshot,
// Rollback, CreateKVStore, and the persist of a DeleteKVStore's lower revisions still
// on disk) take the instance's commit lock in turn: an open batch holds it
// until it is executed or aborted, the others for their length, and a writer on
// another thread waits for it.
//
// The wait rule. A thread holds: an open batch (and with it the commit lock), the
// commit lock for a writer call in progress, a SeqIterator, a GetRange or GetAllLocal
// scan in progress (its callback running), a Rollback in progress (its callback
// running), a compaction it runs (CompactKVStore, or a key-index compaction calling
// Config::MakeCompactionCallback's object) and a PurgeKVStore pass whose `done` it
// runs. A call waits for the commit lock (the writers), for every holder of a kvstore
// (DeleteKVStore), for the deletion of a lower revision of the id still closing its
// trees (DeleteKVStore), for a kvstore's iterators, scans, compactions and purges (Rollback),
// for a kvstore's compactions (Sync, NewPersistentSnapshot), for its purge pass and
// compactions (PurgeKVStore with `wait`), or for a Rollback restarting the kvstore's
// trees and for key-index compactions on other threads that hold the tables it takes
// next (CompactKVStore). DeleteKVStore, Rollback and PurgeKVStore with `wait` also wait
// for the kvstore's background work queued for the compaction workers (its compactions
// and purge steps, and for PurgeKVStore the pass itself): it runs only once one of the
// workers of the instance's thread pool is free, and a worker is not free while a host
// callback it runs (a CompactionCallback of a background compaction or purge step, or a
// purge's `done`), of this or of any other instance on the pool, waits. When a thread
// starts such a wait, the instance follows the waits of the threads it would wait for,
// through any number of threads and across every instance of the process, on any
// pool (a callback of one instance may call another): if one of them (or this thread
// itself) holds what it waits for
// and waits, directly or through others, for something this thread holds, or, for
// queued work, if every worker of the pool that runs it is this thread or waits so, the call is
// refused with Invalid "... would wait for ever ...", naming each hold and thread of
// the chain, and it changes nothing; every other thread goes on. So of the threads
// whose waits would form a cycle, the one arriving last is refused. A DeleteKVStore or
// Rollback of a kvstore that has no compaction or purge step queued or running waits
// for no worker (work the kvstore would queue meanwhile waits until the call is done),
// so it is refused only for the holders; a PurgeKVStore with `wait` always waits for
// its pass, which a callback on a pool's only worker therefore can never see run, and
// is refused. A SeqIterator counts as held by the thread
// that made it until another thread calls any of its operations: a thread that takes
// over an iterator from another thread announces it by calling one (GetStatus will
// do) before it calls anything else of the instance. Open and the destructor run while
// no other host thread uses the instance (host callbacks still running on the workers
// may call it meanwhile: see the destructor). Kvstores, batches, iterators and rollback
// views a host still holds when the instance is destroyed stay safe to release
// afterwards, and write nothing into Path: its lock ends with the instance.
class KRILL_EXPORT Krill {
 public:
  class CommitBatch;
  class CompactionCallback;
  class Config;
  class FetchBuffer;
  class SeqIterator;
  struct CommitPoint;
  class KrillStats;

  // The index CompactKVStore works on; other values do nothing.
  enum class StoreType : int { KeyIndex = 0, SeqIndex = 1, LocalIndex = 2 };

  // Told of every document a Rollback removes: its key, its sequence number, and the
  // kvstore's key-index and sequence-index read views from before the rollback, which
  // the snapshot form of Get reads (to fetch the removed document's metadata and
  // value). The views answer the same for as long as they are held: compactions and
  // purges running meanwhile, and documents the CompactionCallback drops, do not
  // change them. Runs on the thread that called Rollback, which holds the commit lock and
  // the rollback meanwhile (the wait rule above): from the callback, batches, syncs,
  // commit points, rollbacks and a DeleteKVStore of the kvstore being rolled back are
  // refused with Invalid. The key and
  // the views are valid during the call only (a copy of a view kept longer is still
  // safe to release).
  using RollbackCallback = std::function<void(const Slice& key, uint64_t seqno, std::shared_ptr<Snapshot>& keySnapshot,
                                              std::shared_ptr<Snapshot>& seqSnapshot)>;

  // The instance's state; defined only inside the library.
  class Impl;

  // ---- Lifecycle ----------------------------------------------------------------------

  // Keeps a copy of `config` (later changes to the host's object have no effect), runs
  // Config::TaskSetupHook once on this thread and logs the settings at info level.
  // Touches no file: Open does. What the hook throws is logged, and Open answers it.
  explicit Krill(const Config& config);
  // Releases the kvstores, the worker threads and the log. No memory table is flushed,
  // no tree state written and nothing synced: call Sync first to keep every executed
  // batch; batches the log wrote come back by replay at the next Open. The only files
  // written are tables of the sequence indexes' pending deltas, which no tree state
  // lists: the next writable Open removes them.
  // Host callbacks may still run on the workers meanwhile (a purge's `done`, a
  // CompactionCallback) and call the instance. So it first closes the instance: every
  // call from then on, of any thread, answers Invalid "Krill is not open: it is being
  // destroyed (the instance of <Path>)" at once, and so do a batch's writes; a call
  // already under way that waits for the commit lock, or for the holders of a kvstore it
  // deletes, gives up with that answer. It waits for the calls already under way to
  // return and for the callbacks still running to end, and only then frees anything.
  // A batch still open (the host's or a callback's) is aborted and refuses further use.
  // Purge passes still unfinished stop: once every kvstore's work has stopped, the
  // destructor calls their `done`s (PurgeKVStore) on its own thread, and what they call
  // of the instance answers Invalid.
  ~Krill();
  Krill(const Krill&) = delete;
  Krill& operator=(const Krill&) = delete;

  // Creates or checks the data directory and its "config.json", starts the worker
  // threads (unless read-only), opens the log and reopens every kvstore on disk,
  // replaying the log past what they hold. Call it once, before anything else. A
  // writable instance holds Path locked from then until it is destroyed; read-only
  // instances take no lock and may open beside it.
  //
  // Returns Invalid for settings that cannot work (an empty Path, no GetSeqNum, values
  // that leave a queue without workers or a tree without memory tables or levels, a
  // floating setting that is not a finite number in its range),
  // naming the setting and before anything is written, and for a second call ("Krill is already open"); Invalid when the stored layout
  // settings differ from `config`; NotFound when Path holds kvstore directories but no
  // "config.json" (a read-only Open reads no "config.json" and opens them); IOError
  // when Path cannot be made (or, read-only, does not exist), for a failing system call
  // and when another writable instance, of this process or another, holds Path; a
  // read-only Open of a directory that no writable Open has finished yet (no log, no
  // kvstores) answers OK with no kvstores;
  // Corruption for damaged files; in the log, a record damaged after it was written,
  // damage followed by later log that the last write cannot have made (only the last
  // write can be torn), a log segment cut or emptied while a later segment (even an
  // empty one) follows it, a log that ends before a position a kvstore had persisted,
  // or, with Config::EnableWAL, a log without any segment in a directory whose
  // "config.json" shows an earlier Open made it. The message names the file: the log
  // segment, the kvstore directory or the log's directory.
  // The log write a crash interrupted is no damage (any of its sectors lost, a sector
  // that kept only a prefix of its bytes, or only a prefix of the write landed): it is
  // cut, with a warning naming the log segment, and every batch synced before it kept.
  // Where the log's bytes cannot tell that write from damage to the log before it,
  // both are cut (the README lists these cases): damage that hides where the images
  // before it end, such as a stretch of whole images read as zeros, goes with it when
  // it begins at most Config::WALBufferSize bytes before the end of that write's image
  // (one write in flight, of one image at most that long, may lose all but its last
  // sector), so at most Config::WALBufferSize - 4096 bytes of synced batches; a stretch
  // of zeros that ends the log, with no image after it, goes whatever its length (one
  // record may be longer than the buffer). Whatever it returns, it is not retried: a
  // host that wants to try again makes a new instance.
  // What it finds left over (older revisions of a kvstore, tables and tree states no
  // kept state needs, temporaries of interrupted writes) is removed only once it
  // succeeds, and what it makes (a new "config.json", the log's directory and first
  // segment, a kvstore's trees whose creation a crash cut short) is made only then, so
  // that a host can salvage from a directory it refuses; only the data directory itself
  // and the replay's own writes to a tree (new tables and states, which replace those
  // they supersede) may come before a refusal.
  // A kvstore whose files are damaged is left closed and Open goes on (see
  // CreateKVStore); reads of its id answer with that Corruption. The system failing while a kvstore's files are read (descriptors,
  // memory, I/O, permission) fails Open with IOError instead.
  // A kvstore's three trees (key, sequence and local index) write their states one
  // after another; each keeps the newest state all three hold until all three hold a
  // newer one. Without the log (Config::EnableWAL false), and in a read-only instance,
  // which replays nothing, Open takes for each kvstore that newest state all three
  // hold, so that it is only ever seen whole: after a crash without the log a kvstore
  // holds the batches of its last completed Sync, commit point or Rollback, perhaps
  // some batches after them, never part of one. A read-only instance beside a writer
  // sees each kvstore as the writer's trees last all held it (batches since, and
  // what the writer's trees hold only in part, are not seen), never older than an
  // earlier Open saw unless a Rollback came between, and reads a kvstore's files
  // again when the writer replaced them or moved its trees on meanwhile; Open fails
  // with IOError when that keeps happening, or when the trees hold no state all three
  // share (a writer with the log in the middle of a rollback, or stopped there until
  // it opens again; trees that only the log's replay joined, until the writer's next
  // Sync; trees written by a version that kept no such state). A revision the writer
  // deletes while Open reads it is left out (its reads answer NotExists). Its reads
  // then answer as a writer's do; it sees nothing the writer writes after its Open. A
  // new kvstore, or revision, holds such a state from its creation on.
  Status Open();
  // Sets the instance's memory budget to `quota` bytes and re-splits it between the
  // memory tables and the block cache (Config::WriteCacheRatio). Any thread, also
  // before Open.
  void SetMemoryQuota(size_t quota);

  // ---- Kvstore registry -----------------------------------------------------------------

  // Opens kvstore `id` at `revision`, making its directory when it does not exist; an
  // existing directory of that revision is opened with its data. NewCommitBatch calls
  // it for a kvstore's first batch, so a host seldom needs to. Returns Exists when a
  // live kvstore holds the id, and when another revision of the id is still on disk
  // that is higher, or lower and neither soft-deleted nor being deleted (the next Open
  // keeps the highest revision on disk); Invalid while this thread's open batch is on
  // the id; IOError when its directory cannot be made, Corruption when its files are
  // damaged. Any revision of an id whose directory Open found and could not open is
  // refused with a Corruption naming that directory: its writes since its last flush
  // exist only in the log, which only Open replays (repair it and open the instance
  // again, or DeleteKVStore that revision). Waits for another thread's open batch.
  // ReadOnly in a read-only instance, whatever is on disk: its Open opened every kvstore
  // it found, and a new read-only instance sees those made since.
  Status CreateKVStore(uint16_t id, uint32_t revision);
  // True when a live kvstore holds `id`; false otherwise and on an instance not open.
  bool KVStoreExists(uint16_t id);
  // The live kvstore's revision; 0 when there is none and on an instance not open.
  uint32_t GetKVStoreRevision(uint16_t id);
  // Ids of the live kvstores, ascending; empty on an instance not open.
  std::vector<uint16_t> GetKVStoreList();
  // Takes the kvstore out of use (reads and batches see NotExists; the id may be
  // created again at another revision) but keeps its directory until DeleteKVStore.
  // The next Open brings it back while it is the highest revision of its id on disk, so
  // until then it is kept as a live kvstore is: Sync and the sync cycles persist what it
  // holds (with or without the log), and the log is trimmed past it as past any
  // kvstore they persisted.
  // Returns its revision, or a failure with revision 0: NotExists when there is no live
  // kvstore, ReadOnly in a read-only instance.
  std::pair<Status, uint32_t> SoftDeleteKVStore(uint16_t id);
  // Removes revision `revision` of kvstore `id`: soft-deletes it when it is live, waits
  // until no batch, iterator, scan, rollback, compaction, purge callback or reader holds
  // it any more and its queued background work has run, then removes its directory. A
  // wait that would never end (the wait rule in the class comment: this thread holds
  // that revision, a holder of it waits, directly or through others, for what this
  // thread holds, or its background work is queued and no compaction worker can ever
  // run it) is refused with Invalid before anything changes. Lower revisions of the id
  // still soft-deleted or being deleted first persist their trees (with or without the
  // log), so that the next Open, which brings the highest of them back, finds every
  // batch they took and hands them none of this revision's writes. NotExists when that
  // revision was neither live
  // nor soft-deleted (a directory it left is removed all the same; the message says
  // whether there was one). A creation of that revision on another thread (a batch
  // creating it on first use) falls wholly before this call, which then deletes it, or
  // wholly after: a NotExists answer leaves a kvstore created meanwhile whole. ReadOnly
  // in a read-only instance; IOError when the directory cannot be removed or a lower
  // revision cannot persist its trees, Invalid when a lower revision waits for a failed
  // rollback to be finished by the next Open, or when the wait, under the commit lock,
  // for a lower revision's deletion still closing its trees would never end (its purge
  // callback waits, directly or through others, for what this thread holds); the
  // revision then stays soft-deleted.
  // Purge passes of the revision still unfinished stop with it: once the deletion is
  // over, this call calls their `done`s (PurgeKVStore) on its own thread, with no lock
  // held, before it returns.
  Status DeleteKVStore(uint16_t id, uint32_t revision);

  // ---- Commit batches ---------------------------------------------------------------------

  // Opens a batch (one transaction) on kvstore `id` into `batch`, creating the kvstore at
  // `revision` when it does not exist (a live kvstore keeps its own revision). One batch
  // is open per instance at a time: a call from another thread waits until the open
  // batch is executed or aborted, and a call from the thread that holds the open batch,
  // or whose wait would never end (the wait rule in the class comment), is refused with
  // Invalid. The batch is used, executed or aborted on this thread only:
  // on another, its writes, ExecuteCommitBatch and AbortCommitBatch are refused with
  // Invalid.
  // A failure opens no batch and hands none out (`batch` is left empty or as it was);
  // ReadOnly in a read-only instance.
  Status NewCommitBatch(uint16_t id, std::unique_ptr<CommitBatch>& batch, uint32_t revision);
  // Commits the batch: its EndTx record goes to the log and reads see its writes from
  // now on. The writes are durable once the log is synced (SyncCommitBatches or Sync).
  // Invalid for a batch that is not the open one (null, or no longer open), and on a
  // thread other than the one that opened it (the batch is aborted); a failure to log
  // the end aborts the batch and is returned. The batch is taken in every case.
  Status ExecuteCommitBatch(std::unique_ptr<CommitBatch> batch);
  // Drops the batch's writes and frees it; its sequence numbers may be used again. With
  // `skipWALAbort` the log's transaction is left for the caller to end (a caller that
  // has already written the log's abort itself); otherwise an AbortTx record is logged.
  // A batch that is not open (or null) is just freed. On
  // a thread other than the one that opened it: Invalid, and the batch stays with the
  // caller, open. Does nothing in a read-only instance. Destroying an open batch
  // without this call, on any thread, aborts it the same way, with a warn line.
  Status AbortCommitBatch(std::unique_ptr<CommitBatch>&& batch, bool skipWALAbort);

  // ---- Reads ----------------------------------------------------------------------------
  //
  // Reads see whole executed batches: each reads at the kvstore's read views as of the
  // last executed batch (KeyExists excepted). Output arguments are written only as
  // described; `found` is false after any failure.

  // Point read of document `key`. found false (and OK) when there is no such document
  // or it was deleted. `meta` and `value` point into the two buffers and stay valid
  // until their next use or destruction: the metadata (and a small value stored with
  // it) live in `keyBuf`, a large value stored by sequence number lives in `seqBuf`, so
  // both come back without a copy. Keep one pair of buffers per thread. Returns the
  // lookup's failure (IOError, Corruption), NotExists for an absent kvstore, and
  // CreateKVStore's Corruption for one that Open could not open (as every read below).
  Status Get(uint16_t id, const Slice& key, FetchBuffer& keyBuf, FetchBuffer& seqBuf, Slice& meta, Slice& value,
             bool& found);
  // The same at given read views, such as those a RollbackCallback receives. `kvstore`
  // may be null (it is looked up by id).
  Status Get(uint16_t id, const Slice& key, std::shared_ptr<Snapshot> keySnapshot, std::shared_ptr<Snapshot> seqSnapshot,
             FetchBuffer& keyBuf, FetchBuffer& seqBuf, Slice& meta, Slice& value, bool& found,
             std::shared_ptr<KVStore> kvstore);
  // Whether document `key` exists, with its metadata (valid as for Get, in `buf`). Unlike
  // the other reads it sees the kvstore's latest writes, those of a batch not yet
  // executed included.
  Status KeyExists(uint16_t id, const Slice& key, FetchBuffer& buf, Slice& meta, bool& found);
  // Point read of local document `key`; `value` is valid as for Get, in `buf`. `kvstore`
  // is for the engine's own use; leave it null.
  Status GetLocal(uint16_t id, const Slice& key, FetchBuffer& buf, Slice& value, bool& found,
                  std::shared_ptr<KVStore> kvstore = nullptr);
  // Calls `callback` for every local document of the kvstore in key order; the slices
  // are valid during the call only. The callback must not write to the instance.
  Status GetAllLocal(uint16_t id, std::function<void(Slice& key, Slice& value)> callback);
  // Calls `callback` for the documents from `startKey` (inclusive; empty: from the first)
  // up to `endKey` (exclusive; empty: to the last) in the Config::Comparator order; the
  // slices are valid during the call only. Equal bounds deliver every key that begins
  // with the bound. With `fetchValue` false values come back empty and no value is read
  // from the sequence index. `count` limits the documents delivered; 0 means no limit.
  // Invalid "Krill::GetRange start key > end key" when the bounds are out of order.
  Status GetRange(uint16_t id, const Slice& startKey, const Slice& endKey,
                  std::function<void(Slice& key, Slice& meta, Slice& value)> callback, bool fetchValue, uint64_t count);
  // The highest sequence number written to the kvstore; it counts the writes of a batch
  // not yet executed, so it may be above what reads see. NotExists for an absent
  // kvstore; CreateKVStore's Corruption for one that Open could not open.
  Status GetMaxSeqno(uint16_t id, uint64_t& seqno);
  // A scan of the kvstore in sequence-number order (see SeqIterator); null when the
  // kvstore does not exist or could not be opened, or the instance is not open (a warn
  // line gives the reason).
  std::unique_ptr<SeqIterator> NewSeqIterator(uint16_t id);

  // ---- Sync, commit points and rollback ------------------------------------------------------
  //
  // Any thread; each waits for another thread's open batch and runs alone among the
  // writers. On the thread that holds the open batch, and from a RollbackCallback,
  // SyncCommitBatches, Sync, NewPersistentSnapshot, Rollback and NewCommitBatch are
  // refused with Invalid (they would wait for that batch or that rollback), and so is
  // any of them whose wait would never end (the wait rule in the class comment; Sync
  // and NewPersistentSnapshot from a CompactionCallback, for instance, would wait for
  // that compaction).

  // Call after executing batches. Syncs the log when `force` is set or it has not
  // written for Config::WALSyncTime, then, when the kvstores' memory tables have filled
  // their budget (or with `force`), writes them to disk, takes a commit point when
  // Config::CommitPointInterval has passed, and trims the log. With `force` it returns
  // once every executed batch is in the log on disk and every memory table is written.
  // Returns the log's sync failure; ReadOnly in a read-only instance.
  Status SyncCommitBatches(bool force);
  // SyncCommitBatches(true), then every kvstore's trees synced, soft-deleted ones
  // included: everything executed so far survives a crash, with or without the log.
  // ReadOnly in a read-only instance; the first failure.
  Status Sync();
  // Takes a commit point of kvstore `id` now: its memory tables are written and the
  // state they make is kept as a point Rollback can return to (Config::MaxCommitPoints
  // of them are kept). When it returns OK the point is on disk in all three trees:
  // GetRollbackPoint finds it at once, and after a crash. ReadOnly in a read-only
  // instance; Invalid "No NewPersistentSnapshot: commit points are disabled
  // (MaxCommitPoints is <n>)" when Config::MaxCommitPoints is 0 or less (nothing kept).
  Status NewPersistentSnapshot(uint16_t id);
  // Finds the newest commit point of kvstore `id` whose commit id (the highest sequence
  // number it holds) is not above `seqno`: found true and `point` set, or found false
  // and OK when there is none. Only commit points count (those of NewPersistentSnapshot
  // and of sync cycles that take one), not the checkpoint a Sync writes, which the next
  // sync replaces; a point found is the one Rollback(id, seqno) returns to. At or above
  // the kvstore's highest sequence number the current state is the point: found, with
  // that number as commit id (and the log's flush offset when no commit point holds
  // it), with or without commit points.
  Status GetRollbackPoint(uint16_t id, uint64_t seqno, bool& found, CommitPoint& point);
  // Returns kvstore `id` to the point GetRollbackPoint(id, seqno) finds as the call
  // begins, never to a newer one that its own sync completes (a commit point's
  // key-index state may still wait for its sequence deltas, and that sync writes it):
  // logs the rollback (so a crash repeats it at the next Open), calls `callback` (may
  // be empty) for every document it removes, then reopens the kvstore's trees at the
  // point. The next batch must use sequence numbers above the point's commit id. A
  // callback that throws is not called again, but the rollback, logged before it, is
  // completed all the same: the kvstore is at the point and takes batches, and the
  // answer is Error naming the callback. It
  // waits for the kvstore's iterators and scans on other threads: Invalid when this
  // thread holds one (or calls this from a GetRange or GetAllLocal callback of the
  // kvstore) or when a holder waits for what this thread holds (the wait rule in the
  // class comment; a holder that starts such a wait later is the one refused). It also
  // waits for a CompactKVStore of the kvstore under way and for the kvstore's queued
  // background work, so from a callback on a compaction worker it is refused when such
  // work is queued and no other worker of the pool is free. Do not read the kvstore
  // meanwhile.
  // NotFound "Rollback point not found, please reset kvstore" when there is no such
  // point (nothing changed); NotFound "Matching persistent snapshot does not exist."
  // when that sync wrote waiting commit points and dropped the one found, the oldest of
  // a tree that holds Config::MaxCommitPoints (nothing changed; GetRollbackPoint now
  // finds another). With `seqno` at or above the kvstore's highest sequence number it
  // syncs and changes nothing else: OK, nothing reported, nothing logged, local
  // documents written since the last commit point kept. A crash cuts a rollback
  // short: the next Open finds it undone or done (with the log, replay finishes it;
  // without, the trees' states alone decide).
  Status Rollback(uint16_t id, uint64_t seqno, RollbackCallback callback);

  // ---- Compaction and purge control ----------------------------------------------------------

  // Compacts every level of the chosen index of kvstore `id` on the calling thread and
  // returns when done. Where compactions on other threads hold the tables a level's
  // compaction takes first, or write into the key range its output would cover (the
  // engine's own compaction bringing tables down into a gap of the level), it waits
  // for them and then compacts the rest; what a compaction of this very thread holds
  // or writes (a call from its CompactionCallback) is left to that compaction. Two
  // compactions never write over one key range of a level at once, so none of them
  // fails for it. Beside a Rollback of the kvstore, the rollback waits for a
  // CompactKVStore under way, and one that starts while the rollback restarts the
  // trees waits for it and compacts the restarted trees. Another StoreType value does
  // nothing. The thread holds the compaction meanwhile (the wait rule in the class
  // comment): a Sync or NewPersistentSnapshot from its CompactionCallback is refused.
  // Answers OK; ReadOnly in a read-only instance; NotExists for an absent kvstore
  // (CreateKVStore's Corruption for one that Open could not open); Invalid "... would
  // wait for ever ..." when one of its waits would never end (it stops there: the
  // levels not yet compacted stay as they were); otherwise the first failure of a
  // level's compaction (an IOError or Corruption of a table file), every level being
  // tried.
  Status CompactKVStore(uint16_t id, StoreType type);
  // Sets the sequence number below which the kvstore's purges may drop expired documents
  // and tombstones (a plain replacement: it may go down).
  Status UpdatePurgeSeqno(uint16_t id, uint64_t seqno);
  // Runs a purge pass over all of the kvstore's key-index tables; with `wait` it returns
  // when the pass has finished (Invalid when that wait would never end, per the wait
  // rule in the class comment: from a callback on a compaction worker, for instance,
  // when no other worker of the pool is free to run the pass), otherwise at once. A
  // Rollback of the kvstore meanwhile pauses the pass and the rolled-back kvstore resumes
  // it: the wait goes on until the pass has finished.
  Status PurgeKVStore(uint16_t id, bool wait);
  // Purges the key-index tables overlapping [low, high] and calls `done` (may be empty)
  // exactly once when that pass ends; a pass already running takes the range on and
  // ends when all of its work is done. Each `done` of a call that answered OK is called,
  // whatever ends its pass:
  // - the pass finishes (also after a Rollback of the kvstore paused and resumed it): on
  //   a worker thread, with no lock of the instance held, so it may call the instance;
  // - DeleteKVStore of the kvstore stops it first: that call calls `done` on its own
  //   thread once the kvstore's work has stopped and the deletion is over, with no lock
  //   held, before it returns;
  // - the instance is destroyed first: the destructor calls `done` on its thread once
  //   every kvstore's work has stopped; the instance then answers every call Invalid.
  //   A `done` already running on a worker when the destruction begins is waited for;
  //   what it calls from then on answers Invalid at once.
  // Whatever a `done` throws (any type) is caught and logged at critical level.
  // With `wait` it also returns only once `done` has returned (the same refusal as
  // above when that wait would never end). The worker holds the pass while `done` runs
  // (the wait rule in the class comment), and as a compaction worker it is not free
  // meanwhile: what `done` may wait for is as for a CompactionCallback on a worker. A
  // call that does not answer OK never calls `done`.
  Status PurgeKVStore(uint16_t id, const Slice& low, const Slice& high, std::function<void()> done, bool wait);

  // ---- Statistics ---------------------------------------------------------------------------

  // Replaces every member of `stats` with the instance-wide sums (see KrillStats); all
  // zero on an instance not open. Any thread.
  void GetStats(KrillStats& stats);
  // {"keyIndex", "seqIndex", "localIndex"}: the kvstore's three trees' statistics; JSON
  // null when there is no such kvstore or the instance is not open. Any thread.
  nlohmann::json GetKVStoreStats(uint16_t id);

 private:
  friend class KrillTestAccess;

  std::unique_ptr<Impl> impl;
};

// One transaction on one kvstore, made by Krill::NewCommitBatch and handed back to
// ExecuteCommitBatch or AbortCommitBatch. Every write is logged first (with
// Config::EnableWAL), then applied to the kvstore; reads see none of it (KeyExists and
// GetMaxSeqno excepted) until the batch is executed.
//
// Sequence numbers: every document written by a batch must carry a sequence number
// (Config::GetSeqNum of its metadata) above the kvstore's highest committed one when
// the batch was opened, and no two Sets or Deletes of one batch may share a number.
// Within the batch they may come in any order; the highest becomes the kvstore's. A
// key written twice in one batch keeps its last write, whatever the numbers; a batch
// whose numbers do not rise costs a lookup per write when it is executed.
//
// Errors: Invalid when the batch is no longer open (its instance being destroyed or
// gone, with the instance's own answer "Krill is not open: it is being destroyed (the
// instance of <Path>)", or the batch not the instance's open one), on a thread other
// than the one that opened it, for keys over 65,526 bytes (the trees keep a key with a
// 9-byte version suffix under a 16-bit length), metadata over 65,535 bytes or values
// over 1,073,741,824 bytes (1 GiB: until it is written into a table a value is held in
// memory about four times, the host's copy included), for a sequence number not above
// the kvstore's committed highest or already used in the batch, and for a callback the
// write needs that the configuration lacks (IsTombstone, when `isTombstone` is asked
// for): nothing of such a write is applied, and the batch stays usable. A failure to
// log or apply a write (IOError and others) leaves the batch open: abort it.
//
// Dropping an open batch without ExecuteCommitBatch or AbortCommitBatch aborts it, with
// a warn line, on whichever thread it is destroyed.
//
// Thread-safety: used only by the thread that opened it.
class KRILL_EXPORT Krill::CommitBatch {
 public:
  ~CommitBatch();
  CommitBatch(const CommitBatch&) = delete;
  CommitBatch& operator=(const CommitBatch&) = delete;

  // Upsert of a document. With Config::EnableUpdateStatusForSet the key is looked up
  // first: `found` (may be null) tells whether it replaced a document and `isTombstone`
  // (may be null; needs Config::IsTombstone) whether that document was a tombstone.
  // Without that setting neither is written, nor on any failure. Asking for
  // `isTombstone` with that setting and no Config::IsTombstone is refused with Invalid
  // whatever the key holds, before anything is applied.
  Status Set(const Slice& key, const Slice& meta, const Slice& value, bool* found = nullptr,
             bool* isTombstone = nullptr);
  // Deletion of a document; `meta` is the deletion's metadata, with its own sequence
  // number.
  Status Delete(const Slice& key, const Slice& meta);
  // Upsert and deletion of a local document: host-private, no sequence number, read by
  // GetLocal and GetAllLocal.
  Status SetLocal(const Slice& key, const Slice& value);
  Status DeleteLocal(const Slice& key);

 private:
  friend class Krill;
  friend class Krill::Impl;

  CommitBatch(Krill* owner, uint16_t kvID, std::shared_ptr<KVStore> kvstore);
  // Invalid unless the call got past the instance's gate (`admitted`: the instance is
  // open, not being destroyed), this is its open batch and the calling thread opened
  // it; `operation` names the call in the refusal.
  Status checkOpen(const char* operation, bool admitted) const;
  // Enters `seqno` among the batch's numbers; false when it is there already.
  bool recordSeqno(uint64_t seqno);
  // Invalid unless seqno exceeds the kvstore's highest committed sequence number when
  // the batch was opened and no earlier write of the batch used it; otherwise records
  // it and raises the kvstore's maxSeqno to it.
  Status updateSeqno(uint64_t seqno);

  Krill* owner;
  // The instance's gate, which outlives it: `owner` is used only once past it.
  std::shared_ptr<CallGate> gate;
  uint16_t kvID;
  // Dropped when the batch is executed.
  std::shared_ptr<KVStore> kvstore;
  // The log's tail right after the batch's EndTx record.
  WALOffset walOffset;
  bool executed = false;
  // The kvstore's highest sequence number when the batch was opened.
  uint64_t startSeqno = 0;
  // The numbers of the batch's Sets and Deletes so far, ascending, and whether they
  // came in that order.
  std::vector<uint64_t> usedSeqnos;
  bool risingSeqnos = true;
  // The thread that opened the batch and holds the instance's commit mutex for it, by a
  // number no later thread is given.
  uint64_t ownerThread;
  // Reused by every write of the batch, so that writes allocate nothing once warm.
  std::vector<Slice*> pieces;
  std::string keyIndexValue;
  std::string seqIndexValue;
};

// Caller-owned, reusable state of point reads (Get, KeyExists, GetLocal): the read works
// in it and allocates nothing once it is warm. Slices a read returns point into it and
// stay valid until its next use or its destruction. Thread-safety: one thread at a time;
// keep one per thread (two for Get).
class KRILL_EXPORT Krill::FetchBuffer {
 public:
  FetchBuffer();
  ~FetchBuffer();
  FetchBuffer(const FetchBuffer&) = delete;
  FetchBuffer& operator=(const FetchBuffer&) = delete;

 private:
  friend class Krill;
  friend class Krill::Impl;

  std::unique_ptr<LookupBuffer> buffer;
};

// A scan of one kvstore in sequence-number order over the current version of every live
// document (deleted and replaced versions are passed over), made by
// Krill::NewSeqIterator. It keeps its kvstore alive: release it before DeleteKVStore or
// Rollback of that kvstore, which wait for it. It belongs to the thread that made it or
// last called one of its operations: a thread taking it over from another announces
// that by calling one (Krill's wait rule); those two calls on the holding thread, and a
// wait of another thread that would never end, are refused with Invalid. Use:
//
//   for (it->Seek(start, end); it->Valid(); it->Next()) it->GetRecord(key, meta, value, seqno);
//   Status s = it->GetStatus();  // why Valid turned false: OK at the end of the range
//
// Thread-safety: one thread at a time.
class KRILL_EXPORT Krill::SeqIterator {
 public:
  ~SeqIterator();
  SeqIterator(const SeqIterator&) = delete;
  SeqIterator& operator=(const SeqIterator&) = delete;

  // Positions at the first document with a sequence number in [start, end] (inclusive),
  // reading the kvstore as of now: batches executed later are seen only after another
  // Seek, and a document the CompactionCallback drops later is still returned. Must
  // come before Valid; may be called again at any time to restart.
  void Seek(uint64_t start, uint64_t end);
  // True while positioned at a document within the range; false at the end and after a
  // failure (see GetStatus).
  bool Valid();
  // Steps past the current document.
  void Next();
  // The current document; meaningful only while Valid is true. The slices stay valid
  // until the iterator moves or is destroyed.
  void GetRecord(Slice& key, Slice& meta, Slice& value, uint64_t& seqno);
  // OK, or the failure that ended the scan: IOError or Corruption from reading the
  // kvstore's files (also indexes that disagree).
  Status GetStatus();

 private:
  friend class Krill;
  friend class Krill::Impl;

  SeqIterator(std::unique_ptr<SeqItrCtx> ctx, Krill* owner, uint16_t kvID);
  // Makes the iterator the calling thread's (see the class comment).
  void claimQuietly() noexcept;

  std::unique_ptr<SeqItrCtx> ctx;
  Krill* owner;
  uint16_t kvID;
  uint64_t startSeqno = 0;
  uint64_t endSeqno = UINT64_MAX;
};

// A commit point of a kvstore, found by Krill::GetRollbackPoint: the commit id (the
// kvstore's highest sequence number when the point was taken, in decimal) and the log
// position recorded with it.
struct KRILL_EXPORT Krill::CommitPoint {
  std::string meta;
  WALOffset offset;
};

// A host's per-compaction hook, made by Config::MakeCompactionCallback each time a
// key-index compaction starts and destroyed when that compaction ends. The engine calls
// it from one thread at a time: a background worker, or the thread inside
// CompactKVStore; distinct objects may run at once on different threads.
//
// The maker, the object's calls and its destructor run on the compaction's thread with
// no lock of the engine held, and each may call the instance (reads of the kvstore
// being compacted included), as the wait rule (the Krill class comment) allows: its
// thread holds the compaction, so a Sync or NewPersistentSnapshot is refused, and a
// CompactKVStore of the kvstore leaves to this compaction what it holds. On a background
// worker, a call that waits for background work queued for the compaction workers
// (DeleteKVStore or Rollback of a kvstore with compactions or purge steps queued,
// PurgeKVStore with `wait`) returns only once another worker of the pool runs that
// work: it is refused when no other worker can, whichever instance keeps them waiting
// (always so with a pool of one worker). Calls that wait for no queued work (reads,
// batches, SyncCommitBatches, a DeleteKVStore or Rollback of a kvstore with nothing
// queued) go on as anywhere.
class KRILL_EXPORT Krill::CompactionCallback {
 public:
  // True drops the document (its key and metadata) from this compaction. `out` is
  // scratch space that the engine ignores afterwards.
  virtual bool operator()(const Slice& key, const Slice& meta, Slice& out) = 0;
  virtual ~CompactionCallback() = default;

  // The compaction's final status, stored by the engine just before it destroys the object.
  Status status;
};

// Host callbacks. Each row: where it runs; whether it may call the instance; what a throw
// does. Whatever a callback throws, of any type, is caught where it is called and becomes
// an Error naming it ("<callback> threw: <what>", or "... an exception that is not a
// std::exception"): never a hang, a terminate or an IOError. Work that needed it fails,
// and the call that depends on that work answers the Error. A flush that failed so is
// answered by the next Sync or commit point and tried again by the next batch; a
// compaction or purge step that failed so is logged at critical level, and the tree stays
// as it was (compaction is tried again after a later flush; a purge pass ends).
// - Config::Comparator: host threads (writes, reads, Open's replay) and every worker
//   (flushes, compactions, purge steps). It runs inside memory-table inserts: it must not
//   call the instance. A throw fails the write or read that called it (abort the batch),
//   or the flush, compaction or purge step.
// - Config::MakeCompactionCallback: a compaction worker or the thread in CompactKVStore,
//   as a key-index compaction or purge step starts, with no engine lock held; may call the
//   instance's reads. A throw fails that compaction (CompactKVStore answers it) or step.
// - Krill::CompactionCallback: as its maker; may call the instance (see the class). A
//   throw fails the compaction or step as above.
// - Config::TaskSetupHook: the constructor's thread, then a worker before each background
//   task; must not call the instance. A throw from the constructor's run is Open's answer;
//   on a worker it fails that task's work (a flush, a compaction, a purge step).
// - Config::MemoryUsageCallback: any thread that fills or frees a memory table (writers,
//   readers and workers letting go of one); must not call the instance. A throw is logged
//   at critical level and ignored: nothing waits for the notice.
// - Config::GetSeqNum: host threads (writes, reads, Open's replay) and workers (versions a
//   flush or compaction drops); must not call the instance. A throw fails the write, read
//   or Open that called it, or that flush or compaction.
// - Config::GetExpiryTime, Config::IsTombstone: flushes, compactions and purge steps (the
//   statistics of every key-index table written), and IsTombstone also a Set asking for
//   `isTombstone`; with no engine lock held, so they may call the instance's reads, and
//   must not write it. A throw fails that work or that Set.
// - Config::IsValueSeparable: the thread writing a Set; must not call the instance. A throw
//   fails the Set.
// - RollbackCallback: the thread in Rollback; may call the instance as the wait rule
//   allows. A throw ends the reports; Rollback still completes and answers it (Rollback).
// - A purge's `done`: a compaction worker with no engine lock held, or the thread of the
//   DeleteKVStore or destructor that stopped its pass; may call the instance (PurgeKVStore).
//   A throw is logged at critical level: the pass has ended already.
// - GetAllLocal and GetRange callbacks: the calling thread, inside the scan; may read the
//   instance, and must not write it. A throw ends the scan, which answers it.
//
// Every setting of one instance. The host fills it and hands it to the Krill
// constructor, which keeps its own copy; the instance never writes its copy after Open.
//
// The persisted settings are stored in the data directory's "config.json" at the first
// open and those that fix the on-disk layout are checked against it at every later open
// that is not read-only. The host logger and the callbacks are never persisted.
//
// Thread-safety: a plain value. The callbacks are called from the host's threads and
// from background workers at once, so the host makes them safe for concurrent calls.
class KRILL_EXPORT Krill::Config {
 public:
  Config();
  // Copies every member: callbacks are cloned, the host logger is shared.
  Config(const Config& other);
  Config& operator=(const Config& other);
  ~Config();

  // The persisted settings as one line of JSON, keys in byte order, no spaces.
  std::string ToString() const;

  // Name of the thread pool the instance joins or creates. Instances on one pool share
  // its workers; the waits of every instance of the process, on any pool, are judged
  // together (the wait rule in the Krill class comment).
  std::string GroupName = "default";
  // No thread pool, no lock on Path, no "config.json" check or write, no log replay;
  // writes are refused.
  bool ReadOnly = false;
  // The data directory, made by Open when absent. Required.
  std::string Path;
  // When set, the instance, its log and its trees log through this logger.
  std::shared_ptr<spdlog::logger> ExternalSpdLogger;
  // Level of the instance's own loggers when no host logger is set: "trace", "debug",
  // "info", "warn", or "off" for none at all; any other text logs critical lines only.
  std::string LogLevel = "debug";
  // Size of the kvstore table; kvstore ids are below it.
  uint16_t MaxKVStores = 1024;
  // Byte budget of a kvstore's sequence-delta buffer.
  int32_t MaxKVStoreLSDBufferSize = 8192;
  // Fragmentation ratio of the sequence-index tree: a finite number, at most 1; 0 or
  // less turns it off.
  double LSDFragmentationRatio = 0.25;
  // Commit points each tree keeps; 0 or less disables commit points.
  int32_t MaxCommitPoints = 5;
  // Least time between two commit points. Persisted as whole minutes.
  std::chrono::milliseconds CommitPointInterval{120000};
  // Pending key-index commit points beyond which a flush falls back to a regular state.
  uint64_t MaxPendingCommitPoints = 2;
  // Values shorter than this stay inline in the key index.
  int32_t MinValueSize = 32;
  // Upper bound of the write budget in bytes.
  uint64_t MaxWriteCacheSize = 64ull << 20;
  // Log write-buffer size in bytes.
  uint32_t WALBufferSize = 2u << 20;
  // Log segment size in bytes.
  uint32_t WALSegmentSize = 64u << 20;
  // Log write buffers; more than 1 gives the log its own flusher thread.
  int32_t NumWALBuffers = 1;
  // Commit batches and rollbacks are logged. Without the log only what the trees'
  // states hold survives a crash: each kvstore reopens at the newest state all three of
  // its trees hold, at least that of its last completed Sync, commit point or Rollback
  // (see Open). Fixed for a directory: stored in its "config.json" at the first Open,
  // and a later writable Open with the other value is refused with Invalid
  // ("EnableWAL Expected <stored> Actual <given>").
  bool EnableWAL = true;
  // Tables compress their blocks.
  bool UseCompression = true;
  // Each memory-table flush cycle logs the debug statistics line.
  bool DumpDebugStats = false;
  // Flusher workers of a newly created thread pool; at least 1.
  int32_t NumFlushers = 4;
  // Compactor workers of a newly created thread pool; at least 1. Host callbacks run on
  // them (CompactionCallback, a purge's done), and one that waits for queued background
  // work needs another worker of the pool free, whichever instance keeps
  // them (the wait rule in the Krill class comment).
  int32_t NumCompactors = 4;
  // The instance's memory budget in bytes.
  uint64_t MemoryQuota = 64ull << 20;
  // Share of the budget kept from the block cache for writes, from 0 to 1.
  double WriteCacheRatio = 0.2;
  // The instance keeps a block cache.
  bool EnableBlockCache = false;
  // Key- and sequence-index trees use direct I/O.
  bool EnableDirectIO = false;
  // Every tree verifies its level order after each compaction.
  bool EnableLSMTreeVerification = false;
  // The key index sizes its bloom filters for lookups that miss.
  bool OptimizeBloomFilterForMisses = true;
  // The flush cycle syncs the log when it has written no buffer for longer than this.
  std::chrono::milliseconds WALSyncTime{0};
  // Key order of the trees; bytewise when left empty. Must not call the instance.
  std::function<int(const Slice& a, const Slice& b)> Comparator;
  // Maker of the host's hook for each key-index compaction; may stay empty. Called as
  // the compaction starts, on its thread, and may call the instance as the hook may.
  std::function<std::unique_ptr<CompactionCallback>()> MakeCompactionCallback;
  // Run once by the constructor and before every background task; may stay empty.
  std::function<void()> TaskSetupHook;
  // Told of memory-table memory taken (allocated true) and released; may stay empty.
  std::function<void(size_t bytes, bool allocated)> MemoryUsageCallback;
  // With no FileConstructor, files record I/O statistics.
  bool EnableDefaultFileStats = false;
  // Maker of every file the instance opens; plain files when left empty.
  FileConstructorFunc FileConstructor;
  // Least time between two purger runs of one kvstore. Persisted as whole minutes.
  std::chrono::seconds KVStorePurgerInterval{3600};
  // Purgers that may run at once in the instance.
  uint32_t ActivePurgersLimit = 4;
  // A write looks its key up first to tell an insert from a replace.
  bool EnableUpdateStatusForSet = true;
  // The document's sequence number, from its metadata. Required: Open refuses a
  // configuration without it.
  std::function<uint64_t(const Slice& meta)> GetSeqNum;
  // The document's expiry time in seconds since the epoch, 0 for none.
  std::function<uint64_t(const Slice& meta)> GetExpiryTime;
  // True for a deleted document kept in the key index as a tombstone.
  std::function<bool(const Slice& meta)> IsTombstone;
  // False keeps the document's value inline whatever its size; empty means always true.
  std::function<bool(const Slice& meta)> IsValueSeparable;
  // Purge threshold on a table's share of expired items; a finite number.
  double ExpiryFragThreshold = 0.25;
  // Purge threshold on a table's share of tombstones; a finite number.
  double TombstoneFragThreshold = 0.25;
  // Memory tables per tree; at least 1.
  uint64_t LSMNumMemtables = 2;
  // Every tree's table size limit in bytes.
  uint64_t LSMMaxSSTableSize = 2ull << 20;
  // Every tree's base-level size in bytes.
  uint64_t LSMMaxBaseLevelSize = 4ull << 20;
  // Every tree's level-0 table count.
  uint64_t LSMMaxNumLevel0Tables = 16;
  // Every tree's base-level multiplier level.
  int32_t LSMSizeMultiplierBaseLevel = 1;
  // Each kvstore orders its sequence-index states through a sync-token manager.
  bool EnableLSDSyncQueue = true;
  // Table data-block, index depth and index-block settings of the key and sequence indexes.
  uint64_t KeyTreeBlockSize = 4096;
  uint64_t SeqTreeBlockSize = 4096;
  uint64_t KeyTreeMaxIndexDepth = 3;
  uint64_t SeqTreeMaxIndexDepth = 3;
  uint64_t KeyTreeIndexBlockSize = 4096;
  uint64_t SeqTreeIndexBlockSize = 4096;
  // Compaction read-ahead of the key and sequence indexes in bytes.
  uint64_t CompactionReadAheadSize = 128u << 10;
  // Key- and sequence-index tables align their blocks to 4096 bytes.
  bool KeyTreeAlignBlocks = false;
  bool SeqTreeAlignBlocks = false;
  // Every tree's level fan-out.
  int32_t LSMLevelSizeMultiplier = 10;
  // Every tree's write-stall ratio, a finite number not below 0.
  double LSMBlockWritesThresholdRatio = 8.0;
  // Levels of the key-index, sequence-index and local-index trees.
  int32_t LSMNumLevels = 5;
  int32_t LSDNumLevels = 5;
  int32_t LocalNumLevels = 3;
};

// The instance-wide statistics: the sums over every live kvstore's counters and trees,
// the write-ahead log's counters and the block cache's, with ratios derived from them.
// Every member is zero in a value-initialized record.
//
// Thread-safety: a plain value; the sums are read from live counters at slightly
// different moments, so a record is not a consistent snapshot.
class KRILL_EXPORT Krill::KrillStats {
 public:
  uint64_t NGets = 0;
  uint64_t NSets = 0;
  uint64_t NDeletes = 0;
  uint64_t NCommitBatches = 0;
  uint64_t BytesOutgoing = 0;
  // The log's and all trees' file reads; then compactions' and lookups' share alone.
  uint64_t NReadBytes = 0;
  uint64_t NReadBytesCompact = 0;
  uint64_t NReadBytesGet = 0;
  uint64_t NReadIOs = 0;
  uint64_t NReadIOsGet = 0;
  uint64_t BytesIncoming = 0;
  // The log's and all trees' file writes; then compactions' share alone.
  uint64_t NWriteBytes = 0;
  uint64_t NWriteBytesCompact = 0;
  uint64_t NWriteIOs = 0;
  uint64_t NSyncs = 0;
  uint64_t NCompacts = 0;
  uint64_t NTablesCreated = 0;
  uint64_t NTablesDeleted = 0;
  // Memory: the budgets, then what memory tables, the block cache and in all (memory
  // tables, bloom filters and the block cache) use.
  uint64_t MemoryQuota = 0;
  uint64_t BlockCacheQuota = 0;
  uint64_t WriteCacheQuota = 0;
  uint64_t WriteCacheMemUsed = 0;
  uint64_t BlockCacheMemUsed = 0;
  uint64_t TotalMemUsed = 0;
  // Tables of the current tree pictures (Active) and of every kept state (Total).
  uint64_t ActiveIndexBlocksSize = 0;
  uint64_t ActiveBloomFilterMemUsed = 0;
  uint64_t ActiveDiskUsage = 0;
  uint64_t TotalIndexBlocksSize = 0;
  uint64_t TotalBloomFilterMemUsed = 0;
  uint64_t TotalDiskUsage = 0;
  uint64_t BlockCacheHits = 0;
  uint64_t BlockCacheMisses = 0;
  // Ratios, 0 when their divisor is 0.
  float WriteAmp = 0;      // NWriteBytes / BytesIncoming
  float ReadAmp = 0;       // NReadBytes / BytesOutgoing
  float ReadAmpGet = 0;    // NReadBytesGet / BytesOutgoing
  float ReadIOAmp = 0;     // NReadIOs / NGets
  float BytesPerRead = 0;  // NReadBytesGet / NGets
  // The key, sequence and local indexes of all kvstores, each kind merged.
  LSMTreeStats keyStats;
  LSMTreeStats seqStats;
  LSMTreeStats localStats;
  WALStats walStats;

  // One object of the 41 members under their names: counters as unsigned numbers, the
  // ratios as floating-point numbers, the four records as their own objects.
  nlohmann::json JSON() const;
};

}  // namespace krill
