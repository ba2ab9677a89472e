#pragma once

#include <cstdint>
#include <string>

#include "libkrill/krill.h"
#include "libkrill/stats.h"
#include "lsm/block_cache.h"

namespace krill {

// One kvstore's own counters, read by the caller from the kvstore's atomics.
struct KVStoreCounters {
  uint64_t NGets = 0;
  uint64_t NSets = 0;
  uint64_t NDeletes = 0;
  uint64_t NCommitBatches = 0;
  uint64_t BytesOutgoing = 0;
  uint64_t BytesIncoming = 0;
};

// Builds the instance-wide statistics record from its sources: the block cache, the
// log's record, and each kvstore's counters with its three trees' records. Finish then
// derives the file and memory totals from the merge of all trees and the log, and the
// five ratios.
//
// Thread-safety: none; one builder serves one statistics request on one thread.
class KrillStatsBuilder {
 public:
  // Sums the partitions' capacities, used bytes, hits and misses. Called only by an
  // instance that keeps a block cache; without one those four members stay 0.
  void AddBlockCache(BlockCache& cache);

  void SetWALStats(const WALStats& walStats);

  // Adds the counters and merges each tree's record into the record of its kind.
  void AddKVStore(const KVStoreCounters& counters, LSMTreeStats keyStats, LSMTreeStats seqStats,
                  LSMTreeStats localStats);

  // The record, with the budgets given: memoryQuota is the instance's memory budget and
  // writeCacheSize its write budget per memory table.
  Krill::KrillStats Finish(uint64_t memoryQuota, uint64_t writeCacheSize);

 private:
  Krill::KrillStats stats;
};

// The one-line summary of amplification and memory that the flush cycle logs at info
// level when "DumpDebugStats" is set:
// "DebugStats: writeamp:{} (wal:{}, keyIndex:{}({}), seqAmp:{}({})), bytesperread:{},
// readioamp:{}, writecachesize:{}, bfsize:{}, indexsize:{}". The shares of the log and of
// each index are of all trees' incoming bytes (plus 0.01, so an idle instance prints 0);
// each index's own amplification divides by its own incoming bytes unguarded, so a tree
// that took no writes shows inf or nan.
std::string debugStatsLine(const Krill::KrillStats& stats);

}  // namespace krill
