#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/bucketed_histogram.h"

namespace krill {

// Steady-clock time in nanoseconds.
inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Latencies of one thread's operations, in microseconds: each sample is the time from
// the end of the previous operation to the end of this one. Not thread-safe.
struct LatencyEstimator {
  LatencyEstimator() : hist(10, 10, 10000000) {}

  // Percentile estimates in microseconds under "p50", "p80", "p90", "p95", "p99",
  // "p99.9" and "p99.99".
  nlohmann::json JSON() const;

  int64_t last = 0;  // steady-clock nanoseconds at the end of the previous operation
  BucketedHistogram hist;
};

// Counts, bytes, time span and latencies of one workload thread, or of an aggregate of
// threads. Not thread-safe: a thread fills its own, the driver merges after joining it.
struct BenchStats {
  // Books `ops` operations moving `moved` bytes that ended now, as one latency sample.
  void Account(uint64_t ops, uint64_t moved) {
    count += ops;
    const int64_t now = SteadyNanos();
    latency.hist.add((now - latency.last) / 1000);
    latency.last = now;
    bytes += moved;
  }

  // Folds one thread's statistics into this aggregate: the widest time span, summed
  // counters and the union of the latency samples.
  void Merge(const BenchStats& other);

  // "NotFound" (only when not 0), "Count", "Bytes", "Duration" (ms), "Throughput"
  // (operations/s), "MBps" and "Latency(us)".
  nlohmann::json JSON() const;
  // The same figures as a text block for the report.
  std::string String() const;

  int64_t start = 0;  // steady-clock nanoseconds; 0 = not set
  int64_t end = 0;
  LatencyEstimator latency;
  uint64_t notFound = 0;
  uint64_t count = 0;
  uint64_t bytes = 0;
  nlohmann::json latencyJSON;  // null until something was merged
};

}  // namespace krill
