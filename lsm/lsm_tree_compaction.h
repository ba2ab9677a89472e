#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace krill {

// The compactions of one tree that are running now, so that tree sync and purging can
// wait for exactly those that were running when they asked.
//
// Thread safety: guarded by the tree's mutex; every operation takes the caller's lock
// on it, and waiters wait on a compaction's own condition variable with that lock.
class CompactionRegistry {
 public:
  struct compaction {
    bool done = false;
    std::condition_variable cond;
    // The thread running it.
    std::thread::id thread = std::this_thread::get_id();
  };

  // Enters a new record (not done) for the calling thread and returns its id; ids start
  // at 1.
  uint64_t Register(std::unique_lock<std::mutex>& lock);
  // Marks the record done, wakes its waiters and forgets it.
  void UnRegister(uint64_t id, std::unique_lock<std::mutex>& lock);
  // Waits until every compaction registered at the moment of the call is done;
  // compactions registered later are not waited for.
  void WaitForCompactionCompletion(std::unique_lock<std::mutex>& lock);
  // The same for the compactions that run on other threads than the calling one (which
  // may be inside one of its own, from a callback of it).
  void WaitForOtherThreads(std::unique_lock<std::mutex>& lock);
  // Whether a compaction runs now on another thread than the calling one.
  bool RunningOnOtherThreads(std::unique_lock<std::mutex>& lock) const;

 private:
  uint64_t nextID = 0;
  std::unordered_map<uint64_t, std::shared_ptr<compaction>> compactions;
};

}  // namespace krill
