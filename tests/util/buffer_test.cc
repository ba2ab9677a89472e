/*
 * Exercises Buffer, a block of memory with a capacity and a used count that either owns an
 * allocation, aligned to 4096 bytes when asked, or adopts caller memory. Table tests drive every
 * constructor and every resize form, checking capacity, kept content, alignment and whether the
 * pointer moved. Other tests check that misuse throws std::logic_error and a refused allocation
 * throws std::bad_alloc, both leaving the buffer as it was, and that adopted memory is never
 * freed. Shrink is driven by an injected clock and acts only more than 60 seconds after the last
 * allocation.
 */
#include "util/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/memory.h"

namespace krill {
namespace {

// Only called with a nonzero alignment; AlignedMalloc handles its alignment 0 case before reaching
// here.
bool alignedTo(const char* p, uintptr_t alignment) { return reinterpret_cast<uintptr_t>(p) % alignment == 0; }

// Reset zeroes the used count first, so content always starts at BeginPtr; an ASSERT failing here
// returns from this helper only, not from the calling test.
void fill(Buffer& b, const std::string& content) {
  b.Reset();
  ASSERT_TRUE(b.CopyInto(content.data(), content.size()));
}

// Only the used bytes, so whatever lies past the used count never affects a comparison.
std::string usedBytes(const Buffer& b) { return std::string(b.BeginPtr(), b.GetUsed()); }

TEST(BufferTest, Constructors) {
  struct Case {
    const char* name;
    Buffer* buffer;
    uint64_t cap;
    bool aligned;
    bool hasMemory;
  };
  char caller[32];
  Buffer empty;
  Buffer alignedEmpty(true);
  Buffer plain(100);
  Buffer explicitAlign(100, 4096);
  Buffer alignedByFlag(100, true);
  Buffer adopted(caller, sizeof(caller));
  // A null pointer with a size still yields non-null memory of capacity 64, per its row, so
  // BeginPtr is not the null passed in.
  Buffer nullData(nullptr, 64);
  Buffer zeroAligned(0, 4096);
  const Case cases[] = {
      {"default", &empty, 0, false, false},
      {"bool", &alignedEmpty, 0, true, false},
      {"capacity", &plain, 100, false, true},
      {"capacity+alignment", &explicitAlign, 100, true, true},
      {"capacity+bool", &alignedByFlag, 100, true, true},
      {"adopted", &adopted, sizeof(caller), false, true},
      {"null data", &nullData, 64, false, true},
      {"capacity 0", &zeroAligned, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.buffer->GetCapacity(), c.cap);
    EXPECT_EQ(c.buffer->GetUsed(), 0u);
    EXPECT_EQ(c.buffer->IsAligned(), c.aligned);
    EXPECT_EQ(c.buffer->BeginPtr() != nullptr, c.hasMemory);
    // An aligned buffer with no memory reports IsAligned yet has a null pointer, so the address is
    // only checked when memory exists.
    if (c.aligned && c.hasMemory) {
      EXPECT_TRUE(alignedTo(c.buffer->BeginPtr(), 4096));
    }
  }
  EXPECT_EQ(adopted.BeginPtr(), caller);
}

// Each case starts from a buffer of capacity 10 holding "0123456789", at the given
// alignment, then applies one resize.
TEST(BufferTest, ResizeTable) {
  enum Kind { Grow1, Grow2, Grow3, SetAlign, SetBool };
  struct Case {
    const char* name;
    int startAlign;
    Kind kind;
    uint64_t n;
    uint64_t preserve;
    float factor;
    // For SetBool, nonzero means Set(true).
    int alignment;
    uint64_t wantCap;
    std::string wantContent;
    bool wantAligned;
    bool wantSamePtr;
  };
  const std::string full = "0123456789";
  // Grow(n) beyond capacity reallocates and keeps only `preserve` bytes. With a factor, the new
  // capacity is n * (1 + factor) truncated: 20 * 1.5 = 30 and 15 * 1.1 = 16.5 -> 16. Setting a
  // different alignment keeps the capacity and drops the content, while switching the flag either
  // way leaves capacity 0.
  const Case cases[] = {
      {"grow within capacity keeps all", 0, Grow1, 10, 0, 0, 0, 10, full, false, true},
      {"grow smaller keeps all", 0, Grow1, 4, 0, 0, 0, 10, full, false, true},
      {"grow drops content", 0, Grow1, 20, 0, 0, 0, 20, "", false, false},
      {"grow aligned stays aligned", 4096, Grow1, 5000, 0, 0, 0, 5000, "", true, false},
      {"grow preserving", 0, Grow2, 20, 4, 0, 0, 20, "0123", false, false},
      {"grow preserving all", 4096, Grow2, 20, 10, 0, 0, 20, full, true, false},
      {"grow preserving, no realloc", 0, Grow2, 8, 3, 0, 0, 10, full, false, true},
      {"factor over-allocates", 0, Grow3, 20, 10, 0.5f, 0, 30, full, false, false},
      {"factor truncates", 0, Grow3, 15, 2, 0.1f, 0, 16, "01", false, false},
      {"factor not needed", 0, Grow3, 10, 10, 1.0f, 0, 10, full, false, true},
      {"set alignment changes", 0, SetAlign, 0, 0, 0, 4096, 10, "", true, false},
      {"set same alignment", 4096, SetAlign, 0, 0, 0, 4096, 10, full, true, true},
      {"set(true) from unaligned", 0, SetBool, 0, 0, 0, 1, 0, "", true, false},
      {"set(true) when aligned", 4096, SetBool, 0, 0, 0, 1, 10, full, true, true},
      {"set(false) from aligned", 4096, SetBool, 0, 0, 0, 0, 0, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // startAlign 0 gives an unaligned buffer, 4096 an aligned one.
    Buffer b(10, c.startAlign);
    fill(b, full);
    const char* before = b.BeginPtr();
    switch (c.kind) {
      case Grow1: b.Grow(c.n); break;
      case Grow2: b.Grow(c.n, c.preserve); break;
      case Grow3: b.Grow(c.n, c.preserve, c.factor); break;
      case SetAlign: b.Set(c.alignment); break;
      case SetBool: b.Set(c.alignment != 0); break;
    }
    EXPECT_EQ(b.GetCapacity(), c.wantCap);
    EXPECT_EQ(usedBytes(b), c.wantContent);
    EXPECT_EQ(b.IsAligned(), c.wantAligned);
    EXPECT_EQ(b.BeginPtr() == before, c.wantSamePtr);
    ASSERT_NE(b.BeginPtr(), nullptr);
    if (c.wantAligned) {
      EXPECT_TRUE(alignedTo(b.BeginPtr(), 4096));
    }
    // The whole capacity is writable (ASan checks it).
    memset(b.BeginPtr(), 'x', b.GetCapacity());
  }
}

TEST(BufferTest, UsedCount) {
  Buffer b(8);
  // AddUsed returns what is left unused: 8 - 3 = 5.
  EXPECT_EQ(b.AddUsed(3), 5u);
  EXPECT_EQ(b.GetUnused(), 5u);
  EXPECT_EQ(b.CurPtr(), b.BeginPtr() + 3);
  b.SetUsed(8);
  EXPECT_EQ(b.GetUnused(), 0u);
  b.Reset();
  EXPECT_EQ(b.GetUsed(), 0u);
  EXPECT_EQ(b.GetCapacity(), 8u);

  fill(b, "ab");
  memset(b.CurPtr(), 'z', b.GetUnused());
  // Zero clears only the unused tail; the two used bytes survive.
  b.Zero();
  EXPECT_EQ(std::string(b.BeginPtr(), 8), std::string("ab\0\0\0\0\0\0", 8));
}

// Every misuse throws its own text and leaves capacity, used count and content alone.
TEST(BufferTest, ExceptionsLeaveBufferUnchanged) {
  struct Case {
    const char* name;
    void (*op)(Buffer&);
    const char* text;
  };
  // Each op starts from capacity 10 with 6 used, so 4 unused. AddUsed(UINT64_MAX) would wrap 6 +
  // UINT64_MAX to 5, yet it is still refused. A preserve count above the capacity throws whether
  // or not n would force a reallocation.
  const Case cases[] = {
      {"SetUsed", [](Buffer& b) { b.SetUsed(11); }, "Buffer: can't SetUsed > capacity"},
      {"AddUsed", [](Buffer& b) { b.AddUsed(7); }, "Buffer: can't AddUsed > capacity"},
      {"AddUsed overflow", [](Buffer& b) { b.AddUsed(UINT64_MAX); }, "Buffer: can't AddUsed > capacity"},
      {"CopyInto", [](Buffer& b) { b.CopyInto("12345", 5); }, "Buffer: CopyInto() amount 5 > unused 4"},
      {"Grow preserve", [](Buffer& b) { b.Grow(10, 20); }, "Buffer: Can't preserve more than capacity."},
      {"Grow preserve realloc", [](Buffer& b) { b.Grow(100, 11); }, "Buffer: Can't preserve more than capacity."},
      {"Grow factor preserve", [](Buffer& b) { b.Grow(100, 11, 0.5f); },
       "Buffer: Can't preserve more than capacity."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b(10);
    fill(b, "abcdef");
    const char* before = b.BeginPtr();
    try {
      c.op(b);
      // Reached only if the op returned normally.
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(b.BeginPtr(), before);
    EXPECT_EQ(b.GetCapacity(), 10u);
    EXPECT_EQ(usedBytes(b), "abcdef");
  }
}

TEST(BufferTest, AllocationFailureLeavesBufferUnchanged) {
  // Sizes whose padding for alignment would wrap around are refused before allocating.
  Buffer b(10, 4096);
  fill(b, "abc");
  EXPECT_THROW(b.Grow(UINT64_MAX - 100), std::bad_alloc);
  EXPECT_EQ(b.GetCapacity(), 10u);
  EXPECT_EQ(usedBytes(b), "abc");
  // rsAlignedMalloc itself throws for SIZE_MAX rather than returning null.
  EXPECT_THROW(rsAlignedMalloc(SIZE_MAX, 1), std::bad_alloc);
}

TEST(BufferTest, AlignedMalloc) {
  for (size_t alignment : {0, 1, 8, 4096}) {
    // raw is what qx_free takes; aligned lies fewer than `alignment` bytes into it, and alignment
    // 0 means no adjustment.
    auto [raw, aligned] = rsAlignedMalloc(100, alignment);
    ASSERT_NE(raw, nullptr);
    if (alignment == 0) {
      EXPECT_EQ(aligned, raw);
    } else {
      EXPECT_TRUE(alignedTo(aligned, alignment));
      EXPECT_LT(static_cast<size_t>(aligned - raw), alignment);
    }
    memset(aligned, 0, 100);
    qx_free(raw);
  }
}

// The buffer never frees memory it adopted: the arrays below are on the stack and in a
// vector, so a free of either would be reported by AddressSanitizer.
TEST(BufferTest, AdoptedMemoryIsNeverFreed) {
  char stackMemory[16];
  {
    Buffer b(stackMemory, sizeof(stackMemory));
    fill(b, "hello");
    EXPECT_EQ(std::string(stackMemory, 5), "hello");
  }
  {
    // Growing out of adopted memory allocates an owned block and keeps the caller's.
    Buffer b(stackMemory, sizeof(stackMemory));
    fill(b, "hello");
    // Keeps the five used bytes while moving into an owned block of 64.
    b.Grow(64, 5);
    EXPECT_NE(b.BeginPtr(), stackMemory);
    EXPECT_EQ(usedBytes(b), "hello");
  }
  {
    // Adopting after owning frees the owned block, not the adopted one.
    std::string heapMemory(32, 'q');
    Buffer b(100, 4096);
    // Adopting sets the capacity to the adopted size, resets used to 0 and drops alignment.
    b.Set(heapMemory.data(), heapMemory.size());
    EXPECT_EQ(b.BeginPtr(), heapMemory.data());
    EXPECT_EQ(b.GetCapacity(), 32u);
    EXPECT_EQ(b.GetUsed(), 0u);
    EXPECT_FALSE(b.IsAligned());
    b.Set(stackMemory, sizeof(stackMemory));
    EXPECT_EQ(b.BeginPtr(), stackMemory);
  }
}

// Shared by the Shrink tests, each of which sets it before every step.
time_t fakeNow = 0;
time_t fakeClock() { return fakeNow; }

TEST(BufferTest, ShrinkWaitsForInterval) {
  fakeNow = 1000;
  Buffer b;
  // The clock is installed before Grow, so the allocation time is read from fakeNow.
  b.SetClock(&fakeClock);
  b.Grow(1 << 20);
  fill(b, "data");

  fakeNow = 1060;  // exactly the interval: too soon
  b.Shrink(4096);
  EXPECT_EQ(b.GetCapacity(), 1u << 20);
  EXPECT_EQ(usedBytes(b), "data");

  fakeNow = 1061;
  b.Shrink(4096);
  EXPECT_EQ(b.GetCapacity(), 4096u);
  EXPECT_EQ(b.GetUsed(), 0u);

  // The shrink was itself an allocation: the next one waits again.
  b.Grow(1 << 20);
  // Still at 1061, zero seconds after this Grow, so this Shrink does nothing.
  b.Shrink(4096);
  EXPECT_EQ(b.GetCapacity(), 1u << 20);

  // Never grows, however long ago the last allocation was.
  fakeNow = 100000;
  // A target at or above the capacity leaves it unchanged.
  b.Shrink(1 << 21);
  EXPECT_EQ(b.GetCapacity(), 1u << 20);
  b.Shrink(1 << 20);
  EXPECT_EQ(b.GetCapacity(), 1u << 20);
}

TEST(BufferTest, ShrinkKeepsAlignment) {
  fakeNow = 5000;
  Buffer b(1 << 16, true);
  b.SetClock(&fakeClock);
  b.Grow(1 << 20);
  // One second more than the 60-second interval since the Grow.
  fakeNow += 61;
  b.Shrink(8192);
  EXPECT_EQ(b.GetCapacity(), 8192u);
  EXPECT_TRUE(b.IsAligned());
  EXPECT_TRUE(alignedTo(b.BeginPtr(), 4096));
}

TEST(BufferTest, Debug) {
  char memory[4];
  Buffer b(memory, sizeof(memory));
  b.AddUsed(1);
  std::string text = b.Debug();
  // preAlloced true marks adopted memory, and alignBoundary 0 marks an unaligned buffer.
  EXPECT_EQ(text.rfind("allobBuf: ", 0), 0u) << text;
  EXPECT_NE(text.find(" cap: 4 used: 1 alignBoundary: 0 preAlloced: true"), std::string::npos) << text;
}

}  // namespace
}  // namespace krill
