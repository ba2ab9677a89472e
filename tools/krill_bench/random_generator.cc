/*
 * Draws benchmark keys, kvstore ids and values. Keys and kvstores come from each generator's own
 * minstd_rand. Values are consecutive slices of one process-wide pool that Initialize fills.
 */
#include "tools/krill_bench/random_generator.h"

#include <cassert>
#include <cstdio>
#include <memory>

namespace krill {

namespace {

// Read-only while workloads run; see the class comment.
std::unique_ptr<char[]> valBuf;

}  // namespace

RandomGenerator::RandomGenerator(const BenchmarkConfig& config)
    : keyBuf{},
      keyDist(0, config.ndocs / config.kvstores - 1),
      kvDist(0, config.kvstores - 1) {
  assert(config.kvstores >= 1);
}

void RandomGenerator::Initialize() {
  // The pool is allocated only once; later calls refill the same memory.
  if (!valBuf) valBuf = std::make_unique<char[]>(kValuePoolSize);
  std::random_device device("/dev/urandom");
  std::mt19937 engine(device());
  std::uniform_int_distribution<int> byteDist(32, 128);
  for (size_t i = 0; i < kValuePoolSize; ++i) valBuf[i] = static_cast<char>(byteDist(engine));
}

Slice RandomGenerator::FormatKey(uint64_t number, size_t len) {
  assert(len <= kMaxKeyLength);
  // Example: number 42 with len 5 gives "00042"; 123456 with len 3 is printed whole, and the slice
  // keeps "123".
  std::snprintf(keyBuf, sizeof(keyBuf), "%0*llu", static_cast<int>(len), static_cast<unsigned long long>(number));
  return Slice(keyBuf, len);
}

Slice RandomGenerator::GetKey(size_t len) { return FormatKey(keyDist(rng), len); }

Slice RandomGenerator::GetValue(size_t len) {
  assert(valBuf && len <= kValuePoolSize);
  // The wrap test stops one byte short of the pool's end, so its last byte is never handed out;
  // e.g. len 100 with valOffset at the pool size minus 100 restarts the slice at 0.
  if (valOffset + len > kValuePoolSize - 1) valOffset = 0;
  Slice value(valBuf.get() + valOffset, len);
  valOffset += len;
  return value;
}

uint16_t RandomGenerator::GetKVStore() { return static_cast<uint16_t>(kvDist(rng)); }

}  // namespace krill
