#include "lsm/skiplist.h"

#include <new>
#include <random>
#include <stdexcept>

namespace krill {

namespace {

constexpr size_t nodeSize(int level) {
  return sizeof(Skiplist::Node) + sizeof(std::atomic<Skiplist::Node*>) * (level + 1);
}

// TODO: use the shared per-thread GetRandomFloat once util/random.h is available.
float randomFloat() {
  thread_local std::minstd_rand engine;
  thread_local std::uniform_real_distribution<double> distribution(0.0, 1.0);
  return static_cast<float>(distribution(engine));
}

}  // namespace

Skiplist::Skiplist(Arena* arena, EntryComparator comparator)
    : arena(arena), comparator(std::move(comparator)) {
  void* memory = ::operator new(nodeSize(kMaxHeight - 1), std::align_val_t(alignof(Node)),
                                std::nothrow);
  if (memory == nullptr) throw std::runtime_error("head node allocation should not fail");
  head = new (memory) Node{nullptr};
  for (int i = 0; i < kMaxHeight; i++) new (&head->Links()[i]) std::atomic<Node*>(nullptr);
  for (int i = 0; i < kMaxHeight; i++) prev[i] = next[i] = nullptr;
}

Skiplist::~Skiplist() {
  // Links are trivially destructible; arena nodes go with the arena.
  ::operator delete(head, std::align_val_t(alignof(Node)), std::nothrow);
}

int Skiplist::randomLevel() const {
  // Probability 1/4 per level keeps the expected node at 1.33 links, and growing the
  // height by at most one per insert keeps early nodes from making the list tall.
  int current = height.load(std::memory_order_relaxed);
  int level = 0;
  float draw = randomFloat();
  while (level <= current && level < kMaxHeight - 1 && draw < 0.25f) {
    level++;
    draw = randomFloat();
  }
  return level;
}

Skiplist::Node* Skiplist::newNode(const char* entry, int level) {
  char* memory = arena->AllocateAligned(nodeSize(level));
  Node* node = new (memory) Node{entry};
  for (int i = 0; i <= level; i++) new (&node->Links()[i]) std::atomic<Node*>(nullptr);
  return node;
}

void Skiplist::Insert(const char* entry, const Slice& key) {
  int level = randomLevel();
  int top = height.load(std::memory_order_relaxed);
  if (level > top) {
    top = level;
    height.store(top, std::memory_order_relaxed);
  }
  Node* node = newNode(entry, level);

  Node* x = head;
  for (int i = top; i >= 0; i--) {
    // Only this thread changes links, so its own loads need no ordering.
    Node* successor = x->Links()[i].load(std::memory_order_relaxed);
    while (successor != nullptr && comparator(successor->entry, key) < 0) {
      x = successor;
      successor = x->Links()[i].load(std::memory_order_relaxed);
    }
    prev[i] = x;
    next[i] = successor;
  }

  // Bottom-up, each level's own link first: a reader that can reach the node at a
  // level finds a complete node, and it is reachable at level 0 before anywhere else.
  for (int i = 0; i <= level; i++) {
    node->Links()[i].store(next[i], std::memory_order_release);
    prev[i]->Links()[i].store(node, std::memory_order_release);
  }
}

Skiplist::Node* Skiplist::Seek(const Slice& key, Node* path[kMaxHeight]) const {
  Node* x = head;
  for (int i = height.load(std::memory_order_relaxed); i >= 0; i--) {
    Node* successor = x->Next(i);
    while (successor != nullptr && comparator(successor->entry, key) < 0) {
      x = successor;
      successor = x->Next(i);
    }
    path[i] = successor;
  }
  return path[0];
}

}  // namespace krill
