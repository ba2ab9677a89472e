#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "libkrill/status.h"

namespace krill {

// The door every host call passes to reach an instance. Host callbacks (a purge's done,
// a CompactionCallback) run on worker threads and may call the instance at any time,
// also while the host destroys it; so the destructor first closes the door, then waits
// for the calls that got in before, and only then frees anything. A call that comes to
// a closed door is refused at once and touches nothing. Shared with the batches a host
// holds, which may outlive the instance: once it is gone the door stays closed.
//
// Thread-safety: thread-safe. Entering and leaving cost one atomic add each.
class CallGate {
 public:
  // Closed until Open: "Krill is not open: call Open first".
  explicit CallGate(std::string instance) : instance(std::move(instance)) {}

  // The instance's Open succeeded: calls get in from now on.
  void Open();
  // The instance's Open failed: refusals say so.
  void OpenFailed();
  // Closes the door for good: calls are refused from now on.
  void Close();
  // Waits until every call that got in has left. REQUIRES: closed, and not called from
  // inside a call (it would wait for itself).
  void WaitForCalls();
  // True once closed: waits inside calls give up rather than wait for what the
  // destroying host thread may hold.
  bool Closing() const { return (word.load(std::memory_order_acquire) & kClosing) != 0; }

  // The refusal a call gets at a closed door.
  Status Refusal() const;

  // One call inside the instance for this object's life, when `admitted`.
  class Entry {
   public:
    explicit Entry(CallGate& gate) : gate(gate), admitted(gate.enter()) {}
    ~Entry() {
      if (admitted) gate.leave();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    explicit operator bool() const { return admitted; }

   private:
    CallGate& gate;

   public:
    const bool admitted;
  };

 private:
  static constexpr uint64_t kOpen = uint64_t{1} << 63;
  static constexpr uint64_t kClosing = uint64_t{1} << 62;
  static constexpr uint64_t kFailed = uint64_t{1} << 61;
  static constexpr uint64_t kCount = kFailed - 1;

  bool enter();
  void leave();

  // The state bits and, below them, the number of calls inside.
  std::atomic<uint64_t> word{0};
  // Names the instance in refusals.
  const std::string instance;
  std::mutex mutex;
  std::condition_variable drained;
};

}  // namespace krill
