// Purging of a tree: passes over the tables by id and range purges, carried out as a
// chain of small steps on the compaction queue, each rewriting a few tables in place so
// that the version filter and the engine's hook can drop garbage no compaction reads.
//
// Requests (RunPurger, PurgeRange) are numbered. A chain that finds no work left while
// no other chain is alive has done everything asked so far: it completes every request
// up to the newest, calling each kept callback once. So a callback given while a pass
// runs is called when that pass ends, and a waiting request returns once its work is
// done and its pass's callbacks have returned, not merely once some cursor moved. A
// rollback's drain pauses the chain and the restarted tree resumes it; only the tree's
// stop for good (Close, destruction) ends requests unfinished, dropping their callbacks.

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lsm/lsm_tree.h"

namespace krill {

namespace {

constexpr auto kPurgePollInterval = std::chrono::milliseconds(100);

}  // namespace

void LSMTree::RunPurger(bool wait) { RunPurger(nullptr, wait); }

void LSMTree::RunPurger(std::function<void()> callback, bool wait) {
  std::unique_lock<std::mutex> lock(treeMutex);
  if (closed) return;  // no chain would ever end it: dropped at once
  if (wait) compactionRegistry.WaitForCompactionCompletion(lock);

  // A running pass starts over with the new target; a step that took its batch before
  // this restart does not move the cursor afterwards (purgePass changed).
  purgeCursor = 0;
  purgeTarget = lastSSTableID.load();
  ++purgePass;
  uint64_t ticket = ++purgeRequests;
  if (callback) purgeCallbacks.push_back(std::move(callback));
  if (!purgerRunning) {
    purgerRunning = true;
    startPurgeChain();
  }
  runDuePurgeCallbacks(lock);
  if (wait) {
    waitForPurgeRequest(lock, ticket, nullptr);
    compactionRegistry.WaitForCompactionCompletion(lock);
  }
}

void LSMTree::PurgeRange(const Slice& low, const Slice& high, std::function<void()> callback, bool wait) {
  std::unique_lock<std::mutex> lock(treeMutex);
  if (closed) return;  // no chain would ever end it: dropped at once
  std::shared_ptr<TreeSnapshot> picture = treeState->snapshot;
  if (wait) compactionRegistry.WaitForCompactionCompletion(lock);

  // The bounds match every key that begins with them.
  const Comparator prefix(compareSlicePrefix);
  std::vector<uint64_t> ids;
  for (int level = 0; level < picture->NumLevels(); ++level) {
    if (level == 0) {
      // Level-0 tables overlap each other, so every one that overlaps the range may hold
      // keys of it, not only those whose range contains it whole.
      TableList tables = picture->GetAllTables(0);
      for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
        if (prefix((*it)->Low(), high) <= 0 && prefix((*it)->High(), low) >= 0) ids.push_back((*it)->GetTableID());
      }
      continue;
    }
    for (const auto& table : picture->GetTables(level, low, high, -1, prefix)) ids.push_back(table->GetTableID());
  }
  std::vector<uint64_t>& queued = treeState->purgeTables;
  // Steps take ids from the back: ids queued earlier are handled first.
  queued.insert(queued.begin(), ids.begin(), ids.end());

  uint64_t ticket = ++purgeRequests;
  // A callback runs when the whole pass ends, which may be long after the queued ids
  // are rewritten: its waiter waits for it, not for the queue.
  std::function<bool()> drained;
  if (callback) {
    purgeCallbacks.push_back(std::move(callback));
  } else {
    drained = [this] { return treeState->purgeTables.empty(); };
  }
  if (!purgerRunning) startPurgeChain();
  runDuePurgeCallbacks(lock);
  if (wait) {
    waitForPurgeRequest(lock, ticket, drained);
    compactionRegistry.WaitForCompactionCompletion(lock);
  }
}

void LSMTree::waitForPurgeRequest(std::unique_lock<std::mutex>& lock, uint64_t ticket,
                                  const std::function<bool()>& drained) {
  // A request is done once the callbacks of its pass have returned too: they are
  // counted running in the same step that completes the request. A drain for a
  // rollback stops the chain without ending it, so it does not end the wait; a stop
  // for good completes every request (dropPurgeRequests).
  auto done = [&] {
    return purgeCallbacksRunning == 0 && (purgeRequestsDone >= ticket || (drained && drained()));
  };
  while (!done()) purgeCond.wait_for(lock, kPurgePollInterval);
}

void LSMTree::dropPurgeRequests() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(treeMutex);
    purgerRunning = false;
    purgeRequestsDone = purgeRequests;
    dropped.swap(purgeCallbacks);
    // Due callbacks are always run in the step that made them due; none are left here.
    for (auto& callback : purgeCallbacksDue) dropped.push_back(std::move(callback));
    purgeCallbacksDue.clear();
    purgeCond.notify_all();
  }
  // Released outside the lock: an owner's callable may do work as it goes.
  dropped.clear();
}

void LSMTree::startPurgeChain() {
  if (shuttingDown) return;  // resumed, if at all, by whoever restarts the tree
  if (!compactionQueue) {
    // Nothing can ever run the work: complete the request rather than leave it hanging.
    if (pendingPurges == 0) finishPurgeRequests();
    return;
  }
  queuePurgingWork();
}

void LSMTree::queuePurgingWork() {
  if (shuttingDown || !compactionQueue) return;
  if (queuedWorkHolds > 0) {
    purgeHeldBack = true;
    return;
  }
  compactionQueue->Enqueue(Task{config.TaskSetupHook, [this] { doPurgingWork(); },
                                [this](const Status& failure) { doPurgingWork(failure); }});
  ++pendingPurges;
}

bool LSMTree::nextQueuedPurge(size_t& index) {
  const std::vector<uint64_t>& queued = treeState->purgeTables;
  for (size_t i = queued.size(); i-- > 0;) {
    if (std::find(purgeInProgress.begin(), purgeInProgress.end(), queued[i]) == purgeInProgress.end()) {
      index = i;
      return true;
    }
  }
  return false;
}

void LSMTree::doPurgingWork(const Status& setupFailure) {
  std::unique_lock<std::mutex> lock(treeMutex);
  try {
    if (!setupFailure.IsOK()) throw std::runtime_error(setupFailure.Message());
    purgeStep(lock);
  } catch (const std::exception& e) {
    logger->SpdLogger->critical("{} Error occured during purge ({}). ", config.UID, e.what());
    ++stats.NFailedCompacts;
    // This chain ends here; when it was the last, nobody else would complete the
    // requests and their waiters would hang.
    if (pendingPurges == 1) finishPurgeRequests();
  }
  --pendingPurges;
  purgeCond.notify_all();
  shutdownCond.notify_all();
  runDuePurgeCallbacks(lock);
}

void LSMTree::runDuePurgeCallbacks(std::unique_lock<std::mutex>& lock) {
  if (purgeCallbacksDue.empty()) return;
  std::vector<std::function<void()>> callbacks;
  callbacks.swap(purgeCallbacksDue);
  // Called with no lock of the tree held: a callback may read or write this tree (a
  // host's done calling Get or a batch), which takes its locks. Counted, so that a
  // shut-down or a drain waits until the callbacks have returned.
  ++purgeCallbacksRunning;
  lock.unlock();
  for (auto& callback : callbacks) {
    try {
      callback();
    } catch (const std::exception& e) {
      logger->SpdLogger->critical("{} Error occured during purge ({}). ", config.UID, e.what());
    } catch (...) {
      // Whatever a host callback throws stays here: escaping, it would skip the count
      // below, and the tree's close would wait for this callback for ever.
      logger->SpdLogger->critical("{} Error occured during purge (a purge callback threw an exception that is not a "
                                  "std::exception). ",
                                  config.UID);
    }
  }
  callbacks.clear();
  lock.lock();
  --purgeCallbacksRunning;
  purgeCond.notify_all();
  shutdownCond.notify_all();
}

void LSMTree::purgeStep(std::unique_lock<std::mutex>& lock) {
  // While the tree is closing or a rollback drains it, a rewrite does nothing (and
  // reports OK). A step then leaves its work queued, for the pass the rollback resumes
  // or, after a reopen, for the next purge request (queued ids are persisted):
  // consuming an id or moving the cursor here would drop tables the persisted purge
  // list promised to purge.
  if (shuttingDown) return;
  std::vector<uint64_t>& queued = treeState->purgeTables;

  // One queued id, newest-queued last. Ids another chain is rewriting are left to it.
  size_t index;
  while (nextQueuedPurge(index)) {
    uint64_t id = queued[index];
    auto found = treeState->tables.find(id);
    if (found == treeState->tables.end()) {
      queued.erase(queued.begin() + static_cast<std::ptrdiff_t>(index));
      continue;
    }
    auto [level, table] = found->second;
    purgeInProgress.push_back(id);
    struct Done {
      LSMTree* tree;
      uint64_t id;
      ~Done() {
        // The mutex is released while the table is rewritten and another chain may have
        // changed the queue meanwhile: remove this id by value, not by position.
        auto& inProgress = tree->purgeInProgress;
        inProgress.erase(std::find(inProgress.begin(), inProgress.end(), id));
        auto& ids = tree->treeState->purgeTables;
        auto last = std::find(ids.rbegin(), ids.rend(), id);
        if (last != ids.rend()) ids.erase(std::next(last).base());
      }
    } done{this, id};
    compactTable(level, lock, table);
    break;
  }

  uint64_t pass = purgePass;
  uint64_t next = 0;
  for (const auto& [level, table] : getSSTables(purgeCursor, purgeTarget, next)) {
    // Each rewrite releases the mutex: a drain may have begun meanwhile. The pass then
    // resumes at the first table not rewritten.
    if (shuttingDown) {
      next = table->GetTableID();
      break;
    }
    compactTable(level, lock, table);
  }
  if (pass == purgePass) purgeCursor = std::max(purgeCursor, next);

  bool idsLeft = nextQueuedPurge(index);
  if (idsLeft || purgeCursor <= purgeTarget) {
    logger->SpdLogger->debug("QUEUE tablesForPurge:{} minPurgeTableID:{} maxPurgeTableID:{}", queued.size(),
                             purgeCursor, purgeTarget);
    queuePurgingWork();
    return;
  }
  logger->SpdLogger->debug("DONE tablesForPurge:{} minPurgeTableID:{} maxPurgeTableID:{}", 0, purgeCursor,
                           purgeTarget);
  // Another chain still at work (this step counts itself) completes the requests when
  // it ends.
  if (pendingPurges == 1) finishPurgeRequests();
}

void LSMTree::finishPurgeRequests() {
  purgerRunning = false;
  purgeRequestsDone = purgeRequests;
  // Run by the caller once it has released the tree mutex.
  for (auto& callback : purgeCallbacks) purgeCallbacksDue.push_back(std::move(callback));
  purgeCallbacks.clear();
  purgeCond.notify_all();
}

std::vector<std::pair<int, std::shared_ptr<Table>>> LSMTree::getSSTables(uint64_t first, uint64_t last,
                                                                          uint64_t& next) {
  std::vector<std::pair<int, std::shared_ptr<Table>>> batch;
  next = last + 1;
  for (auto it = treeState->tables.lower_bound(first); it != treeState->tables.end(); ++it) {
    if (it->first > last || batch.size() > config.MaxPurgeBatchTables) break;
    const auto& [level, table] = it->second;
    Slice userStats = table->GetUserStats();
    if (userStats.size != 0 && config.PurgePredicate && config.PurgePredicate(userStats)) {
      batch.emplace_back(level, table);
    }
    next = it->first + 1;
  }
  return batch;
}

}  // namespace krill
