#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace krill {

// Told (bytes, true) when arena memory starts to count as in use and (bytes, false) when
// it is released; the tree adds it to its memory accounting.
using MemoryCallback = std::function<void(size_t bytes, bool add)>;

// Bump allocator of one memory table. Memory is served from the current block by moving
// an offset; a request that does not fit starts a new block and abandons the old block's
// tail. Nothing is freed before the arena itself is destroyed.
//
// A block counts as in use once it has been replaced as current, or when it is destroyed,
// so the current block of a live arena is not reported and every reported byte is
// released exactly once.
//
// Allocation is for the single writer. MemoryUsage may be read from any thread.
class Arena {
 public:
  static constexpr uint64_t kBlockSize = 16384;

  explicit Arena(MemoryCallback callback) : callback(std::move(callback)) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // Releases the blocks in allocation order, each reporting through the callback.
  ~Arena();

  // n bytes with no alignment (memory-table entries are byte-packed).
  char* Allocate(size_t n) { return allocate(n, 1); }
  // n bytes at an 8-byte aligned address (skiplist nodes hold atomic pointers).
  char* AllocateAligned(size_t n) { return allocate(n, 8); }

  // Bytes handed out so far, counting the whole of every retired block.
  uint64_t MemoryUsage() const { return usage.load(std::memory_order_relaxed); }
  // Sum of the sizes of the blocks that have been replaced as current.
  uint64_t RetiredBytes() const { return retiredBytes; }

 private:
  struct Block {
    Block(uint64_t size, const MemoryCallback& callback);
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();
    void report();

    std::unique_ptr<char[]> memory;
    uint64_t used = 0;
    uint64_t size;
    MemoryCallback callback;
    bool reported = false;
  };

  char* allocate(size_t n, size_t alignment);
  Block* newBlock(size_t n);

  std::vector<std::unique_ptr<Block>> blocks;
  Block* current = nullptr;
  uint64_t retiredBytes = 0;
  std::atomic<uint64_t> usage{0};
  MemoryCallback callback;
};

}  // namespace krill
