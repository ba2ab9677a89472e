// The randomized model test with persistent snapshots and rollbacks mixed into its
// workload (transactions, aborts, read snapshots, flushes, reopens): after a rollback
// to a random entry the model forgets every version above the entry's maxSn, and every
// lookup and scan, at the newest write and at read snapshots taken before the rollback,
// must still match it.
//
// CI runs the fixed seeds below; KRILL_MODEL_SEEDS adds further seeds (from 2000
// upward) and KRILL_MODEL_STEPS sets the steps per seed, as for the plain model test.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lsm_tree_model.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

std::vector<uint64_t> seeds() { return test::ModelSeeds<uint64_t>({11, 12, 13, 14}, 2000); }

enum class Extra { Workload, PersistentSnapshot, Rollback };

void persistentSnapshot(test::ModelWorkload& workload, int step) {
  workload.Tree().UpdateCommitInfo("p" + std::to_string(step), WALOffset{1, static_cast<uint32_t>(step)});
  Status status = workload.Tree().NewPersistentSnapshot();
  ASSERT_TRUE(status.IsOK()) << status;
}

void rollback(test::ModelWorkload& workload, int step) {
  std::vector<PersistentSnapshot> entries = workload.Tree().GetAllPersistentSnapshots();
  if (entries.empty()) return;
  PersistentSnapshot target = entries[std::uniform_int_distribution<size_t>(0, entries.size() - 1)(workload.Random())];
  int64_t maxSn = target.getState()->maxSn;
  workload.ReleasePinnedViews();
  Status status = workload.Tree().Rollback(target, WALOffset{2, static_cast<uint32_t>(step)});
  ASSERT_TRUE(status.IsOK()) << status;
  workload.Model().TruncateAbove(maxSn);
}

TEST(LSMTreeRollbackModelTest, ReadsMatchTheModelThroughRollbacksAndReopens) {
  for (uint64_t seed : seeds()) {
    test::TempDir dir;
    test::ModelWorkload::Options options;
    options.seed = seed;
    options.flushWorker = seed % 2 == 1;
    options.configure = [](LSMTreeConfig& config) { config.MaxPersistentSnapshots = 3; };
    test::ModelWorkload workload(dir.Path(), options);

    test::WeightedChooser<Extra> extras;
    extras.Add(Extra::Workload, 85);
    extras.Add(Extra::PersistentSnapshot, 10);
    extras.Add(Extra::Rollback, 5);
    for (int step = 0; step < test::ModelSteps(); ++step) {
      Extra extra = extras.Pick(workload.Random());
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + " extra " +
                   std::to_string(static_cast<int>(extra)));
      switch (extra) {
        case Extra::Workload:
          workload.Step(workload.Chooser().Pick(workload.Random()));
          break;
        case Extra::PersistentSnapshot:
          persistentSnapshot(workload, step);
          break;
        case Extra::Rollback:
          rollback(workload, step);
          break;
      }
      workload.CheckAll();
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace krill
