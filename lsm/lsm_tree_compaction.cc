/*
 * Tracks the tree's running compactions in a map from counter-issued ids to shared records, so
 * waiters keep a record after UnRegister erases it. Register binds a record to the calling thread,
 * Reserve copies its destination level and key bounds, and UnRegister sets done, wakes waiters and
 * erases it. Waits take the records present at the call and wait on each one's condition variable
 * with the caller's lock. Every method relies on the caller holding the tree mutex.
 */
#include "lsm/lsm_tree_compaction.h"

#include <memory>
#include <thread>
#include <vector>

namespace krill {

uint64_t CompactionRegistry::Register(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  uint64_t id = ++nextID;
  compactions.emplace(id, std::make_shared<compaction>());
  return id;
}

void CompactionRegistry::UnRegister(uint64_t id, std::unique_lock<std::mutex>& lock) {
  (void)lock;
  auto found = compactions.find(id);
  if (found == compactions.end()) return;
  // Set under the lock before notifying, so a waiter checking its predicate cannot miss the
  // wakeup; erasing drops only the map's reference.
  found->second->done = true;
  found->second->cond.notify_all();
  compactions.erase(found);
}

namespace {

void waitForAll(std::vector<std::shared_ptr<CompactionRegistry::compaction>>& running,
                std::unique_lock<std::mutex>& lock) {
  for (const auto& record : running) {
    // The wait releases the lock while blocked, so the record can be unregistered meanwhile; a
    // record already done returns at once.
    record->cond.wait(lock, [&record] { return record->done; });
  }
}

}  // namespace

void CompactionRegistry::WaitForCompactionCompletion(std::unique_lock<std::mutex>& lock) {
  // The copy keeps each record alive after UnRegister forgets it, so a waiter that wakes
  // late still finds its condition and flag.
  std::vector<std::shared_ptr<compaction>> running;
  running.reserve(compactions.size());
  for (const auto& entry : compactions) running.push_back(entry.second);
  waitForAll(running, lock);
}

void CompactionRegistry::WaitForOtherThreads(std::unique_lock<std::mutex>& lock) {
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::shared_ptr<compaction>> running;
  for (const auto& entry : compactions) {
    // The caller's own records are skipped: this thread unregisters them itself, so waiting on
    // them would never end.
    if (entry.second->thread != self) running.push_back(entry.second);
  }
  waitForAll(running, lock);
}

bool CompactionRegistry::RunningOnOtherThreads(std::unique_lock<std::mutex>& lock) const {
  (void)lock;
  const std::thread::id self = std::this_thread::get_id();
  for (const auto& entry : compactions) {
    if (entry.second->thread != self) return true;
  }
  return false;
}

void CompactionRegistry::Reserve(uint64_t id, int level, const Slice& low, const Slice& high,
                                 std::unique_lock<std::mutex>& lock) {
  (void)lock;
  auto found = compactions.find(id);
  if (found == compactions.end()) return;
  found->second->level = level;
  found->second->low = low.ToString();
  found->second->high = high.ToString();
}

bool CompactionRegistry::Reserved(int level, const Slice& low, const Slice& high, const Comparator& compare) const {
  for (const auto& entry : compactions) {
    const compaction& running = *entry.second;
    if (running.level != level) continue;
    // Closed ranges [a,b] and [c,d] meet when a<=d and c<=b; reserved [c,f] and query [f,h] meet
    // at f.
    if (compare(Slice(running.low), high) <= 0 && compare(low, Slice(running.high)) <= 0) return true;
  }
  return false;
}

}  // namespace krill
