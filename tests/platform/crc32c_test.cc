/*
 * Checks the CRC-32C routines three ways: against fixed expected checksums, by continuing a
 * checksum through the seed across every split of a buffer, and by comparing the hardware routine
 * with the portable one over many alignments, lengths and seeds. crcOf and bytesOf only build
 * inputs. The hardware routine is called only when hardwareAvailable reports it.
 */
#include "platform/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Passes the string's bytes to crc32c. Seed 0 starts a fresh checksum; passing an earlier result
// as the seed continues that checksum, which SeedContinuesAChecksum relies on.
uint32_t crcOf(const std::string& s, uint32_t seed = 0) {
  return crc32c(reinterpret_cast<const unsigned char*>(s.data()), s.size(), seed);
}

// Builds an n-byte string whose byte i is byteAt(i) narrowed to char; for example, n 3 with i ->
// 31 - i gives bytes 31, 30, 29.
std::string bytesOf(int n, int (*byteAt)(int)) {
  std::string s(n, '\0');
  for (int i = 0; i < n; ++i) s[i] = static_cast<char>(byteAt(i));
  return s;
}

TEST(Crc32cTest, StandardVectors) {
  struct Case {
    const char* name;
    std::string data;
    uint32_t want;
  };
  // The check value of the CRC-32C catalogue and the iSCSI test patterns.
  const Case cases[] = {
      {"check string", "123456789", 0xE3069283},
      {"empty", "", 0x00000000},
      {"32 zero bytes", std::string(32, '\0'), 0x8A9136AA},
      {"32 0xff bytes", std::string(32, '\xff'), 0x62A8AB43},
      {"32 ascending bytes", bytesOf(32, [](int i) { return i; }), 0x46DD794E},
      {"32 descending bytes", bytesOf(32, [](int i) { return 31 - i; }), 0x113FDB5C},
  };
  // Each case goes through the crc32c entry point and through both named routines, so a failure
  // message shows which path disagrees with the table.
  for (const auto& c : cases) {
    EXPECT_EQ(crcOf(c.data), c.want) << c.name;
    const auto* p = reinterpret_cast<const unsigned char*>(c.data.data());
    EXPECT_EQ(qx::crc::portable(p, c.data.size(), 0), c.want) << c.name;
    if (qx::crc::hardwareAvailable()) {
      EXPECT_EQ(qx::crc::hardware(p, c.data.size(), 0), c.want) << c.name;
    }
  }
}

TEST(Crc32cTest, SeedContinuesAChecksum) {
  std::string data(300, '\0');
  std::mt19937 gen(42);
  for (auto& c : data) c = static_cast<char>(gen());
  const uint32_t whole = crcOf(data);
  // split runs from 0 to 300 inclusive, so both an empty head and an empty tail are covered; split
  // 100 checksums bytes 0..99, then seeds bytes 100..299 with that result and must get the
  // whole-buffer value.
  for (size_t split = 0; split <= data.size(); ++split) {
    const uint32_t head = crcOf(data.substr(0, split));
    ASSERT_EQ(crcOf(data.substr(split), head), whole) << "split at " << split;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    // Repeats the continuation through portable alone, so a seed mistake there cannot hide behind
    // crc32c.
    ASSERT_EQ(qx::crc::portable(p + split, data.size() - split, qx::crc::portable(p, split, 0)), whole);
  }
}

TEST(Crc32cTest, HardwareMatchesPortable) {
  if (!qx::crc::hardwareAvailable()) GTEST_SKIP() << "no SSE4.2 on this machine";
  // The 16 spare bytes let a 4096-byte run start at any offset 0..7 and still stay inside the
  // buffer.
  std::vector<unsigned char> buffer(4096 + 16);
  std::mt19937 gen(7);
  for (auto& b : buffer) b = static_cast<unsigned char>(gen());
  const uint32_t seeds[] = {0, 1, 0xE3069283, 0xFFFFFFFF};
  for (size_t align = 0; align < 8; ++align) {
    // Steps of 1 cover every length up to 80, then steps of 61 sample longer runs: 80, 141, 202
    // and so on, up to 4045.
    for (size_t len = 0; len <= 4096; len += (len < 80 ? 1 : 61)) {
      for (uint32_t seed : seeds) {
        const unsigned char* p = buffer.data() + align;
        ASSERT_EQ(qx::crc::hardware(p, len, seed), qx::crc::portable(p, len, seed))
            << "align " << align << " len " << len << " seed " << seed;
      }
    }
  }
}

}  // namespace
