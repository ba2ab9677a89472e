#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "krill/wait_for.h"

namespace krill {

class KVStore;

// The instance's commit lock: held by an open batch from NewCommitBatch until that
// batch is executed or aborted, and by each writer operation (sync, commit point,
// rollback, kvstore creation, a deletion's fence) for its length, so that nothing else
// writes the log or the writer's lists beside them. Unlike a std::mutex it knows which
// thread took it and what for, and its waits are entered in the instance's wait-for
// record (krill/wait_for.h), so that a wait that would close a cycle is refused; any
// thread may release it: a batch the host destroys on another thread must not leave it
// held for good.
//
// Thread-safety: thread-safe. Its state lives in the instance's WaitForGraph, under
// the mutex of the process's record, which every instance shares.
class CommitLock {
 public:
  explicit CommitLock(WaitForGraph& graph) : graph(graph) {}

  // Waits until the lock is free, then takes it for the calling thread: for an open
  // batch when `forBatch` is set, otherwise for `operation` (a static string, which
  // also names the caller in a refusal). Invalid, taking nothing, when the wait would
  // never end (see WaitForGraph::BeginWait).
  Status Lock(const char* operation, bool forBatch = false) {
    const ThreadToken self = ThisThreadToken();
    std::unique_lock<std::mutex> guard(graph.mutex());
    if (closed) return closedStatus;
    if (graph.commitHeld) {
      Status s = graph.beginWaitLocked(operation, self, lockObject(), static_cast<unsigned>(Held::CommitLock));
      if (!s.IsOK()) return s;
      // Kept only while waiting, so that tests can tell who waits.
      waiters.push_back(self);
      released.wait(guard, [this] { return !graph.commitHeld || closed; });
      waiters.erase(std::find(waiters.begin(), waiters.end(), self));
      graph.endWaitLocked(self, lockObject(), static_cast<unsigned>(Held::CommitLock));
      if (closed) return closedStatus;
    }
    graph.commitHeld = true;
    graph.commitHolder = self;
    graph.commitOperation = forBatch ? nullptr : operation;
    return Status();
  }
  // The instance is being destroyed: every Lock from now on, waiting or not, answers
  // `refusal` and takes nothing. Unlock still works, for the open batch's abort.
  void Close(Status refusal) {
    {
      std::lock_guard<std::mutex> guard(graph.mutex());
      closed = true;
      closedStatus = std::move(refusal);
    }
    released.notify_all();
  }
  // Names the open batch's kvstore, which the batch holds while it is open.
  // REQUIRES: the calling thread holds the lock for a batch.
  void SetBatchKVStore(const KVStore* kvstore, const std::string* name) {
    std::lock_guard<std::mutex> guard(graph.mutex());
    graph.batchKVStore = kvstore;
    graph.batchName = name;
  }
  // The open batch's kvstore while the lock is held for a batch; null otherwise. Kept
  // until the lock is released, even while a thread the batch was handed to destroys it.
  const KVStore* BatchKVStore() const {
    std::lock_guard<std::mutex> guard(graph.mutex());
    return static_cast<const KVStore*>(graph.batchKVStore);
  }
  // REQUIRES: the lock is held (by any thread).
  void Unlock() {
    {
      std::lock_guard<std::mutex> guard(graph.mutex());
      graph.commitHeld = false;
      graph.commitHolder = 0;
      graph.commitOperation = nullptr;
      graph.batchKVStore = nullptr;
      graph.batchName = nullptr;
    }
    released.notify_one();
  }
  // True while the calling thread holds the lock.
  bool HeldByThisThread() const {
    std::lock_guard<std::mutex> guard(graph.mutex());
    return graph.commitHeld && graph.commitHolder == ThisThreadToken();
  }
  // The operation the calling thread holds the lock for; null when it holds it for an
  // open batch or does not hold it.
  const char* OperationOfThisThread() const {
    std::lock_guard<std::mutex> guard(graph.mutex());
    return graph.commitHeld && graph.commitHolder == ThisThreadToken() ? graph.commitOperation : nullptr;
  }
  // The threads waiting for the lock now.
  std::vector<ThreadToken> Waiters() const {
    std::lock_guard<std::mutex> guard(graph.mutex());
    return waiters;
  }

 private:
  const void* lockObject() const { return &graph.commitHeld; }

  WaitForGraph& graph;
  std::condition_variable released;
  std::vector<ThreadToken> waiters;
  // Under the graph's mutex.
  bool closed = false;
  Status closedStatus;
};

// The commit lock for one operation's length, taken unless the calling thread already
// holds it (its own open batch, or the operation that called this one); released on
// every way out only when taken here. Check `status`: a refused wait took nothing.
class CommitLockSection {
 public:
  CommitLockSection(CommitLock& lock, const char* operation) : lock(lock), taken(!lock.HeldByThisThread()) {
    if (taken) {
      status = lock.Lock(operation);
      taken = status.IsOK();
    }
  }
  ~CommitLockSection() {
    if (taken) lock.Unlock();
  }
  CommitLockSection(const CommitLockSection&) = delete;
  CommitLockSection& operator=(const CommitLockSection&) = delete;

  Status status;

 private:
  CommitLock& lock;
  bool taken;
};

}  // namespace krill
