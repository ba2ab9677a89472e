#include "lsm/sstable_iterator.h"

#include <string>
#include <utility>

#include "lsm/sstable.h"
#include "lsm/sstable_format.h"

namespace krill {

SSTableIterator::SSTableIterator(SSTable* t)
    : table(t), comparator(&t->DataComparator()), indexComparator(&t->IndexComparator()) {}

void SSTableIterator::Reset(SSTable* t) {
  table = t;
  comparator = &t->DataComparator();
  indexComparator = &t->IndexComparator();
  depth = 0;
  rootRead = false;
  onData = false;
  status = Status();
  readBuffer = nullptr;
  caching = true;
  Stats = ReaderStats();
}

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
  while (Valid() && (*comparator)(GetKey(), key) < 0) Next();
}

bool SSTableIterator::Valid() { return status.IsOK() && onData && top().iterator.Valid(); }

void SSTableIterator::resetToRoot() {
  if (levels.empty()) levels.push_back(std::make_unique<Level>());
  Level& root = *levels[0];
  bool same = true;
  if (!rootRead) {
    rootRead = true;
    // A failed read leaves the root empty: the iterator is simply not valid, and the
    // status says why.
    Status s = load(root, table->RootPointer(), nullptr, &same);
    if (!s.IsOK()) status = s;
  }
  // The root's last position starts the next seek in it.
  if (same) {
    root.iterator.Reuse(indexComparator);
  } else {
    root.iterator.Reset(indexComparator);
  }
  depth = 1;
  onData = false;
}

void SSTableIterator::position(const Slice* key) {
  resetToRoot();
  if (key) {
    top().iterator.Seek(*key);
  } else {
    top().iterator.SeekFirst();
  }
  descend(key);
}

// Entering a block with its own SeekFirst, never a seek to an empty key: under the
// versioned order every version of the empty user key sorts below an empty probe, and
// under a host order the empty key need not be the smallest at all.
void SSTableIterator::descend(const Slice* key) {
  const std::string& path = table->Path();
  while (status.IsOK() && !onData && top().iterator.Valid()) {
    Slice value = top().iterator.GetValue();
    if (value.size != sstable::kBlockPointerSize) {
      status = Status(Status::Corruption,
                      "SSTable " + path + ": Invalid block pointer of " + std::to_string(value.size) + " bytes");
      return;
    }
    BlockPointer pointer = BlockPointer::DecodeFrom(value.data);
    // Children are written before their parents, so a pointer that does not go
    // backwards could only lead round in a circle.
    if (pointer.Offset() >= top().offset) {
      status = Status(Status::Corruption, "SSTable " + path + ": block at offset:" + std::to_string(pointer.Offset()) +
                                              " is not below its parent at offset:" + std::to_string(top().offset));
      return;
    }
    if (depth == levels.size()) levels.push_back(std::make_unique<Level>());
    Level& level = *levels[depth];
    // A point lookup's data block is read into the caller's buffer.
    ReadBuffer* area = pointer.Type() == BlockType::Data ? readBuffer : nullptr;
    bool reused = false;
    Status s = load(level, pointer, area, &reused);
    if (!s.IsOK()) {
      status = s;
      return;
    }
    bool isIndex = level.block.Type() == BlockType::Index;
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
    // A block used again keeps its position for the seek below to start from.
    if (reused) {
      level.iterator.Reuse(isIndex ? indexComparator : comparator);
    } else {
      level.iterator.Reset(isIndex ? indexComparator : comparator);
    }
    ++depth;
    onData = !isIndex;
    if (key) {
      level.iterator.Seek(*key);
    } else {
      level.iterator.SeekFirst();
    }
  }
}

Status SSTableIterator::load(Level& level, const BlockPointer& pointer, ReadBuffer* area, bool* reused) {
  const uint64_t fileID = table->FileID();
  // The kept block still counts as the read it saves: a block-cache hit that refreshes
  // its recency, or the miss of a block the cache never holds.
  *reused = level.kept && level.fileID == fileID && level.offset == pointer.Offset() &&
            table->reuseBlock(pointer, level.memory, Stats, caching);
  if (*reused) return Status();
  level.kept = false;
  level.fileID = fileID;
  level.offset = pointer.Offset();
  Status s = table->readBlock(pointer, &level.block, level.memory, Stats, caching, area);
  if (!s.IsOK()) return s;
  // A plain block read straight from the file stays in the caller's area, which the
  // thread's next read from a file overwrites.
  const auto at = reinterpret_cast<uintptr_t>(level.block.Data().data);
  const auto areaStart = area != nullptr ? reinterpret_cast<uintptr_t>(area->data) : 0;
  level.kept = area == nullptr || at < areaStart || at >= areaStart + area->capacity;
  return s;
}

void SSTableIterator::Next() {
  if (depth == 0 || !status.IsOK()) return;
  top().iterator.Next();
  // A point lookup never needs the next block: a user key's versions share one.
  if (readBuffer) return;
  bool popped = false;
  while (!top().iterator.Valid() && depth > 1) {
    --depth;
    onData = false;
    top().iterator.Next();
    popped = true;
  }
  if (popped || !onData) descend(nullptr);
}

}  // namespace krill
