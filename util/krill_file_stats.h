#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/histogram.h"

namespace krill {

// One shard of file statistics: request sizes, requested bytes and latencies of the
// reads, writes, syncs and removals made through FileWithStats by the threads mapped to
// this shard. Thread-safety: every member may be added to from many threads at once
// (histogram adds and the byte counters are atomic); nothing here takes a lock.
struct KrillFileStats {
  using Micros = std::chrono::duration<int64_t, std::micro>;
  using LatencyHistogram = Histogram<Micros, qx::duration_limits<Micros>>;
  using SizeHistogram = Histogram<unsigned long, std::numeric_limits<unsigned long>>;

  // Latency bins: [0, 1), then [2^k, 2^(k+1)) for k = 0..29, then [2^30, max): 32 bins.
  static constexpr int kLatencyFirstExponent = 0;
  static constexpr size_t kLatencyGeneratedBins = 30;
  // Size bins: [0, 2), then [2^k, 2^(k+1)) for k = 1..25, then [2^26, max): 27 bins.
  static constexpr int kSizeFirstExponent = 1;
  static constexpr size_t kSizeGeneratedBins = 25;

  // Throws std::logic_error if a histogram's bins are inconsistent.
  KrillFileStats();
  KrillFileStats(const KrillFileStats&) = delete;
  KrillFileStats& operator=(const KrillFileStats&) = delete;

  LatencyHistogram ReadLatency;
  LatencyHistogram WriteLatency;
  LatencyHistogram SyncLatency;
  LatencyHistogram DestroyLatency;
  SizeHistogram WriteSize;
  SizeHistogram ReadSize;
  std::atomic<uint64_t> ReadBytes{0};
  std::atomic<uint64_t> WriteBytes{0};
};

}  // namespace krill
