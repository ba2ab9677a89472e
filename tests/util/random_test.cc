#include "util/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <string>
#include <thread>
#include <vector>

namespace krill {
namespace {

struct Draws {
  std::vector<float> floats;
  std::string text;
  std::vector<uint64_t> ints;
};

Draws drawSome() {
  Draws d;
  for (int i = 0; i < 1000; ++i) d.floats.push_back(GetRandomFloat());
  d.text.assign(4096, '\0');
  GetRandomString(d.text.data(), d.text.size());
  for (int i = 0; i < 1000; ++i) d.ints.push_back(GetRandomInt64());
  return d;
}

TEST(RandomTest, RangesAndAlphabet) {
  Draws d = drawSome();
  for (float f : d.floats) {
    EXPECT_GE(f, 0.0f);
    EXPECT_LT(f, 1.0f);
  }
  for (char c : d.text) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << static_cast<int>(c);
  }
  // Every character of the alphabet shows up in 4096 draws, so none is left out.
  for (char c : std::string("0123456789abcdefghijklmnopqrstuvwxyz")) {
    EXPECT_NE(d.text.find(c), std::string::npos) << c;
  }
  // 64-bit draws reach the high half of the range, not just 31 bits.
  bool high = false;
  for (uint64_t v : d.ints) high = high || v > (uint64_t{1} << 62);
  EXPECT_TRUE(high);
}

TEST(RandomTest, EachThreadStartsFromTheSameSeed) {
  Draws first, second;
  std::thread([&] { first = drawSome(); }).join();
  std::thread([&] { second = drawSome(); }).join();
  EXPECT_EQ(first.floats, second.floats);
  EXPECT_EQ(first.text, second.text);
  EXPECT_EQ(first.ints, second.ints);
}

// Float draws are the standard uniform real distribution's over the same generator, so
// skiplist heights come out as they always did.
TEST(RandomTest, FloatDrawsMatchTheStandardDistribution) {
  std::vector<float> drawn;
  std::thread([&] {
    for (int i = 0; i < 200000; ++i) drawn.push_back(GetRandomFloat());
  }).join();
  std::minstd_rand generator;
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  for (size_t i = 0; i < drawn.size(); ++i) {
    const auto expected = static_cast<float>(dist(generator));
    ASSERT_EQ(drawn[i], expected < 1.0f ? expected : std::nextafter(1.0f, 0.0f)) << i;
  }
}

TEST(RandomTest, GetRandomStringWritesExactlyLenBytes) {
  std::string buffer(16, '#');
  GetRandomString(buffer.data() + 4, 8);
  EXPECT_EQ(buffer.substr(0, 4), "####");
  EXPECT_EQ(buffer.substr(12), "####");
  GetRandomString(buffer.data(), 0);
  EXPECT_EQ(buffer[0], '#');
}

}  // namespace
}  // namespace krill
