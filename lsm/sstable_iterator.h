#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "lsm/block.h"
#include "lsm/comparator.h"
#include "lsm/iterator.h"

namespace krill {

class SSTable;

// Walks one table file in key order through a stack of block iterators, from the root
// index block down to one data block. The root block is read once and kept for every
// later seek; only the path below it is read again. Every block read goes through
// SSTable::readBlock and is counted in Iterator::Stats.
//
// Find serves point lookups: it stays inside the one data block that can hold the user
// key (the writer never splits a user key's versions across blocks), so a lookup reads
// at most one block per level.
//
// Errors (block reads, checksums, wrong block types) end up in GetStatus and make Valid
// false. Thread safety: one thread uses an iterator; the caller keeps the table alive.
class SSTableIterator : public Iterator {
 public:
  SSTableIterator(SSTable* table, Comparator comparator, Comparator indexComparator);

  void SeekFirst() override;
  // The first pair whose key is not below `key` under the comparator.
  void Seek(const Slice& key) override;
  // Like Seek, but confined to the data block that can hold `key`; buf's length is
  // reset and buf is remembered until the next SeekFirst or Seek.
  void Find(const Slice& key, ReadBuffer* buf) override;
  bool Valid() override;
  void Next() override;
  Slice GetKey() override { return iterators.back()->GetKey(); }
  Slice GetValue() override { return iterators.back()->GetValue(); }
  Status GetStatus() override { return status; }
  void SetCachingMode(bool cache) override { caching = cache; }

 private:
  // Empties the stack down to the root iterator, reading the root on first use.
  void resetToRoot();
  // Positions the root and descends: every block entered is positioned at `key`, or,
  // when `key` is null, at its own first entry.
  void position(const Slice* key);
  void descend(const Slice* key);
  void seekTo(const Slice& key);

  SSTable* table;
  Block root;
  bool rootRead = false;
  // blocks[i] is read by iterators[i + 1]; iterators[0] walks the root.
  std::vector<std::unique_ptr<Block>> blocks;
  std::vector<std::unique_ptr<BlockIterator>> iterators;
  // offsets[i] is where the block walked by iterators[i] lies.
  std::vector<uint64_t> offsets;
  // True when the top iterator walks a data block.
  bool onData = false;
  Status status;
  Comparator comparator;
  Comparator indexComparator;
  ReadBuffer* readBuffer = nullptr;
  bool caching = true;
};

}  // namespace krill
