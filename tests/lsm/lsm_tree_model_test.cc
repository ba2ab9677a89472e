// The randomized test of a tree against TreeModel: random transactions (committed and
// aborted) of updates, deletes and deltas, snapshots, flushes and reopens; every lookup
// and scan at every live snapshot must match the model.
//
// CI runs the fixed seeds below. For longer local runs set KRILL_MODEL_SEEDS to a
// number of further seeds (taken from 1000 upward) and KRILL_MODEL_STEPS to the steps
// per seed.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lsm_tree_model.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

uint64_t fromEnvironment(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

std::vector<uint64_t> seeds() {
  std::vector<uint64_t> list = {1, 2, 3, 4};
  uint64_t extra = fromEnvironment("KRILL_MODEL_SEEDS", 0);
  for (uint64_t i = 0; i < extra; ++i) list.push_back(1000 + i);
  return list;
}

int steps() { return static_cast<int>(fromEnvironment("KRILL_MODEL_STEPS", 250)); }

TEST(LSMTreeModelTest, ReadsMatchTheModel) {
  for (uint64_t seed : seeds()) {
    test::TempDir dir;
    test::ModelWorkload::Options options;
    options.seed = seed;
    // Odd seeds flush on the tree's own worker, beside the checks; even ones inline.
    options.flushWorker = seed % 2 == 1;
    test::ModelWorkload workload(dir.Path(), options);
    workload.Run(steps());
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace krill
