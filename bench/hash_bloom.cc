// MurmurHash3 throughput and bloom filter add / probe cost per key.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "util/bloom_filter.h"
#include "util/murmurhash.h"

namespace {

void BM_MurmurHash3_x86_32(benchmark::State& state) {
  const std::string key(static_cast<size_t>(state.range(0)), 'k');
  uint32_t h = 0;
  for (auto _ : state) {
    // The result is fed back as the next seed, so each hash depends on the one before it.
    krill::MurmurHash3_x86_32(key.data(), static_cast<int32_t>(key.size()), h, &h);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MurmurHash3_x86_32)->Arg(16)->Arg(64)->Arg(1024);

void BM_MurmurHash3_x64_128(benchmark::State& state) {
  const std::string key(static_cast<size_t>(state.range(0)), 'k');
  uint64_t out[2] = {};
  for (auto _ : state) {
    // The low 32 bits of the previous first output word seed the next call, chaining the
    // iterations as above.
    krill::MurmurHash3_x64_128(key.data(), static_cast<int32_t>(key.size()), static_cast<uint32_t>(out[0]), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MurmurHash3_x64_128)->Arg(16)->Arg(64)->Arg(1024);

// Hashes the strings prefix plus i for i from 0 to n-1, for example "key-0" to "key-999" for n of
// 1000.
std::vector<uint32_t> keyHashes(size_t n, const char* prefix) {
  std::vector<uint32_t> hashes(n);
  for (size_t i = 0; i < n; ++i) krill::BloomFilterHash(prefix + std::to_string(i), &hashes[i]);
  return hashes;
}

// Building a table's filter: size it for n hashes, add them all, serialize.
void BM_BloomAdd(benchmark::State& state) {
  // The hashes are computed before timing starts, so only building the filter is measured.
  const auto hashes = keyHashes(static_cast<size_t>(state.range(0)), "key-");
  for (auto _ : state) {
    krill::BloomFilterBuilder builder(hashes.size(), 0.01f);
    for (uint32_t h : hashes) builder.AddHash(h);
    // Passing the built data to DoNotOptimize keeps serialization from being dropped.
    benchmark::DoNotOptimize(builder.Build().data);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BloomAdd)->Arg(1000)->Arg(100000);

// Probing with keys that are present (arg 1) or absent (arg 0).
void BM_BloomProbe(benchmark::State& state) {
  constexpr size_t kKeys = 100000;
  const auto present = keyHashes(kKeys, "key-");
  krill::BloomFilterBuilder builder(kKeys, 0.01f);
  for (uint32_t h : present) builder.AddHash(h);
  // The filter is built once, outside the timed loop, so only the probes are timed.
  const krill::BloomFilter filter(builder.Build());
  // With a nonzero argument the probes are the added hashes; otherwise they come from "absent-"
  // keys, which were never added.
  const auto probes = state.range(0) ? present : keyHashes(kKeys, "absent-");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.HashMayExist(probes[i]));
    // Wrapping the index cycles through all 100000 probes in order.
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BloomProbe)->Arg(0)->Arg(1);

}  // namespace
