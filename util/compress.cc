/*
 * Wraps snappy's raw buffer calls; Compress and Uncompress check the caller's capacity before
 * writing and report a shortfall through their return values.
 */
#include "util/compress.h"

#include <snappy.h>

#include <cassert>

namespace krill {

size_t Compress(const char* src, size_t n, char* dst, size_t capacity) {
  const size_t bound = snappy::MaxCompressedLength(n);
  // Checked against the worst case rather than the actual output, so a buffer that would hold the
  // real result may still be refused.
  if (bound > capacity) return bound;
  size_t written = 0;
  snappy::RawCompress(src, n, dst, &written);
  return written;
}

bool Uncompress(const char* src, size_t n, char* dst, size_t capacity) {
  size_t length = 0;
  if (!snappy::GetUncompressedLength(src, n, &length) || length > capacity) return false;
  return snappy::RawUncompress(src, n, dst);
}

size_t GetMaxCompressedLength(int32_t n) {
  assert(n >= 0);
  return snappy::MaxCompressedLength(static_cast<size_t>(static_cast<int64_t>(n)));
}

size_t GetUncompressLen(const char* src, size_t n) {
  size_t length = 0;
  return snappy::GetUncompressedLength(src, n, &length) ? length : 0;
}

}  // namespace krill
