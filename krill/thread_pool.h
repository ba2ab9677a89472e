#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "krill/wait_for.h"
#include "libkrill/status.h"
#include "lsm/worker.h"

namespace krill {

// The background workers of one group: a flusher queue (memory-table and sequence-delta
// buffer flushes) and a compactor queue (compactions and purge steps), each drained by
// its own named workers. Every instance of the process that names the same group shares
// one pool: the first creates it with its own worker counts, later ones join it, and
// the last one to let go stops the workers (after the queued work has run).
//
// Sharing and lifetimes: the pool outlives every queued task of every instance only
// while some instance holds it, so an instance must not free what its tasks touch while
// they may still run. An instance therefore hands its trees, not the pool's queues, but
// its own fronts on them:
//     TaskQueue flushFront(pool->GetFlusherQueue());
//     TaskQueue compactFront(pool->GetCompactorQueue());
// and, when it shuts down, calls Close on both fronts (each waits until every task the
// instance queued has finished, its callables destroyed; later enqueues on them throw
// "Queue already closed") before it frees what those tasks touch and before it releases
// the pool. Other instances' work on the same queues carries on.
//
// Thread safety: Create, NumThreads and the queue accessors may be called from any
// thread at once. Creating and destroying pools of all groups are serialised by one
// process-wide mutex. No task may release the last reference to its own pool (the
// destructor joins the worker threads).
class ThreadPool {
 public:
  // Hands out the live pool of `name`, or creates one with the given worker counts (the
  // counts are ignored when the group's pool is live). Both counts must be at least 1:
  // a queue without workers never runs its tasks and its close waits for ever, so a
  // count of 0 is refused with Invalid naming the setting ("NumFlushers" or
  // "NumCompactors") and nothing is created. Throws std::runtime_error
  // "taskworker: Unable to allocate thread" when a worker cannot be started; nothing is
  // then registered and the workers already started are stopped.
  static Status Create(const std::string& name, size_t numFlushers, size_t numCompactors,
                       std::shared_ptr<ThreadPool>* pool);

  // Workers of all live pools of the process.
  static size_t NumThreads() { return numThreads.load(); }

  // Owned by the pool; valid while the pool lives.
  TaskQueue* GetFlusherQueue() { return &flusherQueue; }
  TaskQueue* GetCompactorQueue() { return &compactorQueue; }
  // The compactor workers' threads, which the wait-for record needs: a worker stuck in
  // one instance's callback runs no instance's queued work (krill/wait_for.h).
  const std::shared_ptr<const WaitForGraph::Workers>& CompactorThreads() const { return compactorThreadSet; }

  // Runs on the thread releasing the last reference: closes the flusher queue (its
  // queued tasks are still taken) and stops its workers, then the same for the
  // compactors, and unregisters the group unless a newer pool of it is live.
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

 private:
  ThreadPool(std::string name, size_t numFlushers, size_t numCompactors);

  // Group name to pool. Guarded by mutex; made on first use and never destroyed, so a
  // pool released during the process's exit still finds it.
  static std::unordered_map<std::string, std::weak_ptr<ThreadPool>>& registry();
  static std::mutex mutex;
  static std::atomic<uint64_t> numThreads;

  const std::string name;
  // Declared before the workers: members are destroyed in reverse, so the workers stop
  // before their queues go, also when the constructor fails half-way.
  TaskQueue flusherQueue;
  TaskQueue compactorQueue;
  std::vector<std::unique_ptr<TaskWorker>> flushers;
  std::vector<std::unique_ptr<TaskWorker>> compactors;
  // Sized before the compactors start; each fills its own slot on its thread.
  std::vector<ThreadToken> compactorThreads;
  // Made once the compactors have started.
  std::shared_ptr<const WaitForGraph::Workers> compactorThreadSet;
};

}  // namespace krill
