/*
 * Checks the bin layout of the latency and size histograms built by the shared shape helpers. It
 * also checks that each value is counted in the bin whose bounds hold it, that verify rejects
 * gaps, overlaps and empty bins, and that GenericBlockTimer records one sample per scope. Bounds
 * are read through bin(i).lower and bin(i).upper, counts through count and total, and BinOf finds
 * the bin for a value.
 */
#include "platform/histogram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "support/histogram_shapes.h"

namespace krill::test {
namespace {

using std::chrono::microseconds;

TEST(HistogramTest, LatencyBinsAreClosedAtBothEnds) {
  LatencyHistogram h = MakeLatencyHistogram();
  EXPECT_NO_THROW(h.verify());
  ASSERT_EQ(h.size(), 32u);
  EXPECT_EQ(h.bin(0).lower, microseconds(0));
  EXPECT_EQ(h.bin(0).upper, microseconds(1));
  // Bins 1..30 are doubling ranges [2^k, 2^(k+1)) in microseconds: bin 1 is [1, 2) and bin 30 is
  // [2^29, 2^30).
  for (size_t k = 0; k < 30; ++k) {
    EXPECT_EQ(h.bin(k + 1).lower, microseconds(int64_t{1} << k)) << k;
    EXPECT_EQ(h.bin(k + 1).upper, microseconds(int64_t{1} << (k + 1))) << k;
  }
  EXPECT_EQ(h.bin(31).lower, microseconds(int64_t{1} << 30));
  // The last bin reaches the largest duration, so every non-negative duration falls inside some
  // bin.
  EXPECT_EQ(h.bin(31).upper, microseconds::max());
}

TEST(HistogramTest, SizeBinsAreClosedAtBothEnds) {
  SizeHistogram h = MakeSizeHistogram();
  EXPECT_NO_THROW(h.verify());
  ASSERT_EQ(h.size(), 27u);
  EXPECT_EQ(h.bin(0).lower, 0u);
  EXPECT_EQ(h.bin(0).upper, 2u);
  EXPECT_EQ(h.bin(1).lower, 2u);
  EXPECT_EQ(h.bin(25).upper, 1ul << 26);
  EXPECT_EQ(h.bin(26).lower, 1ul << 26);
  EXPECT_EQ(h.bin(26).upper, std::numeric_limits<unsigned long>::max());
}

TEST(HistogramTest, ValuesLandInTheirBins) {
  SizeHistogram sizes = MakeSizeHistogram();
  struct Case {
    unsigned long value;
    unsigned long lower;
  };
  // Each pair is a value and the lower bound of the bin it must land in. 4095 goes to [2048, 4096)
  // while 4096 starts the next bin, and the largest value lands in the last bin, which begins at
  // 2^26.
  const Case cases[] = {
      {0, 0}, {1, 0}, {2, 2}, {3, 2}, {4095, 2048}, {4096, 4096}, {8191, 4096},
      {1ul << 26, 1ul << 26}, {std::numeric_limits<unsigned long>::max(), 1ul << 26},
  };
  for (const auto& c : cases) {
    // The count is read before adding because an earlier case may already have hit the same bin; 0
    // and 1 both land in bin 0.
    const size_t before = sizes.count(BinOf(sizes, c.value));
    sizes.add(c.value, 1);
    const size_t bin = BinOf(sizes, c.value);
    EXPECT_EQ(sizes.bin(bin).lower, c.lower) << c.value;
    EXPECT_EQ(sizes.count(bin), before + 1) << c.value;
  }
  // Each case added exactly one, so the total must equal the number of cases, nine.
  EXPECT_EQ(sizes.total(), std::size(cases));

  LatencyHistogram latency = MakeLatencyHistogram();
  // 1500 us lies in [1024, 2048), so its count of 3 appears in the bin that 1024 selects.
  latency.add(microseconds(1500), 3);
  EXPECT_EQ(latency.count(BinOf(latency, microseconds(1024))), 3u);
  EXPECT_EQ(latency.bin(BinOf(latency, microseconds(1500))).lower, microseconds(1024));
  EXPECT_EQ(latency.total(), 3u);
}

// A generator that hands out fixed bins, to build histograms verify must refuse.
struct ListGenerator {
  std::vector<HistogramBin<unsigned long>> bins;
  size_t next = 0;
  HistogramBin<unsigned long> operator()() { return bins[next++]; }
};

TEST(HistogramTest, VerifyRefusesBrokenBins) {
  struct Case {
    const char* name;
    std::vector<HistogramBin<unsigned long>> bins;
  };
  const Case cases[] = {
      {"gap between bins", {{1, 2}, {4, 8}}},
      {"overlapping bins", {{1, 4}, {2, 8}}},
      {"empty bin", {{1, 2}, {2, 2}, {2, 8}}},
  };
  for (const auto& c : cases) {
    // The size argument sets how many bins the generator is asked for. Only verify is expected to
    // throw, so construction must accept the broken bins.
    Histogram<unsigned long> h(ListGenerator{c.bins}, c.bins.size());
    EXPECT_THROW(h.verify(), std::logic_error) << c.name;
  }
  Histogram<unsigned long> good(ListGenerator{{{1, 2}, {2, 8}}}, 2);
  EXPECT_NO_THROW(good.verify());
  // Two generated bins give a size of 4, so the histogram holds two bins beyond those the
  // generator supplies.
  EXPECT_EQ(good.size(), 4u);
}

TEST(GenericBlockTimerTest, AddsTheScopeDurationOnce) {
  LatencyHistogram h = MakeLatencyHistogram();
  {
    // The timer adds the scope's elapsed time to h when it is destroyed at the closing brace.
    GenericBlockTimer<LatencyHistogram> timer(&h);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_EQ(h.total(), 1u);
  // A sleep of 3 ms takes at least 3000 us, so the sample sits in [2048, 4096) or above.
  uint64_t atLeast2048 = 0;
  // Sums the counts of every bin whose lower bound is 2048 us or more, so a sample recorded in the
  // wrong unit or in a lower bin fails the check.
  for (size_t i = 0; i < h.size(); ++i)
    if (h.bin(i).lower >= microseconds(2048)) atLeast2048 += h.count(i);
  EXPECT_EQ(atLeast2048, 1u);

  { GenericBlockTimer<LatencyHistogram> noHistogram(nullptr); }
  EXPECT_EQ(h.total(), 1u);
}

}  // namespace
}  // namespace krill::test
