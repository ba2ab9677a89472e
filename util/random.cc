#include "util/random.h"

#include <cmath>
#include <random>

namespace krill {
namespace {

thread_local std::minstd_rand rnd;  // default seed 1 in every thread

constexpr char kAlphanum[] = "0123456789abcdefghijklmnopqrstuvwxyz";

}  // namespace

float GetRandomFloat() {
  // The standard real distribution's draw, two generator outputs as base-R digits of a
  // double, without the logarithm it recomputes at every call (a skiplist insert draws
  // here for each node, so that logarithm was a third of an appending insert).
  constexpr double kRange = double{std::minstd_rand::max() - std::minstd_rand::min() + 1};
  static const double kRangeSquared = static_cast<double>(static_cast<long double>(kRange) * kRange);
  double sum = static_cast<double>(rnd() - std::minstd_rand::min());
  sum += static_cast<double>(rnd() - std::minstd_rand::min()) * kRange;
  double draw = sum / kRangeSquared;
  if (draw >= 1.0) draw = std::nextafter(1.0, 0.0);
  const auto value = static_cast<float>(draw);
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
