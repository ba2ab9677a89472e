#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

namespace krill {

// Allocates size + alignment bytes with qx_malloc, so that at least `size` usable bytes
// follow the aligned address. Returns {raw, aligned}; aligned is raw rounded up to a
// multiple of `alignment` (raw itself for alignment 0). The caller frees raw with
// qx_free. Throws std::bad_alloc when no memory is available.
std::pair<char*, char*> rsAlignedMalloc(size_t size, size_t alignment);

// The engine's growable byte buffer: a capacity and a used count over memory that is
// either owned (optionally aligned) or adopted from the caller, which the buffer then
// never frees. Reallocation keeps only the bytes a caller explicitly asks to preserve.
// Shrinking is rate-limited so a buffer that keeps seeing large records does not thrash.
//
// Not thread-safe: a buffer is used by its owner's thread only. Every throwing
// operation leaves the buffer unchanged. Not copyable.
class Buffer {
 public:
  // Source of wall-clock seconds for the shrink interval; tests install a fake.
  using ClockFunc = time_t (*)();

  Buffer() = default;
  // Empty, no memory yet; aligned at defaultAlignment when `aligned` is true.
  // (Templates so that an integer literal picks the capacity constructors.)
  template <std::same_as<bool> B>
  explicit Buffer(B aligned) : alignBoundary(aligned ? defaultAlignment : 0) {}
  explicit Buffer(uint64_t capacity) { init(capacity, 0, nullptr); }
  Buffer(uint64_t capacity, int alignment) { init(capacity, alignment, nullptr); }
  template <std::same_as<bool> B>
  Buffer(uint64_t capacity, B aligned) {
    init(capacity, aligned ? static_cast<int>(defaultAlignment) : 0, nullptr);
  }
  // Adopts `data` (never freed by the buffer); with null data allocates unaligned.
  Buffer(char* data, uint64_t capacity) { init(capacity, 0, data); }
  ~Buffer();

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* BeginPtr() const { return buf; }
  char* CurPtr() const { return buf + used; }
  uint64_t GetCapacity() const { return cap; }
  uint64_t GetUsed() const { return used; }
  uint64_t GetUnused() const { return cap - used; }
  bool IsAligned() const { return alignBoundary > 0; }

  void Reset() { used = 0; }
  // Throws std::logic_error when n exceeds the capacity.
  void SetUsed(uint64_t n);
  // Throws std::logic_error when used + n exceeds the capacity. Returns the unused bytes.
  uint64_t AddUsed(uint64_t n);
  // Appends n bytes at CurPtr(). Throws std::logic_error when they do not fit.
  bool CopyInto(const char* src, uint64_t n);
  // Zeroes the unused tail.
  void Zero();
  std::string Debug() const;

  // Capacity at least n at the current alignment; a reallocation drops the content.
  void Grow(uint64_t n);
  // As Grow(n), keeping the first `preserve` bytes (used = preserve after reallocating).
  void Grow(uint64_t n, uint64_t preserve);
  // Only when the capacity is below n: reallocate to n + n * factor, keeping `preserve`.
  void Grow(uint64_t n, uint64_t preserve, float factor);
  // Back to exactly n bytes, dropping the content, once the capacity exceeds n and more
  // than shrinkInterval seconds have passed since the last allocation.
  void Shrink(uint64_t n);
  // Switches to defaultAlignment (or to none for false) with capacity 0, dropping the
  // content; nothing happens when the alignment is already the requested one.
  template <std::same_as<bool> B>
  void Set(B aligned) {
    int alignment = aligned ? static_cast<int>(defaultAlignment) : 0;
    if (alignBoundary != alignment) set(0, alignment, nullptr, 0, false);
  }
  // Reallocates at `alignment` keeping the capacity value; the content is dropped when
  // the alignment changes.
  void Set(int alignment);
  // Adopts caller-owned memory, releasing any block the buffer owned.
  void Set(char* data, uint64_t capacity);

  void SetClock(ClockFunc clock) { now = clock; }

 private:
  static time_t wallClock();
  void init(uint64_t capacity, int alignment, char* data);
  void set(uint64_t capacity, int alignment, char* data, uint64_t preserve, bool shrink);
  void release();

  const uint32_t defaultAlignment = 4096;
  const int64_t shrinkInterval = 60;  // seconds
  char* allocBuf = nullptr;           // what rsAlignedMalloc returned; freed unless adopted
  char* buf = nullptr;                // first usable byte
  uint64_t cap = 0;
  uint64_t used = 0;                  // invariant: used <= cap
  int32_t alignBoundary = 0;          // 0 or a power of two
  bool preAlloced = false;            // buf belongs to the caller
  time_t lastAllocTime = 0;
  ClockFunc now = &wallClock;
};

}  // namespace krill
