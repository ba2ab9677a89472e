#pragma once

#include <optional>

#include "krill/wait_for.h"
#include "libkrill/status.h"

namespace krill {

class KVStore;

// The wait of a DeleteKVStore or Rollback for a kvstore's holders and for its work
// queued for the compaction workers, entered in the wait-for record for this object's
// life (krill/wait_for.h).
//
// The record takes queued work to exist and refuses a wait for it when no compaction
// worker could ever be free. But a kvstore with no compaction or purge step queued or
// running gives its drain or close nothing to wait for on the workers. So when the
// wait is refused, the kvstore's new work is held back (KVStore::HoldBackQueuedWork)
// and, if none is queued or running, the wait goes on without the workers: work that
// would be queued meanwhile (a flush's compaction, the next step of a purge pass) is
// queued only once this object ends, after the drain or close it could have held up.
// When some is queued, the first refusal stands.
//
// Thread-safety: the calling thread only.
class KVStoreWait {
 public:
  // `kinds` as for WaitForGraph::BeginWait; `operation` names the caller.
  KVStoreWait(KVStore& kvstore, const char* operation, unsigned kinds);
  // Ends the wait, then queues the held-back work.
  ~KVStoreWait();
  KVStoreWait(const KVStoreWait&) = delete;
  KVStoreWait& operator=(const KVStoreWait&) = delete;

  // The kvstore is about to be destroyed, its trees closing: held-back work goes with
  // them, and nothing of the kvstore is touched any more. The wait stays entered.
  void ForgetKVStore() { heldBack = false; }

 private:
  KVStore& kvstore;
  std::optional<ScopedWait> wait;
  bool heldBack = false;

 public:
  // OK once the wait is entered; otherwise the refusal, and nothing is entered or held.
  Status status;
};

}  // namespace krill
