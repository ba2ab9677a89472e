#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace krill {

// The instance's commit lock, held from NewCommitBatch until that batch is executed or
// aborted. Unlike a std::mutex it knows which thread took it, so that this thread can
// be refused what would wait on itself, and any thread may release it: a batch the host
// destroys on another thread must not leave it held for good.
//
// Thread-safe.
class CommitLock {
 public:
  // Waits until the lock is free, then takes it for the calling thread.
  void Lock() {
    std::unique_lock<std::mutex> guard(mutex);
    released.wait(guard, [this] { return !held; });
    held = true;
    holder = std::this_thread::get_id();
  }
  // REQUIRES: the lock is held (by any thread).
  void Unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      held = false;
      holder = std::thread::id();
    }
    released.notify_one();
  }
  // True while the calling thread holds the lock.
  bool HeldByThisThread() const {
    std::lock_guard<std::mutex> guard(mutex);
    return held && holder == std::this_thread::get_id();
  }

 private:
  mutable std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  std::thread::id holder;
};

}  // namespace krill
