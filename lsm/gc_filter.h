#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libkrill/status.h"
#include "lsm/comparator.h"
#include "lsm/mvcc.h"

namespace krill {

// The engine's hook into version garbage collection during memory-table flushes and
// compactions. The defaults do nothing, so a plain GCContext changes no outcome.
// Used by the single thread that runs one flush or compaction.
class GCContext {
 public:
  // Told about an update version that is being dropped because a newer version
  // shadows it; not about one identical to the newer update, which is the same write
  // applied twice.
  virtual void Callback(const Slice& userKey, const Slice& value) {
    (void)userKey;
    (void)value;
  }
  // Asked about the surviving update version of a key: true turns it into a deletion;
  // false keeps it with the value placed behind `out` (which may point into `buf`).
  virtual bool Transform(const Slice& userKey, const Slice& value, std::string& buf, Slice* out) {
    (void)userKey;
    (void)value;
    (void)buf;
    (void)out;
    return false;
  }
  // Whether Transform is to be asked at all.
  virtual bool EnableTransform() { return false; }
  virtual ~GCContext() = default;

  // The final status of the flush or compaction this context took part in.
  Status FinalStatus;
};

// Combines delta operands (newest first) with an optional base value. Returns true when
// the key resolves to nothing; otherwise places the result behind `out` (possibly in
// `buf`) and sets *stillDelta when the result is itself still a delta.
using MergeOperator = std::function<bool(const std::vector<Slice>& operands, const Slice* base,
                                         std::string& buf, Slice* out, bool* stillDelta)>;

// Reduces the versions of one user key to those that must survive a flush or a
// compaction. Versions above the watermark may still be read and pass unchanged; the
// newest version at or below it (the horizon) is resolved by its operation; everything
// older is dropped, except a deletion right below a delta chain that stays a delta: it
// remains as that chain's base. Versions above a positive maximum sequence number belong to an
// aborted transaction and are skipped.
//
// Sequence numbers are compared as the unsigned numbers the key order uses, so the
// filter and the order never disagree about which version is newer.
//
// One filter per flush or compaction, used by the thread that runs it.
class ItemGCFilter {
 public:
  using KVPair = std::pair<Slice, Slice>;

  // With `dropUnresolvedDeltas` and `dropDeletes`, a delta chain left without a base
  // is dropped too (see LSMTreeConfig::DropUnresolvedDeltasAtBottom).
  ItemGCFilter(int64_t watermark, int64_t maxSeqno, Comparator comparator, bool dropDeletes,
               std::unique_ptr<GCContext> context, MergeOperator mergeOperator, bool dropUnresolvedDeltas = false);
  ItemGCFilter(const ItemGCFilter&) = delete;
  ItemGCFilter& operator=(const ItemGCFilter&) = delete;

  // `versions`: all versions of one user key, newest first. Fills `out` with the
  // survivors, newest first; they point into the input or into this filter's buffers
  // and stay valid until the next Process. Throws std::logic_error
  // "duplicate sn found - <n>" and std::runtime_error "merge function not available".
  void Process(const std::vector<KVPair>& versions, std::vector<KVPair>& out);

  // Hands the run's final status to the context, if any.
  void SetStatus(const Status& s);

  uint64_t NumDropped = 0;
  uint64_t NumMerged = 0;
  uint64_t NumTransformed = 0;

 private:
  // True when the version may still be seen by a reader (above the watermark).
  bool aboveWatermark(uint64_t seqno) const;
  bool aborted(uint64_t seqno) const;
  void resolveDelta(const std::vector<KVPair>& versions, size_t& next,
                    const VersionedKey& horizon, std::vector<KVPair>& out, bool& done);
  Slice rewriteKey(const Slice& userKey, uint64_t seqno, Operation op);

  int64_t watermark;
  int64_t maxSeqno;
  Comparator comparator;
  bool dropDeletes;
  std::unique_ptr<GCContext> context;
  MergeOperator mergeOperator;
  bool dropUnresolvedDeltas;
  bool enableTransform;
  std::string mergeBuffer;
  std::string transformBuffer;
  std::string keyBuffer;
  std::vector<Slice> operands;
};

}  // namespace krill
