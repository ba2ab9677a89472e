/*
 * Keeps the gate's whole state in one atomic word: three flag bits at the top and, in the low 61
 * bits, the number of calls inside. enter counts a call first and only then checks the flags,
 * backing out through leave when refused. Once Close sets its bit no call is admitted, so the
 * count can only fall, and WaitForCalls sleeps until it reaches zero.
 */
#include "krill/call_gate.h"

namespace krill {

void CallGate::Open() { word.fetch_or(kOpen, std::memory_order_release); }

void CallGate::OpenFailed() { word.fetch_or(kFailed, std::memory_order_release); }

bool CallGate::enter() {
  const uint64_t before = word.fetch_add(1, std::memory_order_acquire);
  if ((before & kOpen) != 0 && (before & kClosing) == 0) return true;
  leave();
  return false;
}

void CallGate::leave() {
  const uint64_t before = word.fetch_sub(1, std::memory_order_acq_rel);
  // A count of 1 before the subtraction means this was the last call inside.
  if ((before & kClosing) != 0 && (before & kCount) == 1) {
    // Under the mutex, so the wake-up cannot fall between the closer's check and its wait.
    std::lock_guard<std::mutex> lock(mutex);
    drained.notify_all();
  }
}

void CallGate::Close() { word.fetch_or(kClosing, std::memory_order_acq_rel); }

void CallGate::WaitForCalls() {
  std::unique_lock<std::mutex> lock(mutex);
  drained.wait(lock, [this] { return (word.load(std::memory_order_acquire) & kCount) == 0; });
}

Status CallGate::Refusal() const {
  const uint64_t state = word.load(std::memory_order_acquire);
  if ((state & kClosing) != 0) {
    return Status(Status::Invalid, "Krill is not open: it is being destroyed (the instance of " + instance + ")");
  }
  if ((state & kFailed) != 0) return Status(Status::Invalid, "Krill is not open: its Open failed");
  return Status(Status::Invalid, "Krill is not open: call Open first");
}

}  // namespace krill
