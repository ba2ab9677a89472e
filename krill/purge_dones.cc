/*
 * Holds uncalled purge dones in a map keyed by rising numbers under one mutex; each of Accept,
 * Take and TakeAll holds it for its whole step.
 */
#include "krill/purge_dones.h"

#include <exception>
#include <utility>

#include "util/host_callback.h"

namespace krill {

uint64_t PurgeDones::Accept(std::function<void()> done) {
  std::lock_guard<std::mutex> lock(mutex);
  if (ended) return 0;
  // Numbers start at 1, so Accept's 0 can only mean refusal.
  const uint64_t number = ++lastNumber;
  kept.emplace(number, std::move(done));
  return number;
}

std::function<void()> PurgeDones::Take(uint64_t number) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = kept.find(number);
  if (found == kept.end()) return {};
  std::function<void()> done = std::move(found->second);
  kept.erase(found);
  return done;
}

std::vector<std::function<void()>> PurgeDones::TakeAll() {
  std::vector<std::function<void()>> dones;
  std::lock_guard<std::mutex> lock(mutex);
  // The map iterates by ascending number, which is acceptance order.
  for (auto& [number, done] : kept) dones.push_back(std::move(done));
  kept.clear();
  // Set under the same lock, so no later Accept can add an orphaned done.
  ended = true;
  return dones;
}

void PurgeDones::CallAll(std::vector<std::function<void()>> dones, Logger& logger) {
  for (auto& done : dones) {
    try {
      callHost(kPurgeDoneName, done);
    } catch (const std::exception& e) {
      logger.SpdLogger->critical("Krill::PurgeKVStore: {}", e.what());
    }
  }
}

}  // namespace krill
