#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "libkrill/slice.h"
#include "lsm/arena.h"

namespace krill {

// Lock-free ordered list of memory-table entries for one writer and any number of
// readers.
//
// Thread safety: Insert requires external synchronisation (one writer at a time); the
// search-path arrays and the height belong to the writer. Readers take no lock. A node
// is linked bottom-up and each link is published with a release store after the node's
// own link at that level is set, so a reader that reaches a node through an acquire
// load sees its entry and its links; a reader that sees it at an upper level also finds
// it at level 0. The height is read relaxed: a reader that sees a stale height only
// starts lower. Nodes live in the arena and never move or disappear.
class Skiplist {
 public:
  static constexpr int kMaxHeight = 32;

  // Compares the key held by an entry with a key; negative when the entry sorts first.
  using EntryComparator = std::function<int(const char* entry, const Slice& key)>;

  struct Node {
    const char* entry;
    // L + 1 atomic links follow the entry pointer in the same allocation.
    std::atomic<Node*>* Links() {
      return reinterpret_cast<std::atomic<Node*>*>(reinterpret_cast<char*>(this) + sizeof(Node));
    }
    Node* Next(int level) { return Links()[level].load(std::memory_order_acquire); }
  };
  static_assert(sizeof(std::atomic<Node*>) == sizeof(Node*), "links must be plain words");

  // Throws std::runtime_error "head node allocation should not fail".
  Skiplist(Arena* arena, EntryComparator comparator);
  Skiplist(const Skiplist&) = delete;
  Skiplist& operator=(const Skiplist&) = delete;
  ~Skiplist();

  // Links `entry`, whose key is `key`, before any entry that compares equal to it.
  // REQUIRES: external synchronisation with other Insert calls.
  void Insert(const char* entry, const Slice& key);

  // The first node, or null when the list is empty.
  Node* First() const { return head->Next(0); }
  // The first node whose entry is not below `key`, or null; fills `path` per level with
  // the first node that is not below the key at that level.
  Node* Seek(const Slice& key, Node* path[kMaxHeight]) const;

 private:
  int randomLevel() const;
  Node* newNode(const char* entry, int level);

  Arena* arena;
  EntryComparator comparator;
  Node* head;
  std::atomic<int32_t> height{0};
  Node* prev[kMaxHeight];
  Node* next[kMaxHeight];
};

}  // namespace krill
