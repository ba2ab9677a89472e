#pragma once

// Table file format ("sstable.<id>.data"). Integers are little-endian.
//
// Regions, in write order:
//   data blocks     framed blocks of type Data, in key order
//   index region    the non-root index blocks level by level from the lowest, then the
//                   root index block
//   meta block      framed block of type Data (six entries, below)
//   bloom block     framed block of type Data; only with a bloom filter
//   gap             nothing written, up to the next multiple of 16384
//   footer          52 bytes at a multiple of 16384; the file ends with it, so a reader
//                   finds it at the file size rounded down to a multiple of 16384
//
// Framed block (every block in the file):
//   0   4  crc32c of the payload, seeded with the crc32c (seed 0) of bytes 4..8
//   4   4  u32 stored payload length L (after compression, header excluded)
//   8   1  flags: bit 0 = payload is snappy-compressed, bits 1-3 = BlockType, 4-7 zero
//   9   L  payload: the block bytes (block_builder.h), or their snappy compression
// With AlignBlocks every framed block is followed by zero bytes up to a multiple of 4096.
//
// BlockPointer (12 bytes): u64 with the BlockType in bits 61-63 and the file offset of
// the block's header in bits 0-60, then u32 L. All zero means "no such block".
//
// Index blocks map a key to the 12 raw bytes of a BlockPointer; the key is the first key
// of the child block (of its first child, for an index child). Every index block is
// built with type byte Index, the root's too; only the frame flags and the pointer say
// RootIndex.
//
// Meta block, six entries read by position (keys are labels, not in order):
//   0  the table's first key -> the table's last key
//   1  "kvs"            -> 24 bytes KVAggregatedStats: NumUpdates, NumDeletes,
//                          LogicalSize (u64 each)
//   2  "stats"          -> the user statistics bytes, empty without a builder
//   3  "rootIndexStart" -> decimal text: offset where the index region begins
//   4  "rootIndexLen"   -> decimal text: length of the whole index region (headers and
//                          alignment included)
//   5  "totalIndexLen"  -> decimal text: sum of the stored payload lengths of all index
//                          blocks, root included
//
// Bloom block: one entry, "bf" -> the serialized bloom filter (util/bloom_filter.h) for
// the collected key hashes at a 0.01 false-positive rate.
//
// Footer (52 bytes):
//   0   8  magic "sstable" and a zero byte
//   8   4  u32 0
//   12 12  root index BlockPointer
//   24 12  meta block BlockPointer
//   36 12  bloom block BlockPointer (zero without one)
//   48  4  crc32c (seed 0) of bytes 0..47

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "lsm/block.h"
#include "lsm/mvcc.h"

namespace krill::sstable {

constexpr size_t kBlockHeaderSize = 9;
constexpr size_t kBlockPointerSize = 12;
constexpr size_t kFooterSize = 52;
constexpr uint64_t kFooterAlignment = 16384;
constexpr uint64_t kBlockAlignment = 4096;
constexpr char kMagic[8] = {'s', 's', 't', 'a', 'b', 'l', 'e', '\0'};
constexpr uint8_t kCompressedFlag = 0x1;

constexpr std::string_view kMetaKVs = "kvs";
constexpr std::string_view kMetaStats = "stats";
constexpr std::string_view kMetaRootIndexStart = "rootIndexStart";
constexpr std::string_view kMetaRootIndexLen = "rootIndexLen";
constexpr std::string_view kMetaTotalIndexLen = "totalIndexLen";
constexpr std::string_view kBloomKey = "bf";

inline uint64_t RoundUp(uint64_t value, uint64_t boundary) {
  return (value + boundary - 1) / boundary * boundary;
}

// The crc32c stored in a frame: the payload's checksum continued from the checksum of
// header bytes 4..8, so one value covers length, flags and payload.
uint32_t FrameChecksum(const char* header, const Slice& payload);

// Writes the 9-byte frame header for `payload`.
void EncodeFrameHeader(char* header, const Slice& payload, bool compressed, BlockType type);

}  // namespace krill::sstable

namespace krill {

// Where a framed block lies: its type, the offset of its header and its stored payload
// length. A plain value.
class BlockPointer {
 public:
  BlockPointer() = default;
  BlockPointer(BlockType type, uint64_t offset, uint32_t length);

  BlockType Type() const { return static_cast<BlockType>(typeAndOffset >> 61); }
  uint64_t Offset() const { return typeAndOffset & kOffsetMask; }
  uint32_t Length() const { return length; }
  bool IsZero() const { return typeAndOffset == 0 && length == 0; }

  // 12 bytes.
  void EncodeTo(char* out) const;
  std::string Encode() const;
  // REQUIRES: at least 12 readable bytes.
  static BlockPointer DecodeFrom(const char* in);

  bool operator==(const BlockPointer&) const = default;

 private:
  static constexpr uint64_t kOffsetMask = (uint64_t{1} << 61) - 1;

  uint64_t typeAndOffset = 0;
  uint32_t length = 0;
};

// The footer's three pointers.
struct SSTableFooter {
  BlockPointer RootIndex;
  BlockPointer Meta;
  BlockPointer Bloom;

  // 52 bytes, checksum included.
  std::string Encode() const;
  // False when fewer than 52 bytes are given or the checksum does not match; the magic
  // is not compared.
  static bool Decode(const Slice& in, SSTableFooter* out);
};

// Per-table counts of updates and deletions and the estimated logical size, stored in
// the meta block under "kvs". Not thread-safe: one writer or one reader fills it.
struct KVAggregatedStats {
  uint64_t NumUpdates = 0;
  uint64_t NumDeletes = 0;
  uint64_t LogicalSize = 0;

  std::function<Operation(const Slice&)> ExtractOp;
  std::function<size_t(const Slice&, const Slice&)> LogicalSizeEstimator;

  static constexpr size_t kEncodedSize = 24;

  KVAggregatedStats() = default;
  KVAggregatedStats(std::function<Operation(const Slice&)> extractOp,
                    std::function<size_t(const Slice&, const Slice&)> estimator);

  // Counts one item. REQUIRES: ExtractOp is set.
  void Update(const Slice& key, const Slice& value);
  std::string Encode() const;
  // Corruption when `in` is not 24 bytes; the counters are then unchanged.
  Status Decode(const Slice& in);
};

}  // namespace krill
