#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/krill_bench/bench_stats.h"
#include "util/disk.h"

namespace krill {

// What the report of one run shows.
struct ReportInput {
  const BenchStats* writer = nullptr;  // the writer aggregate; null when no writer thread ran
  const BenchStats* reader = nullptr;  // the reader aggregate; null when no reader thread ran
  // Which amplification figures to show: those the workload measures, and only when the
  // device's I/O counters could be read.
  bool showWriteAmp = false;
  bool showReadAmp = false;
  bool showSpaceAmp = false;
  IOStats before;  // device counters when every thread was ready
  IOStats after;   // and when every thread had been joined
  uint64_t diskUsed = 0;  // bytes the data directory occupies
  uint64_t dataSize = 0;  // bytes of keys and values written, plus 1
  std::string engineStats;  // the engine's statistics text
};

// Prints the text report to `out` and returns the result JSON ("writer", "reader" and
// the amplification figures shown; null when there is nothing to show).
nlohmann::json WriteReport(const ReportInput& input, std::ostream& out);

}  // namespace krill
