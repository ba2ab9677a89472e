#pragma once

#include <cstdint>
#include <cstring>

namespace krill {

// Sequence numbers inside keys are stored big-endian, so that a bytewise order of the
// eight bytes is the numeric order. Every reader and writer of such numbers goes
// through these two helpers.
inline void EncodeSeqno(char* dst, uint64_t seqno) {
  for (int i = 7; i >= 0; i--) {
    dst[i] = static_cast<char>(seqno & 0xff);
    seqno >>= 8;
  }
}

// REQUIRES: src points at eight readable bytes.
inline uint64_t DecodeSeqno(const char* src) {
  uint64_t seqno = 0;
  for (int i = 0; i < 8; i++) {
    seqno = (seqno << 8) | static_cast<uint8_t>(src[i]);
  }
  return seqno;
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
