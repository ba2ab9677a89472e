#include "lsm/sstable_iterator.h"

#include <string>
#include <utility>

#include "lsm/sstable.h"
#include "lsm/sstable_format.h"

namespace krill {

SSTableIterator::SSTableIterator(SSTable* t, Comparator cmp, Comparator indexCmp)
    : table(t), comparator(std::move(cmp)), indexComparator(std::move(indexCmp)) {}

void SSTableIterator::SeekFirst() {
  readBuffer = nullptr;
  position(nullptr);
}

void SSTableIterator::Seek(const Slice& key) {
  readBuffer = nullptr;
  seekTo(key);
}

void SSTableIterator::Find(const Slice& key, ReadBuffer* buf) {
  if (buf) buf->length = 0;
  readBuffer = buf;
  seekTo(key);
}

void SSTableIterator::seekTo(const Slice& key) {
  position(&key);
  // Blocks land on the last entry below the key when there is no equal one.
  while (Valid() && comparator(GetKey(), key) < 0) Next();
}

bool SSTableIterator::Valid() { return status.IsOK() && onData && iterators.back()->Valid(); }

void SSTableIterator::resetToRoot() {
  if (iterators.empty()) {
    if (!rootRead) {
      rootRead = true;
      // A failed read leaves the root empty: the iterator is simply not valid, and the
      // status says why.
      Status s = table->readBlock(table->RootPointer(), &root, Stats, caching);
      if (!s.IsOK()) status = s;
    }
    iterators.push_back(root.NewIterator(indexComparator));
    offsets.push_back(table->RootPointer().Offset());
  }
  iterators.resize(1);
  offsets.resize(1);
  blocks.clear();
  onData = false;
}

void SSTableIterator::position(const Slice* key) {
  resetToRoot();
  if (key) {
    iterators.back()->Seek(*key);
  } else {
    iterators.back()->SeekFirst();
  }
  descend(key);
}

// Entering a block with its own SeekFirst, never a seek to an empty key: under the
// versioned order every version of the empty user key sorts below an empty probe, and
// under a host order the empty key need not be the smallest at all.
void SSTableIterator::descend(const Slice* key) {
  const std::string& path = table->Path();
  while (status.IsOK() && !onData && iterators.back()->Valid()) {
    Slice value = iterators.back()->GetValue();
    if (value.size != sstable::kBlockPointerSize) {
      status = Status(Status::Corruption,
                      "SSTable " + path + ": Invalid block pointer of " + std::to_string(value.size) + " bytes");
      return;
    }
    BlockPointer pointer = BlockPointer::DecodeFrom(value.data);
    // Children are written before their parents, so a pointer that does not go
    // backwards could only lead round in a circle.
    if (pointer.Offset() >= offsets.back()) {
      status = Status(Status::Corruption, "SSTable " + path + ": block at offset:" + std::to_string(pointer.Offset()) +
                                              " is not below its parent at offset:" + std::to_string(offsets.back()));
      return;
    }
    auto block = std::make_unique<Block>();
    Status s = table->readBlock(pointer, block.get(), Stats, caching);
    if (!s.IsOK()) {
      status = s;
      return;
    }
    bool isIndex = block->Type() == BlockType::Index;
    BlockType expected = isIndex ? BlockType::Index : BlockType::Data;
    if (isIndex) {
      Stats.NIndexBlockReads += 1;
    } else {
      Stats.NDataBlockReads += 1;
    }
    if (pointer.Type() != expected) {
      status = Status(Status::Corruption, "SSTable " + path + ": Expected " + (isIndex ? "index" : "data") +
                                              " block, got " + std::to_string(static_cast<int>(pointer.Type())));
      return;
    }
    iterators.push_back(block->NewIterator(isIndex ? indexComparator : comparator));
    offsets.push_back(pointer.Offset());
    blocks.push_back(std::move(block));
    onData = !isIndex;
    if (key) {
      iterators.back()->Seek(*key);
    } else {
      iterators.back()->SeekFirst();
    }
  }
}

void SSTableIterator::Next() {
  if (iterators.empty() || !status.IsOK()) return;
  iterators.back()->Next();
  // A point lookup never needs the next block: a user key's versions share one.
  if (readBuffer) return;
  bool popped = false;
  while (!iterators.back()->Valid() && iterators.size() > 1) {
    iterators.pop_back();
    offsets.pop_back();
    blocks.pop_back();
    onData = false;
    iterators.back()->Next();
    popped = true;
  }
  if (popped || !onData) descend(nullptr);
}

}  // namespace krill
