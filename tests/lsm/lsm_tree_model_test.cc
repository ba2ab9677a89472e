// The randomized test of a tree against TreeModel: random transactions (committed and
// aborted) of updates, deletes and deltas, snapshots, flushes and reopens; every lookup
// and scan at every live snapshot must match the model. A second test adds compactions
// running on several workers at once, the write stall, CompactAll (on the writer's
// thread, and slowed on a thread of its own beside everything else) and purge passes;
// the tree is also checked after every compaction and its table files after every
// reopen.
//
// CI runs the fixed seeds below. For longer local runs set KRILL_MODEL_SEEDS to a
// number of further seeds (taken from 1000 upward) and KRILL_MODEL_STEPS to the steps
// per seed.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "lsm_tree_model.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

std::vector<uint64_t> seeds() { return test::ModelSeeds<uint64_t>({1, 2, 3, 4}, 1000); }

TEST(LSMTreeModelTest, ReadsMatchTheModel) {
  for (uint64_t seed : seeds()) {
    test::TempDir dir;
    test::ModelWorkload::Options options;
    options.seed = seed;
    // Odd seeds flush on the tree's own worker, beside the checks; even ones inline.
    options.flushWorker = seed % 2 == 1;
    test::ModelWorkload workload(dir.Path(), options);
    workload.Run(test::ModelSteps());
    if (HasFailure()) return;
  }
}

// One configuration of the compaction test per seed, cycled: where compactions run
// and how level sizes are set.
struct CompactionSetup {
  test::ModelWorkload::Workers workers;
  bool flushWorker;
  bool dynamicLevels;
};

constexpr CompactionSetup kCompactionSetups[] = {
    {test::ModelWorkload::Workers::Own, true, true},
    {test::ModelWorkload::Workers::Shared, false, true},
    {test::ModelWorkload::Workers::Own, false, false},
    {test::ModelWorkload::Workers::None, true, true},
    {test::ModelWorkload::Workers::Shared, true, false},
};

TEST(LSMTreeModelTest, ReadsMatchTheModelWithCompactionsAndPurges) {
  uint64_t compactions = 0;
  uint64_t stalls = 0;
  for (uint64_t seed : seeds()) {
    for (size_t i = 0; i < std::size(kCompactionSetups); ++i) {
      const CompactionSetup& setup = kCompactionSetups[(seed + i) % std::size(kCompactionSetups)];
      if (i > 0 && seed >= 1000) break;  // longer runs: one setup per seed
      test::TempDir dir;
      test::ModelWorkload::Options options;
      options.seed = seed * 100 + i;
      options.compactions = true;
      options.workers = setup.workers;
      options.flushWorker = setup.flushWorker;
      options.configure = [&setup](LSMTreeConfig& config) { config.EnableDynamicLevelSizes = setup.dynamicLevels; };
      SCOPED_TRACE("setup " + std::to_string((seed + i) % std::size(kCompactionSetups)));
      test::ModelWorkload workload(dir.Path(), options);
      workload.Run(test::ModelSteps());
      if (HasFailure()) return;
      compactions += workload.CompactionsChecked();
      stalls += workload.StallCompactions();
    }
  }
  // The configuration must make the tree compact and the writer stall, or the test
  // shows nothing.
  EXPECT_GT(compactions, 100u);
  EXPECT_GT(stalls, 10u);
}

}  // namespace
}  // namespace krill
