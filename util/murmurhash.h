#pragma once

#include <cstdint>

// MurmurHash3, exactly as published: the 32-bit x86 hash keys the bloom filters and the
// key hash of the trees; the two 128-bit variants share the unit. All are pure functions
// and safe from any thread. Blocks are read in little-endian order, so the results match
// the published values on every little-endian host.
namespace krill {

void MurmurHash3_x86_32(const void* key, int32_t len, uint32_t seed, void* out);
// Writes four 32-bit words (16 bytes).
void MurmurHash3_x86_128(const void* key, int32_t len, uint32_t seed, void* out);
// Writes two 64-bit words (16 bytes).
void MurmurHash3_x64_128(const void* key, int32_t len, uint32_t seed, void* out);

// MurmurHash3's 64-bit finalizer: every input bit affects every output bit. Also mixes
// cache keys, so keys that differ only in high bits (aligned offsets) still spread.
inline uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

}  // namespace krill
