#include "util/bloom_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace krill {
namespace {

// A serialized filter: the 16-byte header, then `rest` (the bits and anything after).
std::string serializedFilter(uint64_t nbytes, uint64_t numHashes, const std::string& rest = "") {
  std::string out(16, '\0');
  std::memcpy(out.data(), &nbytes, 8);
  std::memcpy(out.data() + 8, &numHashes, 8);
  out.append(rest);
  return out;
}

std::string keyOf(const char* prefix, int i) {
  std::string key(prefix);
  key += std::to_string(i);
  return key;
}

TEST(BloomFilterTest, SizingAndHeader) {
  struct Case {
    uint64_t n;
    float rate;
    uint64_t nbytes;
    uint64_t numHashes;
  };
  const Case cases[] = {
      {1000, 0.01f, 1199, 6},
      {1, 0.01f, 2, 11},
      {2, 0.01f, 3, 8},
  };
  for (const auto& c : cases) {
    BloomFilterBuilder builder(c.n, c.rate);
    Slice built = builder.Build();
    ASSERT_EQ(built.size, 16 + c.nbytes) << "n " << c.n;
    EXPECT_EQ(std::string(built.data, 16), serializedFilter(c.nbytes, c.numHashes)) << "n " << c.n;
    EXPECT_EQ(builder.Size(), c.nbytes);
    EXPECT_EQ(builder.NumHashes(), c.numHashes);
  }
}

// A 24-bit filter with 8 probes: probe i of h is (h + i * rotl(h, 15)) mod 2^32, then
// mod 24, and bit b is bit b % 8 of byte b / 8.
TEST(BloomFilterTest, ProbeBitsAreLaidOutAsStored) {
  struct Case {
    uint32_t hash;
    std::string bits;
  };
  const Case cases[] = {
      // delta = 5 << 15 = 16 (mod 24): probes 5, 21, 13, 5, ... -> bit 5 of every byte.
      {5, std::string("\x20\x20\x20", 3)},
      // delta = 0xffffffff: x counts down from 2^32 - 1 (15 mod 24) through 8 with 32-bit
      // wrap-around; a 64-bit sum would land on other bits.
      {0xffffffff, std::string("\x00\xff\x00", 3)},
  };
  for (const auto& c : cases) {
    BloomFilterBuilder builder(2, 0.01f);
    builder.AddHash(c.hash);
    Slice built = builder.Build();
    EXPECT_EQ(std::string(built.data, built.size), serializedFilter(3, 8, c.bits)) << "hash " << c.hash;

    BloomFilter filter(built);
    EXPECT_TRUE(filter.HashMayExist(c.hash));
    // Clearing any one probe bit makes the hash absent.
    for (size_t byte = 0; byte < 3; ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        if (!(c.bits[byte] & (1 << bit))) continue;
        std::string damaged = serializedFilter(3, 8, c.bits);
        damaged[16 + byte] = static_cast<char>(damaged[16 + byte] & ~(1 << bit));
        EXPECT_FALSE(BloomFilter(Slice(damaged)).HashMayExist(c.hash)) << "byte " << byte << " bit " << bit;
      }
    }
  }
}

TEST(BloomFilterTest, NoFalseNegativesAndFewFalsePositives) {
  constexpr int kKeys = 10000;
  BloomFilterBuilder builder(kKeys, 0.01f);
  for (int i = 0; i < kKeys; ++i) {
    if (i % 2 == 0) {
      builder.AddKey(keyOf("key-", i));
    } else {
      uint32_t h;
      BloomFilterHash(keyOf("key-", i), &h);
      builder.Add(h);
    }
  }
  std::string serialized = builder.Build().ToString();
  BloomFilter filter(serialized);
  ASSERT_TRUE(filter.IsValid());
  EXPECT_EQ(filter.Size(), builder.Size());
  serialized.assign(serialized.size(), '\0');  // the reader keeps its own copy

  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(filter.KeyMayExist(keyOf("key-", i))) << i;

  constexpr int kProbes = 100000;
  int falsePositives = 0;
  for (int i = 0; i < kProbes; ++i) falsePositives += filter.KeyMayExist(keyOf("absent-", i)) ? 1 : 0;
  const double rate = static_cast<double>(falsePositives) / kProbes;
  // Sized for 1%; allow generous slack either side of it without depending on luck.
  EXPECT_LT(rate, 0.02);
  EXPECT_GT(rate, 0.002);
}

TEST(BloomFilterTest, ZeroProbesAdmitsEverything) {
  std::string serialized = serializedFilter(4, 0, std::string(4, '\0'));
  std::unique_ptr<BloomFilter> filter;
  ASSERT_TRUE(BloomFilter::Decode(serialized, &filter).IsOK());
  EXPECT_TRUE(filter->IsValid());
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(filter->KeyMayExist(keyOf("k", i)));
}

TEST(BloomFilterTest, CorruptHeadersAreRejectedAndAdmitEverything) {
  const uint64_t kHuge = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", std::string()},
      {"shorter than the header", std::string(15, '\x01')},
      {"zero byte count", serializedFilter(0, 6, std::string(8, '\0'))},
      {"zero byte count, nothing after", serializedFilter(0, 6)},
      {"byte count one past the end", serializedFilter(9, 6, std::string(8, '\0'))},
      {"byte count that overflows when scaled", serializedFilter(kHuge, 6, std::string(8, '\0'))},
      {"byte count 2^61, bits would wrap to 0", serializedFilter(uint64_t{1} << 61, 6, std::string(8, '\0'))},
      {"absurd probe count", serializedFilter(8, kHuge, std::string(8, '\xff'))},
      {"probe count just over the limit", serializedFilter(8, BloomFilter::kMaxNumHashes + 1, std::string(8, '\xff'))},
  };
  for (const auto& c : cases) {
    std::unique_ptr<BloomFilter> filter;
    Status s = BloomFilter::Decode(c.bytes, &filter);
    EXPECT_EQ(s.ErrorCode(), Status::Corruption) << c.name;
    EXPECT_NE(s.Message().find("bloom filter"), std::string::npos) << s.String();
    ASSERT_NE(filter, nullptr) << c.name;
    EXPECT_FALSE(filter->IsValid()) << c.name;
    EXPECT_EQ(filter->Size(), 0u) << c.name;
    EXPECT_FALSE(BloomFilter(c.bytes).IsValid()) << c.name;
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(filter->KeyMayExist(keyOf("k", i))) << c.name;
  }
}

TEST(BloomFilterTest, LimitsAreInclusive) {
  // The largest accepted header: bits fill the slice exactly, probe count at the limit.
  std::string serialized = serializedFilter(8, BloomFilter::kMaxNumHashes, std::string(8, '\xff'));
  std::unique_ptr<BloomFilter> filter;
  EXPECT_TRUE(BloomFilter::Decode(serialized, &filter).IsOK());
  EXPECT_TRUE(filter->IsValid());
  EXPECT_EQ(filter->Size(), 8u);
  EXPECT_TRUE(filter->HashMayExist(12345));

  // Trailing bytes beyond the bit array are ignored, as a longer block may hold them.
  serialized = serializedFilter(2, 3, std::string(2, '\0') + "tail");
  EXPECT_TRUE(BloomFilter::Decode(serialized, &filter).IsOK());
  EXPECT_EQ(filter->Size(), 2u);
  EXPECT_FALSE(filter->HashMayExist(12345));
}

}  // namespace
}  // namespace krill
