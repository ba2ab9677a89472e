#include "lsm/lsm_tree_read.h"

#include "lsm/persistent_state.h"

#include <utility>

namespace krill {

Snapshot::~Snapshot() {
  // Only sealed chain links publish; the open link and persistent read views do not.
  if (!next) return;
  watermark->store(seqno);
  std::shared_ptr<Snapshot> link = std::move(next);
  // While this thread holds the only reference to the next link, it dies here: publish
  // its number and detach its successor first, so its destructor has nothing to chain.
  // No other thread can take a new reference to a link nobody else holds.
  while (link && link.use_count() == 1 && link->next) {
    link->watermark->store(link->seqno);
    std::shared_ptr<Snapshot> following = std::move(link->next);
    link = std::move(following);
  }
}

std::shared_ptr<Snapshot> PersistentSnapshot::GetSnapshot() {
  if (!snapshot) {
    // A read view outside the chain: no watermark, no next link, its own picture.
    snapshot = std::make_shared<Snapshot>();
    snapshot->seqno = state->maxSn;
    snapshot->treeSnapshot = state->snapshot;
  }
  return snapshot;
}

}  // namespace krill
