// Engine throughput through the facade: point reads (inline and separated values, hits
// and misses), range and by-sequence scans over a few hundred thousand documents, and
// commit-batch throughput with the log on, alone and with the sync cycle.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "krill/krill_impl.h"
#include "krill/krill_test_util.h"

namespace krill {
namespace {

constexpr uint64_t kDocuments = 200000;

std::string userKey(uint64_t n) {
  char text[24];
  std::snprintf(text, sizeof(text), "%016llu", static_cast<unsigned long long>(n));
  return text;
}

std::string metaOf(uint64_t seqno) {
  std::string meta(8, '\0');
  for (int i = 7; i >= 0; --i, seqno >>= 8) meta[i] = static_cast<char>(seqno & 0xff);
  return meta;
}

// Even documents keep a 16-byte value inline, odd ones a 100-byte value in the
// sequence index.
std::string valueOf(uint64_t n) { return std::string(n % 2 ? 100 : 16, 'v'); }

struct LoadedEngine {
  std::string path;
  std::unique_ptr<Krill> krill;

  LoadedEngine() {
    path = "/tmp/krill_bench_engine_XXXXXX";
    if (mkdtemp(path.data()) == nullptr) std::abort();
    Krill::Config config = test::engineConfig(path);
    config.LogLevel = "critical";
    krill = std::make_unique<Krill>(config);
    if (!krill->Open().IsOK()) std::abort();
    uint64_t seqno = 0;
    for (uint64_t start = 0; start < kDocuments; start += 100) {
      std::unique_ptr<Krill::CommitBatch> batch;
      if (!krill->NewCommitBatch(1, batch, 1).IsOK()) std::abort();
      for (uint64_t n = start; n < start + 100; ++n) {
        if (!batch->Set(userKey(n), metaOf(++seqno), valueOf(n)).IsOK()) std::abort();
      }
      if (!krill->ExecuteCommitBatch(std::move(batch)).IsOK()) std::abort();
    }
    std::shared_ptr<KVStore> kvstore = KrillTestAccess::Impl(*krill).getKVStore(1).second;
    for (LSMTree* tree : {kvstore->keyIndex.get(), kvstore->localIndex.get(), kvstore->seqIndex.get()}) {
      tree->Flush(FlushMode::SyncRegular, true, nullptr);
    }
    kvstore->CreateSnapshot();
  }
  ~LoadedEngine() {
    krill.reset();
    std::filesystem::remove_all(path);
  }
};

LoadedEngine& engine() {
  static LoadedEngine loaded;
  return loaded;
}

// range(0): 0 inline hits, 1 separated hits, 2 misses.
void BM_Get(benchmark::State& state) {
  Krill& krill = *engine().krill;
  Krill::FetchBuffer keyBuf, seqBuf;
  uint64_t n = static_cast<uint64_t>(state.range(0) == 1);
  for (auto _ : state) {
    const std::string key = state.range(0) == 2 ? userKey(n) + "x" : userKey(n);
    Slice meta, value;
    bool found = false;
    if (!krill.Get(1, key, keyBuf, seqBuf, meta, value, found).IsOK()) std::abort();
    benchmark::DoNotOptimize(value);
    n = (n + 7919 * 2) % kDocuments;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get)->Arg(0)->Arg(1)->Arg(2);

void BM_GetRange(benchmark::State& state) {
  Krill& krill = *engine().krill;
  uint64_t n = 0;
  for (auto _ : state) {
    uint64_t delivered = 0;
    if (!krill.GetRange(1, userKey(n), Slice(), [&](Slice&, Slice&, Slice&) { ++delivered; }, true, 1000).IsOK()) {
      std::abort();
    }
    benchmark::DoNotOptimize(delivered);
    n = (n + 15013) % (kDocuments - 1000);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_GetRange);

void BM_SeqIterator(benchmark::State& state) {
  Krill& krill = *engine().krill;
  std::unique_ptr<Krill::SeqIterator> it = krill.NewSeqIterator(1);
  uint64_t start = 1;
  for (auto _ : state) {
    int read = 0;
    for (it->Seek(start, start + 999); it->Valid(); it->Next()) ++read;
    benchmark::DoNotOptimize(read);
    start = (start + 15013) % (kDocuments - 1000) + 1;
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SeqIterator);

// Batches of 100 documents (16-byte keys, 100-byte values) with the log on; with
// argument 1 each batch gives its numbers falling, which its execution pays for with a
// lookup per write.
void BM_CommitBatch(benchmark::State& state) {
  const bool falling = state.range(0) == 1;
  std::string path = "/tmp/krill_bench_commit_XXXXXX";
  if (mkdtemp(path.data()) == nullptr) std::abort();
  {
    Krill::Config config = test::engineConfig(path);
    config.LogLevel = "critical";
    Krill krill(config);
    if (!krill.Open().IsOK()) std::abort();
    uint64_t base = 0;
    const std::string value(100, 'v');
    for (auto _ : state) {
      std::unique_ptr<Krill::CommitBatch> batch;
      if (!krill.NewCommitBatch(1, batch, 1).IsOK()) std::abort();
      for (uint64_t i = 1; i <= 100; ++i) {
        const uint64_t seqno = base + (falling ? 101 - i : i);
        if (!batch->Set(userKey(seqno * 2654435761u % 1000000007u), metaOf(seqno), value).IsOK()) std::abort();
      }
      base += 100;
      if (!krill.ExecuteCommitBatch(std::move(batch)).IsOK()) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * 100);
  }
  std::filesystem::remove_all(path);
}
BENCHMARK(BM_CommitBatch)->Arg(0)->Arg(1);

// The same batches with the sync cycle after each one, as a host runs it: 10,000
// batches of 100 documents (1,000,000 in all), the log on. The write budget's flushes,
// compactions and delta flushes run on the pool meanwhile. Reports documents per second
// and the write amplification (log and table bytes written over bytes given).
void BM_CommitBatchSyncCycle(benchmark::State& state) {
  std::string path = "/tmp/krill_bench_sync_XXXXXX";
  if (mkdtemp(path.data()) == nullptr) std::abort();
  {
    Krill::Config config = test::engineConfig(path);
    config.LogLevel = "critical";
    config.NumFlushers = 2;
    config.NumCompactors = 2;
    Krill krill(config);
    if (!krill.Open().IsOK()) std::abort();
    uint64_t seqno = 0;
    const std::string value(100, 'v');
    for (auto _ : state) {
      std::unique_ptr<Krill::CommitBatch> batch;
      if (!krill.NewCommitBatch(1, batch, 1).IsOK()) std::abort();
      for (int i = 0; i < 100; ++i) {
        ++seqno;
        if (!batch->Set(userKey(seqno * 2654435761u % 1000000007u), metaOf(seqno), value).IsOK()) std::abort();
      }
      if (!krill.ExecuteCommitBatch(std::move(batch)).IsOK()) std::abort();
      if (!krill.SyncCommitBatches(false).IsOK()) std::abort();
    }
    if (!krill.Sync().IsOK()) std::abort();
    Krill::KrillStats stats;
    krill.GetStats(stats);
    state.counters["WriteAmp"] = stats.WriteAmp;
    state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * 100), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(state.iterations() * 100);
  }
  std::filesystem::remove_all(path);
}
BENCHMARK(BM_CommitBatchSyncCycle)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace krill
