#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "libkrill/slice.h"
#include "lsm/comparator.h"

namespace krill {

// The compactions of one tree that are running now, so that tree sync and purging can
// wait for exactly those that were running when they asked, and the key range each
// writes in its destination level, so that no other compaction lands there meanwhile.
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
    // The level its outputs go to and the user-key range they span (versioned keys);
    // level -1 when it reserves nothing.
    int level = -1;
    std::string low;
    std::string high;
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

  // Reserves for compaction `id`, until it is unregistered, the range from `low` to
  // `high` of `level`: its outputs will span that range whole, gaps between its tables
  // included, and a table that another compaction put there would overlap them.
  void Reserve(uint64_t id, int level, const Slice& low, const Slice& high, std::unique_lock<std::mutex>& lock);
  // Whether a running compaction has reserved a range of `level` that meets the range
  // from `low` to `high` (bounds included), in the order of `compare`. REQUIRES: the
  // tree's mutex (the policy, which has no lock object of its own to pass).
  bool Reserved(int level, const Slice& low, const Slice& high, const Comparator& compare) const;

 private:
  uint64_t nextID = 0;
  std::unordered_map<uint64_t, std::shared_ptr<compaction>> compactions;
};

}  // namespace krill
