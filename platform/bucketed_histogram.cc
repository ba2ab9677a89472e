/*
 * Maps each value to a bucket index, and stores buckets in fixed-size chunks that are allocated on
 * the first write. Readers treat a chunk that is not yet allocated as all zeros.
 * percentileEstimate asks percentileBucket for the bucket and the cumulative fractions around it.
 * It then interpolates linearly from the bucket's lower bound to its average, and from the average
 * to its upper bound.
 */
#include "platform/bucketed_histogram.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace krill {

BucketedHistogram::BucketedHistogram(int64_t width, int64_t min, int64_t max) : width(width), min(min), max(max) {
  assert(width > 0 && min < max);
  // A range that is not a whole number of widths gets a last, partly used bucket.
  int64_t inner = (max - min) / width;
  // Example: with min 0, max 10 and width 3, the quotient is 3, and 9 < 10 raises it to 4, giving
  // buckets [0,3) to [9,12); bucketTotal is then 6 with the two outer buckets.
  if (inner * width < max - min) ++inner;
  bucketTotal = static_cast<size_t>(inner) + 2;
  // Rounds up: 1,000,002 buckets need 977 chunks of 1024.
  chunks.resize((bucketTotal + kChunkBuckets - 1) / kChunkBuckets);
}

size_t BucketedHistogram::bucketIndex(int64_t value) const {
  if (value < min) return 0;
  if (value >= max) return bucketTotal - 1;
  // Example: with min 0 and width 3, value 7 gives 7 / 3 + 1 = 3, which is bucket [6,9).
  return static_cast<size_t>((value - min) / width) + 1;
}

size_t BucketedHistogram::chunkSize(size_t chunk) const {
  // Only the last chunk can be short: with 1030 buckets, chunk 1 holds 6.
  return std::min(kChunkBuckets, bucketTotal - chunk * kChunkBuckets);
}

BucketedHistogram::Bucket& BucketedHistogram::bucketAt(size_t index) {
  std::unique_ptr<Bucket[]>& chunk = chunks[index / kChunkBuckets];
  // make_unique<Bucket[]> value-initialises, so a new chunk starts with zero sums and counts.
  if (!chunk) chunk = std::make_unique<Bucket[]>(chunkSize(index / kChunkBuckets));
  return chunk[index % kChunkBuckets];
}

const BucketedHistogram::Bucket* BucketedHistogram::findBucket(size_t index) const {
  const std::unique_ptr<Bucket[]>& chunk = chunks[index / kChunkBuckets];
  return chunk ? &chunk[index % kChunkBuckets] : nullptr;
}

void BucketedHistogram::add(int64_t value) {
  Bucket& bucket = bucketAt(bucketIndex(value));
  bucket.sum += value;
  ++bucket.count;
}

void BucketedHistogram::merge(const BucketedHistogram& other) {
  assert(other.width == width && other.min == min && other.max == max);
  for (size_t c = 0; c < chunks.size(); ++c) {
    // Skipping other's absent chunks and empty buckets means merging never allocates a chunk of
    // ours that would stay empty.
    if (!other.chunks[c]) continue;
    const size_t first = c * kChunkBuckets;
    for (size_t i = 0; i < chunkSize(c); ++i) {
      const Bucket& from = other.chunks[c][i];
      if (from.count == 0) continue;
      Bucket& to = bucketAt(first + i);
      to.sum += from.sum;
      to.count += from.count;
    }
  }
}

uint64_t BucketedHistogram::bucketCount(size_t index) const {
  const Bucket* bucket = findBucket(index);
  return bucket ? bucket->count : 0;
}

int64_t BucketedHistogram::bucketAverage(size_t index) const {
  const Bucket* bucket = findBucket(index);
  // Integer division truncates toward zero.
  return bucket == nullptr || bucket->count == 0 ? 0 : bucket->sum / static_cast<int64_t>(bucket->count);
}

int64_t BucketedHistogram::bucketMin(size_t index) const {
  if (index == 0) return std::numeric_limits<int64_t>::min();
  if (index == bucketTotal - 1) return max;
  return min + static_cast<int64_t>(index - 1) * width;
}

int64_t BucketedHistogram::bucketMax(size_t index) const {
  if (index == bucketTotal - 1) return std::numeric_limits<int64_t>::max();
  return min + static_cast<int64_t>(index) * width;
}

uint64_t BucketedHistogram::totalCount() const {
  uint64_t total = 0;
  for (size_t c = 0; c < chunks.size(); ++c) {
    if (!chunks[c]) continue;
    for (size_t i = 0; i < chunkSize(c); ++i) total += chunks[c][i].count;
  }
  return total;
}

size_t BucketedHistogram::percentileBucket(double pct, double& low, double& high) const {
  low = 0.0;
  high = 0.0;
  const uint64_t total = totalCount();
  // Returns low == high == 0, which percentileEstimate reads as empty.
  if (total == 0) return 1;

  uint64_t cumulative = 0;
  size_t lastFilled = 0;
  for (size_t c = 0; c < chunks.size(); ++c) {
    if (!chunks[c]) continue;
    for (size_t i = 0; i < chunkSize(c); ++i) {
      const Bucket& bucket = chunks[c][i];
      if (bucket.count == 0) continue;
      // low takes the previous high, so [low, high] brackets this bucket's share. Example: counts
      // 2, 6, 2 out of 10 give 0.2, then [0.2, 0.8], so pct 0.5 picks the middle bucket.
      low = high;
      cumulative += bucket.count;
      high = static_cast<double>(cumulative) / static_cast<double>(total);
      lastFilled = c * kChunkBuckets + i;
      if (pct <= high) return lastFilled;
    }
  }
  // A pct above 1 runs off the end; the last non-empty bucket is the best answer.
  return lastFilled;
}

int64_t BucketedHistogram::percentileEstimate(double pct) const {
  double lowPct = 0.0;
  double highPct = 0.0;
  const size_t index = percentileBucket(pct, lowPct, highPct);
  if (lowPct == 0.0 && highPct == 0.0) return 0;

  // Bounds are held as doubles: the open-ended buckets may reach past the int64 range.
  const int64_t avg = bucketAverage(index);
  const double average = static_cast<double>(avg);
  double low = 0.0;
  double high = 0.0;
  if (index == 0) {
    // Open below: assume the smallest value lies as far below avg as avg lies below min.
    if (avg > min) return bucketMin(index);  // only after the sum overflowed
    high = static_cast<double>(min);
    // Mirrors min about the average: with min 100 and average 80, the bucket spans [60, 100].
    low = high - 2.0 * (high - average);
  } else if (index == bucketTotal - 1) {
    if (avg < max) return bucketMax(index);  // only after the sum overflowed
    low = static_cast<double>(max);
    high = low + 2.0 * (average - low);
  } else {
    const int64_t lower = bucketMin(index);
    const int64_t upper = bucketMax(index);
    if (avg < lower || avg > upper) return lower + (upper - lower) / 2;  // only after the sum overflowed
    low = static_cast<double>(lower);
    high = static_cast<double>(upper);
  }

  // Example: bucket [10,20) with average 12 and fractions 0.2 to 0.8 has its median at 0.5. A pct
  // of 0.35 gives 10 + 2 × 0.5 = 11, and a pct of 0.65 gives 12 + 8 × 0.5 = 16.
  const double medianPct = (lowPct + highPct) / 2.0;
  double estimate = 0.0;
  if (pct < medianPct) {
    estimate = low + (average - low) * ((pct - lowPct) / (medianPct - lowPct));
  } else {
    estimate = average + (high - average) * ((pct - medianPct) / (highPct - medianPct));
  }
  // Truncates toward zero, like the integer conversion it stands for; clamped so the
  // conversion is defined.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (estimate >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (estimate < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(estimate);
}

}  // namespace krill
