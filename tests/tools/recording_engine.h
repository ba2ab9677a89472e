#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/krill_bench/benchmark.h"
#include "tools/krill_bench/engine.h"

namespace krill::test {

// What a RecordingEngine saw. Outlives the engine, which the benchmark destroys.
struct EngineRecord {
  struct Put {
    uint16_t kv;
    std::string key;
    size_t valueSize;
  };
  struct Get {
    int context;
    uint16_t kv;
    std::string key;
  };
  struct Iterate {
    bool nullContext;
    uint16_t kv;
    uint64_t startSeq, endSeq, count;
  };

  std::mutex mutex;
  int opens = 0, closes = 0, compactions = 0, contextsCreated = 0, contextsDestroyed = 0;
  std::vector<Put> puts;
  std::vector<size_t> syncs;  // the number of puts made before each sync
  std::vector<Get> gets;
  std::vector<Iterate> iterates;
};

// The do-nothing engine with counters. Get finds every other key it is asked for
// (the 1st, 3rd, ... call of each context) with a value of `foundValueSize` bytes; Iterate
// delivers min(count, recordsPerScan) records of 10-byte keys, 8-byte metadata and
// 20-byte values. Thread-safe.
class RecordingEngine : public Engine {
 public:
  static constexpr size_t kFoundValueSize = 100;
  static constexpr uint64_t kRecordsPerScan = 5;
  static constexpr size_t kScanRecordBytes = 10 + 8 + 20;

  explicit RecordingEngine(std::shared_ptr<EngineRecord> record) : record(std::move(record)) {}

  static Benchmark::EngineFactory Factory(std::shared_ptr<EngineRecord> record) {
    return [record](const BenchmarkConfig&) { return std::make_unique<RecordingEngine>(record); };
  }

  void Open() override { locked([](EngineRecord& r) { r.opens++; }); }
  void Close() override { locked([](EngineRecord& r) { r.closes++; }); }
  void* CreateContext() override {
    std::lock_guard<std::mutex> lock(record->mutex);
    contexts.push_back(std::make_unique<Context>(Context{record->contextsCreated++, 0}));
    return contexts.back().get();
  }
  void DestroyContext(void* /*ctx*/) override { locked([](EngineRecord& r) { r.contextsDestroyed++; }); }
  void Put(void* /*ctx*/, uint16_t kvID, Slice key, Slice value) override {
    locked([&](EngineRecord& r) { r.puts.push_back({kvID, key.ToString(), value.size}); });
  }
  void Sync(void* /*ctx*/) override { locked([](EngineRecord& r) { r.syncs.push_back(r.puts.size()); }); }
  bool Get(void* ctx, uint16_t kvID, Slice key, std::string& value) override {
    auto* context = static_cast<Context*>(ctx);
    locked([&](EngineRecord& r) { r.gets.push_back({context->id, kvID, key.ToString()}); });
    if (context->gets++ % 2 != 0) return false;
    value.assign(kFoundValueSize, 'v');
    return true;
  }
  void Iterate(void* ctx, uint16_t kvID, uint64_t startSeq, uint64_t endSeq, uint64_t count,
               IterateCallback callback) override {
    locked([&](EngineRecord& r) { r.iterates.push_back({ctx == nullptr, kvID, startSeq, endSeq, count}); });
    const std::string key(10, 'k'), meta(8, 'm'), value(20, 'v');
    for (uint64_t i = 0; i < std::min(count, kRecordsPerScan); ++i) callback(key, meta, value, i + 1);
  }
  void CompactAll() override { locked([](EngineRecord& r) { r.compactions++; }); }
  std::string Stats() override { return "{\"recorded\":true}"; }

 private:
  struct Context {
    int id;
    uint64_t gets;  // used only by the context's own thread
  };

  template <typename F>
  void locked(F f) {
    std::lock_guard<std::mutex> lock(record->mutex);
    f(*record);
  }

  std::shared_ptr<EngineRecord> record;
  std::vector<std::unique_ptr<Context>> contexts;  // guarded by record->mutex
};

}  // namespace krill::test
