// Table write throughput: whole tables of fixed-size keys and random values written
// through SSTableWriter to a temporary directory, with and without snappy.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lsm/sstable_config.h"
#include "lsm/sstable_writer.h"
#include "util/common.h"

namespace krill {
namespace {

// Each table holds about 32 MiB of raw key and value bytes.
constexpr size_t kTableBytes = 32u << 20;

struct Workload {
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

// The item count is n = 32 MiB / (keySize + valueSize); with a 40-byte key and a 1024-byte value
// that is 33554432 / 1064 = 31536. Each key is 'k' padding ending in its index as 16 zero-padded
// digits, so keys ascend and keySize must be at least 16. Values are random bytes from the fixed
// seed 42, so every run writes the same data.
Workload makeWorkload(size_t keySize, size_t valueSize) {
  Workload w;
  size_t n = kTableBytes / (keySize + valueSize);
  std::mt19937_64 rng(42);
  char digits[32];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(digits, sizeof(digits), "%016zu", i);
    std::string key(keySize, 'k');
    key.replace(keySize - 16, 16, digits);
    w.keys.push_back(std::move(key));
    std::string value(valueSize, '\0');
    for (char& c : value) c = static_cast<char>(rng());
    w.values.push_back(std::move(value));
  }
  return w;
}

// Args: key size, value size, compression (0/1).
void BM_WriteTable(benchmark::State& state) {
  size_t keySize = static_cast<size_t>(state.range(0));
  size_t valueSize = static_cast<size_t>(state.range(1));
  Workload w = makeWorkload(keySize, valueSize);
  char dirTemplate[] = "/tmp/krill_bench_sstable_XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string dir = dirTemplate;

  SSTableConfig cfg;
  cfg.UseCompression = state.range(2) != 0;
  cfg.EnableBloomFilter = true;
  uint64_t fileBytes = 0;
  int table = 0;
  for (auto _ : state) {
    // Each iteration writes a new file name.
    cfg.Path = dir + "/sstable." + std::to_string(++table) + ".data";
    SSTableWriter writer(cfg);
    Status s = writer.Init();
    for (size_t i = 0; s.IsOK() && i < w.keys.size(); ++i) s = writer.AddKV(w.keys[i], w.values[i], true);
    if (s.IsOK()) s = writer.Close();
    if (!s.IsOK()) {
      state.SkipWithError(s.String().c_str());
      break;
    }
    // Only the last table's size is kept for the file_MB counter.
    fileBytes = writer.Size();
    // Removing the file stays outside the measured time.
    state.PauseTiming();
    RemoveAll(cfg.Path);
    state.ResumeTiming();
  }
  // Throughput counts raw key and value bytes, not the bytes in the file.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.keys.size() * (keySize + valueSize)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w.keys.size()));
  // Set beside the raw 32 MiB, this shows how much compression shrinks the file.
  state.counters["file_MB"] = static_cast<double>(fileBytes) / (1 << 20);
  RemoveAll(dir);
}

BENCHMARK(BM_WriteTable)
    ->ArgNames({"key", "value", "snappy"})
    ->Args({40, 1024, 0})
    ->Args({40, 1024, 1})
    ->Args({16, 100, 0})
    ->Args({16, 100, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace krill
