#include "krill/kvstore_wait.h"

#include "krill/kvstore.h"

namespace krill {

KVStoreWait::KVStoreWait(KVStore& kvstore, const char* operation, unsigned kinds) : kvstore(kvstore) {
  WaitForGraph& graph = kvstore.resources->waitFor;
  wait.emplace(graph, operation, &kvstore, kinds);
  status = wait->status;
  const unsigned queued = static_cast<unsigned>(Held::Queued);
  if (status.IsOK() || (kinds & queued) == 0) return;
  // Held back before the second check: from here on the count only falls, so none
  // queued now means none for as long as the hold lasts.
  wait.reset();
  heldBack = true;
  if (kvstore.HoldBackQueuedWork() == 0) {
    wait.emplace(graph, operation, &kvstore, kinds & ~queued);
    // A refusal now is for the holders alone, and says so.
    status = wait->status;
    if (status.IsOK()) return;
  }
  wait.reset();
  heldBack = false;
  kvstore.ReleaseQueuedWork();
}

KVStoreWait::~KVStoreWait() {
  wait.reset();
  if (heldBack) kvstore.ReleaseQueuedWork();
}

}  // namespace krill
