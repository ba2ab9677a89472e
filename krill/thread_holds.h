#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

namespace krill {

// A number naming the calling thread that no other thread of the process is ever given.
// std::thread::id is handed to the next thread once one ends, which would let a new
// thread inherit the holds of an ended one.
using ThreadToken = uint64_t;

inline ThreadToken ThisThreadToken() {
  static std::atomic<ThreadToken> next{1};
  thread_local const ThreadToken token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

// The threads that hold something (a kvstore's iterators), one entry per thing held,
// so that an operation that waits for those things can refuse a thread that holds one
// instead of waiting on itself.
//
// Thread-safe.
class ThreadHolds {
 public:
  void Add(ThreadToken thread) {
    std::lock_guard<std::mutex> guard(mutex);
    threads.insert(thread);
  }
  // Takes out one entry of `thread`; none left is harmless.
  void Remove(ThreadToken thread) {
    std::lock_guard<std::mutex> guard(mutex);
    if (auto entry = threads.find(thread); entry != threads.end()) threads.erase(entry);
  }
  bool Has(ThreadToken thread) const {
    std::lock_guard<std::mutex> guard(mutex);
    return threads.contains(thread);
  }
  // True when any of `others` holds something here.
  template <class Tokens>
  bool HasAnyOf(const Tokens& others) const {
    std::lock_guard<std::mutex> guard(mutex);
    for (ThreadToken other : others) {
      if (threads.contains(other)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex;
  std::multiset<ThreadToken> threads;
};

// One entry of the calling thread in `holds` for the life of this object.
class ThreadHold {
 public:
  explicit ThreadHold(ThreadHolds& holds) : holds(holds), thread(ThisThreadToken()) { holds.Add(thread); }
  ~ThreadHold() { holds.Remove(thread); }
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

 private:
  ThreadHolds& holds;
  const ThreadToken thread;
};

}  // namespace krill
