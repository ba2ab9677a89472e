#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/histogram_shapes.h"

namespace krill::test {
namespace {

// Many threads adding into one histogram lose nothing: every bin ends with the exact
// number of values that belong to it.
TEST(HistogramConcurrentTest, AddsFromManyThreadsAreExact) {
  SizeHistogram h = MakeSizeHistogram();
  constexpr int kThreads = 8;
  constexpr unsigned long kPerThread = 64 * 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h] {
      for (unsigned long i = 0; i < kPerThread; ++i) h.add(i % 64, 1 + (i & 1));
    });
  }
  for (auto& t : threads) t.join();

  // Values 0..63 each appear kPerThread / 64 times per thread, with counts 1 and 2
  // alternating, so each value contributes 1.5 * kPerThread / 64 per thread.
  std::vector<uint64_t> want(h.size(), 0);
  for (unsigned long v = 0; v < 64; ++v) want[BinOf(h, v)] += (v & 1 ? 2 : 1) * (kPerThread / 64) * kThreads;
  for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h.count(i), want[i]) << "bin " << i;
  EXPECT_NO_THROW(h.verify());
}

}  // namespace
}  // namespace krill::test
