#include "tools/krill_bench/engine_factory.h"

#include <stdexcept>

namespace krill {

namespace {

constexpr const char* kKrillEngineName = "krill";

// Krill's default MaxKVStores; the adapter does not change it.
constexpr uint32_t kKrillMaxKVStores = 1024;

// The adapter over the Krill facade. The facade is not part of this build yet, so
// asking for it is refused instead of quietly measuring the do-nothing engine.
std::unique_ptr<Engine> CreateKrillEngine(const BenchmarkConfig& /*config*/) {
  throw std::runtime_error("The krill engine is not available in this build; use --engine with another name");
}

}  // namespace

std::unique_ptr<Engine> CreateEngine(const BenchmarkConfig& config) {
  if (config.engine == kKrillEngineName) return CreateKrillEngine(config);
  return std::make_unique<Engine>();
}

uint32_t EngineKVStoreLimit(const BenchmarkConfig& config) {
  if (config.engine == kKrillEngineName) return kKrillMaxKVStores;
  return uint32_t{UINT16_MAX} + 1;  // every 16-bit id
}

}  // namespace krill
