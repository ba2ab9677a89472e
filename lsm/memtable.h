#pragma once

// Memory-table entry, one per write, byte-packed in the arena (lengths little-endian):
//
//   offset 0      2 bytes  k: length of the versioned key (user key length + 9)
//   offset 2      4 bytes  v: length of the value
//   offset 6      k bytes  versioned key: user key, 8-byte big-endian seqno, operation
//   offset 6 + k  v bytes  value
//
// An entry occupies k + v + 6 bytes. The 16-bit length limits user keys to 65526 bytes;
// Add refuses longer ones rather than let the length wrap.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libkrill/status.h"
#include "libkrill/wal_offset.h"
#include "lsm/arena.h"
#include "lsm/comparator.h"
#include "lsm/iterator.h"
#include "lsm/mvcc.h"
#include "lsm/skiplist.h"

namespace krill {

class Table;
class MemtableIterator;

// Orders memory-table entries against keys. The tree's order is normally a
// KeyVersionCompare, which is then called directly instead of through the function
// object, sparing an indirect call on every step of every search.
class MemtableEntryCompare {
 public:
  explicit MemtableEntryCompare(Comparator comparator);
  int operator()(const char* entry, const Slice& key) const {
    return version ? (*version)(EntryKey(entry), key) : generic(EntryKey(entry), key);
  }

  static constexpr size_t kHeaderSize = 6;

  // The versioned key of an entry (the k bytes after the header).
  static Slice EntryKey(const char* entry) {
    uint32_t k = static_cast<uint8_t>(entry[0]) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(entry[1])) << 8);
    return Slice(entry + kHeaderSize, k);
  }

 private:
  std::optional<KeyVersionCompare> version;
  Comparator generic;
};

// Lifecycle of a memory table; transitions belong to the tree.
enum class MemtableState : uint32_t {
  Active = 0,
  FlushQueued = 1,
  FlushFailed = 2,
  Writing = 3,
  Written = 4,
  Installed = 5,
};

// The in-memory write buffer of one tree: versioned keys and values copied into an
// arena and ordered by a skiplist under the tree's comparator. Entries are never changed
// or removed; the table is dropped as a whole after its flush.
//
// Thread safety: Add requires external synchronisation (the tree's transaction holder).
// Iterators may run concurrently with Add without locks; slices they return stay valid
// while the memory table lives. The bookkeeping fields below belong to the tree, which
// guards them with its own locks.
class Memtable {
 public:
  static constexpr size_t kMaxUserKeySize = 65535 - kVersionSuffixSize;

  // `comparator` orders versioned keys (normally a KeyVersionCompare).
  Memtable(Comparator comparator, int64_t seqno, MemoryCallback callback);
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  // Throws std::invalid_argument when the key (over kMaxUserKeySize bytes) or the value
  // (over 4294967295 bytes) cannot be described by the entry's length fields.
  // The entry's value is `value` followed by `valueTail`: a record whose small header
  // and large body live apart is stored with one copy of the body.
  // REQUIRES: external synchronisation with other Add calls.
  void Add(Operation op, int64_t seqno, const Slice& key, const Slice& value, const Slice& valueTail = Slice());

  std::unique_ptr<MemtableIterator> NewIterator();

  // Arena bytes handed out so far; readable from any thread.
  uint64_t MemoryUsage() const { return arena.MemoryUsage(); }

  int64_t MaxSeqno;
  krill::WALOffset WALOffset;
  std::string Meta;
  std::atomic<MemtableState> State{MemtableState::Active};
  std::vector<std::shared_ptr<Table>> Tables;
  int FlushMode = 0;
  std::function<void(Memtable*)> FlushCallback;
  Status FlushStatus;

 private:
  friend class MemtableIterator;
  using List = Skiplist<MemtableEntryCompare>;

  // Declared before the skiplist, so the skiplist's head goes before the arena blocks.
  Arena arena;
  List skiplist;
};

// Cursor over a memory table; reads nothing from files, so Iterator::Stats stays zero.
// Used by one thread; the caller keeps the memory table alive.
class MemtableIterator : public Iterator {
 public:
  explicit MemtableIterator(Memtable* memtable) : memtable(memtable) {}

  void SeekFirst() override;
  // Positions on the first entry whose versioned key is not below `key`; with a search
  // key (user key, snapshot seqno, Operation::Seek) that is the newest version visible
  // at the snapshot.
  void Seek(const Slice& key) override;
  bool Valid() override { return current != nullptr; }
  void Next() override;
  Slice GetKey() override;
  Slice GetValue() override;
  Status GetStatus() override { return Status(); }

 private:
  Memtable* memtable;
  SkiplistNode* current = nullptr;
  SkiplistNode* path[Memtable::List::kMaxHeight] = {};
};

}  // namespace krill
