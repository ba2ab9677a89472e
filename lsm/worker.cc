#include "lsm/worker.h"

#include <cassert>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace krill {

void Task::Run() {
  if (setup) {
    Status failure;
    try {
      setup();
    } catch (const std::exception& e) {
      if (!abandon) throw;
      failure = Status(Status::Error, std::string("task setup: ") + e.what());
    } catch (...) {
      if (!abandon) throw;
      failure = Status(Status::Error, "task setup: an exception that is not a std::exception");
    }
    if (!failure.IsOK()) {
      abandon(failure);
      return;
    }
  }
  work();
}

TaskQueue::~TaskQueue() { Close(); }

void TaskQueue::Enqueue(Task task) {
  if (target != nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) throw std::runtime_error("Queue already closed");
      ++outstanding;
    }
    // Handed on outside our lock: a full or closing target must not hold up our Close
    // bookkeeping, and the two queue locks are never nested.
    try {
      target->Enqueue(forward(std::move(task)));
    } catch (...) {
      forwardedDone();
      throw;
    }
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (closed) throw std::runtime_error("Queue already closed");
  tasks.push_back(std::move(task));
  cond.notify_one();
}

void TaskQueue::Close() {
  std::unique_lock<std::mutex> lock(mutex);
  closed = true;
  cond.notify_all();
  if (target != nullptr) {
    cond.wait(lock, [this] { return outstanding == 0; });
  } else {
    cond.wait(lock, [this] { return tasks.empty(); });
  }
}

bool TaskQueue::dequeue(Task* out, const std::atomic<bool>& stop) {
  assert(target == nullptr);
  std::unique_lock<std::mutex> lock(mutex);
  cond.wait(lock, [&] { return closed || !tasks.empty() || stop.load(); });
  if (stop.load() || tasks.empty()) return false;
  *out = std::move(tasks.front());
  tasks.pop_front();
  // Closers wait for the queue to empty on the same condition variable.
  cond.notify_all();
  return true;
}

void TaskQueue::wakeAll() {
  // Taking the lock orders the caller's stop flag before a waiter's next check of it,
  // so the wake-up cannot fall between that check and the wait.
  std::lock_guard<std::mutex> lock(mutex);
  cond.notify_all();
}

Task TaskQueue::forward(Task task) {
  // Setup, work and abandon all run inside the forwarded work, so the count drops
  // exactly once whichever of them throws. The task is moved into a local and so
  // destroyed before the count drops: whatever its callables hold (a memory table, a
  // tree reference) is gone by the time Close lets the owner free what it touches.
  return Task{{}, [this, task = std::move(task)]() mutable {
                struct Done {
                  TaskQueue* front;
                  ~Done() { front->forwardedDone(); }
                } done{this};
                Task run = std::move(task);
                run.Run();
              }};
}

void TaskQueue::forwardedDone() {
  // Notified under the lock: once Close sees zero it may destroy this queue.
  std::lock_guard<std::mutex> lock(mutex);
  if (--outstanding == 0) cond.notify_all();
}

TaskWorker::TaskWorker(TaskQueue* queue, std::string name, Logger* logger, std::function<void()> onStart)
    : queue(queue), name(std::move(name)), logger(logger), onStart(std::move(onStart)) {
  assert(queue != nullptr);
}

TaskWorker::~TaskWorker() {
  if (started.load() && !stopped.exchange(true)) stopAndJoin();
}

void TaskWorker::Start() {
  assert(!started.load());
  if (qx_create_named_thread(&thread, &TaskWorker::loop, this, 0, name.c_str()) != 0) {
    throw std::runtime_error("taskworker: Unable to allocate thread");
  }
  started.wait(false);
}

void TaskWorker::Shutdown() {
  if (!started.load()) throw std::runtime_error("worker was never started");
  if (stopped.exchange(true)) return;
  stopAndJoin();
}

void TaskWorker::stopAndJoin() {
  // A worker idle on an open queue would otherwise sleep through the stop flag.
  queue->wakeAll();
  (void)qx_join_thread(thread);
}

void TaskWorker::loop(void* self) {
  auto* worker = static_cast<TaskWorker*>(self);
  if (worker->onStart) worker->onStart();
  worker->started.store(true);
  worker->started.notify_all();
  while (!worker->stopped.load()) {
    Task task;
    if (!worker->queue->dequeue(&task, worker->stopped)) return;
    worker->runTask(task);
  }
}

void TaskWorker::runTask(Task& task) {
  std::string failure;
  // One failing task must not take the thread, and with it the process, down: the
  // producer's own bookkeeping reports the failure, the worker goes on.
  try {
    task.Run();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (logger == nullptr && ownLogger == nullptr) ownLogger = std::make_unique<LocalLogger>(name, false);
  Logger* out = logger != nullptr ? logger : ownLogger.get();
  out->SpdLogger->critical("TaskWorker {} task failed: {}", name, failure);
}

}  // namespace krill
