// Memory-table inserts and seeks, each beside a std::map<std::string, std::string>
// holding the same keys and values, measured in the same run.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lsm/comparator.h"
#include "lsm/memtable.h"
#include "lsm/mvcc.h"

namespace krill {
namespace {

struct Workload {
  size_t keySize;
  size_t valueSize;
  bool sequential;
  size_t count;
};

// Counts give about 4 MiB of entries, the size of a memory table between flushes.
const Workload kRandom16{16, 100, false, 30000};
const Workload kSequential16{16, 100, true, 30000};
const Workload kRandom40{40, 1024, false, 4000};
// About 32 MiB, the write budget a memory table reaches under a 256 MiB quota: far larger
// than the caches, so an insert's search waits on memory.
const Workload kRandom16Large{16, 100, false, 250000};

std::vector<std::string> makeKeys(const Workload& w) {
  std::vector<std::string> keys;
  keys.reserve(w.count);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < w.count; i++) {
    uint64_t n = w.sequential ? i : rng();
    std::string digits = std::to_string(n);
    std::string key(w.keySize - std::min(w.keySize, digits.size()), '0');
    key += digits.substr(0, w.keySize);
    keys.push_back(std::move(key));
  }
  return keys;
}

// Each iteration frees what it built. glibc hands the arena's 16 KiB blocks back to the
// system when they merge at the heap top, so the next iteration would pay page faults
// that the map's small chunks (kept in malloc's free lists) never see. Keeping freed
// memory mapped measures both structures on warm memory.
void keepFreedMemoryMapped() { mallopt(M_TRIM_THRESHOLD, 1 << 30); }

void MemtableInsert(benchmark::State& state, Workload w) {
  keepFreedMemoryMapped();
  std::vector<std::string> keys = makeKeys(w);
  std::string value(w.valueSize, 'v');
  for (auto _ : state) {
    auto memtable = std::make_unique<Memtable>(KeyVersionCompare(compareSlice), 0, nullptr);
    int64_t seqno = 0;
    for (const std::string& key : keys) {
      memtable->Add(Operation::Update, ++seqno, Slice(key), Slice(value));
    }
    benchmark::DoNotOptimize(memtable->MaxSeqno);
    state.PauseTiming();  // releasing the table is not part of an insert
    memtable.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void MapInsert(benchmark::State& state, Workload w) {
  keepFreedMemoryMapped();
  std::vector<std::string> keys = makeKeys(w);
  std::string value(w.valueSize, 'v');
  for (auto _ : state) {
    auto map = std::make_unique<std::map<std::string, std::string>>();
    for (const std::string& key : keys) (*map)[key] = value;
    benchmark::DoNotOptimize(map->size());
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void MemtableSeek(benchmark::State& state, Workload w) {
  std::vector<std::string> keys = makeKeys(w);
  std::string value(w.valueSize, 'v');
  Memtable memtable(KeyVersionCompare(compareSlice), 0, nullptr);
  int64_t seqno = 0;
  for (const std::string& key : keys) {
    memtable.Add(Operation::Update, ++seqno, Slice(key), Slice(value));
  }
  // Search keys at the newest snapshot, prepared outside the timed loop.
  std::vector<std::string> probes;
  probes.reserve(keys.size());
  for (const std::string& key : keys) {
    probes.emplace_back();
    AppendVersionedKey(&probes.back(), Slice(key), INT64_MAX, Operation::Seek);
  }
  std::shuffle(probes.begin(), probes.end(), std::mt19937_64(7));
  auto it = memtable.NewIterator();
  size_t i = 0;
  for (auto _ : state) {
    it->Seek(Slice(probes[i]));
    benchmark::DoNotOptimize(it->Valid());
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void MapSeek(benchmark::State& state, Workload w) {
  std::vector<std::string> keys = makeKeys(w);
  std::string value(w.valueSize, 'v');
  std::map<std::string, std::string> map;
  for (const std::string& key : keys) map[key] = value;
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
  size_t i = 0;
  for (auto _ : state) {
    auto found = map.lower_bound(keys[i]);
    benchmark::DoNotOptimize(found);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK_CAPTURE(MemtableInsert, random_16B_keys_100B_values, kRandom16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MapInsert, random_16B_keys_100B_values, kRandom16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MemtableInsert, sequential_16B_keys_100B_values, kSequential16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MapInsert, sequential_16B_keys_100B_values, kSequential16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MemtableInsert, random_40B_keys_1KiB_values, kRandom40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MapInsert, random_40B_keys_1KiB_values, kRandom40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MemtableInsert, random_16B_keys_100B_values_32MiB, kRandom16Large)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MapInsert, random_16B_keys_100B_values_32MiB, kRandom16Large)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MemtableSeek, random_16B_keys_100B_values, kRandom16);
BENCHMARK_CAPTURE(MapSeek, random_16B_keys_100B_values, kRandom16);
BENCHMARK_CAPTURE(MemtableSeek, random_40B_keys_1KiB_values, kRandom40);
BENCHMARK_CAPTURE(MapSeek, random_40B_keys_1KiB_values, kRandom40);

}  // namespace
}  // namespace krill
