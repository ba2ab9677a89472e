#pragma once

#include <mutex>
#include <set>
#include <thread>

namespace krill {

// The threads that hold something (a kvstore's iterators), one entry per thing held,
// so that an operation that waits for those things can refuse a thread that holds one
// instead of waiting on itself.
//
// Thread-safe.
class ThreadHolds {
 public:
  void Add(std::thread::id thread) {
    std::lock_guard<std::mutex> guard(mutex);
    threads.insert(thread);
  }
  // Takes out one entry of `thread`; none left is harmless.
  void Remove(std::thread::id thread) {
    std::lock_guard<std::mutex> guard(mutex);
    if (auto entry = threads.find(thread); entry != threads.end()) threads.erase(entry);
  }
  bool Has(std::thread::id thread) const {
    std::lock_guard<std::mutex> guard(mutex);
    return threads.contains(thread);
  }

 private:
  mutable std::mutex mutex;
  std::multiset<std::thread::id> threads;
};

// One entry of the calling thread in `holds` for the life of this object.
class ThreadHold {
 public:
  explicit ThreadHold(ThreadHolds& holds) : holds(holds), thread(std::this_thread::get_id()) { holds.Add(thread); }
  ~ThreadHold() { holds.Remove(thread); }
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

 private:
  ThreadHolds& holds;
  const std::thread::id thread;
};

}  // namespace krill
