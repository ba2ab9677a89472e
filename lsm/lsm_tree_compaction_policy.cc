// Compaction policy of a tree: level targets and ratios, choice of inputs and
// destination, scheduling. Everything here runs with treeMutex held.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "lsm/lsm_tree.h"

namespace krill {

uint64_t LSMTree::getLevelTargetSize(int level) {
  if (level <= config.SizeMultiplierBaseLevel) return config.MaxBaseLevelSize;
  const std::shared_ptr<TreeSnapshot>& picture = treeState->snapshot;
  int height = picture->GetHeight();
  auto available = [&](int l) { return picture->levels[l]->logicalSize - treeLevelStates[l].compactingBytes; };
  if (config.IsLSD && level > 0 && config.LSDFragmentationRatio > 0 && level == height - 1) {
    uint64_t bottom = available(height);
    uint64_t above = available(level);
    if (bottom > above) return static_cast<uint64_t>(config.LSDFragmentationRatio * static_cast<double>(bottom));
  }
  double target;
  if (config.EnableDynamicLevelSizes) {
    target = static_cast<double>(picture->levels[height]->logicalSize) *
             std::pow(1.0 / config.LevelSizeMultiplier, numLevels - 1 - level);
  } else {
    target = static_cast<double>(config.MaxBaseLevelSize) *
             std::pow(static_cast<double>(config.LevelSizeMultiplier), level - config.SizeMultiplierBaseLevel);
  }
  return static_cast<uint64_t>(std::max(static_cast<double>(config.MaxBaseLevelSize), target));
}

// PLACEHOLDERS until the compaction policy lands: no level ever asks for compaction,
// so the write stall never runs (a ratio without a compaction to lower it would stall
// writers forever) and flushes queue no compaction. Replace all four.
double LSMTree::getLevelSizeRatio(int) { return 0; }
bool LSMTree::needsCompaction() { return false; }
void LSMTree::queueCompaction() {}
Status LSMTree::compactLevel(int, std::unique_lock<std::mutex>&, bool) {
  return Status(Status::NotFound, "Unable to find compaction candidates");
}

}  // namespace krill
