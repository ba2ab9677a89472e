#include "util/random.h"

#include <cmath>
#include <random>

namespace krill {
namespace {

thread_local std::minstd_rand rnd;  // default seed 1 in every thread

constexpr char kAlphanum[] = "0123456789abcdefghijklmnopqrstuvwxyz";

}  // namespace

float GetRandomFloat() {
  thread_local std::uniform_real_distribution<double> dist(0.0, 1.0);
  const auto value = static_cast<float>(dist(rnd));
  // Narrowing a double just below 1 can round up to 1.0f; callers rely on [0, 1).
  return value < 1.0f ? value : std::nextafter(1.0f, 0.0f);
}

void GetRandomString(char* buf, size_t len) {
  thread_local std::uniform_int_distribution<int> dist(0, sizeof kAlphanum - 2);
  for (size_t i = 0; i < len; ++i) buf[i] = kAlphanum[dist(rnd)];
}

uint64_t GetRandomInt64() {
  thread_local std::uniform_int_distribution<uint64_t> dist;  // [0, max]
  return dist(rnd);
}

}  // namespace krill
