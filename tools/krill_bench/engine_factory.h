#pragma once

#include <cstdint>
#include <memory>

#include "tools/krill_bench/engine.h"

// The one place that knows which engines krill_bench can drive: "krill" selects the
// adapter over the Krill facade, any other name the do-nothing base Engine.
namespace krill {

std::unique_ptr<Engine> CreateEngine(const BenchmarkConfig& config);

// The number of kvstores the selected engine can hold: every kvstore id used by the
// workloads (0 to kvstores - 1) must be below it.
uint32_t EngineKVStoreLimit(const BenchmarkConfig& config);

}  // namespace krill
