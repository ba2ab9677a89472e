#include "platform/bucketed_histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace krill {
namespace {

// The benchmark's latency shape: width 10 over [10, 10000000) microseconds.
BucketedHistogram makeLatencyHistogram() { return BucketedHistogram(10, 10, 10000000); }

TEST(BucketedHistogramTest, BucketsCoverTheRangeWithOpenEnds) {
  BucketedHistogram h = makeLatencyHistogram();
  ASSERT_EQ(h.numBuckets(), 999999u + 2);
  EXPECT_EQ(h.bucketMin(0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(h.bucketMax(0), 10);
  EXPECT_EQ(h.bucketMin(1), 10);
  EXPECT_EQ(h.bucketMax(1), 20);
  EXPECT_EQ(h.bucketMin(999999), 9999990);
  EXPECT_EQ(h.bucketMax(999999), 10000000);
  EXPECT_EQ(h.bucketMin(1000000), 10000000);
  EXPECT_EQ(h.bucketMax(1000000), std::numeric_limits<int64_t>::max());

  for (int64_t v : {int64_t{-5}, int64_t{9}, int64_t{10}, int64_t{19}, int64_t{20}, int64_t{9999999},
                    int64_t{10000000}, int64_t{50000000}})
    h.add(v);
  EXPECT_EQ(h.bucketCount(0), 2u);
  EXPECT_EQ(h.bucketAverage(0), 2);  // (-5 + 9) / 2
  EXPECT_EQ(h.bucketCount(1), 2u);
  EXPECT_EQ(h.bucketCount(2), 1u);
  EXPECT_EQ(h.bucketCount(999999), 1u);
  EXPECT_EQ(h.bucketCount(1000000), 2u);
  EXPECT_EQ(h.bucketAverage(1000000), 30000000);
  EXPECT_EQ(h.totalCount(), 8u);
}

TEST(BucketedHistogramTest, RangeThatIsNotWholeWidthsGetsAPartialLastBucket) {
  BucketedHistogram h(10, 0, 25);
  ASSERT_EQ(h.numBuckets(), 3u + 2);
  EXPECT_EQ(h.bucketMin(3), 20);
  EXPECT_EQ(h.bucketMin(4), 25);
}

TEST(BucketedHistogramTest, EmptyHistogramEstimatesZero) {
  BucketedHistogram h = makeLatencyHistogram();
  EXPECT_EQ(h.percentileEstimate(0.5), 0);
  EXPECT_EQ(h.percentileEstimate(0.9999), 0);
}

// The estimate puts a bucket's median at its average and spreads the values evenly
// between the bucket's bounds and that average.
struct PercentileCase {
  const char* name;
  std::vector<int64_t> values;
  double pct;
  int64_t want;
};

class BucketedHistogramPercentileTest : public testing::TestWithParam<PercentileCase> {};

TEST_P(BucketedHistogramPercentileTest, Estimates) {
  const PercentileCase& c = GetParam();
  BucketedHistogram h = makeLatencyHistogram();
  for (int64_t v : c.values) h.add(v);
  EXPECT_EQ(h.percentileEstimate(c.pct), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BucketedHistogramPercentileTest,
    testing::Values(
        // [10, 20) holds 2 of 3 values with average 15: its share of percentiles is [0, 2/3].
        PercentileCase{"BelowTheBucketMedian", {15, 15, 25}, 0.1, 11},      // 10 + 5 * 0.1 / (1/3)
        PercentileCase{"AboveTheBucketMedian", {15, 15, 25}, 0.5, 17},      // 15 + 5 * (0.5 - 1/3) / (1/3)
        PercentileCase{"InTheNextBucket", {15, 15, 25}, 0.95, 28},          // 25 + 5 * (0.95 - 5/6) / (1/6)
        PercentileCase{"AtTheBucketMedian", {14, 14, 14, 14}, 0.5, 14},
        PercentileCase{"OneValueBucket", {14, 14, 14, 14}, 0.9, 18},        // 14 + 6 * 0.8
        // Below the minimum the bucket is taken to reach as far below the average as the
        // average lies below the minimum: [-10, 10] around an average of 0.
        PercentileCase{"BelowMinimumLow", {0, 0, 0, 0}, 0.25, -5},
        PercentileCase{"BelowMinimumHigh", {0, 0, 0, 0}, 0.9, 8},
        // Above the maximum likewise: [1e7, 3e7] around an average of 2e7.
        PercentileCase{"AboveMaximum", {20000000, 20000000}, 0.75, 25000000},
        // Empty buckets between values take no share.
        PercentileCase{"SkipsEmptyBuckets", {14, 5014}, 0.99, 5019}),  // 5014 + 6 * (0.99 - 0.75) / 0.25
    [](const testing::TestParamInfo<PercentileCase>& info) { return info.param.name; });

TEST(BucketedHistogramTest, MergeEqualsAddingEverythingToOne) {
  BucketedHistogram a = makeLatencyHistogram();
  BucketedHistogram b = makeLatencyHistogram();
  BucketedHistogram all = makeLatencyHistogram();
  for (int64_t v = 0; v < 3000; v += 7) {
    (v % 2 ? a : b).add(v);
    all.add(v);
  }
  b.add(20000000);
  all.add(20000000);
  a.merge(b);
  EXPECT_EQ(a.totalCount(), all.totalCount());
  for (double pct : {0.0, 0.5, 0.8, 0.9, 0.95, 0.99, 0.999, 0.9999, 1.0})
    EXPECT_EQ(a.percentileEstimate(pct), all.percentileEstimate(pct)) << pct;
}

}  // namespace
}  // namespace krill
