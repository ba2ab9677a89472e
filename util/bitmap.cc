/*
 * Fixed-size bit set over a zeroed array of (nbits + 7) / 8 bytes; every operation checks the
 * index against nbits.
 */
#include "util/bitmap.h"

#include <cstring>

namespace krill {

// The byte count is summed in 64 bits so an nbits near UINT32_MAX does not wrap; e.g. 9 bits take
// 2 bytes.
BitMap::BitMap(uint32_t nbits)
    : data(new uint8_t[(static_cast<uint64_t>(nbits) + 7) / 8]()),
      nbits(nbits),
      nbytes(static_cast<uint32_t>((static_cast<uint64_t>(nbits) + 7) / 8)) {}

void BitMap::Set(uint32_t i) {
  if (i < nbits) data[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

void BitMap::Clr(uint32_t i) {
  if (i < nbits) data[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
}

bool BitMap::Test(uint32_t i) const { return i < nbits && (data[i / 8] >> (i % 8)) & 1; }

void BitMap::Reset(bool value) {
  if (nbits > 0) memset(data.get(), value ? 0xff : 0, nbytes);
}

}  // namespace krill
