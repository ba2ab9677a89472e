/*
 * Encodes and decodes the fixed binary pieces of a table file: frame headers with their crc32c,
 * 12-byte block pointers, the 52-byte footer and the 24-byte kvs statistics. The footer places its
 * three pointers at offsets 12, 24 and 36, and its checksum covers the 48 bytes before it. Decode
 * reads the pointers back only once that checksum matches. KVAggregatedStats is filled by Update
 * while a table is written, then encoded; a reader calls Decode.
 */
#include "lsm/sstable_format.h"

#include <cstring>
#include <utility>

#include "lsm/block_encoding.h"
#include "platform/crc32c.h"

namespace krill::sstable {

uint32_t FrameChecksum(const char* header, const Slice& payload) {
  // The seed covers header bytes 4..8, the length and flags, so a change to either breaks the
  // checksum just as a payload change does.
  uint32_t seed = crc32c(reinterpret_cast<const unsigned char*>(header + 4), 5, 0);
  return crc32c(reinterpret_cast<const unsigned char*>(payload.data), payload.size, seed);
}

void EncodeFrameHeader(char* header, const Slice& payload, bool compressed, BlockType type) {
  le::Put32(header + 4, static_cast<uint32_t>(payload.size));
  // Bit 0 holds compression; the type is shifted into bits 1-3.
  header[8] = static_cast<char>((compressed ? kCompressedFlag : 0) | (static_cast<uint8_t>(type) << 1));
  // Must come last: FrameChecksum reads bytes 4..8, which have to hold the length and flags
  // already.
  le::Put32(header, FrameChecksum(header, payload));
}

}  // namespace krill::sstable

namespace krill {

// Masking to 61 bits keeps the offset from overwriting the type in bits 61-63.
BlockPointer::BlockPointer(BlockType type, uint64_t offset, uint32_t len)
    : typeAndOffset((static_cast<uint64_t>(type) << 61) | (offset & kOffsetMask)), length(len) {}

void BlockPointer::EncodeTo(char* out) const {
  le::Put64(out, typeAndOffset);
  le::Put32(out + 8, length);
}

std::string BlockPointer::Encode() const {
  std::string out(sstable::kBlockPointerSize, '\0');
  EncodeTo(out.data());
  return out;
}

BlockPointer BlockPointer::DecodeFrom(const char* in) {
  BlockPointer p;
  p.typeAndOffset = le::Get64(in);
  p.length = le::Get32(in + 8);
  return p;
}

std::string SSTableFooter::Encode() const {
  std::string out(sstable::kFooterSize, '\0');
  char* b = out.data();
  std::memcpy(b, sstable::kMagic, sizeof(sstable::kMagic));
  RootIndex.EncodeTo(b + 12);
  Meta.EncodeTo(b + 24);
  Bloom.EncodeTo(b + 36);
  // Bytes 8..11 stay zero from the zero-filled string, giving the u32 0 field.
  le::Put32(b + 48, crc32c(reinterpret_cast<const unsigned char*>(b), 48, 0));
  return out;
}

bool SSTableFooter::Decode(const Slice& in, SSTableFooter* out) {
  if (in.size < sstable::kFooterSize) return false;
  // Checked before any pointer is decoded, so a false return leaves *out untouched.
  if (crc32c(reinterpret_cast<const unsigned char*>(in.data), 48, 0) != le::Get32(in.data + 48)) return false;
  out->RootIndex = BlockPointer::DecodeFrom(in.data + 12);
  out->Meta = BlockPointer::DecodeFrom(in.data + 24);
  out->Bloom = BlockPointer::DecodeFrom(in.data + 36);
  return true;
}

KVAggregatedStats::KVAggregatedStats(std::function<Operation(const Slice&)> extractOp,
                                     std::function<size_t(const Slice&, const Slice&)> estimator)
    : ExtractOp(std::move(extractOp)), LogicalSizeEstimator(std::move(estimator)) {}

void KVAggregatedStats::Update(const Slice& key, const Slice& value) {
  Operation op = ExtractOp(key);
  if (op == Operation::Update) {
    ++NumUpdates;
  } else if (op == Operation::Delete) {
    ++NumDeletes;
  }
  if (LogicalSizeEstimator) {
    // A delete adds its raw sizes instead of the estimate: a 10-byte key with an empty value adds
    // 10.
    LogicalSize += op == Operation::Delete ? key.size + value.size : LogicalSizeEstimator(key, value);
  }
}

std::string KVAggregatedStats::Encode() const {
  std::string out;
  out.reserve(kEncodedSize);
  le::Append64(out, NumUpdates);
  le::Append64(out, NumDeletes);
  le::Append64(out, LogicalSize);
  return out;
}

Status KVAggregatedStats::Decode(const Slice& in) {
  if (in.size != kEncodedSize) {
    return Status(Status::Corruption, "kvs statistics: expected " + std::to_string(kEncodedSize) +
                                          " bytes, found " + std::to_string(in.size));
  }
  NumUpdates = le::Get64(in.data);
  NumDeletes = le::Get64(in.data + 8);
  LogicalSize = le::Get64(in.data + 16);
  return Status();
}

}  // namespace krill
