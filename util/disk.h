#pragma once

#include <cstdint>
#include <string>

// Disk probes for the benchmark program. This build measures nothing: every probe
// reports "not available" and leaves the caller's records as they were, which the
// benchmark handles by skipping the figures that need them. Thread-safe.
namespace krill {

// The block device behind a path. The benchmark only passes it back to GetIOStats.
struct IODevice {
  std::string name;
};

// Cumulative I/O counters of a device, seven 64-bit words; the benchmark reads
// readIOs (word 1), readBytes (word 3) and writeBytes (word 4).
struct IOStats {
  uint64_t timestamp = 0;
  uint64_t readIOs = 0;
  uint64_t writeIOs = 0;
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
  uint64_t readTime = 0;
  uint64_t writeTime = 0;
};

// Non-zero when `device` was filled for `path`. Here: 0, nothing filled.
int GetIODevice(const std::string& path, IODevice& device);

// Non-zero when `stats` was filled. Here: 0, nothing filled.
int GetIOStats(const IODevice& device, IOStats& stats);

// Bytes the path occupies on disk. Here: sets `used` to 0 and returns 0.
int GetDiskUsed(const std::string& path, uint64_t& used);

}  // namespace krill
