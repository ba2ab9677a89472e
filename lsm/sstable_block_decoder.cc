#include "lsm/sstable_block_decoder.h"

#include <snappy.h>

#include <cstring>
#include <string>
#include <utility>

#include "lsm/block_encoding.h"
#include "lsm/sstable_format.h"

namespace krill {

namespace {

// No snappy stream expands by more than its longest copy (64 bytes) per 3-byte tag, so a
// length claim far beyond that is damage; refusing it keeps a damaged header from
// asking for gigabytes.
constexpr uint64_t kMaxSnappyExpansion = 32;
constexpr uint64_t kTrailerSize = 7;  // count (4) + prefix length (2) + type (1)

// Uncompresses `compressed` into a new array, leaving `front` bytes free at its start.
Status uncompressSnappy(const Slice& compressed, size_t front, std::unique_ptr<char[]>& out, uint64_t& outLength) {
  size_t length = 0;
  if (!snappy::GetUncompressedLength(compressed.data, compressed.size, &length) ||
      length > kMaxSnappyExpansion * compressed.size + 64) {
    return Status(Status::Corruption, "Invalid snappy data");
  }
  auto buffer = std::make_unique<char[]>(front + length);
  if (!snappy::RawUncompress(compressed.data, compressed.size, buffer.get() + front)) {
    return Status(Status::Corruption, "Unable to uncompress snappy data");
  }
  out = std::move(buffer);
  outLength = front + length;
  return Status();
}

}  // namespace

Status DecodeFramedBlock(const char* frame, uint64_t length, bool decompress, std::unique_ptr<char[]>& out,
                         uint64_t& outLength) {
  if (length < sstable::kBlockHeaderSize) return Status(Status::Corruption, "Invalid checksum");
  Slice payload(frame + sstable::kBlockHeaderSize, length - sstable::kBlockHeaderSize);
  if (sstable::FrameChecksum(frame, payload) != le::Get32(frame)) {
    return Status(Status::Corruption, "Invalid checksum");
  }
  bool compressed = (static_cast<uint8_t>(frame[8]) & sstable::kCompressedFlag) != 0;
  if (compressed && decompress) {
    Status s = uncompressSnappy(payload, 1, out, outLength);
    if (s.IsOK()) out[0] = 0;
    return s;
  }
  out = std::make_unique<char[]>(payload.size + 1);
  out[0] = compressed ? 1 : 0;
  std::memcpy(out.get() + 1, payload.data, payload.size);
  outLength = payload.size + 1;
  return Status();
}

Status LoadCachedBlock(std::unique_ptr<char[]> cached, uint64_t length, Block* block) {
  if (length == 0) return Status(Status::Corruption, "Invalid block: empty cached form");
  Slice bytes(cached.get() + 1, length - 1);
  if (cached[0] != 0) {
    std::unique_ptr<char[]> plain;
    uint64_t plainLength = 0;
    Status s = uncompressSnappy(bytes, 0, plain, plainLength);
    if (!s.IsOK()) return s;
    cached = std::move(plain);
    bytes = Slice(cached.get(), plainLength);
  }
  Status s = CheckBlockLayout(bytes);
  if (!s.IsOK()) return s;
  block->Reset(bytes, std::move(cached));
  return Status();
}

Status CheckBlockLayout(const Slice& block) {
  auto corrupt = [&](const std::string& what) {
    return Status(Status::Corruption, "Invalid block layout: " + what + " in a block of " +
                                          std::to_string(block.size) + " bytes");
  };
  if (block.size < kTrailerSize) return corrupt("no trailer");
  const char* data = block.data;
  uint64_t prefixLength = le::Get16(data + block.size - 3);
  if (block.size < kTrailerSize + prefixLength) return corrupt("prefix of " + std::to_string(prefixLength) + " bytes");
  uint64_t countAt = block.size - 3 - prefixLength - 4;
  uint64_t count = le::Get32(data + countAt);
  if (count > countAt / 4) return corrupt(std::to_string(count) + " entries");
  uint64_t entriesLength = countAt - 4 * count;
  const char* offsets = data + entriesLength;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t at = le::Get32(offsets + 4 * i);
    uint64_t end = i + 1 < count ? le::Get32(offsets + 4 * (i + 1)) : entriesLength;
    if (end > entriesLength || at + 2 > end || at + 2 + le::Get16(data + at) > end) {
      return corrupt("entry " + std::to_string(i) + " at " + std::to_string(at));
    }
  }
  return Status();
}

}  // namespace krill
