// Tree throughput: puts into memory tables with flushes on the tree's worker
// (sequential and random 16-byte keys, 100-byte values), and point lookups on a flushed
// tree (hits and misses, with and without a block cache) with the heap allocations each
// lookup makes once warmed up, counted through the replaced global operator new below.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "lsm/block_cache.h"
#include "lsm/lsm_tree.h"

namespace {
std::atomic<uint64_t> allocations{0};

// Out of line, so that the compiler never pairs an inlined allocation with a release
// it does not recognise as its match.
[[gnu::noinline]] void* countedAllocate(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace

// Every heap allocation of the program passes here; the lookup benchmark reads the count.
void* operator new(std::size_t size) { return countedAllocate(size); }
void* operator new[](std::size_t size) { return countedAllocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace krill {
namespace {

constexpr uint64_t kLoadedKeys = 200000;
const std::string kValue(100, 'v');

// 16 bytes.
std::string userKey(uint64_t n) {
  char text[24];
  std::snprintf(text, sizeof(text), "%016llu", static_cast<unsigned long long>(n));
  return text;
}

std::string scratchDir(const char* name) {
  std::string pattern = std::string("/tmp/krill_bench_") + name + "_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

LSMTreeConfig benchConfig(const std::string& dir) {
  LSMTreeConfig config;
  config.Path = dir;
  config.UID = "bench";
  config.LogLevel = "critical";
  config.SyncStateOnClose = false;
  config.OwnFlushWorker = true;
  config.MaxMemtableSize = 4 << 20;
  return config;
}

void check(benchmark::State& state, const Status& s) {
  if (!s.IsOK()) state.SkipWithError(s.String().c_str());
}

// Arg: random keys (1) or sequential (0). Transactions of 100 puts; the active memory
// table is switched out for flushing whenever it passes MaxMemtableSize.
void BM_TreePut(benchmark::State& state) {
  bool random = state.range(0) != 0;
  std::string dir = scratchDir("put");
  {
    LSMTreeConfig config = benchConfig(dir);
    LSMTree tree(config);
    std::mt19937_64 generator(7);
    uint64_t n = 0;
    std::string key;
    for (auto _ : state) {
      if (n % 100 == 0) check(state, tree.BeginTxn());
      key = userKey(random ? generator() % 1000000000000ull : n);
      check(state, tree.Do(Operation::Update, key, kValue));
      if (++n % 100 == 0) {
        tree.EndTxn();
        if (tree.GetActiveMemtableSize() >= config.MaxMemtableSize) tree.Flush(FlushMode::SyncWhenDue, false, nullptr);
      }
    }
    if (n % 100 != 0) tree.EndTxn();
    state.SetItemsProcessed(static_cast<int64_t>(n));
    state.SetBytesProcessed(static_cast<int64_t>(n * (16 + kValue.size())));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TreePut)->ArgName("random")->Arg(0)->Arg(1)->UseRealTime();

// Two flushed trees of the even keys, one read through a block cache, made once.
class LoadedTrees {
 public:
  static LoadedTrees& Get() {
    static LoadedTrees trees;
    return trees;
  }

  LSMTree& Tree(bool cached) { return cached ? *cachedTree : *plainTree; }

  ~LoadedTrees() {
    plainTree.reset();
    cachedTree.reset();
    std::filesystem::remove_all(plainDir);
    std::filesystem::remove_all(cachedDir);
  }

 private:
  LoadedTrees() : blockCache(256 << 20) {
    plainDir = scratchDir("get");
    cachedDir = scratchDir("get_cached");
    plainTree = load(benchConfig(plainDir));
    LSMTreeConfig config = benchConfig(cachedDir);
    config.BlockCache = &blockCache;
    config.CacheDataBlocks = true;
    cachedTree = load(config);
  }

  static std::unique_ptr<LSMTree> load(const LSMTreeConfig& config) {
    auto tree = std::make_unique<LSMTree>(config);
    for (uint64_t i = 0; i < kLoadedKeys; i += 1000) {
      if (!tree->BeginTxn().IsOK()) std::abort();
      for (uint64_t j = i; j < i + 1000; ++j) tree->Do(Operation::Update, userKey(2 * j), kValue);
      tree->EndTxn();
      if (tree->GetActiveMemtableSize() >= config.MaxMemtableSize) tree->Flush(FlushMode::SyncWhenDue, false, nullptr);
    }
    tree->Flush(FlushMode::SyncRegular, true, nullptr);
    return tree;
  }

  BlockCache blockCache;
  std::string plainDir;
  std::string cachedDir;
  std::unique_ptr<LSMTree> plainTree;
  std::unique_ptr<LSMTree> cachedTree;
};

// Args: hit (1) or miss (0), block cache. Reports allocations per lookup after a
// warm-up of the buffer and the caches.
void BM_TreeGet(benchmark::State& state) {
  bool hit = state.range(0) != 0;
  LSMTree& tree = LoadedTrees::Get().Tree(state.range(1) != 0);
  std::vector<std::string> keys;
  std::mt19937_64 generator(11);
  for (int i = 0; i < 4096; ++i) keys.push_back(userKey(2 * (generator() % kLoadedKeys) + (hit ? 0 : 1)));
  LookupBuffer buffer;
  Slice value;
  bool found = false;
  std::shared_ptr<Snapshot> none;
  for (const auto& key : keys) tree.Get(key, none, buffer, value, found, false);

  uint64_t lookups = 0;
  uint64_t foundCount = 0;
  uint64_t before = allocations.load();
  for (auto _ : state) {
    Status s = tree.Get(keys[lookups++ % keys.size()], none, buffer, value, found, false);
    if (!s.IsOK()) state.SkipWithError(s.String().c_str());
    foundCount += found;
  }
  uint64_t made = allocations.load() - before;
  if (foundCount != (hit ? lookups : 0)) state.SkipWithError("unexpected lookup result");
  state.counters["allocs_per_lookup"] = static_cast<double>(made) / static_cast<double>(lookups);
  state.SetItemsProcessed(static_cast<int64_t>(lookups));
}
BENCHMARK(BM_TreeGet)->ArgNames({"hit", "cache"})->ArgsProduct({{1, 0}, {0, 1}});

}  // namespace
}  // namespace krill
