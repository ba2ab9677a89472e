// Table reader throughput: point lookups that hit and that miss, with and without the
// bloom filter, and full scans, each with and without a block cache. Items/s.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lsm/block_cache.h"
#include "lsm/common.h"
#include "lsm/mvcc.h"
#include "lsm/sstable.h"
#include "lsm/sstable_writer.h"

namespace krill {
namespace {

// Every table holds this many documents, under the even user keys 0, 2, …, 2 × (kUserKeys − 1).
constexpr int kUserKeys = 200000;

// Zero-padding to ten digits makes byte order match numeric order, so ascending n gives ascending
// keys: 42 becomes "user0000000042".
std::string userKey(int n) {
  char buf[24];
  std::snprintf(buf, sizeof(buf), "user%010d", n);
  return buf;
}

std::string versionedKey(const std::string& user, uint64_t seqno, Operation op) {
  std::string key;
  AppendVersionedKey(&key, user, seqno, op);
  return key;
}

// One table per bloom setting, written once per process into a scratch directory that
// is removed at exit. Even user keys are present, odd ones absent.
class Fixture {
 public:
  // Built on first use by whichever benchmark runs first. Being a function-local static, it is
  // destroyed at exit, and its destructor removes the scratch directory.
  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }

  // The bloom setting picks the file and table id: true gives table 1 in sstable.1.data, false
  // gives table 2 in sstable.2.data. Every cached open shares the fixture's one block cache.
  SSTableConfig Config(bool bloom, bool cache) {
    SSTableConfig config = base;
    config.Path = dir + (bloom ? "/sstable.1.data" : "/sstable.2.data");
    config.TableID = bloom ? 1 : 2;
    config.BlockCache = cache ? &blockCache : nullptr;
    config.CacheDataBlocks = cache;
    return config;
  }

  ~Fixture() { std::filesystem::remove_all(dir); }

 private:
  // The block cache is 256 MiB (256 << 20). Both tables are written here, before any benchmark
  // opens them.
  Fixture() : blockCache(256 << 20) {
    char tmpl[] = "/tmp/krill_bench_sstable_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    base.Comparator = KeyVersionCompare(compareSlice);
    base.IndexComparator = KeyOnlyCompare(compareSlice);
    base.KeyHash = mvccKeyHash;
    base.ExtractOp = MVCCExtractOp;
    base.UseCompression = true;
    for (bool bloom : {true, false}) {
      // The writer takes the uncached config; only the bloom filter differs between the two
      // tables.
      SSTableConfig config = Config(bloom, false);
      config.EnableBloomFilter = bloom;
      SSTableWriter writer(config);
      Status s = writer.Init();
      std::string value(100, 'v');
      for (int i = 0; s.IsOK() && i < kUserKeys; ++i) {
        // Keys go in ascending order (user 2i, sequence number 1) and every value is 100 bytes.
        s = writer.AddKV(versionedKey(userKey(2 * i), 1, Operation::Update), value, true);
      }
      if (s.IsOK()) s = writer.Close();
      if (!s.IsOK()) {
        std::fprintf(stderr, "writing the table failed: %s\n", s.String().c_str());
        std::abort();
      }
    }
  }

  std::string dir;
  SSTableConfig base;
  BlockCache blockCache;
};

// A failed Open marks the benchmark as errored, and the table is returned all the same.
std::unique_ptr<SSTable> openTable(benchmark::State& state, bool bloom, bool cache) {
  auto table = std::make_unique<SSTable>(Fixture::Get().Config(bloom, cache));
  Status s = table->Open();
  if (!s.IsOK()) state.SkipWithError(s.String().c_str());
  return table;
}

// Args: hit (1) or miss (0), bloom filter, block cache.
void BM_PointLookup(benchmark::State& state) {
  bool hit = state.range(0) != 0;
  auto table = openTable(state, state.range(1) != 0, state.range(2) != 0);
  auto it = table->NewIterator();
  ReadBuffer buffer;
  uint64_t found = 0;
  uint32_t n = 0;
  for (auto _ : state) {
    // Multiplying by 2654435761 (wrapping in 32 bits) scatters successive n over [0, kUserKeys),
    // and doubling maps the result onto a stored even key, plus one for a miss. For n = 1:
    // 2654435761 % 200000 = 35761, giving user 71522 on a hit and 71523 on a miss.
    int user = 2 * static_cast<int>((n++ * 2654435761u) % kUserKeys) + (hit ? 0 : 1);
    // The search uses sequence number 1000, above the 1 that every stored version carries.
    std::string search = versionedKey(userKey(user), 1000, Operation::Seek);
    bool mayExist = true;
    table->KeyMayExist(search, &mayExist);
    // A bloom-filter rejection skips Find, yet it still counts as an iteration and so as an item.
    if (!mayExist) continue;
    it->Find(search, &buffer);
    // Only the user-key part is compared, so any version of the key counts as found.
    if (it->Valid() && KeyOnlyCompare(compareSlice)(it->GetKey(), search) == 0) ++found;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PointLookup)
    ->ArgNames({"hit", "bloom", "cache"})
    ->ArgsProduct({{1, 0}, {1, 0}, {1, 0}});

// Arg: block cache.
void BM_FullScan(benchmark::State& state) {
  // Scans never consult the bloom filter, so only the table without one is used.
  auto table = openTable(state, false, state.range(0) != 0);
  int64_t items = 0;
  for (auto _ : state) {
    // A fresh iterator each pass makes every pass read the table from its first item.
    auto it = table->NewIterator();
    for (it->SeekFirst(); it->Valid(); it->Next()) {
      benchmark::DoNotOptimize(it->GetValue().size);
      ++items;
    }
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_FullScan)->ArgName("cache")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace krill
