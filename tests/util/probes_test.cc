#include <gtest/gtest.h>

#include <cstddef>

#include "util/disk.h"
#include "util/memory.h"

namespace krill {
namespace {

// The probes measure nothing in this build: each says so and leaves its records alone.
TEST(ProbesTest, ReportNothingAvailable) {
  IODevice device{"keep"};
  EXPECT_EQ(GetIODevice("/tmp", device), 0);
  EXPECT_EQ(device.name, "keep");

  IOStats stats;
  stats.readIOs = 11;
  stats.writeBytes = 12;
  EXPECT_EQ(GetIOStats(device, stats), 0);
  EXPECT_EQ(stats.readIOs, 11u);
  EXPECT_EQ(stats.writeBytes, 12u);

  uint64_t used = 99;
  EXPECT_EQ(GetDiskUsed("/tmp", used), 0);
  EXPECT_EQ(used, 0u);

  uint64_t value = 77;
  EXPECT_FALSE(GetProcessRSS(value));
  EXPECT_FALSE(GetSysMemAvailable(value));
  EXPECT_FALSE(BlockSysMemory(value));
  EXPECT_EQ(value, 77u);
}

// The benchmark reads words 1, 3 and 4 of the record.
static_assert(sizeof(IOStats) == 7 * sizeof(uint64_t));
static_assert(offsetof(IOStats, readIOs) == 1 * sizeof(uint64_t));
static_assert(offsetof(IOStats, readBytes) == 3 * sizeof(uint64_t));
static_assert(offsetof(IOStats, writeBytes) == 4 * sizeof(uint64_t));

}  // namespace
}  // namespace krill
