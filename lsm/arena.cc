/*
 * Serves bump allocations: allocate rounds the current block's offset up and calls newBlock when a
 * request does not fit; newBlock retires the previous block, reporting it and adding its size to
 * retiredBytes. A block's destructor reports it if still unreported, then releases it.
 */
#include "lsm/arena.h"

#include <algorithm>

namespace krill {

Arena::Block::Block(uint64_t size, const MemoryCallback& callback)
    : memory(new char[size]), size(size), callback(callback) {}

void Arena::Block::report() {
  if (reported) return;
  reported = true;
  if (callback) callback(size, true);
}

Arena::Block::~Block() {
  report();
  if (callback) callback(size, false);
}

Arena::~Arena() {
  current = nullptr;
  for (auto& block : blocks) block.reset();
}

Arena::Block* Arena::newBlock(size_t n) {
  // new char[] memory is aligned for any fundamental type, so aligned offsets inside
  // the block give aligned addresses.
  blocks.push_back(std::make_unique<Block>(std::max<uint64_t>(n + 8, kBlockSize), callback));
  if (current != nullptr) {
    current->report();
    retiredBytes += current->size;
  }
  current = blocks.back().get();
  return current;
}

char* Arena::allocate(size_t n, size_t alignment) {
  uint64_t offset = 0;
  if (current != nullptr) {
    // Rounds used up to a multiple of alignment, which must be a power of two: used 13 with
    // alignment 8 gives 16.
    offset = (current->used + alignment - 1) & ~static_cast<uint64_t>(alignment - 1);
  }
  if (current == nullptr || offset + n > current->size) {
    newBlock(n);
    offset = 0;
  }
  char* result = current->memory.get() + offset;
  current->used = offset + n;
  usage.store(retiredBytes + current->used, std::memory_order_relaxed);
  return result;
}

}  // namespace krill
