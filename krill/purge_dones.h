#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "util/logging.h"

namespace krill {

// The name a `done`'s failure carries (callHost).
inline constexpr const char* kPurgeDoneName = "the PurgeKVStore done";

// The `done`s of range purges a kvstore accepted and has not called yet. Every one is
// called exactly once: by its key index when the pass ends, through Take, or, when the
// kvstore's trees stop for good first (the kvstore deleted, the instance destroyed),
// by whoever stopped them, through TakeAll and CallAll. Whichever comes first takes it
// out under the mutex, so the other finds nothing.
//
// Thread-safety: thread-safe.
class PurgeDones {
 public:
  // Keeps `done` (not empty) and returns its number; 0, keeping nothing, once TakeAll
  // has run (the trees have stopped for good and no pass would ever end).
  uint64_t Accept(std::function<void()> done);
  // Takes out the done numbered `number`; empty when it was taken already.
  std::function<void()> Take(uint64_t number);
  // Takes out every done still kept, in the order they were accepted, and accepts no
  // more.
  std::vector<std::function<void()>> TakeAll();

  // Calls each of `dones` in order on this thread; one that throws is logged at
  // critical level and the rest are still called.
  static void CallAll(std::vector<std::function<void()>> dones, Logger& logger);

 private:
  std::mutex mutex;
  uint64_t lastNumber = 0;
  bool ended = false;
  std::map<uint64_t, std::function<void()>> kept;
};

}  // namespace krill
