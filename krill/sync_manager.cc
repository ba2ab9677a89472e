/*
 * Implements SyncManager's token state machine. The four token operations each lock the mutex and
 * pass into process, which updates FlushQueue or SyncQueue and then advances maxSyncedToken.
 * CompleteFlush, FailFlush and CompleteSync notify idle after unlocking, which wakes Reset's wait.
 * GetSyncable returns a test that reads maxSyncedToken under the same mutex.
 */
#include "krill/sync_manager.h"

#include <stdexcept>

namespace krill {

std::string SyncManager::stringify(tokenState state) {
  switch (state) {
    case Created:
      return "Created";
    case Flushed:
      return "Flushed";
    case SyncRequested:
      return "SyncRequested";
    case Synced:
      return "Synced";
  }
  // Reached only for a value outside the four named states.
  return "";
}

int64_t SyncManager::BeginFlush() {
  std::lock_guard<std::mutex> lock(mutex);
  return process(Created, 0);
}

void SyncManager::CompleteFlush(int64_t token) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    process(Flushed, token);
  }
  // The notify comes after the lock is released, so a woken Reset can take the mutex at once.
  idle.notify_all();
}

void SyncManager::FailFlush(int64_t token) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = FlushQueue.find(token);
    if (found == FlushQueue.end() || found->second != Created) {
      throw std::runtime_error("SyncManager: Cannot fail a token that is not being flushed. " + stringLocked());
    }
    // The token stays Created in FlushQueue, so BeginSync still stops at it, but inFlightLocked no
    // longer counts it and Reset can proceed; failing it twice keeps one set entry.
    failedTokens.insert(token);
  }
  idle.notify_all();
}

int64_t SyncManager::BeginSync() {
  std::lock_guard<std::mutex> lock(mutex);
  return process(SyncRequested, 0);
}

void SyncManager::CompleteSync(int64_t token) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    process(Synced, token);
  }
  idle.notify_all();
}

std::function<bool()> SyncManager::GetSyncable() {
  int64_t token;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The token is captured once, so tokens issued after this call are not waited for; with no
    // token issued yet it is 0 and the test is true at once.
    token = flushToken;
  }
  // The test outlives the call that made it (it waits in the key index's state queue),
  // so it keeps the manager alive itself.
  return [self = shared_from_this(), token] {
    std::lock_guard<std::mutex> lock(self->mutex);
    return self->maxSyncedToken >= token;
  };
}

size_t SyncManager::Size() {
  std::lock_guard<std::mutex> lock(mutex);
  return FlushQueue.size() + SyncQueue.size();
}

void SyncManager::Reset() {
  std::unique_lock<std::mutex> lock(mutex);
  // A flush task or a state write still running would complete its token against the
  // fresh numbering: a different flush's token, or one that was never requested.
  idle.wait(lock, [this] { return inFlightLocked() == 0; });
  FlushQueue.clear();
  SyncQueue.clear();
  failedTokens.clear();
  flushToken = 0;
  maxSyncedToken = 0;
}

std::string SyncManager::String() {
  std::lock_guard<std::mutex> lock(mutex);
  return stringLocked();
}

int64_t SyncManager::process(tokenState state, int64_t token) {
  int64_t result = 0;
  switch (state) {
    case Created:
      // The first token is 1; the map orders by token, so FlushQueue stays in issue order.
      result = ++flushToken;
      FlushQueue[result] = Created;
      break;
    case Flushed: {
      auto found = FlushQueue.find(token);
      if (found != FlushQueue.end() && found->second != Created) {
        throw std::runtime_error("SyncManager: Token already created. " + stringLocked());
      }
      FlushQueue[token] = Flushed;
      // A token that failed earlier leaves the failed set once its entries are written.
      failedTokens.erase(token);
      break;
    }
    case SyncRequested: {
      // Example: FlushQueue {1:Flushed, 2:Flushed, 3:Created, 4:Flushed} erases 1 and 2 and
      // returns 2, entered as SyncRequested; the Created token 3 holds 4 back.
      result = -1;
      auto entry = FlushQueue.begin();
      while (entry != FlushQueue.end() && entry->second == Flushed) {
        result = entry->first;
        entry = FlushQueue.erase(entry);
      }
      if (result != -1) SyncQueue[result] = SyncRequested;
      break;
    }
    case Synced: {
      // -1 is what BeginSync returns for an empty run, so the caller can pair every BeginSync with
      // CompleteSync.
      if (token == -1) break;
      auto found = SyncQueue.find(token);
      if (found == SyncQueue.end() || found->second != SyncRequested) {
        throw std::runtime_error("SyncManager: Cannot Sync a token without Sync being requested first. " +
                                 stringLocked());
      }
      found->second = Synced;
      break;
    }
    default:
      throw std::runtime_error("SyncManager: Unrecognised token");
  }
  computeMaxSyncedToken();
  return result;
}

void SyncManager::computeMaxSyncedToken() {
  auto entry = SyncQueue.begin();
  // Example: SyncQueue {2:Synced, 5:SyncRequested, 7:Synced} pops 2 and sets maxSyncedToken to 2;
  // 7 waits until 5 is synced, then both pop and the mark becomes 7.
  while (entry != SyncQueue.end() && entry->second == Synced) {
    maxSyncedToken = entry->first;
    entry = SyncQueue.erase(entry);
  }
}

std::string SyncManager::stringLocked() const {
  std::string text = "flushToken:" + std::to_string(flushToken) + " maxSyncedToken:" + std::to_string(maxSyncedToken);
  auto appendQueue = [&text](const std::map<int64_t, tokenState>& queue) {
    for (const auto& [token, state] : queue) {
      text += "[seqno:" + std::to_string(token) + "| tokenState:" + stringify(state) + "]";
    }
  };
  text += "\nFlushQueue:";
  appendQueue(FlushQueue);
  text += "\nSyncQueue:";
  appendQueue(SyncQueue);
  return text;
}

size_t SyncManager::inFlightLocked() const {
  size_t count = 0;
  // A failed token is still Created but is not counted, because no write for it is running, so
  // Reset may drop it.
  for (const auto& [token, state] : FlushQueue) {
    if (state == Created && failedTokens.count(token) == 0) ++count;
  }
  for (const auto& [token, state] : SyncQueue) {
    if (state == SyncRequested) ++count;
  }
  return count;
}

}  // namespace krill
