/*
 * Checks that qx_malloc(0) returns distinct non-null pointers that qx_free accepts, that
 * qx_free(nullptr) is allowed, and that a 4096-byte block can be written end to end.
 */
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(RawMemoryTest, ZeroBytesGivesAFreeablePointer) {
  void* a = qx_malloc(0);
  void* b = qx_malloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  qx_free(a);
  qx_free(b);
  qx_free(nullptr);
}

TEST(RawMemoryTest, AllocatedBytesAreUsable) {
  auto* p = static_cast<unsigned char*>(qx_malloc(4096));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 4096);
  EXPECT_EQ(p[4095], 0xAB);
  qx_free(p);
}

}  // namespace
