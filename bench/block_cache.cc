// Block-cache lookups (all hits) from several threads at once. The blocks belong to
// one file written with 4 KiB alignment, the layout that would put them all in one
// shard if the shard choice did not mix the hash.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "lsm/block_cache.h"
#include "support/memory_file.h"

namespace krill {
namespace {

constexpr uint64_t BlockSize = 4096;
constexpr uint64_t Blocks = 1024;
constexpr uint64_t FileID = 42;

struct Warmed {
  Warmed() : file(std::string(Blocks * BlockSize, 'x'), BlockSize), cache(64 * Blocks * BlockSize) {
    for (uint64_t block = 0; block < Blocks; ++block) {
      std::unique_ptr<char[]> out;
      uint64_t outLength = 0;
      uint64_t bytesRead = 0;
      cache.Read(&file, FileID, static_cast<int64_t>(block * BlockSize), BlockSize, out, outLength, bytesRead,
                 true, nullptr);
    }
  }
  test::MemoryFile file;
  BlockCache cache;
};

// Built once, before the first measured lookup of any thread.
Warmed& warmed() {
  static Warmed instance;
  return instance;
}

void BM_BlockCacheRead(benchmark::State& state) {
  Warmed& w = warmed();
  std::minstd_rand random(static_cast<uint32_t>(state.thread_index() + 1));
  std::unique_ptr<char[]> out;
  uint64_t outLength = 0;
  uint64_t bytesRead = 0;
  for (auto _ : state) {
    const auto offset = static_cast<int64_t>(random() % Blocks * BlockSize);
    Status status = w.cache.Read(&w.file, FileID, offset, BlockSize, out, outLength, bytesRead, true, nullptr);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.get());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(BlockSize));
}
BENCHMARK(BM_BlockCacheRead)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The lookup alone: acquire and release a cached block without copying it.
void BM_BlockCacheAcquire(benchmark::State& state) {
  Warmed& w = warmed();
  std::minstd_rand random(static_cast<uint32_t>(state.thread_index() + 1));
  BlockCache::BlockID id{&w.file, FileID, 0, BlockSize, nullptr};
  for (auto _ : state) {
    id.offset = static_cast<int64_t>(random() % Blocks * BlockSize);
    auto [status, handle] = w.cache.AcquireObject(id, true);
    benchmark::DoNotOptimize(handle->Value().data.get());
    w.cache.ReleaseObject(handle);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockCacheAcquire)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace krill
