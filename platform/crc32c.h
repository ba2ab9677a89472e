#pragma once

#include <cstdint>

// CRC-32C (Castagnoli). The seed is a previous checksum to continue from:
// crc32c(b, n, crc32c(a, m, 0)) equals the checksum of a followed by b, and seed 0 gives
// the standard value. Every stored checksum of the engine goes through this function.
// Thread-safe.
uint32_t crc32c(const unsigned char* data, unsigned long length, unsigned int seed);

namespace qx::crc {

// The two implementations behind crc32c, exposed so tests and benchmarks can compare
// them; they give identical results.
uint32_t portable(const unsigned char* data, unsigned long length, uint32_t seed);
// REQUIRES: hardwareAvailable()
uint32_t hardware(const unsigned char* data, unsigned long length, uint32_t seed);
bool hardwareAvailable();

}  // namespace qx::crc
