#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace krill {

// Sequence numbers inside keys are stored big-endian, so that a bytewise order of the
// eight bytes is the numeric order. Every reader and writer of such numbers goes
// through these two helpers.
inline uint64_t toBigEndian64(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}

inline void EncodeSeqno(char* dst, uint64_t seqno) {
  uint64_t stored = toBigEndian64(seqno);
  std::memcpy(dst, &stored, sizeof(stored));
}

// REQUIRES: src points at eight readable bytes.
inline uint64_t DecodeSeqno(const char* src) {
  uint64_t stored;
  std::memcpy(&stored, src, sizeof(stored));
  return toBigEndian64(stored);
}

// A per-thread scratch area handed to a table iterator's point lookup, so that a
// lookup reads its one data block without allocating. Not shared between threads.
struct ReadBuffer {
  static constexpr uint64_t kSize = 32768;

  uint64_t length = 0;
  uint64_t capacity = kSize;
  char data[kSize];
};

}  // namespace krill
