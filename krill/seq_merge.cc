/*
 * Implements the sequence index's delta merge and its logical-size estimate; the estimate reads a
 * delta's little-endian key length and superseded-value length straight from the record bytes.
 */
#include "krill/seq_merge.h"

#include <cstdint>

#include "krill/value.h"

namespace krill {

bool SeqMergeDeltaOperator(const std::vector<Slice>& operands, const Slice* base, std::string& /*buf*/, Slice* out,
                           bool* stillDelta) {
  if (base) return true;
  *out = operands.front();
  *stillDelta = true;
  return false;
}

size_t EstimateLogicalSize(const Slice& key, const Slice& value) {
  size_t size = key.size + value.size;
  if (value.size < kSeqIndexHeaderSize || static_cast<uint8_t>(value.data[0]) != static_cast<uint8_t>(SeqRecordKind::Delta)) {
    return size;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(value.data);
  // The key length is little-endian over bytes 1 and 2, so bytes 0x05, 0x01 give 5 + 256 = 261.
  const size_t keyLen = bytes[1] | (static_cast<size_t>(bytes[2]) << 8);
  const size_t at = kSeqIndexHeaderSize + keyLen;
  // A delta too short to hold the 4-byte length after its key counts only its key and value bytes.
  if (value.size < at + 4) return size;
  const uint32_t superseded = bytes[at] | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
                              (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
  return size + superseded;
}

}  // namespace krill
