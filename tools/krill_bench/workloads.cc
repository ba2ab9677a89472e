#include <algorithm>
#include <string>

#include "tools/krill_bench/benchmark.h"
#include "tools/krill_bench/random_generator.h"

// The seven workloads. Each books every operation into its thread's statistics as it
// ends, so work done between operations (a sync after a batch) is charged to the
// latency of the next one.
namespace krill {

namespace {

// Scans ask for sequence numbers up to this.
constexpr uint64_t kScanEndSeq = 10000000;

// Counts a finished reader of "rwRandom" even when it ends by throwing, so the writer
// still stops.
class DoneCounter {
 public:
  explicit DoneCounter(std::atomic<uint64_t>& done) : done(done) {}
  ~DoneCounter() { done.fetch_add(1); }
  DoneCounter(const DoneCounter&) = delete;
  DoneCounter& operator=(const DoneCounter&) = delete;

 private:
  std::atomic<uint64_t>& done;
};

// One writer cycle of the random workloads: batchSize random puts to kvstore kv, then a sync.
void writeRandomBatch(Engine& engine, void* ectx, const BenchmarkConfig& config, RandomGenerator& gen,
                      uint16_t kv, BenchStats& stats) {
  for (uint64_t i = 0; i < config.batchSize; ++i) {
    const Slice key = gen.GetKey(config.keylen);
    const Slice value = gen.GetValue(config.vallen);
    engine.Put(ectx, kv, key, value);
    stats.Account(1, config.keylen + config.vallen);
  }
  engine.Sync(ectx);
}

}  // namespace

void Benchmark::WriteSequential(BenchContext* ctx) {
  ctx->isReader = false;
  const BenchmarkConfig& config = ctx->bench->config;
  Engine& engine = *ctx->bench->engine;
  void* ectx = engine.CreateContext();
  RandomGenerator gen(config);

  // Every kvstore receives the keys 0 to per - 1; the batch boundary counts across kvstores.
  const uint64_t per = std::min(config.ndocs, config.nwrites) / config.kvstores;
  uint64_t written = 0;
  for (uint16_t kv = 0; kv < config.kvstores; ++kv) {
    for (uint64_t i = 0; i < per; ++i) {
      const Slice key = gen.FormatKey(i, config.keylen);
      const Slice value = gen.GetValue(config.vallen);
      engine.Put(ectx, kv, key, value);
      ctx->stats.Account(1, config.keylen + config.vallen);
      if ((written + i + 1) % config.batchSize == 0) engine.Sync(ectx);
    }
    written += per;
  }
  engine.DestroyContext(ectx);
}

void Benchmark::WriteRandom(BenchContext* ctx) {
  ctx->isReader = false;
  const BenchmarkConfig& config = ctx->bench->config;
  Engine& engine = *ctx->bench->engine;
  void* ectx = engine.CreateContext();
  RandomGenerator gen(config);

  // Whole batches only: the puts are nwrites rounded up to a multiple of batchSize.
  uint64_t total = 0;
  uint64_t kv = 0;
  while (total < config.nwrites) {
    kv %= config.kvstores;
    writeRandomBatch(engine, ectx, config, gen, static_cast<uint16_t>(kv), ctx->stats);
    total += config.batchSize;
    kv += 1;
  }
  engine.DestroyContext(ectx);
}

void Benchmark::ReadRandom(BenchContext* ctx) {
  ctx->isReader = true;
  const BenchmarkConfig& config = ctx->bench->config;
  Engine& engine = *ctx->bench->engine;
  void* ectx = engine.CreateContext();
  RandomGenerator gen(config);
  std::string value;

  for (uint64_t i = 0; i < config.nreads; ++i) {
    const Slice key = gen.GetKey(config.keylen);
    const uint16_t kv = gen.GetKVStore();
    const bool found = engine.Get(ectx, kv, key, value);
    if (!found) ctx->stats.notFound += 1;
    // A miss leaves the previous value in the string; it moved no value bytes.
    ctx->stats.Account(1, config.keylen + (found ? value.size() : 0));
  }
  engine.DestroyContext(ectx);
}

void Benchmark::ScanSequence(BenchContext* ctx) {
  ctx->isReader = true;
  const BenchmarkConfig& config = ctx->bench->config;
  Engine& engine = *ctx->bench->engine;

  // Every scan starts again at sequence number 0.
  const uint64_t per = config.nreads / config.kvstores;
  for (uint16_t kv = 0; kv < config.kvstores; ++kv) {
    for (uint64_t i = 0; i < per; ++i) {
      uint64_t records = 0;
      uint64_t scannedBytes = 0;
      engine.Iterate(nullptr, kv, 0, kScanEndSeq, config.batchSize,
                     [&](const Slice& key, const Slice& meta, const Slice& value, uint64_t /*seqno*/) {
                       scannedBytes += key.size + meta.size + value.size;
                       records += 1;
                     });
      ctx->stats.Account(records, scannedBytes);
    }
  }
}

void Benchmark::CompactAll(BenchContext* ctx) {
  const BenchmarkConfig& config = ctx->bench->config;
  ctx->bench->engine->CompactAll();
  ctx->stats.Account(config.ndocs, config.ndocs * (config.keylen + config.vallen));
}

void Benchmark::Warmup(BenchContext* ctx) {
  ctx->bench->engine->Open();
  ctx->stats.Account(ctx->bench->config.ndocs, 0);
}

void Benchmark::ReadWriteRandom(BenchContext* ctx) {
  Benchmark* bench = ctx->bench;
  if (ctx->id != 0) {
    DoneCounter done(bench->doneCount);
    ReadRandom(ctx);
    return;
  }

  // The writer runs until every reader has finished; nwrites plays no part.
  ctx->isReader = false;
  const BenchmarkConfig& config = bench->config;
  Engine& engine = *bench->engine;
  void* ectx = engine.CreateContext();
  RandomGenerator gen(config);
  uint64_t kv = 0;
  while (bench->doneCount.load() != config.nreaders) {
    kv %= config.kvstores;
    writeRandomBatch(engine, ectx, config, gen, static_cast<uint16_t>(kv), ctx->stats);
    kv += 1;
  }
  engine.DestroyContext(ectx);
}

}  // namespace krill
