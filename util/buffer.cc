/*
 * Manages Buffer's memory. Every capacity or alignment change goes through set, which either
 * adopts caller memory or allocates a new block with rsAlignedMalloc, copies the preserved prefix
 * and frees the old block. Outside set, the used count moves only through SetUsed, AddUsed,
 * CopyInto and Reset, each keeping it within the capacity.
 */
#include "util/buffer.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>

#include "platform/memory.h"

namespace krill {

std::pair<char*, char*> rsAlignedMalloc(size_t size, size_t alignment) {
  // A size near the top of the range would wrap around and under-allocate.
  if (size > SIZE_MAX - alignment) throw std::bad_alloc();
  char* raw = static_cast<char*>(qx_malloc(size + alignment));
  if (raw == nullptr) throw std::bad_alloc();
  if (alignment == 0) return {raw, raw};
  uintptr_t address = reinterpret_cast<uintptr_t>(raw);
  // Rounds up to the next multiple: raw 0x1003 with alignment 0x1000 gives 0x2000, skipping 0xffd
  // bytes. That is less than the alignment, so size bytes remain after it.
  uintptr_t aligned = (address + alignment - 1) / alignment * alignment;
  return {raw, raw + (aligned - address)};
}

time_t Buffer::wallClock() { return time(nullptr); }

Buffer::~Buffer() { release(); }

void Buffer::release() {
  // Adopted memory is never freed; preAlloced is cleared by set when it next allocates.
  if (allocBuf != nullptr && !preAlloced) qx_free(allocBuf);
  allocBuf = nullptr;
}

void Buffer::init(uint64_t capacity, int alignment, char* data) {
  alignBoundary = alignment;
  // With no data and no capacity, nothing is allocated and buf stays null.
  if (data == nullptr && capacity == 0) return;
  set(capacity, alignment, data, 0, false);
}

void Buffer::SetUsed(uint64_t n) {
  if (n > cap) throw std::logic_error("Buffer: can't SetUsed > capacity");
  used = n;
}

uint64_t Buffer::AddUsed(uint64_t n) {
  // Written to avoid overflow of used + n.
  if (n > cap - used) throw std::logic_error("Buffer: can't AddUsed > capacity");
  used += n;
  return cap - used;
}

bool Buffer::CopyInto(const char* src, uint64_t n) {
  if (n > GetUnused()) {
    throw std::logic_error("Buffer: CopyInto() amount " + std::to_string(n) + " > unused " +
                           std::to_string(GetUnused()));
  }
  // Skipped for zero so that memcpy is never handed a null buffer.
  if (n > 0) memcpy(CurPtr(), src, n);
  used += n;
  return true;
}

void Buffer::Zero() {
  if (GetUnused() > 0) memset(CurPtr(), 0, GetUnused());
}

std::string Buffer::Debug() const {
  std::ostringstream out;
  out << "allobBuf: " << static_cast<const void*>(allocBuf) << " buf: " << static_cast<const void*>(buf)
      << " cap: " << cap << " used: " << used << " alignBoundary: " << alignBoundary
      << " preAlloced: " << (preAlloced ? "true" : "false");
  return out.str();
}

void Buffer::Grow(uint64_t n) { set(n, alignBoundary, nullptr, 0, false); }

void Buffer::Grow(uint64_t n, uint64_t preserve) { set(n, alignBoundary, nullptr, preserve, false); }

void Buffer::Grow(uint64_t n, uint64_t preserve, float factor) {
  if (preserve > cap) throw std::logic_error("Buffer: Can't preserve more than capacity.");
  if (cap >= n) return;
  // e.g. n 1000 with factor 0.5 reallocates 1500 bytes.
  uint64_t extra = static_cast<uint64_t>(static_cast<float>(n) * factor);
  set(n + extra, alignBoundary, nullptr, preserve, false);
}

void Buffer::Shrink(uint64_t n) { set(n, alignBoundary, nullptr, 0, true); }

void Buffer::Set(int alignment) {
  if (alignBoundary != alignment) set(cap, alignment, nullptr, 0, false);
}

void Buffer::Set(char* data, uint64_t capacity) { set(capacity, 0, data, 0, false); }

void Buffer::set(uint64_t capacity, int alignment, char* data, uint64_t preserve, bool shrink) {
  if (preserve > cap) throw std::logic_error("Buffer: Can't preserve more than capacity.");
  if (data != nullptr) {
    release();
    buf = data;
    cap = capacity;
    used = 0;
    alignBoundary = 0;
    preAlloced = true;
    return;
  }
  if (shrink) {
    if (cap <= capacity) return;
    time_t current = now();
    // Within shrinkInterval seconds of the last allocation the larger block is kept; e.g. after an
    // allocation at time 100, a Shrink at 150 does nothing and one at 161 reallocates.
    if (current - lastAllocTime <= shrinkInterval) return;
  } else if (cap >= capacity && alignBoundary == alignment) {
    // The block is already large enough at the same alignment, so it is kept with its content and
    // used count.
    return;
  }
  // Allocate before touching any member so that std::bad_alloc leaves the buffer intact.
  auto [raw, aligned] = rsAlignedMalloc(capacity, static_cast<size_t>(alignment));
  // The copy must come before release because it reads from the old block; used then becomes
  // preserve.
  if (preserve > 0) memcpy(aligned, buf, preserve);
  release();
  allocBuf = raw;
  buf = aligned;
  cap = capacity;
  used = preserve;
  alignBoundary = alignment;
  preAlloced = false;
  lastAllocTime = now();
}

}  // namespace krill
