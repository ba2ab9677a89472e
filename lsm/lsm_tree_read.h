#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libkrill/slice.h"
#include "libkrill/stats.h"
#include "libkrill/status.h"
#include "lsm/comparator.h"
#include "lsm/gc_filter.h"
#include "lsm/iterator.h"
#include "lsm/kv_reader.h"
#include "lsm/merge_iterator.h"
#include "lsm/mvcc.h"
#include "util/buffer.h"

namespace krill {

class Memtable;
class TreeSnapshot;
struct AtomicLSMTreeStats;

// A tree's read view at one sequence number, always held by shared pointer.
//
// Links of the tree's snapshot chain share the tree's watermark and hold the next newer
// link, so links die oldest first and each dying link publishes its sequence number as
// the new watermark: garbage collection keeps what the oldest live link can still read.
// The watermark is shared rather than pointed at, so that a link a host keeps past the
// tree publishes into nothing freed. A link reads the tree's current sources, so a
// garbage-collection hook that drops or rewrites a version the link sees changes its
// answers. A persistent snapshot's read view and a pinned view (LSMTree::PinSnapshot)
// have no watermark and no next link and carry their own picture of the tree: its
// tables and, for a pinned view, the memory tables it needs; nothing changes those.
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

  std::shared_ptr<std::atomic<int64_t>> watermark;
  std::shared_ptr<Snapshot> next;
  int64_t seqno = 0;
  std::shared_ptr<TreeSnapshot> treeSnapshot;
  // With a picture of its own, the memory tables it reads before the picture's tables,
  // oldest first; empty in a persistent snapshot's read view.
  std::vector<std::shared_ptr<Memtable>> memtables;
  // What the picture's tables use beyond the tree (the engine's block cache, for one),
  // kept for a view its holder may keep past the tree; may be empty.
  std::shared_ptr<const void> anchor;
};

// The caller-owned, reusable state of point lookups (LSMTree::Get): the lookup key, the
// versions of that key gathered from the sources read so far, and the merge of a delta
// chain. Set up by its first Init; from then on a lookup allocates nothing for its own
// state: buffers are cleared, not freed, and only grow.
//
// The first Init fixes the comparator and merge operator for the buffer's life, so one
// buffer serves one tree (or trees of one key order). Values a lookup returns point into
// the buffer and stay valid until its next lookup.
//
// Used by one thread at a time.
class LookupBuffer {
 public:
  LookupBuffer() = default;
  LookupBuffer(const LookupBuffer&) = delete;
  LookupBuffer& operator=(const LookupBuffer&) = delete;
  ~LookupBuffer();

  // First call: keeps a copy of the merge operator and makes the reader. Every call:
  // sets merge and resets the reader.
  void Init(const KeyOnlyCompare& comparator, const MergeOperator& mergeOperator, bool merge);
  // Clears the gathered versions and the lookup's flags; the lookup key stays.
  void Reset();
  // Reset, then the lookup key: user key, big-endian `seqno`, Operation::Seek.
  // REQUIRES: Init has been called.
  void SetLookupKey(const Slice& key, int64_t seqno);
  Slice GetLookupKey() const { return lookupKey; }
  // Gathers from `source`, already positioned at the lookup key, the versions this
  // lookup still needs. `done` tells whether it has all it needs; `out` and `stats`
  // receive the source's read statistics. Returns the source's status.
  Status Lookup(Iterator* source, bool& done, ReaderStats& out);
  // The lookup's answer from what was gathered; false when the key is not found.
  // Throws std::runtime_error "merge operator undefined" for a delta chain to merge
  // without a merge operator.
  bool GetValue(Slice& value);

  // Read statistics of the last source a lookup read.
  ReaderStats stats;

 private:
  friend class LSMTree;

  // The reader's stop predicate, called for each gathered version, newest first.
  bool readUntil(const Slice& key);
  // The lookup key at a lower read number, for a memory table whose versions above
  // its MaxSeqno belong to an aborted transaction.
  Slice lookupKeyAt(int64_t seqno);

  bool firstIsDelta = false;
  bool firstPending = true;
  bool done = false;
  std::vector<Slice> operands;
  bool baseFound = false;
  std::unique_ptr<KVReader> reader;
  std::string mergedValue;
  Buffer keyBuffer;
  Slice lookupKey;
  MergeOperator mergeOperator;
  bool merge = false;

  // Scratch kept between lookups so that none allocates: the memory tables a lookup
  // reads (emptied at its end, so the buffer never keeps a table alive), a lookup key
  // at a lowered read number, and the iterator that reads every table (Table::
  // ReuseIterator). That iterator keeps the blocks of the last lookup (its own copies,
  // or pinned in the block cache) until a lookup needs others or the buffer ends, and a
  // lookup that lands in the same block of the same file uses it again.
  std::vector<std::shared_ptr<Memtable>> memtables;
  std::string limitedKey;
  std::unique_ptr<Iterator> tableIterator;
};

// An ordered scan of a tree at one read sequence number, made by LSMTree::NewIterator:
// every user key with a visible value, once, in user-key order, with the newest visible
// update's value or the merge of a delta chain. Holds the memory tables and the picture
// it reads until destroyed; SeekFirst and Seek rebuild its sources, so it can be
// repositioned any number of times.
//
// Used by one thread at a time; must not outlive its tree (it reports statistics into
// it). Slices it returns stay valid until its next move.
class SnapshotIterator {
 public:
  SnapshotIterator(Comparator comparator, std::vector<std::shared_ptr<Memtable>> memtables,
                   std::shared_ptr<TreeSnapshot> treeSnapshot, int64_t seqno, AtomicLSMTreeStats* stats,
                   MergeOperator mergeOperator);
  SnapshotIterator(const SnapshotIterator&) = delete;
  SnapshotIterator& operator=(const SnapshotIterator&) = delete;
  // Adds the reads not yet reported to the tree's statistics.
  ~SnapshotIterator();

  void SeekFirst();
  // The first visible user key not below `key`.
  void Seek(const Slice& key);
  void Next();
  bool Valid() const { return valid; }
  // The current user key.
  Slice GetKey() const { return UserKeyOf(key); }
  Slice GetValue() const { return value; }
  Status GetStatus();

 private:
  void init();
  // Moves to the next user key that has a visible value. Throws std::runtime_error
  // "merge operator not found" and std::invalid_argument "invalid kv operation".
  void readKV();
  // Merges the reads made so far into the tree's statistics at the first move and then
  // every 1000 moves.
  void statisticsStep();
  void reportStats();

  Comparator comparator;
  std::unique_ptr<MergeIterator> mergeIterator;
  int64_t seqno;
  Buffer seekKey;
  std::string mergedValue;
  std::unique_ptr<KVReader> reader;
  Slice key;
  Slice value;
  bool valid = false;
  std::vector<Slice> operands;
  std::vector<std::shared_ptr<Memtable>> memtables;
  std::shared_ptr<TreeSnapshot> treeSnapshot;
  AtomicLSMTreeStats* stats;
  uint64_t count = 0;
  MergeOperator mergeOperator;
};

}  // namespace krill
