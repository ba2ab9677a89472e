#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "krill/thread_holds.h"

namespace krill {

// The instance's commit lock: held by an open batch from NewCommitBatch until that
// batch is executed or aborted, and by each writer operation (sync, commit point,
// rollback, kvstore creation, a deletion's fence) for its length, so that nothing else
// writes the log or the writer's lists beside them. Unlike a std::mutex it knows which
// thread took it and what for, so that this thread can be refused what would wait on
// itself, and any thread may release it: a batch the host destroys on another thread
// must not leave it held for good.
//
// Thread-safe.
class CommitLock {
 public:
  // Waits until the lock is free, then takes it for the calling thread: for an open
  // batch when `operation` is null, otherwise for that operation (a static string).
  void Lock(const char* operation = nullptr) {
    const ThreadToken self = ThisThreadToken();
    std::unique_lock<std::mutex> guard(mutex);
    if (held) {
      // Kept only while waiting, so that a holder can tell whom it keeps waiting.
      waiters.push_back(self);
      released.wait(guard, [this] { return !held; });
      waiters.erase(std::find(waiters.begin(), waiters.end(), self));
    }
    held = true;
    holder = self;
    holderOperation = operation;
  }
  // REQUIRES: the lock is held (by any thread).
  void Unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      held = false;
      holder = 0;
      holderOperation = nullptr;
    }
    released.notify_one();
  }
  // True while the calling thread holds the lock.
  bool HeldByThisThread() const {
    std::lock_guard<std::mutex> guard(mutex);
    return held && holder == ThisThreadToken();
  }
  // The operation the calling thread holds the lock for; null when it holds it for an
  // open batch or does not hold it.
  const char* OperationOfThisThread() const {
    std::lock_guard<std::mutex> guard(mutex);
    return held && holder == ThisThreadToken() ? holderOperation : nullptr;
  }
  // The threads waiting for the lock now.
  std::vector<ThreadToken> Waiters() const {
    std::lock_guard<std::mutex> guard(mutex);
    return waiters;
  }

 private:
  mutable std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  ThreadToken holder = 0;
  const char* holderOperation = nullptr;
  std::vector<ThreadToken> waiters;
};

// The commit lock for one operation's length, taken unless the calling thread already
// holds it (its own open batch, or the operation that called this one); released on
// every way out only when taken here.
class CommitLockSection {
 public:
  CommitLockSection(CommitLock& lock, const char* operation) : lock(lock), taken(!lock.HeldByThisThread()) {
    if (taken) lock.Lock(operation);
  }
  ~CommitLockSection() {
    if (taken) lock.Unlock();
  }
  CommitLockSection(const CommitLockSection&) = delete;
  CommitLockSection& operator=(const CommitLockSection&) = delete;

 private:
  CommitLock& lock;
  const bool taken;
};

}  // namespace krill
