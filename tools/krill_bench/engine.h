#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "libkrill/slice.h"

namespace krill {

// The settings of one krill_bench run, filled by the command line and copied by value
// into the driver and the engine; each copy is read-only once the run starts.
struct BenchmarkConfig {
  uint64_t ndocs = 1000;      // distinct documents (the key space)
  uint64_t batchSize = 10;    // puts per commit batch; also the record limit of one scan
  uint64_t keylen = 40;       // key length in bytes
  uint64_t vallen = 1024;     // value length in bytes
  uint64_t nreaders = 1;      // reader threads
  bool clearExisting = false; // remove the data directory before the run
  uint64_t nwrites = 10000;   // write operations
  uint64_t nreads = 10000;    // read operations
  uint64_t memquota = 1048576;  // engine memory quota in bytes
  uint64_t fsCacheSize = 0;     // bytes left to the file-system cache; 0: no memory blocking
  uint16_t kvstores = 1;
  std::string engine = "krill";
  std::string engineConfig = "{\"value_separation_minsize\":64, \"enable_lookup_on_set\":false}";
  std::string path = "./krill_bench_data";  // always replaced by the command line
  std::string benchmark = "writeRandom";
};

// What krill_bench measures: a small storage interface that keeps the workloads away
// from any engine's own API. This base class is itself an engine that does nothing:
// puts are dropped, gets miss, scans deliver nothing and the statistics are empty.
//
// A context is an opaque per-thread handle from CreateContext; each workload thread
// makes its own and passes it back. Implementations report failures by throwing; the
// driver carries an exception out of its threads to the caller of Benchmark::Run.
// Thread-safety: one thread writes (Put, Sync, Delete, DestroyContext of the writer's
// context) while others may call Get with their own contexts; everything else runs
// while no workload thread is active.
class Engine {
 public:
  using IterateCallback = std::function<void(const Slice& key, const Slice& meta, const Slice& value, uint64_t seqno)>;

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  virtual ~Engine() = default;

  virtual void Open() {}
  virtual void Close() {}
  virtual void* CreateContext() { return nullptr; }
  virtual void DestroyContext(void* /*ctx*/) {}
  virtual void Put(void* /*ctx*/, uint16_t /*kvID*/, Slice /*key*/, Slice /*value*/) {}
  virtual void Sync(void* /*ctx*/) {}
  virtual void Delete(void* /*ctx*/, uint16_t /*kvID*/, Slice /*key*/) {}
  // True when the key was found; then `value` holds its value. A miss leaves `value` as it was.
  virtual bool Get(void* /*ctx*/, uint16_t /*kvID*/, Slice /*key*/, std::string& /*value*/) { return false; }
  // Delivers the records of kvstore kvID with sequence numbers from startSeq to endSeq in
  // sequence order, at most `count` of them (0: no limit).
  virtual void Iterate(void* /*ctx*/, uint16_t /*kvID*/, uint64_t /*startSeq*/, uint64_t /*endSeq*/,
                       uint64_t /*count*/, IterateCallback /*callback*/) {}
  virtual void CompactAll() {}
  // The engine's own statistics as compact JSON text; empty when it keeps none.
  virtual std::string Stats() { return ""; }
};

}  // namespace krill
