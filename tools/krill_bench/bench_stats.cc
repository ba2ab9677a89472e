/*
 * Turns the raw counters of BenchStats into duration, throughput and MB/s figures, as JSON or as a
 * text block, and folds per-thread stats into an aggregate. JSON() and String() print only the
 * latency percentiles cached in latencyJSON, and Merge is the only code here that fills that
 * cache, so a BenchStats that was never merged into reports null latencies.
 */
#include "tools/krill_bench/bench_stats.h"

#include <sstream>
#include <utility>

namespace krill {

namespace {

// Whole milliseconds of the span, and seconds with 10 us added so a span of 0 ms
// still divides.
struct Span {
  int64_t ms;
  double secs;
};

// The division truncates to whole ms. For example, end - start = 2,500,000 ns gives ms = 2 and
// secs = 0.00201.
Span spanOf(const BenchStats& stats) {
  const int64_t ms = (stats.end - stats.start) / 1000000;
  return {ms, (static_cast<double>(ms) + 0.01) / 1000};
}

// Divides by 1024 twice, so the "MB/s" figures are in mebibytes.
double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / 1024 / 1024; }

}  // namespace

nlohmann::json LatencyEstimator::JSON() const {
  static const std::pair<const char*, double> kPercentiles[] = {
      {"p50", 0.5}, {"p80", 0.8}, {"p90", 0.9}, {"p95", 0.95}, {"p99", 0.99}, {"p99.9", 0.999}, {"p99.99", 0.9999}};
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, pct] : kPercentiles) j[key] = hist.percentileEstimate(pct);
  return j;
}

void BenchStats::Merge(const BenchStats& other) {
  // A start of 0 means "not set", so the first merge adopts the other's start, and later merges
  // keep the earliest one.
  if (start == 0 || other.start < start) start = other.start;
  if (other.end > end) end = other.end;
  notFound += other.notFound;
  count += other.count;
  bytes += other.bytes;
  latency.hist.merge(other.latency.hist);
  // Recomputed after every merge, so the cache always reflects the whole merged histogram.
  latencyJSON = latency.JSON();
}

nlohmann::json BenchStats::JSON() const {
  const Span span = spanOf(*this);
  nlohmann::json j;
  if (notFound != 0) j["NotFound"] = notFound;
  j["Count"] = count;
  j["Bytes"] = bytes;
  j["Duration"] = span.ms;
  j["Throughput"] = static_cast<double>(count) / span.secs;
  j["MBps"] = mebibytes(bytes) / span.secs;
  j["Latency(us)"] = latencyJSON;
  return j;
}

std::string BenchStats::String() const {
  const Span span = spanOf(*this);
  std::ostringstream out;
  if (notFound != 0) out << "NotFound:" << notFound << ", ";
  out << "Count:" << count << ", Bytes:" << bytes << ", Duration:" << span.ms << "ms\nThroughput:"
      << static_cast<double>(count) / span.secs << " docs/s, " << mebibytes(bytes) / span.secs << " MB/s"
      << "\nLatency (us):\n"
      << latencyJSON.dump(4) << "\n";
  return out.str();
}

}  // namespace krill
