#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "libkrill/export.h"
#include "libkrill/file.h"
#include "libkrill/slice.h"
#include "libkrill/stats.h"
#include "libkrill/status.h"

// The host's logger type; a host that sets Config::ExternalSpdLogger includes spdlog itself.
namespace spdlog {
class logger;
}

namespace krill {

// The engine's facade: the one class a host uses. One instance owns one data directory.
class KRILL_EXPORT Krill {
 public:
  class CompactionCallback;
  class Config;
  class KrillStats;

  // The instance's state; defined only inside the library.
  class Impl;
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
