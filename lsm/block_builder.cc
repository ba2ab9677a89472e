// Builds blocks in the layout described at the top of block_builder.h.

#include "lsm/block_builder.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>
#include <string>

#include "lsm/block_encoding.h"

namespace krill {

namespace {

// Blocks of fewer entries store no prefix: the trailer would cost more than it saves.
constexpr int kMinEntriesForPrefix = 5;
// count + prefix length + type
constexpr size_t kTrailerFixed = 4 + 2 + 1;
// Output and staging buffers double when they grow, so a block built entry by entry
// reallocates O(log n) times.
constexpr float kGrowthFactor = 1.0f;

size_t commonPrefix(const Slice& a, const Slice& b, size_t limit) {
  size_t n = std::min({a.size, b.size, limit});
  size_t i = 0;
  while (i < n && a.data[i] == b.data[i]) ++i;
  return i;
}

}  // namespace

void KVBuffer::append(const void* bytes, size_t n) {
  if (n == 0) return;
  target->Grow(used + n, used, kGrowthFactor);
  target->CopyInto(static_cast<const char*>(bytes), n);
  used += n;
}

void KVBuffer::Add(const Slice& key, const Slice& value) {
  assert(key.size <= UINT16_MAX);
  assert(used <= UINT32_MAX);
  offsets.push_back(static_cast<uint32_t>(used));
  char keyLen[2];
  le::Put16(keyLen, static_cast<uint16_t>(key.size));
  append(keyLen, 2);
  append(key.data, key.size);
  append(value.data, value.size);
}

void KVBuffer::Get(int index, Slice& key, Slice& value) const {
  if (index < 0 || index >= Count()) {
    throw std::invalid_argument("invalid index " + std::to_string(index) + " >= " + std::to_string(Count()));
  }
  const char* base = target->BeginPtr();
  uint32_t at = offsets[index];
  uint16_t keyLen = le::Get16(base + at);
  uint64_t end = index + 1 < Count() ? offsets[index + 1] : used;
  key = Slice(base + at + 2, keyLen);
  uint64_t valueAt = at + 2 + keyLen;
  value = Slice(base + valueAt, end - valueAt);
}

void KVBuffer::Reset() {
  target->Reset();
  used = 0;
  offsets.clear();
}

void KVBuffer::Finalize() {
  for (uint32_t offset : offsets) {
    char b[4];
    le::Put32(b, offset);
    append(b, 4);
  }
  char b[4];
  le::Put32(b, static_cast<uint32_t>(offsets.size()));
  append(b, 4);
}

BlockBuilder::BlockBuilder() : staged(&staging) {}

BlockBuilder::BlockBuilder(uint32_t expectedSize, BlockType t)
    : staging(expectedSize), output(expectedSize), staged(&staging), type(t) {}

void BlockBuilder::AddKV(const Slice& key, const Slice& value) {
  if (staged.Count() == 0) firstKey.assign(key.data, key.size);
  staged.Add(key, value);
}

uint64_t BlockBuilder::Size() const {
  uint64_t size = staged.Used() + 4 * static_cast<uint64_t>(staged.Count());
  return size == 0 ? 0 : size + 5;
}

// The longest prefix entry 0 shares with every key. Starting from the first/last common
// prefix keeps the usual case (bytewise-ordered keys) to one compare of p bytes per key;
// a key between them that is shorter, or departs earlier (a versioned or host order that
// is not bytewise), shrinks the prefix so that "key length - p" can never underflow.
size_t BlockBuilder::sharedPrefixLength() const {
  int n = staged.Count();
  if (n < kMinEntriesForPrefix) return 0;
  Slice first, last, key, value;
  staged.Get(0, first, value);
  staged.Get(n - 1, last, value);
  size_t p = commonPrefix(first, last, SIZE_MAX);
  for (int i = 1; i < n - 1 && p > 0; ++i) {
    staged.Get(i, key, value);
    if (key.size >= p && std::memcmp(key.data, first.data, p) == 0) continue;
    p = commonPrefix(first, key, p);
  }
  return p;
}

Slice BlockBuilder::Build() {
  int n = staged.Count();
  size_t p = sharedPrefixLength();
  Slice first, key, value;
  if (n > 0) staged.Get(0, first, value);

  uint64_t total = staged.Used() - static_cast<uint64_t>(n) * p + 4 * static_cast<uint64_t>(n) + p + kTrailerFixed;
  assert(total <= UINT32_MAX);
  if (p == 0) {
    // Without a shared prefix the staged entries already are the block's entries: the
    // trailer is finished in place, so a block holding a large value is not copied
    // again.
    staged.Finalize();
    char trailer[3];
    le::Put16(trailer, 0);
    trailer[2] = static_cast<char>(type);
    staged.AppendRaw(Slice(trailer, sizeof(trailer)));
    assert(staged.Used() == total);
    const Slice block(staging.BeginPtr(), total);
    // Only the counts are cleared; the bytes stay until the next AddKV writes over them.
    staged.Reset();
    firstKey.clear();
    return block;
  }
  output.Reset();
  output.Grow(total, 0, kGrowthFactor);
  char* begin = output.BeginPtr();
  char* out = begin;
  std::vector<uint32_t> offsets(n);
  for (int i = 0; i < n; ++i) {
    staged.Get(i, key, value);
    offsets[i] = static_cast<uint32_t>(out - begin);
    le::Put16(out, static_cast<uint16_t>(key.size - p));
    out += 2;
    std::memcpy(out, key.data + p, key.size - p);
    out += key.size - p;
    if (value.size > 0) std::memcpy(out, value.data, value.size);
    out += value.size;
  }
  for (uint32_t offset : offsets) {
    le::Put32(out, offset);
    out += 4;
  }
  le::Put32(out, static_cast<uint32_t>(n));
  out += 4;
  if (p > 0) std::memcpy(out, first.data, p);
  out += p;
  le::Put16(out, static_cast<uint16_t>(p));
  out += 2;
  *out++ = static_cast<char>(type);
  assert(static_cast<uint64_t>(out - begin) == total);
  output.SetUsed(total);

  staged.Reset();
  firstKey.clear();
  return Slice(begin, total);
}

}  // namespace krill
