#include "lsm/lsm_tree_compaction.h"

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
  found->second->done = true;
  found->second->cond.notify_all();
  compactions.erase(found);
}

void CompactionRegistry::WaitForCompactionCompletion(std::unique_lock<std::mutex>& lock) {
  // The copy keeps each record alive after UnRegister forgets it, so a waiter that wakes
  // late still finds its condition and flag.
  std::vector<std::shared_ptr<compaction>> running;
  running.reserve(compactions.size());
  for (const auto& entry : compactions) running.push_back(entry.second);
  for (const auto& record : running) {
    record->cond.wait(lock, [&record] { return record->done; });
  }
}

}  // namespace krill
