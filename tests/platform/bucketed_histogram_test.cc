#include "platform/bucketed_histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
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

// Values over the whole latency range: below and around the minimum, the low buckets a
// run fills most, a cluster around 10240 us, the top of the range and beyond the maximum.
// Drawn from the raw mt19937_64 stream, which is the same on every platform.
std::vector<int64_t> spreadValues() {
  std::mt19937_64 rng(20261215);
  std::vector<int64_t> values;
  for (int i = 0; i < 5000; ++i) {
    const uint64_t r = rng();
    const auto below = [&](uint64_t span) { return static_cast<int64_t>(r % span); };
    switch (r % 8) {
      case 0: values.push_back(below(20) - 10); break;
      case 1: values.push_back(10000000 + below(5000000)); break;
      case 2: values.push_back(10000000 - 20000 + below(20000)); break;
      case 3: values.push_back(10240 - 50 + below(100)); break;
      default: values.push_back(below(3000)); break;
    }
  }
  return values;
}

// Buckets are allocated as values first reach them; every bucket, touched or not, still
// reports what a histogram holding all its buckets from the start reported, and so do
// the percentiles (the figures below were taken from such a histogram).
TEST(BucketedHistogramTest, BucketsMadeOnFirstUseKeepCountsAndPercentiles) {
  BucketedHistogram h = makeLatencyHistogram();
  const std::vector<int64_t> values = spreadValues();
  std::map<size_t, std::pair<int64_t, uint64_t>> want;  // bucket -> sum, count
  for (int64_t v : values) {
    h.add(v);
    const size_t index = v < 10 ? 0 : v >= 10000000 ? 1000000 : static_cast<size_t>((v - 10) / 10) + 1;
    want[index].first += v;
    ++want[index].second;
  }
  ASSERT_EQ(h.numBuckets(), 999999u + 2);
  EXPECT_EQ(h.totalCount(), values.size());
  for (size_t i = 0; i < h.numBuckets(); ++i) {
    const auto it = want.find(i);
    const uint64_t count = it == want.end() ? 0 : it->second.second;
    const int64_t average = count == 0 ? 0 : it->second.first / static_cast<int64_t>(count);
    ASSERT_EQ(h.bucketCount(i), count) << "bucket " << i;
    ASSERT_EQ(h.bucketAverage(i), average) << "bucket " << i;
  }

  const std::pair<double, int64_t> percentiles[] = {
      {0.0, -12},          {0.1, 4},           {0.5, 2251},        {0.8, 9988720},     {0.9, 11085888},
      {0.95, 12997664},    {0.99, 14527084},   {0.999, 14871204},  {0.9999, 14905616}, {1.0, 14909440}};
  for (const auto& [pct, estimate] : percentiles) EXPECT_EQ(h.percentileEstimate(pct), estimate) << pct;
}

// Each side holds buckets the other has never touched, in both directions.
TEST(BucketedHistogramTest, MergeEqualsAddingEverythingToOne) {
  BucketedHistogram a = makeLatencyHistogram();
  BucketedHistogram b = makeLatencyHistogram();
  BucketedHistogram all = makeLatencyHistogram();
  for (int64_t v = 0; v < 3000; v += 7) {
    (v % 2 ? a : b).add(v);
    all.add(v);
  }
  for (int64_t v : {int64_t{-3}, int64_t{50000}, int64_t{20000000}}) {
    b.add(v);
    all.add(v);
  }
  for (int64_t v : {int64_t{200000}, int64_t{9999999}}) {
    a.add(v);
    all.add(v);
  }
  a.merge(b);
  EXPECT_EQ(a.totalCount(), all.totalCount());
  for (size_t i = 0; i < all.numBuckets(); ++i) {
    ASSERT_EQ(a.bucketCount(i), all.bucketCount(i)) << "bucket " << i;
    ASSERT_EQ(a.bucketAverage(i), all.bucketAverage(i)) << "bucket " << i;
  }
  for (double pct : {0.0, 0.5, 0.8, 0.9, 0.95, 0.99, 0.999, 0.9999, 1.0})
    EXPECT_EQ(a.percentileEstimate(pct), all.percentileEstimate(pct)) << pct;
}

}  // namespace
}  // namespace krill
