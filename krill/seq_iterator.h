#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "krill/kvstore.h"
#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "lsm/lsm_tree_read.h"

namespace krill {

// The state of one Krill::SeqIterator: the kvstore it scans (kept alive, so the scan
// never needs the instance) and the read snapshots of its last Seek. Used by the
// iterator's one thread.
class SeqItrCtx {
 public:
  std::function<uint64_t(const Slice& meta)> getSeqNum;
  std::shared_ptr<KVStore> kvstore;
  // The thread that holds the iterator, entered in the instance's wait-for record: the
  // one that made it, then the one that last used it.
  ThreadToken holder = 0;
  // For the key-index checks; made by the first Seek.
  std::unique_ptr<LookupBuffer> lookupBuffer;
  // The key index at the last Seek, pinned with its own picture (LSMTree::PinSnapshot).
  std::shared_ptr<Snapshot> keySnapshot;
  std::shared_ptr<Snapshot> seqSnapshot;
  // Over the sequence index at seqSnapshot. Declared after the snapshots and the
  // kvstore, so it goes first.
  std::unique_ptr<SnapshotIterator> iterator;
  // The current entry has been checked and is the record to return.
  bool positioned = false;
  uint64_t lastSeqno = 0;
  Status status;
  uint64_t seqno = 0;
  Slice key;
  Slice meta;
  Slice value;
};

}  // namespace krill
