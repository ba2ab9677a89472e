#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lsm/comparator.h"
#include "lsm/iterator.h"

namespace krill {

// Gathers the consecutive pairs of one user key (all its versions, newest first) from an
// iterator into one reusable buffer. Reads stop at the first pair of another user key
// (under the comparator) or after a pair that satisfies the stop predicate.
//
// Pairs are copied once into the byte buffer and their slices are built only after the
// run is complete (GetKVs), so buffer growth never leaves a slice dangling. The slices
// stay valid until the next ReadKVs or Reset.
//
// Used by one thread at a time; nobody else may move the source during ReadKVs.
class KVReader {
 public:
  using KVPair = std::pair<Slice, Slice>;
  using StopPredicate = std::function<bool(const Slice&)>;

  KVReader(Iterator* source, Comparator comparator, StopPredicate stop);
  KVReader(Comparator comparator, StopPredicate stop);
  KVReader(const KVReader&) = delete;
  KVReader& operator=(const KVReader&) = delete;

  // Gathers the next run; true when at least one pair was gathered in this call.
  // REQUIRES: a source has been set.
  bool ReadKVs();
  // The pairs gathered since the last clearing read or Reset, in reading order.
  std::vector<KVPair>& GetKVs();
  void Reset();
  void SetIterator(Iterator* source) { this->source = source; }
  // Makes the following reads gather only pairs whose user key matches `key`, append
  // to what is gathered and stay on a stop pair: the shape of a point lookup. The
  // caller keeps the bytes of `key` alive during the reads.
  void Init(Slice key);
  // For a source whose key and value slices stay valid after it moves on, for as long
  // as the gathered pairs are used (an immutable memory table being flushed): pairs
  // then point into the source and nothing is copied, which matters for large values.
  void KeepSourceSlices() { keepSourceSlices = true; }

 private:
  std::vector<KVPair> pairs;
  std::vector<uint64_t> lengths;
  Comparator comparator;
  Iterator* source = nullptr;
  std::string bytes;
  // Offset of the last gathered key in `bytes`, or the caller's key after Init. Kept as
  // an offset rather than a pointer because `bytes` may reallocate while gathering.
  Slice initKey;
  bool lastIsGathered = false;
  size_t lastOffset = 0;
  size_t lastSize = 0;
  bool clearOnRead = true;
  bool stayOnStop = false;
  bool keepSourceSlices = false;
  StopPredicate stop;

  Slice lastKey() const;
};

}  // namespace krill
