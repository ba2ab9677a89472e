#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "lsm/block.h"
#include "lsm/block_cache.h"
#include "lsm/comparator.h"
#include "lsm/iterator.h"
#include "lsm/sstable_format.h"

namespace krill {

class SSTable;

// Walks one table file in key order through a stack of block iterators, from the root
// index block down to one data block. The root block is read once and kept for every
// later seek; only the path below it is read again. Every block read goes through
// SSTable::readBlock and is counted in Iterator::Stats.
//
// Find serves point lookups: it stays inside the one data block that can hold the user
// key (the writer never splits a user key's versions across blocks), so a lookup reads
// at most one block per level, and the data block's frame lands in the caller's
// ReadBuffer. Reset points the iterator at another table while keeping its memory, so a
// lookup buffer that reuses one iterator reads tables without allocating: every level of
// the stack keeps its block in memory of its own or pinned in the block cache.
//
// A level also keeps its block across Reset and seeks, until it needs another: when the
// next seek enters the same block of the same file (consecutive lookups of nearby keys,
// as a scan in sequence order makes), the block is used again instead of being looked
// up and decoded once more. It still counts as the read it stands for (SSTable::
// reuseBlock): a pinned block is a block-cache hit and becomes the most recently used,
// as a lookup finding it would make it, a block the cache never holds is a miss, and a
// pinned block evicted since is read anew. Files are told apart by their ManagedFile id,
// which is never reused in the process, and a kept block's bytes are the level's own or
// pinned, so a kept block stays sound after its table and file are gone.
//
// Errors (block reads, checksums, wrong block types) end up in GetStatus and make Valid
// false. Thread safety: one thread uses an iterator; the caller keeps the table alive.
class SSTableIterator final : public Iterator {
 public:
  // Searches data blocks with the table's Comparator and index blocks with its
  // IndexComparator.
  explicit SSTableIterator(SSTable* table);

  // Makes this a new, unpositioned iterator over `table` (the same one or another),
  // with zero statistics and caching mode on; only its memory and the blocks it holds
  // are kept (those of another file are never used for this one).
  void Reset(SSTable* table);

  void SeekFirst() override;
  // The first pair whose key is not below `key` under the comparator.
  void Seek(const Slice& key) override;
  // Like Seek, but confined to the data block that can hold `key`; buf's length is
  // reset and buf is remembered until the next SeekFirst or Seek.
  void Find(const Slice& key, ReadBuffer* buf) override;
  bool Valid() override;
  void Next() override;
  Slice GetKey() override { return top().iterator.GetKey(); }
  Slice GetValue() override { return top().iterator.GetValue(); }
  Status GetStatus() override { return status; }
  void SetCachingMode(bool cache) override { caching = cache; }

 private:
  // One block of the stack with the memory behind it and its iterator. Levels are made
  // when the stack first grows that deep and reused after that.
  struct Level {
    Level() : iterator(&block, nullptr) {}
    Block block;
    BlockMemory memory;
    BlockIterator iterator;
    // Where the block lies: the file's ManagedFile id and the offset in it.
    uint64_t fileID = 0;
    uint64_t offset = 0;
    // The block is sound to use again: read without error, its bytes in memory or
    // pinned, not in a caller's ReadBuffer that other reads overwrite.
    bool kept = false;
  };

  Level& top() { return *levels[depth - 1]; }
  // Empties the stack down to the root, reading the root on first use.
  void resetToRoot();
  // Positions the root and descends: every block entered is positioned at `key`, or,
  // when `key` is null, at its own first entry.
  void position(const Slice* key);
  void descend(const Slice* key);
  void seekTo(const Slice& key);
  // Puts the block at `pointer` of the current table into `level`: the block the level
  // keeps when it is that one, else read (into `area` when given). *reused says which.
  Status load(Level& level, const BlockPointer& pointer, ReadBuffer* area, bool* reused);

  SSTable* table;
  const Comparator* comparator;
  const Comparator* indexComparator;
  // levels[0] holds the root; levels[0 .. depth) form the stack in use.
  std::vector<std::unique_ptr<Level>> levels;
  size_t depth = 0;
  bool rootRead = false;
  // True when the top iterator walks a data block.
  bool onData = false;
  Status status;
  ReadBuffer* readBuffer = nullptr;
  bool caching = true;
};

}  // namespace krill
