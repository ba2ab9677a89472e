#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace qx {

// Limits for std::chrono durations, so a Histogram can bin them: durations start at 0.
template <typename Duration>
struct duration_limits {
  static constexpr Duration min() { return Duration::zero(); }
  static constexpr Duration max() { return Duration::max(); }
};

namespace detail {
template <typename T>
T fromDouble(double v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return static_cast<T>(v);
  } else {
    return T(static_cast<typename T::rep>(v));
  }
}
}  // namespace detail

}  // namespace qx

// One bin of a histogram: values in [lower, upper).
template <typename T>
struct HistogramBin {
  T lower;
  T upper;
};

// Generates consecutive bins [base^k, base^(k+1)) starting at k = startExponent. Bounds
// are computed in double precision and truncated.
template <typename T>
class ExponentialGenerator {
 public:
  explicit ExponentialGenerator(int startExponent = 0, double base = 2.0)
      : exponent(startExponent), base(base) {}

  HistogramBin<T> operator()() {
    HistogramBin<T> bin{qx::detail::fromDouble<T>(std::pow(base, exponent)),
                        qx::detail::fromDouble<T>(std::pow(base, exponent + 1))};
    ++exponent;
    return bin;
  }

 private:
  int exponent;
  double base;
};

// A fixed set of contiguous bins covering [Limits::min(), Limits::max()). `add` is
// lock-free and safe from many threads at once; the bins never change after construction.
template <typename T, typename Limits = std::numeric_limits<T>>
class Histogram {
 public:
  // Takes n bins from the generator, then closes the range: a bin [min, first lower) in
  // front when the first bin does not start at the minimum, and [last upper, max) at the
  // end when the last bin does not reach the maximum.
  template <typename Generator>
  Histogram(Generator gen, size_t n) {
    std::vector<HistogramBin<T>> generated;
    for (size_t i = 0; i < n; ++i) generated.push_back(gen());
    if (generated.empty() || generated.front().lower != Limits::min())
      bins.push_back({Limits::min(), generated.empty() ? Limits::max() : generated.front().lower});
    bins.insert(bins.end(), generated.begin(), generated.end());
    if (bins.back().upper != Limits::max()) bins.push_back({bins.back().upper, Limits::max()});
    counts = std::make_unique<std::atomic<uint64_t>[]>(bins.size());
    for (size_t i = 0; i < bins.size(); ++i) counts[i].store(0, std::memory_order_relaxed);
  }

  void add(T value, uint64_t count) { counts[binIndex(value)].fetch_add(count, std::memory_order_relaxed); }

  // Throws std::logic_error unless the bins are non-empty, contiguous, increasing and
  // span the whole range of the limits.
  void verify() const {
    if (bins.empty()) throw std::logic_error("histogram has no bins");
    if (bins.front().lower != Limits::min()) throw std::logic_error("histogram does not start at the minimum");
    if (bins.back().upper != Limits::max()) throw std::logic_error("histogram does not end at the maximum");
    for (size_t i = 0; i < bins.size(); ++i) {
      if (!(bins[i].lower < bins[i].upper)) throw std::logic_error("histogram bin is empty or inverted");
      if (i > 0 && bins[i - 1].upper != bins[i].lower) throw std::logic_error("histogram bins are not contiguous");
    }
  }

  size_t size() const { return bins.size(); }
  const HistogramBin<T>& bin(size_t i) const { return bins[i]; }
  uint64_t count(size_t i) const { return counts[i].load(std::memory_order_relaxed); }
  uint64_t total() const {
    uint64_t sum = 0;
    for (size_t i = 0; i < bins.size(); ++i) sum += count(i);
    return sum;
  }

 private:
  size_t binIndex(T value) const {
    // The last bin whose lower bound is <= value; values at the maximum fall in the last bin.
    auto it = std::upper_bound(bins.begin(), bins.end(), value,
                               [](const T& v, const HistogramBin<T>& b) { return v < b.lower; });
    return it == bins.begin() ? 0 : static_cast<size_t>(it - bins.begin()) - 1;
  }

  std::vector<HistogramBin<T>> bins;
  std::unique_ptr<std::atomic<uint64_t>[]> counts;
};

// Adds the time from construction to destruction, in the histogram's duration unit,
// to the histogram with count 1.
template <typename HistogramType, typename Duration = std::chrono::microseconds>
class GenericBlockTimer {
 public:
  explicit GenericBlockTimer(HistogramType* histogram)
      : histogram(histogram), start(std::chrono::steady_clock::now()) {}
  ~GenericBlockTimer() {
    if (histogram)
      histogram->add(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start), 1);
  }
  GenericBlockTimer(const GenericBlockTimer&) = delete;
  GenericBlockTimer& operator=(const GenericBlockTimer&) = delete;

 private:
  HistogramType* histogram;
  std::chrono::steady_clock::time_point start;
};
