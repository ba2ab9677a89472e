#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "libkrill/file.h"
#include "libkrill/slice.h"
#include "libkrill/wal_offset.h"
#include "lsm/arena.h"
#include "lsm/comparator.h"
#include "lsm/gc_filter.h"
#include "lsm/sstable_config.h"
#include "util/file_impl.h"

namespace krill {

class BlockCache;
class TaskQueue;

// The settings of one tree. The engine fills one per tree before creating it; the tree
// keeps its own copy. A plain value, copied member by member.
//
// Nineteen members are persisted in the tree's "config.json" (see EncodeJSON); at a
// reopen the stored compression, bloom-filter and data-block-size settings must match,
// the requested level count must not exceed the stored one, and the stored initial
// commit information replaces the requested one.
struct LSMTreeConfig {
  std::string Path;
  krill::WALOffset InitWALOffset;
  std::string InitMeta;
  std::string UID;
  uint64_t MaxMemtableSize = 1048576;
  uint64_t NumMemtables = 2;
  uint64_t MaxSSTableSize = 2097152;
  uint64_t MaxBaseLevelSize = 4194304;
  uint64_t MaxNumLevel0Tables = 4;
  int SizeMultiplierBaseLevel = 1;
  uint64_t SSTableDataBlockSize = 16384;
  uint64_t SSTableIndexBlockSize = 4096;
  uint64_t CompactionReadAheadSize = 131072;
  uint64_t SSTableMaxIndexDepth = 3;
  bool EnableDirectIO = false;
  bool EnableBloomFilter = true;
  bool OptimizeBloomFilterForMisses = true;
  int LevelSizeMultiplier = 10;
  bool EnableDynamicLevelSizes = true;
  double BlockWritesThresholdRatio = 2.0;
  uint64_t CompactionWaitMicros = 1000;
  int NumLevels = 5;
  krill::Comparator Comparator = compareSlice;
  bool UseCompression = true;
  bool OwnCompactionWorkers = false;
  bool OwnFlushWorker = false;
  std::function<void()> TaskSetupHook;
  // Shared queues of the engine's thread pool; empty means flushes run on the caller's
  // thread and no compaction or purge task is queued.
  std::shared_ptr<TaskQueue> FlushQueue;
  std::shared_ptr<TaskQueue> CompactionQueue;
  // Shared with every table of the engine; not owned, may be null.
  krill::BlockCache* BlockCache = nullptr;
  bool CompactionCachingMode = false;
  bool CacheDataBlocks = false;
  int MaxConcurrentCompactions = 4;
  std::shared_ptr<spdlog::logger> ExternalSpdLogger;
  std::string LogLevel = "info";
  bool EnableCompactVerification = true;
  // Called with true for flushes, false for compactions; never with treeMutex held, so
  // the context (made and destroyed there) may run code that reads the tree.
  std::function<std::unique_ptr<GCContext>(bool)> MakeGCContext;
  krill::MergeOperator MergeOperator;
  // A delta chain the merge operator leaves unresolved for want of a base stands for
  // nothing once nothing lies beneath: compactions into the bottom level drop it, as
  // they drop deletions. For trees whose deltas only ever retire what lies below them.
  bool DropUnresolvedDeltasAtBottom = false;
  std::function<size_t(const Slice&, const Slice&)> LogicalSizeEstimator;
  MemoryCallback MemoryUsageCallback;
  uint64_t StateSyncIntervalMs = 20000;
  uint64_t StateSyncBytes = 67108864;
  uint64_t MaxPersistentSnapshots = 10;
  bool IsLSD = false;
  bool EnableLSDFragmentationRule = false;
  uint64_t LSDMinBottomLevelBytes = 4194304;
  uint64_t MaxBottomLevelSSTableSize = 16777216;
  double LSDFragmentationRatio = 1.0;
  uint64_t MaxPurgeBatchTables = 4;
  std::function<std::unique_ptr<SSTableUserStatsBuilder>()> MakeUserStatsBuilder;
  // Over a table's stored user statistics: true when a purge pass rewrites the table.
  std::function<bool(const Slice&)> PurgePredicate;
  bool ReadOnly = false;
  // The open leaves what it would remove (orphaned tables, superseded, rolled-back and
  // damaged state files, a temporary configuration) to LSMTree::RemoveOpenLeftovers,
  // and what it would add (a missing directory or "config.json") to
  // LSMTree::MakeOpenAdditions, for an owner whose own open may still fail after the
  // tree's. Until then new tables are numbered above the orphaned ones, and the state
  // files go before the tree writes its first state. Not persisted.
  bool DeferOpenCleanup = false;
  bool SyncStateOnClose = true;
  bool AlignBlocks = false;
  FileConstructorFunc FileConstructor = DefaultFileConstructor;
  // Makes the test that a queued tree state must pass before it is written.
  std::function<std::function<bool()>()> MakeStateReadyCheck;
  // Called before a state is queued; the function it returns is called after the write.
  std::function<std::function<void()>()> BeginStateSync;
  // Called once a state file may have been written (a sync, or a pending state's turn),
  // on the thread that wrote it, which may hold the tree's mutex: it must not call the
  // tree back but through the state-keeping calls (KeepState, ReleaseState,
  // GetStateIdentities). Not persisted.
  std::function<void()> StateWritten;

  // The nineteen persisted members as a JSON object (keys sorted by the JSON library).
  nlohmann::json EncodeJSON() const;
  // Reads the nineteen persisted members; every key is required. A missing key or a
  // value of the wrong kind throws the JSON library's exception.
  void DecodeJSON(const nlohmann::json& j);
};

}  // namespace krill
