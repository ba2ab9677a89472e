#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace krill {

class TreeSnapshot;

// A tree's read view at one sequence number, always held by shared pointer.
//
// Links of the tree's snapshot chain point at the tree's watermark and hold the next
// newer link, so links die oldest first and each dying link publishes its sequence
// number as the new watermark: garbage collection keeps what the oldest live link can
// still read. A persistent snapshot's read view has no watermark and no next link and
// carries its own picture of the tree's tables.
//
// Thread safety: a link is sealed (seqno and next set) under the tree's transaction
// mutex before it is handed out and never changed afterwards. The watermark store of a
// dying link is atomic and may happen on any thread.
class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  // Publishes seqno as the watermark when this is a sealed link, then releases the
  // newer links this one kept alive, one after another rather than recursively, so a
  // long chain cannot exhaust the stack.
  ~Snapshot();

  std::atomic<int64_t>* watermark = nullptr;
  std::shared_ptr<Snapshot> next;
  int64_t seqno = 0;
  std::shared_ptr<TreeSnapshot> treeSnapshot;
};

}  // namespace krill
