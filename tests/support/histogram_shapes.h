#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/histogram.h"

namespace krill::test {

// The two histogram shapes the file statistics use: latencies in microseconds over
// [2^k, 2^(k+1)) for k = 0..29 closed by [0, 1) and [2^30, max) (32 bins), and request
// sizes over k = 1..25 closed by [0, 2) and [2^26, max) (27 bins).
using LatencyHistogram = Histogram<std::chrono::microseconds, qx::duration_limits<std::chrono::microseconds>>;
using SizeHistogram = Histogram<unsigned long>;

inline LatencyHistogram MakeLatencyHistogram() {
  return LatencyHistogram(ExponentialGenerator<std::chrono::microseconds>(0, 2.0), 30);
}

inline SizeHistogram MakeSizeHistogram() { return SizeHistogram(ExponentialGenerator<unsigned long>(1, 2.0), 25); }

// Index of the bin holding value; the bins are contiguous, so exactly one does.
template <typename H, typename T>
size_t BinOf(const H& h, T value) {
  for (size_t i = 0; i < h.size(); ++i)
    if (!(value < h.bin(i).lower) && value < h.bin(i).upper) return i;
  return h.size() - 1;  // the maximum itself belongs to the last bin
}

}  // namespace krill::test
