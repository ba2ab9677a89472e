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

// The uncompressed length of a snappy payload, refused when it cannot be read or is
// beyond what the payload could expand to.
Status uncompressedLength(const Slice& compressed, size_t* length) {
  if (!snappy::GetUncompressedLength(compressed.data, compressed.size, length) ||
      *length > kMaxSnappyExpansion * compressed.size + 64) {
    return Status(Status::Corruption, "Invalid snappy data");
  }
  return Status();
}

Status uncompressTo(const Slice& compressed, char* out) {
  if (!snappy::RawUncompress(compressed.data, compressed.size, out)) {
    return Status(Status::Corruption, "Unable to uncompress snappy data");
  }
  return Status();
}

// Uncompresses `compressed` into a new array, leaving `front` bytes free at its start.
Status uncompressSnappy(const Slice& compressed, size_t front, std::unique_ptr<char[]>& out, uint64_t& outLength) {
  size_t length = 0;
  Status s = uncompressedLength(compressed, &length);
  if (!s.IsOK()) return s;
  auto buffer = std::make_unique<char[]>(front + length);
  s = uncompressTo(compressed, buffer.get() + front);
  if (!s.IsOK()) return s;
  out = std::move(buffer);
  outLength = front + length;
  return Status();
}

Status uncompressInto(const Slice& compressed, BlockMemory& memory, Slice* block) {
  size_t length = 0;
  Status s = uncompressedLength(compressed, &length);
  if (!s.IsOK()) return s;
  char* out = memory.Decoded(length);
  s = uncompressTo(compressed, out);
  if (s.IsOK()) *block = Slice(out, length);
  return s;
}

// Checks a frame's checksum and names its payload and compression flag.
Status verifyFrame(const char* frame, uint64_t length, Slice* payload, bool* compressed) {
  if (length < sstable::kBlockHeaderSize) return Status(Status::Corruption, "Invalid checksum");
  *payload = Slice(frame + sstable::kBlockHeaderSize, length - sstable::kBlockHeaderSize);
  if (sstable::FrameChecksum(frame, *payload) != le::Get32(frame)) {
    return Status(Status::Corruption, "Invalid checksum");
  }
  *compressed = (static_cast<uint8_t>(frame[8]) & sstable::kCompressedFlag) != 0;
  return Status();
}

}  // namespace

Status DecodeFramedBlock(const char* frame, uint64_t length, bool decompress, std::unique_ptr<char[]>& out,
                         uint64_t& outLength) {
  Slice payload;
  bool compressed = false;
  Status s = verifyFrame(frame, length, &payload, &compressed);
  if (!s.IsOK()) return s;
  if (compressed && decompress) {
    s = uncompressSnappy(payload, 1, out, outLength);
    if (s.IsOK()) s = CheckBlockLayout(Slice(out.get() + 1, outLength - 1));
    if (s.IsOK()) out[0] = 0;
    return s;
  }
  // The layout is checked once here rather than at every hit. A block kept compressed
  // is decompressed once for the check: every later decompression of the same cached
  // bytes yields the same block.
  if (compressed) {
    std::unique_ptr<char[]> plain;
    uint64_t plainLength = 0;
    s = uncompressSnappy(payload, 0, plain, plainLength);
    if (s.IsOK()) s = CheckBlockLayout(Slice(plain.get(), plainLength));
  } else {
    s = CheckBlockLayout(payload);
  }
  if (!s.IsOK()) return s;
  out = std::make_unique<char[]>(payload.size + 1);
  out[0] = compressed ? 1 : 0;
  std::memcpy(out.get() + 1, payload.data, payload.size);
  outLength = payload.size + 1;
  return Status();
}

Status DecodeFrame(const char* frame, uint64_t length, BlockMemory& memory, Slice* block) {
  Slice payload;
  bool compressed = false;
  Status s = verifyFrame(frame, length, &payload, &compressed);
  if (!s.IsOK()) return s;
  if (compressed) {
    s = uncompressInto(payload, memory, block);
  } else {
    *block = payload;
  }
  return s.IsOK() ? CheckBlockLayout(*block) : s;
}

Status DecodeCachedForm(const Slice& cached, BlockMemory& memory, Slice* block) {
  if (cached.size == 0) return Status(Status::Corruption, "Invalid block: empty cached form");
  Slice payload(cached.data + 1, cached.size - 1);
  if (cached.data[0] == 0) {
    // Checked when it was loaded (DecodeFramedBlock), and cached bytes never change.
    *block = payload;
    return Status();
  }
  // Its layout was checked when it was loaded (DecodeFramedBlock).
  return uncompressInto(payload, memory, block);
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
