#pragma once

// The size of a model-based randomized run: CI runs fixed seeds and steps; the
// environment makes longer local runs.

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace krill::test {

// A model run's size from the environment, `fallback` when the variable is unset.
inline uint64_t ModelSettingFromEnvironment(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// The seeds a model test runs: the fixed ones CI runs, then KRILL_MODEL_SEEDS further
// ones numbered from `firstExtra` upward.
template <typename Seed>
std::vector<Seed> ModelSeeds(std::vector<Seed> fixed, Seed firstExtra) {
  const uint64_t extra = ModelSettingFromEnvironment("KRILL_MODEL_SEEDS", 0);
  for (uint64_t i = 0; i < extra; ++i) fixed.push_back(static_cast<Seed>(firstExtra + i));
  return fixed;
}

// Steps per seed: KRILL_MODEL_STEPS, `fallback` when unset.
inline int ModelSteps(int fallback = 250) {
  return static_cast<int>(ModelSettingFromEnvironment("KRILL_MODEL_STEPS", static_cast<uint64_t>(fallback)));
}

}  // namespace krill::test
