#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/krill_bench/bench_stats.h"
#include "tools/krill_bench/engine.h"
#include "tools/krill_bench/engine_factory.h"
#include "util/disk.h"

namespace krill {

class Benchmark;

// One workload thread: its index, its statistics and the aggregate it belongs to.
// Written only by its own thread until the driver has joined it.
struct BenchContext {
  bool isReader = false;  // set by the workload: merged into the reader aggregate
  uint64_t id = 0;        // 0 to numThreads - 1
  Benchmark* bench = nullptr;
  std::thread thread;
  BenchStats stats;
  std::exception_ptr error;  // what the workload threw, carried out of the thread
};

// Runs one named workload against one Engine: selects the workload with its thread
// count and report figures, creates, opens and closes the engine, starts the threads
// together behind a start barrier, merges their statistics into a writer and a reader
// aggregate, and prints the report. Run is called once per object, from one thread;
// the workloads it starts share only the engine, the value pool and doneCount.
class Benchmark {
 public:
  using EngineFactory = std::function<std::unique_ptr<Engine>(const BenchmarkConfig&)>;

  // The engine comes from `makeEngine` during setup; the report goes to `out`, which
  // must outlive the object.
  explicit Benchmark(const BenchmarkConfig& config, EngineFactory makeEngine = CreateEngine,
                     std::ostream& out = std::cout);
  ~Benchmark();

  Benchmark(const Benchmark&) = delete;
  Benchmark& operator=(const Benchmark&) = delete;

  // Runs the workload and returns the result JSON (null when no thread ran). Throws
  // std::invalid_argument "Invalid benchmark: <name>" for an unknown workload, and
  // rethrows the first exception a workload thread or the engine raised.
  nlohmann::json Run();

  // The workloads, one call per thread.
  static void WriteSequential(BenchContext* ctx);
  static void WriteRandom(BenchContext* ctx);
  static void ReadRandom(BenchContext* ctx);
  static void ScanSequence(BenchContext* ctx);
  static void CompactAll(BenchContext* ctx);
  static void Warmup(BenchContext* ctx);
  static void ReadWriteRandom(BenchContext* ctx);

 private:
  void setup();
  static void threadMain(BenchContext* ctx);

  // The workload and its shape, chosen by setup.
  std::function<void(BenchContext*)> benchFn;
  uint64_t numThreads = 0;
  bool measureReadAmp = false;
  bool measureWriteAmp = false;
  bool measureSpaceAmp = false;
  bool openEngine = true;

  // The start barrier: the threads and Run wait until all threads have arrived.
  std::mutex startMutex;
  std::condition_variable startCv;
  uint64_t readyCount = 0;  // guarded by startMutex

  bool ioStatsAvailable = false;
  IODevice ioDevice;
  EngineFactory makeEngine;
  std::unique_ptr<Engine> engine;
  BenchmarkConfig config;
  std::ostream& out;
  // Reader threads of "rwRandom" that have finished; the writer stops when all have.
  std::atomic<uint64_t> doneCount{0};
};

}  // namespace krill
