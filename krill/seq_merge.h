#pragma once

// What the sequence index of every kvstore is configured with: how delta records (which
// retire a superseded document's sequence number, krill/value.cc) merge, and how much
// logical data a record stands for.

#include <cstddef>
#include <string>
#include <vector>

#include "libkrill/slice.h"

namespace krill {

// With a base (the document record under the deltas) the sequence number resolves to
// nothing: returns true and touches nothing else. Without one the deltas collapse into
// the newest: *out = operands[0], *stillDelta = true, returns false. buf is not used.
bool SeqMergeDeltaOperator(const std::vector<Slice>& operands, const Slice* base, std::string& buf, Slice* out,
                           bool* stillDelta);

// Key and value bytes; a delta also counts the superseded value it retires (its 32-bit
// length after the header), so tables full of deltas show what compaction will reclaim.
size_t EstimateLogicalSize(const Slice& key, const Slice& value);

}  // namespace krill
