#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace krill {

// A histogram of signed 64-bit values over equal-width buckets, keeping a count and a
// sum per bucket so that percentiles can be estimated from each bucket's average rather
// than from its midpoint. Bucket 0 takes every value below `min`, the last bucket every
// value at or above `max`; bucket i in between holds [min + (i - 1) * width, min + i * width).
// Buckets are allocated in chunks as values first land in them: a latency histogram has
// a million buckets, of which a run touches a few.
// Not thread-safe: one owner adds, and merges happen after the adding threads are done.
class BucketedHistogram {
 public:
  // REQUIRES: width > 0, min < max.
  BucketedHistogram(int64_t width, int64_t min, int64_t max);

  BucketedHistogram(const BucketedHistogram&) = delete;
  BucketedHistogram& operator=(const BucketedHistogram&) = delete;

  void add(int64_t value);

  // Adds every bucket of `other` to this one.
  // REQUIRES: other has the same width, min and max.
  void merge(const BucketedHistogram& other);

  // The value below which the fraction `pct` (in [0, 1]) of the added values lies,
  // estimated by assuming that the bucket holding it has its median at its average,
  // with values spread evenly on either side of it up to the bucket's bounds. The
  // open-ended outer buckets are taken to reach twice as far beyond min (or max) as
  // their average. 0 when the histogram is empty.
  int64_t percentileEstimate(double pct) const;

  size_t numBuckets() const { return bucketTotal; }
  uint64_t bucketCount(size_t index) const;
  // Integer average of the bucket's values; 0 for an empty bucket.
  int64_t bucketAverage(size_t index) const;
  // Bounds of a bucket: [bucketMin, bucketMax).
  int64_t bucketMin(size_t index) const;
  int64_t bucketMax(size_t index) const;
  uint64_t totalCount() const;

 private:
  struct Bucket {
    int64_t sum = 0;
    uint64_t count = 0;
  };

  // Buckets per chunk: 16 KiB, about 10 ms of latencies at the benchmark's width.
  static constexpr size_t kChunkBuckets = 1024;

  size_t bucketIndex(int64_t value) const;
  size_t chunkSize(size_t chunk) const;
  // The bucket, its chunk allocated if need be.
  Bucket& bucketAt(size_t index);
  // The bucket, or null while its chunk holds nothing.
  const Bucket* findBucket(size_t index) const;
  // The bucket holding percentile pct, with the cumulative fractions of the values in
  // the buckets before it (low) and up to and including it (high); both are 0 when empty.
  size_t percentileBucket(double pct, double& low, double& high) const;

  int64_t width;
  int64_t min;
  int64_t max;
  size_t bucketTotal;
  std::vector<std::unique_ptr<Bucket[]>> chunks;  // null: no value in that chunk yet
};

}  // namespace krill
