/*
 * Checks the 32-bit x86 variant of MurmurHash3 against known key, seed and hash triples, and all
 * three variants against their verification values. It also checks the fixed seed of the
 * MurmurHash key wrapper, and that an unaligned key hashes the same as an aligned one. hash32 is
 * the shared helper that reads the result back through the output pointer.
 */
#include "util/murmurhash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/common.h"

namespace krill {
namespace {

uint32_t hash32(const std::string& key, uint32_t seed) {
  uint32_t h;
  MurmurHash3_x86_32(key.data(), static_cast<int32_t>(key.size()), seed, &h);
  return h;
}

TEST(MurmurHashTest, PublishedX86_32Vectors) {
  struct Case {
    std::string key;
    uint32_t seed;
    uint32_t want;
  };
  // Keys of one to four bytes exercise every tail length, and the empty key with seed 0 hashes to
  // 0.
  const Case cases[] = {
      {"", 0, 0},
      {"", 1, 0x514e28b7},
      {"", 0xffffffff, 0x81f16f39},
      {std::string("\xff\xff\xff\xff", 4), 0, 0x76293b50},
      {std::string("\x21\x43\x65\x87", 4), 0, 0xf55b516b},
      {std::string("\x21\x43\x65\x87", 4), 0x5082edee, 0x2362f9de},
      {std::string("\x21\x43\x65", 3), 0, 0x7e4a8634},
      {std::string("\x21\x43", 2), 0, 0xa0f7b07a},
      {std::string("\x21", 1), 0, 0x72661cf4},
      {std::string(4, '\0'), 0, 0x2362f9de},
      {std::string(3, '\0'), 0, 0x85f0b427},
      {std::string(2, '\0'), 0, 0x30f4c306},
      {std::string(1, '\0'), 0, 0x514e28b7},
      {"aaaa", 0x9747b28c, 0x5a97808a},
      {"aaa", 0x9747b28c, 0x283e0130},
      {"aa", 0x9747b28c, 0x5d211726},
      {"a", 0x9747b28c, 0x7fa09ea6},
      {"abcd", 0x9747b28c, 0xf0478627},
      {"abc", 0x9747b28c, 0xc84a62dd},
      {"ab", 0x9747b28c, 0x74875592},
      {"Hello, world!", 0x9747b28c, 0x24884cba},
      {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2fa826cd},
      {"\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80", 0x9747b28c, 0xd58063c1},
  };
  for (const auto& c : cases) {
    // Reports the key's size rather than the key, since many keys are not printable.
    EXPECT_EQ(hash32(c.key, c.seed), c.want) << "key of " << c.key.size() << " bytes, seed " << c.seed;
  }
}

// The published verification of every variant: keys {}, {0}, {0,1}, ... {0..254} hashed
// with seed 256 - length, the hashes concatenated and hashed with seed 0; the first
// four bytes of that, little-endian. The keys carry tail bytes up to 0xfe, so a tail
// byte that sign-extends changes the result.
uint32_t verificationValue(void (*hash)(const void*, int32_t, uint32_t, void*), size_t hashBytes) {
  // Only the first i bytes of key are hashed each round, so key lengths run from 0 to 255.
  std::vector<uint8_t> key(256);
  std::vector<uint8_t> hashes(hashBytes * 256);
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    // Seeds fall from 256 for the empty key to 1 for the 255-byte key, and each hash lands in its
    // own hashBytes-wide slot.
    hash(key.data(), i, static_cast<uint32_t>(256 - i), &hashes[i * hashBytes]);
  }
  std::vector<uint8_t> final(hashBytes);
  // The concatenation is 1024 bytes for the 32-bit variant and 4096 bytes for the 128-bit ones.
  hash(hashes.data(), static_cast<int32_t>(hashes.size()), 0, final.data());
  // Assembled byte by byte, so the value does not depend on the host's byte order.
  return static_cast<uint32_t>(final[0]) | static_cast<uint32_t>(final[1]) << 8 |
         static_cast<uint32_t>(final[2]) << 16 | static_cast<uint32_t>(final[3]) << 24;
}

TEST(MurmurHashTest, PublishedVerificationValues) {
  EXPECT_EQ(verificationValue(MurmurHash3_x86_32, 4), 0xb0f57ee3u);
  EXPECT_EQ(verificationValue(MurmurHash3_x86_128, 16), 0xb3ece62au);
  EXPECT_EQ(verificationValue(MurmurHash3_x64_128, 16), 0x6384ba69u);
}

TEST(MurmurHashTest, KeyHashUsesEngineSeed) {
  const std::string key = "document-42";
  uint32_t h;
  // MurmurHash hashes a Slice with seed 0x1234567.
  MurmurHash(Slice(key), &h);
  EXPECT_EQ(h, hash32(key, 0x1234567));
  MurmurHash(Slice(), &h);
  // 19088743 is 0x1234567 in decimal, so the empty Slice uses the same seed.
  EXPECT_EQ(h, hash32("", 19088743));
}

TEST(MurmurHashTest, UnalignedInputGivesSameHash) {
  const std::string key = "unaligned keys hash like aligned ones";
  // Eight spare bytes let the key be copied at each offset from 0 to 7, covering every alignment
  // modulo 8.
  std::vector<char> storage(key.size() + 8);
  for (size_t offset = 0; offset < 8; ++offset) {
    std::memcpy(storage.data() + offset, key.data(), key.size());
    uint32_t h32;
    MurmurHash3_x86_32(storage.data() + offset, static_cast<int32_t>(key.size()), 7, &h32);
    EXPECT_EQ(h32, hash32(key, 7)) << "offset " << offset;
  }
}

}  // namespace
}  // namespace krill
