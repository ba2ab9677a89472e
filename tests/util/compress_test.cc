/*
 * Tests the block compressor: a round trip through Compress, GetUncompressLen and Uncompress,
 * Compress with a destination below GetMaxCompressedLength, and Uncompress rejecting short
 * buffers, truncated input and an unreadable header. kText is a long run of one character followed
 * by a varied tail, so its compressed form comes out smaller than the input.
 */
#include "util/compress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krill {
namespace {

const std::string kText = std::string(1000, 'a') + "some less repetitive tail 0123456789";

TEST(CompressTest, RoundTrip) {
  // The destination is sized from the worst-case bound for the input length, which is narrowed to
  // int32_t for the call.
  std::vector<char> compressed(GetMaxCompressedLength(static_cast<int32_t>(kText.size())));
  size_t n = Compress(kText.data(), kText.size(), compressed.data(), compressed.size());
  ASSERT_LT(n, kText.size());
  EXPECT_EQ(GetUncompressLen(compressed.data(), n), kText.size());

  std::string out(kText.size(), '\0');
  ASSERT_TRUE(Uncompress(compressed.data(), n, out.data(), out.size()));
  EXPECT_EQ(out, kText);
}

TEST(CompressTest, SmallDestinationIsLeftAloneAndTheBoundReturned) {
  const size_t bound = GetMaxCompressedLength(static_cast<int32_t>(kText.size()));
  std::vector<char> small(bound - 1, 'z');
  // With one byte too few, Compress writes nothing and returns the bound itself, so a result
  // larger than the buffer means the buffer was too small.
  EXPECT_EQ(Compress(kText.data(), kText.size(), small.data(), small.size()), bound);
  EXPECT_EQ(std::string(small.begin(), small.end()), std::string(bound - 1, 'z'));
}

TEST(CompressTest, UncompressRefusesSmallDestinationsAndGarbage) {
  std::vector<char> compressed(GetMaxCompressedLength(static_cast<int32_t>(kText.size())));
  size_t n = Compress(kText.data(), kText.size(), compressed.data(), compressed.size());

  std::string tooSmall(kText.size() - 1, '\0');
  // One byte less than the uncompressed length is refused, not truncated.
  EXPECT_FALSE(Uncompress(compressed.data(), n, tooSmall.data(), tooSmall.size()));

  std::string out(kText.size(), '\0');
  EXPECT_FALSE(Uncompress(compressed.data(), n / 2, out.data(), out.size()));  // truncated stream

  const std::string garbage("\xff\xff\xff\xff\xff\xff", 6);  // a length varint that never ends
  EXPECT_FALSE(Uncompress(garbage.data(), garbage.size(), out.data(), out.size()));
  // GetUncompressLen reports 0 when it cannot read the header.
  EXPECT_EQ(GetUncompressLen(garbage.data(), garbage.size()), 0u);
}

}  // namespace
}  // namespace krill
