// Rollback of a kvstore's trees to a commit point: the tree-level part shared by
// Krill::Rollback and by the replay of a logged rollback at open.

#include "krill/kvstore.h"

namespace krill {

namespace {

// The kvstore's trees in rollback order.
std::array<LSMTree*, 3> treesOf(KVStore& kvstore) {
  return {kvstore.keyIndex.get(), kvstore.seqIndex.get(), kvstore.localIndex.get()};
}

}  // namespace

Status KVStore::GetRollbackSnapshots(const Krill::CommitPoint& point, const TreeSelection& trees,
                                     RollbackSnapshots& out) {
  // Every snapshot is found before any tree is touched: a tree that no longer holds the
  // point must not leave the others rolled back without it.
  RollbackSnapshots found;
  std::array<LSMTree*, 3> all = treesOf(*this);
  for (size_t i = 0; i < all.size(); ++i) {
    if (!trees[i]) continue;
    WALOffset offset = point.offset;
    PersistentSnapshot snapshot;
    Status s = all[i]->GetPersistentSnapshot(point.meta, offset, snapshot);
    if (!s.IsOK()) return s;
    found[i] = std::move(snapshot);
  }
  out = std::move(found);
  return Status();
}

Status KVStore::RollbackTrees(RollbackSnapshots& snapshots, WALOffset at) {
  std::array<LSMTree*, 3> all = treesOf(*this);
  for (size_t i = 0; i < all.size(); ++i) {
    if (!snapshots[i]) continue;
    Status s = all[i]->Rollback(*snapshots[i], at);
    if (!s.IsOK()) return s;
  }
  return Status();
}

}  // namespace krill
