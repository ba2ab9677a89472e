/*
 * Checks BitMap's Set, Clr, Test and Reset, including indexes at or past the size (which are
 * ignored), bits on both sides of a byte boundary, and a zero-size map.
 */
#include "util/bitmap.h"

#include <gtest/gtest.h>

namespace krill {
namespace {

TEST(BitMapTest, OutOfRangeIsIgnored) {
  BitMap bits(8);
  for (uint32_t i = 0; i < 8; i++) EXPECT_FALSE(bits.Test(i));
  bits.Set(8);
  bits.Set(UINT32_MAX);
  EXPECT_FALSE(bits.Test(8));
  EXPECT_FALSE(bits.Test(UINT32_MAX));
  for (uint32_t i = 0; i < 8; i++) EXPECT_FALSE(bits.Test(i)) << i;
  bits.Reset(true);
  for (uint32_t i = 0; i < 8; i++) EXPECT_TRUE(bits.Test(i)) << i;
  // Reset(true) sets only the bits below the size, so index 8 still reads clear.
  EXPECT_FALSE(bits.Test(8));
}

TEST(BitMapTest, SetClearAcrossBytes) {
  BitMap bits(13);
  bits.Set(0);
  bits.Set(7);
  bits.Set(8);
  bits.Set(12);
  for (uint32_t i = 0; i < 13; i++) EXPECT_EQ(bits.Test(i), i == 0 || i == 7 || i == 8 || i == 12) << i;
  bits.Clr(7);
  bits.Clr(13);
  EXPECT_FALSE(bits.Test(7));
  EXPECT_TRUE(bits.Test(8));
  bits.Reset(false);
  for (uint32_t i = 0; i < 13; i++) EXPECT_FALSE(bits.Test(i)) << i;
}

TEST(BitMapTest, Empty) {
  BitMap bits(0);
  bits.Set(0);
  bits.Reset(true);
  EXPECT_FALSE(bits.Test(0));
}

}  // namespace
}  // namespace krill
