#include "lsm/skiplist.h"

#include <random>

namespace krill {

// TODO: use the shared per-thread GetRandomFloat once util/random.h is available.
float SkiplistLevelDraw() {
  thread_local std::minstd_rand engine;
  thread_local std::uniform_real_distribution<double> distribution(0.0, 1.0);
  return static_cast<float>(distribution(engine));
}

}  // namespace krill
