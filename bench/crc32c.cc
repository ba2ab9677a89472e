// Checksum throughput of the SSE4.2 path against the portable one, 64 B to 1 MiB.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/crc32c.h"

namespace {

// The fixed seed gives every run and every size the same bytes; the cast keeps only the low byte
// of each 32-bit draw.
std::vector<unsigned char> randomBytes(size_t n) {
  std::vector<unsigned char> bytes(n);
  std::mt19937 gen(1);
  for (auto& b : bytes) b = static_cast<unsigned char>(gen());
  return bytes;
}

template <uint32_t (*Crc)(const unsigned char*, unsigned long, uint32_t)>
void run(benchmark::State& state) {
  // The buffer is filled once, outside the timed loop, so only the checksum is measured.
  const auto bytes = randomBytes(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0;
  for (auto _ : state) {
    // Each call is seeded with the previous result, so the calls form a chain that cannot be
    // skipped or reused across iterations.
    crc = Crc(bytes.data(), bytes.size(), crc);
    benchmark::DoNotOptimize(crc);
  }
  // For example, 1000 iterations at 4096 bytes report 4,096,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32cHardware(benchmark::State& state) {
  if (!qx::crc::hardwareAvailable()) {
    state.SkipWithError("no SSE4.2 on this machine");
    return;
  }
  run<qx::crc::hardware>(state);
}

void BM_Crc32cPortable(benchmark::State& state) { run<qx::crc::portable>(state); }

// What every caller gets: the runtime-selected path.
uint32_t selected(const unsigned char* data, unsigned long length, uint32_t seed) { return crc32c(data, length, seed); }
void BM_Crc32c(benchmark::State& state) { run<selected>(state); }

// Multiplier 4 from 64 gives eight sizes: 64, 256, 1024, 4096, 16384, 65536, 262144 and 1048576
// bytes.
BENCHMARK(BM_Crc32cHardware)->RangeMultiplier(4)->Range(64, 1 << 20);
BENCHMARK(BM_Crc32cPortable)->RangeMultiplier(4)->Range(64, 1 << 20);
BENCHMARK(BM_Crc32c)->Arg(4096);

}  // namespace
