#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "lsm/comparator.h"
#include "lsm/iterator.h"

namespace krill {

// The kind of a block. The same numbers are the last byte of every block, bits 1-3 of a
// framed block's flag byte and bits 61-63 of a block pointer.
enum class BlockType : uint8_t {
  RootIndex = 0,
  Index = 1,
  Data = 2,
};

class BlockIterator;

// A read-only view of one block's bytes (layout: see block_builder.h), parsed from its
// trailer. It either points at memory owned elsewhere or owns a decompressed or copied
// array. Not changed after parsing, so any number of iterators may read it at once;
// Reset needs exclusive use.
class Block {
 public:
  Block() = default;
  explicit Block(const Slice& bytes);
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Takes ownership of `owned` (freeing any array owned before) and parses `bytes`,
  // which lie inside it. A null array makes this a view of memory owned elsewhere.
  void Reset(const Slice& bytes, std::unique_ptr<char[]> owned);

  int NumItems() const { return count; }
  BlockType Type() const { return type; }
  Slice Data() const { return Slice(data, size); }
  Slice Prefix() const { return Slice(prefix, prefixLen); }

  // Assembles prefix + suffix of entry i into `out` and returns a view of `out`.
  // REQUIRES: 0 <= i < NumItems()
  Slice GetKey(int i, std::string& out) const;
  // The key of entry i for a comparison: a view into the block when it has no shared
  // prefix (nothing to assemble), else assembled in `out` as GetKey does.
  // REQUIRES: 0 <= i < NumItems()
  Slice KeyForCompare(int i, std::string& out) const;
  // A view into the block. REQUIRES: 0 <= i < NumItems()
  Slice GetValue(int i) const;

  // An iterator at entry 0. The block must outlive it.
  std::unique_ptr<BlockIterator> NewIterator(Comparator comparator) const;

 private:
  void parse(const Slice& bytes);
  uint32_t entryOffset(int i) const;
  uint32_t entryEnd(int i) const;

  const char* data = nullptr;
  size_t size = 0;
  uint32_t entriesLen = 0;
  const char* offsets = nullptr;
  int32_t count = 0;
  const char* prefix = nullptr;
  uint16_t prefixLen = 0;
  BlockType type = BlockType::Data;
  std::unique_ptr<char[]> owned;
};

// Walks and searches one block. Belongs to one thread; reads no table blocks, so its
// Iterator::Stats stay zero.
class BlockIterator : public Iterator {
 public:
  // Keeps a copy of the comparator.
  BlockIterator(const Block* block, Comparator comparator);
  // Uses a comparator the caller keeps alive, so that the iterator can be reused (see
  // Reset) without copying one.
  BlockIterator(const Block* block, const Comparator* comparator);

  // Back to entry 0 of the same Block object, whose bytes may have been replaced, now
  // searched with `comparator` (kept alive by the caller). The key buffer is kept.
  void Reset(const Comparator* newComparator) {
    comparator = newComparator;
    position = 0;
    hinted = false;
    keyAt = -1;
  }
  // For a Block whose bytes are unchanged since the last seek: keeps the position, so
  // that the next Seek can start from it. `sameComparator` orders the block as the
  // previous one did (the same table's comparator, perhaps through another object).
  void Reuse(const Comparator* sameComparator) { comparator = sameComparator; }

  void SeekFirst() override {
    position = 0;
    hinted = true;
  }
  // Lands on the entry equal to `key`, else on the last entry below it, else on entry
  // 0. Index lookups rely on the "last entry below": that entry's child holds the key.
  // A seek after another one on the same block starts from where that one landed:
  // rising keys (a scan's lookups of neighbouring keys) then cost two comparisons when
  // they land on the same or the next entry, and a binary search over the rest
  // otherwise. The entry found is the same either way, the block's keys being sorted.
  void Seek(const Slice& key) override;
  bool Valid() override { return position < block->NumItems(); }
  void Next() override {
    ++position;
    hinted = true;
  }
  // Assembled once per entry: a merge of several iterators asks for the same key at
  // every comparison.
  Slice GetKey() override {
    if (keyAt != position) {
      block->GetKey(static_cast<int>(position), keyBuffer);
      keyAt = position;
    }
    return Slice(keyBuffer);
  }
  Slice GetValue() override { return block->GetValue(static_cast<int>(position)); }
  Status GetStatus() override { return Status(); }

 private:
  const Block* block;
  Comparator ownComparator;
  const Comparator* comparator;
  int64_t position = 0;
  // The position was set by a move on the current block and may start the next Seek.
  bool hinted = false;
  // The entry whose full key the key buffer holds; -1 for none.
  int64_t keyAt = -1;
  std::string keyBuffer;
};

}  // namespace krill
