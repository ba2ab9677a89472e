#include "lsm/block.h"

#include <cstring>
#include <utility>

#include "lsm/block_encoding.h"

namespace krill {

namespace {
// count (4) + prefix length (2) + type (1): the trailer of an empty block.
constexpr size_t kMinBlockSize = 7;
}  // namespace

Block::Block(const Slice& bytes) { parse(bytes); }

void Block::Reset(const Slice& bytes, std::unique_ptr<char[]> ownedBytes) {
  owned = std::move(ownedBytes);
  parse(bytes);
}

// Reads the trailer from the end: type, prefix length, prefix, count, offset array. The
// table reader verifies each block's checksum before it gets here; a trailer that does
// not fit the bytes still yields an empty block rather than reads outside them.
void Block::parse(const Slice& bytes) {
  data = bytes.data;
  size = bytes.size;
  entriesLen = 0;
  offsets = nullptr;
  count = 0;
  prefix = nullptr;
  prefixLen = 0;
  type = BlockType::Data;
  if (size < kMinBlockSize) return;

  type = static_cast<BlockType>(static_cast<unsigned char>(data[size - 1]));
  uint16_t p = le::Get16(data + size - 3);
  if (size < kMinBlockSize + p) return;
  size_t prefixAt = size - 3 - p;
  uint32_t n = le::Get32(data + prefixAt - 4);
  size_t arrayEnd = prefixAt - 4;
  if (n > arrayEnd / 4) return;
  prefix = data + prefixAt;
  prefixLen = p;
  count = static_cast<int32_t>(n);
  offsets = data + arrayEnd - 4 * static_cast<size_t>(n);
  entriesLen = static_cast<uint32_t>(offsets - data);
}

uint32_t Block::entryOffset(int i) const { return le::Get32(offsets + 4 * static_cast<size_t>(i)); }

uint32_t Block::entryEnd(int i) const { return i + 1 < count ? entryOffset(i + 1) : entriesLen; }

Slice Block::GetKey(int i, std::string& out) const {
  uint32_t at = entryOffset(i);
  uint16_t suffixLen = le::Get16(data + at);
  // One resize and two copies: keys are short, and the string's capacity settles on the
  // longest key, so this allocates nothing in steady use.
  out.resize(static_cast<size_t>(prefixLen) + suffixLen);
  char* dst = out.data();
  if (prefixLen != 0) std::memcpy(dst, prefix, prefixLen);
  if (suffixLen != 0) std::memcpy(dst + prefixLen, data + at + 2, suffixLen);
  return Slice(out);
}

Slice Block::KeyForCompare(int i, std::string& out) const {
  if (prefixLen != 0) return GetKey(i, out);
  uint32_t at = entryOffset(i);
  return Slice(data + at + 2, le::Get16(data + at));
}

Slice Block::GetValue(int i) const {
  uint32_t at = entryOffset(i);
  uint32_t start = at + 2 + le::Get16(data + at);
  return Slice(data + start, entryEnd(i) - start);
}

std::unique_ptr<BlockIterator> Block::NewIterator(Comparator comparator) const {
  return std::make_unique<BlockIterator>(this, std::move(comparator));
}

BlockIterator::BlockIterator(const Block* b, Comparator cmp)
    : block(b), ownComparator(std::move(cmp)), comparator(&ownComparator) {}

BlockIterator::BlockIterator(const Block* b, const Comparator* cmp) : block(b), comparator(cmp) {}

void BlockIterator::Seek(const Slice& key) {
  const int64_t n = block->NumItems();
  // The comparisons below may assemble other keys in the key buffer.
  keyAt = -1;
  int64_t lo = 0;
  int64_t hi = n - 1;
  // Entries below lo are below the key, entries above hi above it; a hint narrows the
  // range before the binary search.
  if (hinted && position < n) {
    int c = (*comparator)(block->KeyForCompare(static_cast<int>(position), keyBuffer), key);
    if (c == 0) return;
    if (c < 0) {
      if (position + 1 == n) return;
      c = (*comparator)(block->KeyForCompare(static_cast<int>(position + 1), keyBuffer), key);
      if (c >= 0) {
        if (c == 0) ++position;
        return;
      }
      lo = position + 2;
    } else {
      hi = position - 1;
    }
  }
  hinted = true;
  position = 0;
  while (lo <= hi) {
    int64_t mid = lo + (hi - lo) / 2;
    int c = (*comparator)(block->KeyForCompare(static_cast<int>(mid), keyBuffer), key);
    if (c == 0) {
      position = mid;
      return;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  position = hi < 0 ? 0 : hi;
}

}  // namespace krill
