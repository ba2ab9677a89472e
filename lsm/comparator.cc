#include "lsm/comparator.h"

#include <algorithm>
#include <cstring>

namespace krill {

namespace {

// Lengths of keys fit comfortably in 32 bits (table and log formats bound them), but a
// plain subtraction of two size_t values narrowed to int32 could flip sign for huge
// slices; clamp to the sign instead.
int32_t lengthOrder(size_t a, size_t b) {
  if (a == b) return 0;
  if (a < b) {
    size_t diff = b - a;
    return diff > static_cast<size_t>(INT32_MAX) ? INT32_MIN : -static_cast<int32_t>(diff);
  }
  size_t diff = a - b;
  return diff > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(diff);
}

}  // namespace

int32_t compareSlice(const Slice& a, const Slice& b) {
  // Empty slices may carry a null data pointer, which memcmp must never see.
  if (a.size == 0) return lengthOrder(0, b.size);
  if (b.size == 0) return lengthOrder(a.size, 0);
  int r = std::memcmp(a.data, b.data, std::min(a.size, b.size));
  if (r != 0) return r;
  return lengthOrder(a.size, b.size);
}

int32_t compareSlicePrefix(const Slice& a, const Slice& b) {
  size_t n = std::min(a.size, b.size);
  if (n == 0) return 0;
  return std::memcmp(a.data, b.data, n);
}

}  // namespace krill
