#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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
  };

  // Enters a new record (not done) and returns its id; ids start at 1.
  uint64_t Register(std::unique_lock<std::mutex>& lock);
  // Marks the record done, wakes its waiters and forgets it.
  void UnRegister(uint64_t id, std::unique_lock<std::mutex>& lock);
  // Waits until every compaction registered at the moment of the call is done;
  // compactions registered later are not waited for.
  void WaitForCompactionCompletion(std::unique_lock<std::mutex>& lock);

 private:
  uint64_t nextID = 0;
  std::unordered_map<uint64_t, std::shared_ptr<compaction>> compactions;
};

}  // namespace krill
