/*
 * Drives one benchmark run. setup() looks the workload up by name in a fixed table, creates the
 * engine, optionally wipes the data path and blocks spare system memory. Run() then starts one
 * thread per workload thread, and each thread waits at a barrier built from startMutex, startCv
 * and readyCount. Run() samples device IO stats once all threads are ready, joins every thread and
 * merges its stats into a reader or writer aggregate. It rethrows the first thread error only
 * after all threads have been joined, and otherwise passes everything to WriteReport.
 */
#include "tools/krill_bench/benchmark.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "tools/krill_bench/random_generator.h"
#include "tools/krill_bench/report.h"
#include "util/common.h"
#include "util/memory.h"

namespace krill {

namespace {

// Blocking memory only pays off when it takes away more than this.
constexpr uint64_t kMinBlockedMemory = 1048576;

}  // namespace

Benchmark::Benchmark(const BenchmarkConfig& config, EngineFactory makeEngine, std::ostream& out)
    : makeEngine(std::move(makeEngine)), config(config), out(out) {
  // A non-zero return means a device was found for the path; without one, no amplification figures
  // are shown.
  ioStatsAvailable = GetIODevice(config.path, ioDevice) != 0;
}

Benchmark::~Benchmark() = default;

void Benchmark::setup() {
  RandomGenerator::Initialize();

  struct Workload {
    const char* name;
    void (*fn)(BenchContext*);
    uint64_t threads;
    bool readAmp, writeAmp, spaceAmp, openEngine;
  };
  const Workload workloads[] = {
      {"writeSequential", WriteSequential, 1, false, true, true, true},
      {"writeRandom", WriteRandom, 1, false, true, true, true},
      {"readRandom", ReadRandom, config.nreaders, true, false, false, true},
      {"scanSequence", ScanSequence, config.nreaders, false, false, false, true},
      {"compactAll", CompactAll, 1, false, false, true, true},
      {"warmup", Warmup, 1, false, false, true, false},  // the workload opens the engine itself, timed
      {"rwRandom", ReadWriteRandom, config.nreaders + 1, true, true, true, true},
  };
  const Workload* chosen = nullptr;
  // Without a match, chosen stays null and setup throws before any engine is made.
  for (const Workload& w : workloads)
    if (config.benchmark == w.name) chosen = &w;
  if (chosen == nullptr) throw std::invalid_argument("Invalid benchmark: " + config.benchmark);
  benchFn = chosen->fn;
  numThreads = chosen->threads;
  measureReadAmp = chosen->readAmp;
  measureWriteAmp = chosen->writeAmp;
  measureSpaceAmp = chosen->spaceAmp;
  openEngine = chosen->openEngine;

  engine = makeEngine(config);

  // The path is removed after the engine is created but before Run opens it.
  if (config.clearExisting) RemoveAll(config.path);

  uint64_t available = 0;
  // Blocks whatever exceeds the quota plus the cache. Example: 10 GiB available, 4 GiB memquota
  // and 2 GiB fsCacheSize block 4 GiB. Nothing is blocked unless the surplus is more than 1 MiB.
  if (config.fsCacheSize != 0 && GetSysMemAvailable(available) &&
      available > config.memquota + config.fsCacheSize + kMinBlockedMemory) {
    uint64_t amount = available - config.memquota - config.fsCacheSize;
    if (BlockSysMemory(amount)) out << "Blocked " << amount << " from the system" << std::endl;
  }
}

void Benchmark::threadMain(BenchContext* ctx) {
  Benchmark* bench = ctx->bench;
  {
    std::unique_lock<std::mutex> lock(bench->startMutex);
    // notify_all wakes both the threads waiting here and Run(), which waits on the same predicate.
    bench->readyCount += 1;
    bench->startCv.notify_all();
    bench->startCv.wait(lock, [bench] { return bench->readyCount >= bench->numThreads; });
  }
  // Taken after the barrier, so thread start-up is not timed; setting latency.last makes the first
  // latency sample measure from here.
  ctx->stats.start = SteadyNanos();
  ctx->stats.latency.last = SteadyNanos();
  try {
    bench->benchFn(ctx);
  } catch (...) {
    // Catching keeps an exception from ending the thread, so end is still recorded and Run() can
    // rethrow the exception after the join.
    ctx->error = std::current_exception();
  }
  ctx->stats.end = SteadyNanos();
}

nlohmann::json Benchmark::Run() {
  BenchStats writer;
  BenchStats reader;
  bool haveWriter = false;
  bool haveReader = false;

  setup();
  if (openEngine) engine->Open();

  std::vector<std::unique_ptr<BenchContext>> contexts;
  try {
    for (uint64_t i = 0; i < numThreads; ++i) {
      auto ctx = std::make_unique<BenchContext>();
      ctx->id = i;
      ctx->bench = this;
      contexts.push_back(std::move(ctx));
      contexts.back()->thread = std::thread(threadMain, contexts.back().get());
    }
  } catch (...) {
    // Release the threads that did start, so they can be joined before the error leaves.
    {
      std::lock_guard<std::mutex> lock(startMutex);
      // A count of 0 satisfies every waiter's predicate, so the started threads leave the barrier
      // and can be joined.
      numThreads = 0;
      startCv.notify_all();
    }
    for (auto& ctx : contexts)
      if (ctx->thread.joinable()) ctx->thread.join();
    throw;
  }
  {
    std::unique_lock<std::mutex> lock(startMutex);
    // The "before" IO sample is taken only after every thread has passed the barrier.
    startCv.wait(lock, [this] { return readyCount >= numThreads; });
  }

  IOStats before;
  GetIOStats(ioDevice, before);

  std::exception_ptr error;
  for (auto& ctx : contexts) {
    ctx->thread.join();
    // Keeps the error of the earliest thread in creation order, but still joins and merges the
    // rest first.
    if (ctx->error && !error) error = ctx->error;
    if (ctx->isReader) {
      reader.Merge(ctx->stats);
      haveReader = true;
    } else {
      writer.Merge(ctx->stats);
      haveWriter = true;
    }
  }
  if (error) std::rethrow_exception(error);

  IOStats after;
  GetIOStats(ioDevice, after);

  const std::string engineStats = engine->Stats();
  // Engine stats are read while the engine is still open.
  engine->Close();

  ReportInput input;
  input.writer = haveWriter ? &writer : nullptr;
  input.reader = haveReader ? &reader : nullptr;
  input.showWriteAmp = measureWriteAmp && ioStatsAvailable;
  input.showReadAmp = measureReadAmp && ioStatsAvailable;
  input.showSpaceAmp = measureSpaceAmp && ioStatsAvailable;
  input.before = before;
  input.after = after;
  if (input.showSpaceAmp) GetDiskUsed(config.path, input.diskUsed);
  // The +1 keeps this non-zero even when ndocs is 0. Example: keylen 16, vallen 100 and ndocs 1000
  // give 116001.
  input.dataSize = (config.vallen + config.keylen) * config.ndocs + 1;
  input.engineStats = engineStats;
  return WriteReport(input, out);
}

}  // namespace krill
