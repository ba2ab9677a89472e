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

class KVStore;
class LookupBuffer;
class SeqItrCtx;
class Snapshot;

// The engine's facade: the one class a host uses. One instance owns one data directory
// with up to Config::MaxKVStores kvstores (each a key index, a sequence index and a
// local index) and one write-ahead log.
//
// Use: construct, Open once, then the other operations, then destroy. Any operation
// taking a kvstore id refuses ids at or above MaxKVStores with Invalid.
//
// Thread-safety: reads (Get, KeyExists, GetLocal, GetAllLocal, GetRange, GetMaxSeqno,
// NewSeqIterator), the registry operations, SetMemoryQuota and the statistics may be
// called from any thread at once. Commit batches, SyncCommitBatches, Sync,
// NewPersistentSnapshot and Rollback are issued by one writer thread at a time; a
// kvstore created by CreateKVStore outside NewCommitBatch is created on that thread too,
// or while no batch is being written. Open and the destructor run while no other
// thread uses the instance. Kvstores, batches and iterators a host still holds when the
// instance is destroyed stay safe to release afterwards.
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

  // Told of every document a rollback removes: its key, its sequence number and the
  // kvstore's key-index and sequence-index read views from before the rollback.
  using RollbackCallback = std::function<void(const Slice& key, uint64_t seqno, std::shared_ptr<Snapshot>& keySnapshot,
                                              std::shared_ptr<Snapshot>& seqSnapshot)>;

  // The instance's state; defined only inside the library.
  class Impl;

  // ---- Lifecycle ----------------------------------------------------------------------

  // Copies the configuration, runs Config::TaskSetupHook once and logs the settings.
  explicit Krill(const Config& config);
  // Nothing is flushed or synced: call Sync first to keep every executed batch.
  ~Krill();
  Krill(const Krill&) = delete;
  Krill& operator=(const Krill&) = delete;

  // Prepares the data directory, the thread pool and the log and reopens the kvstores
  // on disk. Called once; a second call returns Invalid "Krill is already open".
  Status Open();
  // Splits `quota` bytes between the memory tables and the block cache.
  void SetMemoryQuota(size_t quota);

  // ---- Kvstore registry -----------------------------------------------------------------

  // Opens (or makes) kvstore `id` at `revision`; Exists when the id is taken.
  Status CreateKVStore(uint16_t id, uint32_t revision);
  bool KVStoreExists(uint16_t id);
  // 0 when there is no live kvstore of that id.
  uint32_t GetKVStoreRevision(uint16_t id);
  // Ids of the live kvstores, ascending.
  std::vector<uint16_t> GetKVStoreList();
  // Takes the kvstore out of use, keeping its directory; returns its revision.
  std::pair<Status, uint32_t> SoftDeleteKVStore(uint16_t id);
  // Soft-deletes that revision if live, waits until nobody holds it, removes its
  // directory.
  Status DeleteKVStore(uint16_t id, uint32_t revision);

  // ---- Commit batches ---------------------------------------------------------------------

  // Opens a batch on kvstore `id`, creating it at `revision` when absent. One open
  // batch per instance; the batch is executed or aborted on the thread that opened it.
  Status NewCommitBatch(uint16_t id, std::unique_ptr<CommitBatch>& batch, uint32_t revision);
  Status ExecuteCommitBatch(std::unique_ptr<CommitBatch> batch);
  // Drops the batch's transaction and frees the batch. On a thread other than the one
  // that opened it: Invalid, and the batch stays with the caller, open.
  Status AbortCommitBatch(std::unique_ptr<CommitBatch>&& batch, bool skipWALAbort);

  // ---- Reads ----------------------------------------------------------------------------

  // Point read at the kvstore's current read views; meta and value point into the
  // buffers until their next use.
  Status Get(uint16_t id, const Slice& key, FetchBuffer& keyBuf, FetchBuffer& seqBuf, Slice& meta, Slice& value,
             bool& found);
  // Point read at given read views; `kvstore` may be null.
  Status Get(uint16_t id, const Slice& key, std::shared_ptr<Snapshot> keySnapshot, std::shared_ptr<Snapshot> seqSnapshot,
             FetchBuffer& keyBuf, FetchBuffer& seqBuf, Slice& meta, Slice& value, bool& found,
             std::shared_ptr<KVStore> kvstore);
  // Looks the key up at the key index's latest state (an open batch's writes included).
  Status KeyExists(uint16_t id, const Slice& key, FetchBuffer& buf, Slice& meta, bool& found);
  Status GetLocal(uint16_t id, const Slice& key, FetchBuffer& buf, Slice& value, bool& found,
                  std::shared_ptr<KVStore> kvstore = nullptr);
  Status GetAllLocal(uint16_t id, std::function<void(Slice& key, Slice& value)> callback);
  Status GetRange(uint16_t id, const Slice& startKey, const Slice& endKey,
                  std::function<void(Slice& key, Slice& meta, Slice& value)> callback, bool fetchValue, uint64_t count);
  Status GetMaxSeqno(uint16_t id, uint64_t& seqno);
  // Null when the kvstore does not exist.
  std::unique_ptr<SeqIterator> NewSeqIterator(uint16_t id);

  // ---- Sync, commit points and rollback ------------------------------------------------------

  Status SyncCommitBatches(bool force);
  Status Sync();
  Status NewPersistentSnapshot(uint16_t id);
  Status GetRollbackPoint(uint16_t id, uint64_t seqno, bool& found, CommitPoint& point);
  Status Rollback(uint16_t id, uint64_t seqno, RollbackCallback callback);

  // ---- Compaction and purge control ----------------------------------------------------------

  Status CompactKVStore(uint16_t id, StoreType type);
  Status UpdatePurgeSeqno(uint16_t id, uint64_t seqno);
  Status PurgeKVStore(uint16_t id, bool wait);
  Status PurgeKVStore(uint16_t id, const Slice& low, const Slice& high, std::function<void()> done, bool wait);

  // ---- Statistics ---------------------------------------------------------------------------

  void GetStats(KrillStats& stats);
  // {"keyIndex", "seqIndex", "localIndex"} tree statistics; JSON null without the kvstore.
  nlohmann::json GetKVStoreStats(uint16_t id);

 private:
  friend class KrillTestAccess;

  std::unique_ptr<Impl> impl;
};

// One transaction on one kvstore, made by Krill::NewCommitBatch and handed back to
// ExecuteCommitBatch or AbortCommitBatch. Every operation is logged first (with
// EnableWAL), then applied to the kvstore's trees.
//
// Thread-safety: used only by the thread that opened it.
class KRILL_EXPORT Krill::CommitBatch {
 public:
  ~CommitBatch();
  CommitBatch(const CommitBatch&) = delete;
  CommitBatch& operator=(const CommitBatch&) = delete;

  // Upsert of a document; `found` and `isTombstone` (may be null) tell what it replaced.
  Status Set(const Slice& key, const Slice& meta, const Slice& value, bool* found = nullptr,
             bool* isTombstone = nullptr);
  Status Delete(const Slice& key, const Slice& meta);
  // Upsert and deletion of a host-private document that carries no sequence number.
  Status SetLocal(const Slice& key, const Slice& value);
  Status DeleteLocal(const Slice& key);

 private:
  friend class Krill;
  friend class Krill::Impl;

  CommitBatch(Krill* owner, uint16_t kvID, std::shared_ptr<KVStore> kvstore);
  // Invalid unless this is the instance's open batch.
  Status checkOpen() const;
  // Invalid unless seqno exceeds the kvstore's highest committed sequence number when
  // the batch was opened; otherwise raises the kvstore's maxSeqno to it.
  Status updateSeqno(uint64_t seqno);

  Krill* owner;
  uint16_t kvID;
  // Dropped when the batch is executed.
  std::shared_ptr<KVStore> kvstore;
  // The log's tail right after the batch's EndTx record.
  WALOffset walOffset;
  bool executed = false;
  // The kvstore's highest sequence number when the batch was opened.
  uint64_t startSeqno = 0;
  // The thread that opened the batch and holds the instance's commit mutex for it.
  std::thread::id ownerThread;
  // Reused by every write of the batch, so that writes allocate nothing once warm.
  std::vector<Slice*> pieces;
  std::string keyIndexValue;
  std::string seqIndexValue;
};

// Caller-owned, reusable state of point reads. Slices a read returns point into it and
// stay valid until its next use. Thread-safety: one thread at a time.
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

// A scan of one kvstore in sequence-number order over the live documents, made by
// Krill::NewSeqIterator; it keeps its kvstore alive. Seek positions it; reads see the
// kvstore as it was at the last Seek. Thread-safety: one thread at a time.
class KRILL_EXPORT Krill::SeqIterator {
 public:
  ~SeqIterator();
  SeqIterator(const SeqIterator&) = delete;
  SeqIterator& operator=(const SeqIterator&) = delete;

  // Positions at the first live document with a sequence number in [start, end].
  void Seek(uint64_t start, uint64_t end);
  bool Valid();
  void Next();
  // The current record; its slices stay valid until the iterator moves or dies.
  void GetRecord(Slice& key, Slice& meta, Slice& value, uint64_t& seqno);
  Status GetStatus();

 private:
  friend class Krill;
  friend class Krill::Impl;

  SeqIterator(std::unique_ptr<SeqItrCtx> ctx, Krill* owner, uint16_t kvID);

  std::unique_ptr<SeqItrCtx> ctx;
  Krill* owner;
  uint16_t kvID;
  uint64_t startSeqno = 0;
  uint64_t endSeqno = UINT64_MAX;
};

// A commit point of a kvstore: the commit id (the kvstore's highest sequence number in
// decimal) and the log position recorded with its tree states.
struct KRILL_EXPORT Krill::CommitPoint {
  std::string meta;
  WALOffset offset;
};

// A host's per-compaction hook, made by Config::MakeCompactionCallback each time a
// key-index compaction starts and destroyed when that compaction ends. The engine calls
// it from one background worker at a time; distinct objects may run at once on
// different workers.
class KRILL_EXPORT Krill::CompactionCallback {
 public:
  // True drops the document (its key and metadata) from this compaction. `out` is
  // scratch space that the engine ignores afterwards.
  virtual bool operator()(const Slice& key, const Slice& meta, Slice& out) = 0;
  virtual ~CompactionCallback() = default;

  // The compaction's final status, stored by the engine just before it destroys the object.
  Status status;
};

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

  // Name of the thread pool the instance joins or creates.
  std::string GroupName = "default";
  // No thread pool, no "config.json" check or write, no log replay; writes are refused.
  bool ReadOnly = false;
  // The data directory.
  std::string Path;
  // When set, the instance, its log and its trees log through this logger.
  std::shared_ptr<spdlog::logger> ExternalSpdLogger;
  // Level of the instance's own loggers when no host logger is set.
  std::string LogLevel = "debug";
  // Size of the kvstore table; kvstore ids are below it.
  uint16_t MaxKVStores = 1024;
  // Byte budget of a kvstore's sequence-delta buffer.
  int32_t MaxKVStoreLSDBufferSize = 8192;
  // Fragmentation ratio of the sequence-index tree.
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
  // Commit batches and rollbacks are logged.
  bool EnableWAL = true;
  // Tables compress their blocks.
  bool UseCompression = true;
  // Each memory-table flush cycle logs the debug statistics line.
  bool DumpDebugStats = false;
  // Flusher workers of a newly created thread pool; at least 1.
  int32_t NumFlushers = 4;
  // Compactor workers of a newly created thread pool; at least 1.
  int32_t NumCompactors = 4;
  // The instance's memory budget in bytes.
  uint64_t MemoryQuota = 64ull << 20;
  // Share of the budget kept from the block cache for writes.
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
  // Key order of the trees; bytewise when left empty.
  std::function<int(const Slice& a, const Slice& b)> Comparator;
  // Maker of the host's hook for each key-index compaction; may stay empty.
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
  // The document's sequence number, from its metadata. Required.
  std::function<uint64_t(const Slice& meta)> GetSeqNum;
  // The document's expiry time in seconds since the epoch, 0 for none.
  std::function<uint64_t(const Slice& meta)> GetExpiryTime;
  // True for a deleted document kept in the key index as a tombstone.
  std::function<bool(const Slice& meta)> IsTombstone;
  // False keeps the document's value inline whatever its size; empty means always true.
  std::function<bool(const Slice& meta)> IsValueSeparable;
  // Purge threshold on expired items.
  double ExpiryFragThreshold = 0.25;
  // Purge threshold on tombstones.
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
  // Every tree's write-stall ratio.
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
