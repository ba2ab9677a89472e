#include "tools/krill_bench/engine_factory.h"

#include "libkrill/krill.h"
#include "tools/krill_bench/krill_engine.h"

namespace krill {

namespace {

constexpr const char* kKrillEngineName = "krill";

}  // namespace

std::unique_ptr<Engine> CreateEngine(const BenchmarkConfig& config) {
  if (config.engine == kKrillEngineName) return CreateKrillEngine(config);
  return std::make_unique<Engine>();
}

uint32_t EngineKVStoreLimit(const BenchmarkConfig& config) {
  // The adapter keeps Krill's default table size.
  if (config.engine == kKrillEngineName) return Krill::Config().MaxKVStores;
  return uint32_t{UINT16_MAX} + 1;  // every 16-bit id
}

}  // namespace krill
