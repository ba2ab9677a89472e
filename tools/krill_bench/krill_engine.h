#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libkrill/krill.h"
#include "libkrill/slice.h"
#include "tools/krill_bench/engine.h"

namespace krill {

// The adapter that lets krill_bench drive a Krill instance through the Engine interface.
//
// It builds a Krill::Config from the benchmark settings and the engine-config JSON
// text, keeps one open commit batch per context, gives every document 8 bytes of
// metadata holding a per-kvstore sequence number (unsigned 64-bit, little-endian), and
// ends every batch by writing that kvstore's latest number into the local document
// "seqDocument", so that a later run over the same directory continues the numbering.
//
// Every engine failure (open, kvstore creation, batch operations, syncs, compactions, a
// by-sequence scan) is thrown as std::runtime_error carrying the engine's status text;
// a failed Get counts as a miss. A batch whose operation failed is aborted first, so
// the engine's commit mutex is never left held.
//
// Thread-safety: as the Engine contract says: one writer thread (Put, Sync, Delete and
// the destruction of its own context) beside reader threads calling Get with their own
// contexts; CreateContext and DestroyContext may be called from any thread. A commit
// batch holds the engine's commit mutex until it is executed, so only one context may
// have a batch open at a time.
class KrillEngine : public Engine {
 public:
  // Throws std::invalid_argument "Unable to parse json engine config:<parser text>"
  // when the engine-config text does not parse or a known key has the wrong type.
  explicit KrillEngine(const BenchmarkConfig& benchConfig);
  ~KrillEngine() override;

  void Open() override;
  void Close() override;
  void* CreateContext() override;
  void DestroyContext(void* ctx) override;
  void Put(void* ctx, uint16_t kvID, Slice key, Slice value) override;
  void Sync(void* ctx) override;
  bool Get(void* ctx, uint16_t kvID, Slice key, std::string& value) override;
  void Iterate(void* ctx, uint16_t kvID, uint64_t startSeq, uint64_t endSeq, uint64_t count,
               IterateCallback callback) override;
  void CompactAll() override;
  std::string Stats() override;

  // A document's sequence number: the first 8 bytes of its metadata, little-endian
  // (missing bytes read as 0). Installed as Krill::Config::GetSeqNum.
  static uint64_t getSeqNum(const Slice& meta);

  // The settings handed to Krill at Open. Tests may adjust them before Open (to inject
  // file faults, for example).
  Krill::Config& KrillConfig() { return config; }

  // The last sequence number used in kvstore `kvID`.
  uint64_t LastSeqNum(uint16_t kvID) const { return seqNums.at(kvID); }

 private:
  struct EngineContext;

  void parseConfig();
  // Keeps the context's open batch when it is on kvID and create is true; otherwise
  // commits it (after recording its kvstore's sequence number in "seqDocument") and,
  // when create is true, opens a new batch on kvID.
  void trySetupBatch(EngineContext& ctx, bool create, int32_t kvID);
  // Aborts the context's open batch (when there is one), then throws `what` with the status.
  [[noreturn]] void abortAndThrow(EngineContext& ctx, const std::string& what, const Status& status);

  const std::string seqDocKey = "seqDocument";
  // Last sequence number per kvstore id; written only by the writer thread.
  std::vector<uint64_t> seqNums{0};
  std::unique_ptr<Krill> db;
  Krill::Config config;
  BenchmarkConfig benchConfig;

  // Every context not yet destroyed, so that those a failed workload left behind are
  // freed with the engine.
  std::mutex contextsMutex;
  std::vector<std::unique_ptr<EngineContext>> contexts;  // guarded by contextsMutex
};

// The adapter as krill_bench's engine; throws as the KrillEngine constructor does.
std::unique_ptr<Engine> CreateKrillEngine(const BenchmarkConfig& config);

}  // namespace krill
