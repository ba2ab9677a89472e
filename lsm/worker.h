#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libkrill/status.h"
#include "platform/thread.h"
#include "util/logging.h"

namespace krill {

// One unit of background work: an optional set-up step (the host's per-thread hook)
// run immediately before the work, on the same worker thread. Copying copies all three.
struct Task {
  std::function<void()> setup;
  // Required: running a task whose work is empty throws std::bad_function_call.
  std::function<void()> work;
  // Runs in place of `work` when `setup` throws, with the failure (code Error, the
  // exception's text), so that whatever waits for the work learns that it failed
  // rather than waiting for ever. Must not throw. Empty: the failure only goes on as
  // an exception (the worker logs it).
  std::function<void(const Status& setupFailure)> abandon = {};

  // Runs setup, then work or, when setup throws, abandon; any other exception goes on.
  void Run();
};

// A blocking first-in-first-out list of tasks shared by any number of producers and
// workers. Once closed it refuses new tasks but still hands out the ones it holds;
// it never reopens.
//
// A queue made with a target is an owner's front on a shared queue: it holds no tasks
// and has no workers of its own; Enqueue hands each task on to the target, and Close
// (or the destructor) waits until every task handed on has finished running, its
// callables destroyed. An owner that shares a queue with others closes its front
// before freeing what its tasks touch.
//
// Thread safety: every public operation may be called from any thread at once. Tasks
// run outside the queue's lock. Close and the destructor must not be called from a task
// of the same queue (they would wait for themselves).
class TaskQueue {
 public:
  TaskQueue() = default;
  // REQUIRES: target outlives this queue.
  explicit TaskQueue(TaskQueue* target) : target(target) {}
  // Closes the queue and waits as Close does.
  ~TaskQueue();

  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Appends a copy of the task (a front hands it on to its target). Throws
  // std::runtime_error "Queue already closed" when closed (or when the target is);
  // the task is then not queued.
  void Enqueue(Task task);

  // Refuses further tasks and returns once every queued task has been taken by a
  // worker (not necessarily finished). A front returns once every task it handed on
  // has finished. Calling it again waits the same way.
  void Close();

 private:
  friend class TaskWorker;

  // Waits while the queue is open and empty and *stop is unset; then moves the front
  // task into *out and returns true, or returns false when the queue is closed and
  // empty or *stop is set. Called by workers only; never on a front.
  bool dequeue(Task* out, const std::atomic<bool>& stop);
  // Wakes every waiter, so a worker blocked in dequeue sees its stop flag.
  void wakeAll();

  Task forward(Task task);
  void forwardedDone();

  std::mutex mutex;
  // Signals a task arrived, the queue closed, a task was taken (or, on a front, a
  // forwarded task finished), or a worker was told to stop.
  std::condition_variable cond;
  // Guarded by mutex.
  std::deque<Task> tasks;
  bool closed = false;

  // Set only on a front; `outstanding` counts forwarded tasks not yet finished
  // (guarded by mutex).
  TaskQueue* const target = nullptr;
  size_t outstanding = 0;
};

// A named thread that runs the tasks of one queue until the queue is closed and
// drained or the worker is stopped. An exception escaping a task (its setup, when it
// has no abandon, or its work) is logged at critical level with the worker's name and
// the worker goes on.
//
// Order used by every owner: create the queue, then its workers; Start each; producers
// Enqueue; Close the queue (which drains it), Shutdown each worker, destroy the workers,
// and last the queue.
//
// Thread safety: Start, Shutdown and the destructor are called by the owner, one at a
// time.
class TaskWorker {
 public:
  // REQUIRES: queue outlives the worker's thread; logger (optional, not owned) outlives
  // the worker. Without one the worker makes its own when it first has to log.
  // `onStart` (optional) runs on the new thread before it takes any task, and before
  // Start returns: an owner learns there what the thread is. It must not throw.
  TaskWorker(TaskQueue* queue, std::string name, Logger* logger = nullptr, std::function<void()> onStart = {});
  // A started worker that was not shut down is stopped (woken if idle) and joined.
  ~TaskWorker();

  TaskWorker(const TaskWorker&) = delete;
  TaskWorker& operator=(const TaskWorker&) = delete;

  // Starts the thread and returns once it runs. Throws std::runtime_error
  // "taskworker: Unable to allocate thread" when it cannot be created; the worker then
  // stays unstarted.
  // REQUIRES: not started before.
  void Start();

  // Stops the worker after its current task (queued tasks stay queued), waking it if it
  // waits for work, and joins the thread. Returns at once when already stopped. Throws
  // std::runtime_error "worker was never started" before Start.
  void Shutdown();

 private:
  static void loop(void* self);
  void runTask(Task& task);
  void stopAndJoin();

  TaskQueue* const queue;
  const std::string name;
  Logger* logger;
  const std::function<void()> onStart;
  // Made and used only by the worker's thread.
  std::unique_ptr<Logger> ownLogger;

  // Set by the worker's thread as its first action; Start waits for it.
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  qx_thread_t thread{};
};

}  // namespace krill
