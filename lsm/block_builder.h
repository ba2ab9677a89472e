#pragma once

// Block layout (n entries; integers little-endian; offsets count from the block's
// first byte). Every data, index, meta and bloom block of a table file has it:
//
//   entries        for each entry i in key order:
//                    u16  s_i        key length minus the shared prefix length p
//                    s_i  bytes      the key without its first p bytes
//                    ...  value      no length: it runs to the start of entry i+1, or
//                                    for the last entry to the start of the offset array
//   offset array   n x u32           offset of entry i
//   count          u32               n
//   prefix         p bytes           the prefix shared by every key of the block
//   prefix length  u16               p
//   type           u8                BlockType
//
// The prefix is used only by blocks of at least 5 entries (p = 0 otherwise). It is the
// longest prefix that entry 0 shares with every key, so it never exceeds any key; when
// the keys are in bytewise order that is exactly the common prefix of the first and the
// last key. An empty block is 7 bytes: count 0, prefix length 0, type.

#include <cstdint>
#include <string>
#include <vector>

#include "libkrill/slice.h"
#include "lsm/block.h"
#include "util/buffer.h"

namespace krill {

// The builder's staging list: entries [u16 key length][key][value] appended to a target
// buffer it does not own, with the offset of each. One owner, no locking.
class KVBuffer {
 public:
  explicit KVBuffer(Buffer* target) : target(target) {}

  void Add(const Slice& key, const Slice& value);
  // Key and value of staged entry `index`; throws std::invalid_argument
  // "invalid index <i> >= <n>" when index is not below the count.
  void Get(int index, Slice& key, Slice& value) const;
  int Count() const { return static_cast<int>(offsets.size()); }
  // Bytes written into the target.
  uint64_t Used() const { return used; }
  // Empties the target and the offsets.
  void Reset();
  // Appends the u32 offset array and the u32 count after the entries. No entry may be
  // added or read afterwards until Reset.
  void Finalize();
  // Appends raw bytes after the entries (the rest of a block's trailer after Finalize).
  void AppendRaw(const Slice& bytes) { append(bytes.data, bytes.size); }

 private:
  void append(const void* bytes, size_t n);

  uint64_t used = 0;
  Buffer* target;
  std::vector<uint32_t> offsets;
};

// Collects key/value pairs in the order of the comparator that will search the block
// and produces the block bytes. Keys must be at most 65535 bytes; the order is not
// checked. One owner (a table writer), no locking.
class BlockBuilder {
 public:
  BlockBuilder();
  // Reserves `expectedSize` bytes in both the staging and the output buffer.
  BlockBuilder(uint32_t expectedSize, BlockType type);
  BlockBuilder(const BlockBuilder&) = delete;
  BlockBuilder& operator=(const BlockBuilder&) = delete;

  void AddKV(const Slice& key, const Slice& value);
  // The estimate a writer cuts blocks by: staged bytes + 4 per entry, plus 5 (count and
  // type) when that is not 0. Prefix savings and the prefix trailer are not counted.
  uint64_t Size() const;
  // Produces the block, empties the staging list and the first key, and returns the
  // block; valid until the next AddKV, Build or destruction.
  Slice Build();

  // The first key added since the last Build (index entries are made from it).
  const std::string& FirstKey() const { return firstKey; }
  BlockType Type() const { return type; }
  int NumEntries() const { return staged.Count(); }

 private:
  size_t sharedPrefixLength() const;

  Buffer staging;
  Buffer output;
  KVBuffer staged;
  std::string firstKey;
  BlockType type = BlockType::Data;
};

}  // namespace krill
