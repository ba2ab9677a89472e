#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

#include "libkrill/slice.h"

namespace krill {

// Orders two keys: negative when the first sorts before the second, zero when equal,
// positive otherwise. Only the sign carries meaning. Comparators keep no state of
// their own beyond what they wrap and may be called from any thread.
using Comparator = std::function<int(const Slice&, const Slice&)>;

// The engine's default key order: bytewise unsigned, a proper prefix sorts first.
int32_t compareSlice(const Slice& a, const Slice& b);

// compareSlice's order for callers that inline it into hot loops; only the sign of the
// result is meaningful.
inline int bytewiseCompare(const Slice& a, const Slice& b) {
  size_t n = a.size < b.size ? a.size : b.size;
  // Empty slices may carry a null data pointer, which memcmp must never see.
  int r = n == 0 ? 0 : std::memcmp(a.data, b.data, n);
  if (r != 0) return r;
  return a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
}

// Compares only the first min(len a, len b) bytes, so a slice equals every slice it is
// a prefix of and an empty slice equals everything. Range reads test keys against a
// range bound with it.
int32_t compareSlicePrefix(const Slice& a, const Slice& b);

}  // namespace krill
