#pragma once

// Replaces the global operator new and delete with versions that count the allocations
// of one thread. Include it in exactly one source file of a program of its own (the
// replacement is process-wide), then count with test::AllocationCount.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Only the thread that asks is counted, so nothing else the process does (background
// workers, the test framework) can move the count.
thread_local bool counting = false;
thread_local uint64_t counted = 0;

[[gnu::noinline]] void* countedAllocate(std::size_t size) {
  if (counting) ++counted;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

[[gnu::noinline]] void* countedAllocateAligned(std::size_t size, std::align_val_t alignment) {
  if (counting) ++counted;
  std::size_t align = static_cast<std::size_t>(alignment);
  if (void* p = std::aligned_alloc(align, (size + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t size) { return countedAllocate(size); }
void* operator new[](std::size_t size) { return countedAllocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return countedAllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return countedAllocateAligned(size, alignment); }
// The engine's thread start uses the nothrow form; left to the runtime, its blocks
// would come back through the delete below from an allocator that did not make them.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return countedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace krill::test {

// Allocations made by this thread while the object lives.
class AllocationCount {
 public:
  AllocationCount() {
    counted = 0;
    counting = true;
  }
  ~AllocationCount() { counting = false; }
  uint64_t Made() const { return counted; }
};

}  // namespace krill::test
