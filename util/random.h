#pragma once

#include <cstddef>
#include <cstdint>

// Random helpers over one engine per thread: the minimal standard generator
// (multiplier 48271, modulus 2^31 - 1) seeded with 1, so every thread replays the same
// sequence and no two threads share state.
namespace krill {

// Uniform in [0, 1).
float GetRandomFloat();

// Fills len bytes (no terminator) with characters of "0123456789abcdefghijklmnopqrstuvwxyz".
void GetRandomString(char* buf, size_t len);

// Uniform over the whole unsigned 64-bit range.
uint64_t GetRandomInt64();

}  // namespace krill
