/*
 * Packs each write into one arena entry (a header of key and value lengths, then the versioned
 * key, then the value) and links it into a skiplist under the tree's order. Iterators walk the
 * skiplist's bottom level and cut keys and values straight out of the entries without copying.
 */
#include "lsm/memtable.h"

#include <cstring>
#include <stdexcept>

#include "lsm/common.h"

namespace krill {

namespace {

constexpr size_t kEntryHeaderSize = MemtableEntryCompare::kHeaderSize;

uint32_t valueLength(const char* entry) {
  uint32_t v = 0;
  // The four value-length bytes at offset 2 are little-endian, so the loop starts at the highest
  // byte; bytes 05 00 00 00 give 5.
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(entry[2 + i]);
  return v;
}

}  // namespace

MemtableEntryCompare::MemtableEntryCompare(Comparator comparator) {
  // Only a comparator wrapping a KeyVersionCompare gets the direct copy; any other order is always
  // called through the function object.
  if (const auto* order = comparator.target<KeyVersionCompare>()) version.emplace(*order);
  generic = std::move(comparator);
}

Memtable::Memtable(Comparator comparator, int64_t seqno, MemoryCallback callback)
    : MaxSeqno(seqno),
      arena(std::move(callback)),
      skiplist(&arena, MemtableEntryCompare(std::move(comparator))) {}

void Memtable::Add(Operation op, int64_t seqno, const Slice& key, const Slice& value, const Slice& valueTail) {
  if (key.size > kMaxUserKeySize) {
    throw std::invalid_argument("memtable key of " + std::to_string(key.size) +
                                " bytes exceeds the limit of " +
                                std::to_string(kMaxUserKeySize) + " bytes");
  }
  // The total is tested by subtraction so that value.size + valueTail.size cannot overflow before
  // the comparison.
  if (value.size > UINT32_MAX || valueTail.size > UINT32_MAX - value.size) {
    throw std::invalid_argument("memtable value of " + std::to_string(value.size + valueTail.size) +
                                " bytes exceeds the limit of " + std::to_string(UINT32_MAX) +
                                " bytes");
  }
  // With a 3-byte key and a 5-byte value, k = 3 + 9 = 12 and the entry takes 6 + 12 + 5 = 23
  // bytes.
  size_t k = key.size + kVersionSuffixSize;
  size_t v = value.size + valueTail.size;
  char* entry = arena.Allocate(kEntryHeaderSize + k + v);
  entry[0] = static_cast<char>(k & 0xff);
  entry[1] = static_cast<char>((k >> 8) & 0xff);
  for (int i = 0; i < 4; i++) entry[2 + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  char* p = entry + kEntryHeaderSize;
  if (key.size != 0) std::memcpy(p, key.data, key.size);
  EncodeSeqno(p + key.size, static_cast<uint64_t>(seqno));
  p[key.size + 8] = static_cast<char>(op);
  if (value.size != 0) std::memcpy(p + k, value.data, value.size);
  if (valueTail.size != 0) std::memcpy(p + k + value.size, valueTail.data, valueTail.size);
  skiplist.Insert(entry, Slice(p, k));
  // The tree gives each write a number from ++seqno, so the last one added is the highest.
  MaxSeqno = seqno;
}

std::unique_ptr<MemtableIterator> Memtable::NewIterator() {
  return std::make_unique<MemtableIterator>(this);
}

void MemtableIterator::SeekFirst() { current = memtable->skiplist.First(); }

void MemtableIterator::Seek(const Slice& key) {
  // Compared against the key itself rather than a probe entry, so a search key of any
  // length is ordered correctly.
  current = memtable->skiplist.Seek(key, path);
}

void MemtableIterator::Next() {
  // Past the end, Next does nothing instead of following a null node.
  if (current != nullptr) current = current->Next(0);
}

Slice MemtableIterator::GetKey() { return MemtableEntryCompare::EntryKey(current->entry); }

Slice MemtableIterator::GetValue() {
  Slice key = MemtableEntryCompare::EntryKey(current->entry);
  // The value begins right after the versioned key.
  return Slice(key.data + key.size, valueLength(current->entry));
}

}  // namespace krill
