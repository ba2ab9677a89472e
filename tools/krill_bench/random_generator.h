#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "libkrill/slice.h"
#include "tools/krill_bench/engine.h"

namespace krill {

// Keys, kvstore ids and values for one workload call. Every generator starts from the
// same seed, so all threads and all runs draw the same key sequence; values come from
// one shared pool of printable bytes filled once per run by Initialize.
// Not thread-safe: each workload call has its own. The shared pool is written only by
// Initialize, before any workload thread runs.
class RandomGenerator {
 public:
  static constexpr size_t kMaxKeyLength = 255;  // the key buffer holds this and a terminator
  static constexpr size_t kValuePoolSize = 2097152;

  // REQUIRES: config.kvstores >= 1.
  explicit RandomGenerator(const BenchmarkConfig& config);

  // Allocates the value pool on first use and fills it with random bytes in [32, 128].
  static void Initialize();

  // The next key: a draw from [0, ndocs / kvstores - 1] as FormatKey gives it.
  // Valid until the next key is made.
  // REQUIRES: len <= kMaxKeyLength.
  Slice GetKey(size_t len);

  // The number zero-padded to width len; when it has more digits than len, its first len
  // characters. Valid until the next key is made.
  // REQUIRES: len <= kMaxKeyLength.
  Slice FormatKey(uint64_t number, size_t len);

  // The next len bytes of the value pool, starting over at its beginning when they
  // would reach its last byte.
  // REQUIRES: Initialize was called; len <= kValuePoolSize.
  Slice GetValue(size_t len);

  uint16_t GetKVStore();

 private:
  char keyBuf[kMaxKeyLength + 1];
  std::minstd_rand rng;
  std::uniform_int_distribution<uint64_t> keyDist;
  std::uniform_int_distribution<uint64_t> kvDist;
  uint64_t valOffset = 0;
};

}  // namespace krill
