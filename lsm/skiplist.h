#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "libkrill/slice.h"
#include "lsm/arena.h"
#include "util/random.h"

namespace krill {

// A skiplist node, allocated in the arena 8-byte aligned: the entry pointer, then L + 1
// atomic links (one per level 0..L) in the same allocation.
struct SkiplistNode {
  const char* entry;

  std::atomic<SkiplistNode*>* Links() {
    return reinterpret_cast<std::atomic<SkiplistNode*>*>(reinterpret_cast<char*>(this) +
                                                          sizeof(SkiplistNode));
  }
  SkiplistNode* Next(int level) { return Links()[level].load(std::memory_order_acquire); }

  static constexpr size_t SizeFor(int level) {
    return sizeof(SkiplistNode) + sizeof(std::atomic<SkiplistNode*>) * (level + 1);
  }
};
static_assert(sizeof(std::atomic<SkiplistNode*>) == sizeof(SkiplistNode*),
              "links must be plain words");

// Lock-free ordered list of memory-table entries for one writer and any number of
// readers. `Compare` is called as compare(entry, key) and returns a negative number when
// the entry's key sorts before `key`; the comparison is inlined into the searches, which
// run it on every step.
//
// Thread safety: Insert requires external synchronisation (one writer at a time); the
// search-path arrays and the height belong to the writer. Readers take no lock. A node
// is linked bottom-up and each link is published with a release store after the node's
// own link at that level is set, so a reader that reaches a node through an acquire
// load sees its entry and its links; a reader that sees it at an upper level also finds
// it at level 0. The height is read relaxed: a reader that sees a stale height only
// starts lower. Nodes live in the arena and never move or disappear.
//
// Keys that arrive in rising order (a sequence index, a sequential load) are appended
// after the last node without a search: the writer remembers the last node of every
// level, and while inserts keep landing at the end it first compares the new key with
// the last entry. The place found is the one a search would find, so the order and the
// links are the same either way.
template <typename Compare>
class Skiplist {
 public:
  using Node = SkiplistNode;
  static constexpr int kMaxHeight = 32;

  // Throws std::runtime_error "head node allocation should not fail".
  Skiplist(Arena* arena, Compare compare) : arena(arena), compare(std::move(compare)) {
    void* memory = ::operator new(Node::SizeFor(kMaxHeight - 1), std::nothrow);
    if (memory == nullptr) throw std::runtime_error("head node allocation should not fail");
    head = new (memory) Node{nullptr};
    for (int i = 0; i < kMaxHeight; i++) {
      new (&head->Links()[i]) std::atomic<Node*>(nullptr);
      prev[i] = next[i] = nullptr;
      last[i] = head;
    }
  }
  Skiplist(const Skiplist&) = delete;
  Skiplist& operator=(const Skiplist&) = delete;
  // Links are trivially destructible; nodes in the arena go with the arena.
  ~Skiplist() { ::operator delete(head, std::nothrow); }

  // Links `entry`, whose key is `key`, before any entry that compares equal to it.
  // REQUIRES: external synchronisation with other Insert calls.
  void Insert(const char* entry, const Slice& key);

  // The first node, or null when the list is empty.
  Node* First() const { return head->Next(0); }
  // The first node whose entry is not below `key`, or null; fills `path` per level with
  // the first node that is not below the key at that level.
  Node* Seek(const Slice& key, Node* path[kMaxHeight]) const;

 private:
  // After this many inserts in a row that did not land at the end, stop trying the
  // end first: random keys would pay a wasted comparison on every insert.
  static constexpr int kAppendTries = 4;

  int randomLevel() const;
  // Fills prev and next for `key` from the head down, as a reader's search would.
  void findPath(const Slice& key, int top);

  Arena* arena;
  Compare compare;
  Node* head;
  std::atomic<int32_t> height{0};
  Node* prev[kMaxHeight];
  Node* next[kMaxHeight];
  // The writer's: the last node of each level (the head for an empty level), and how
  // many inserts in a row have gone elsewhere than the end.
  Node* last[kMaxHeight];
  int missesSinceAppend = 0;
};

template <typename Compare>
int Skiplist<Compare>::randomLevel() const {
  // Probability 1/4 per level keeps the expected node at 1.33 links; growing the height
  // by at most one per insert keeps early nodes from making the list tall.
  int current = height.load(std::memory_order_relaxed);
  int level = 0;
  float draw = GetRandomFloat();
  while (level <= current && level < kMaxHeight - 1 && draw < 0.25f) {
    level++;
    draw = GetRandomFloat();
  }
  return level;
}

template <typename Compare>
void Skiplist<Compare>::findPath(const Slice& key, int top) {
  Node* x = head;
  // A node already found not below the key one level up need not be compared again.
  Node* notBelow = nullptr;
  for (int i = top; i >= 0; i--) {
    // Only this thread changes links, so its own loads need no ordering.
    Node* successor = x->Links()[i].load(std::memory_order_relaxed);
    while (successor != nullptr && successor != notBelow && compare(successor->entry, key) < 0) {
      x = successor;
      successor = x->Links()[i].load(std::memory_order_relaxed);
    }
    notBelow = successor;
    prev[i] = x;
    next[i] = successor;
  }
}

template <typename Compare>
void Skiplist<Compare>::Insert(const char* entry, const Slice& key) {
  int level = randomLevel();
  int top = height.load(std::memory_order_relaxed);
  if (level > top) {
    top = level;
    height.store(top, std::memory_order_relaxed);
  }
  Node* node = new (arena->AllocateAligned(Node::SizeFor(level))) Node{entry};
  for (int i = 0; i <= level; i++) new (&node->Links()[i]) std::atomic<Node*>(nullptr);

  // The last node is the greatest, so a key above it goes after the last node of every
  // level; an equal key goes before its equals and takes the search.
  bool append = false;
  if (missesSinceAppend < kAppendTries) {
    append = last[0] == head || compare(last[0]->entry, key) < 0;
  }
  if (append) {
    for (int i = 0; i <= level; i++) {
      prev[i] = last[i];
      next[i] = nullptr;
    }
  } else {
    findPath(key, top);
    append = next[0] == nullptr;
  }
  missesSinceAppend = append ? 0 : missesSinceAppend + 1;

  // Bottom-up, each level's own link first: a reader that can reach the node at a
  // level finds a complete node, and it is reachable at level 0 before anywhere else.
  for (int i = 0; i <= level; i++) {
    node->Links()[i].store(next[i], std::memory_order_release);
    prev[i]->Links()[i].store(node, std::memory_order_release);
    if (next[i] == nullptr) last[i] = node;
  }
}

template <typename Compare>
SkiplistNode* Skiplist<Compare>::Seek(const Slice& key, Node* path[kMaxHeight]) const {
  Node* x = head;
  Node* notBelow = nullptr;
  for (int i = height.load(std::memory_order_relaxed); i >= 0; i--) {
    Node* successor = x->Next(i);
    while (successor != nullptr && successor != notBelow && compare(successor->entry, key) < 0) {
      x = successor;
      successor = x->Next(i);
    }
    notBelow = successor;
    path[i] = successor;
  }
  return path[0];
}

}  // namespace krill
