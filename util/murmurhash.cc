/*
 * Implements the three MurmurHash3 variants and the engine's key-hash wrapper. Each variant
 * consumes the input in fixed blocks (4 bytes for x86_32, 16 bytes for both 128-bit variants) and
 * mixes each block's words into its running state. It then folds the leftover tail bytes in
 * through a fall-through switch, XORs in the length and runs the finalizer. The 128-bit variants
 * cross-add their lanes before and after finalizing, so each output word depends on every lane.
 * MurmurHash fixes the seed, so that key hashes computed in different places compare equal for
 * equal keys.
 */
#include "util/murmurhash.h"

#include <cstring>

#include "util/common.h"

namespace krill {
namespace {

// The seed of every key hash the engine stores (bloom filters, tree key hashes).
constexpr uint32_t kKeyHashSeed = 0x1234567;

// Every call here passes a rotation between 13 and 33, never 0 or the full width, so neither shift
// reaches the type's width.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Blocks may sit at any alignment; memcpy keeps the loads defined.
inline uint32_t getBlock32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t getBlock64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 32-bit counterpart of fmix64 in the header: alternating xor-shifts and multiplies, so each
// input bit spreads to every output bit.
inline uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}


// Tail bytes are combined as unsigned values: a byte >= 0x80 must not sign-extend.
inline uint32_t tail32(const uint8_t* tail, int i, int shift) { return static_cast<uint32_t>(tail[i]) << shift; }
inline uint64_t tail64(const uint8_t* tail, int i, int shift) { return static_cast<uint64_t>(tail[i]) << shift; }

}  // namespace

// Writes one 32-bit word to out through memcpy, so out needs no alignment.
void MurmurHash3_x86_32(const void* key, int32_t len, uint32_t seed, void* out) {
  const auto* data = static_cast<const uint8_t*>(key);
  // With len 7: nblocks is 1, so the loop mixes bytes 0-3 and the 3 bytes at 4-6 go through the
  // tail switch.
  const int nblocks = len / 4;
  uint32_t h1 = seed;
  constexpr uint32_t c1 = 0xcc9e2d51;
  constexpr uint32_t c2 = 0x1b873593;

  for (int i = 0; i < nblocks; ++i) {
    uint32_t k1 = getBlock32(data + i * 4);
    k1 *= c1;
    k1 = rotl32(k1, 15);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl32(h1, 13);
    h1 = h1 * 5 + 0xe6546b64;
  }

  const uint8_t* tail = data + nblocks * 4;
  uint32_t k1 = 0;
  // Entering at the remainder and falling through collects every leftover byte into k1; a
  // remainder of 0 skips the tail entirely.
  switch (len & 3) {
    case 3:
      k1 ^= tail32(tail, 2, 16);
      [[fallthrough]];
    case 2:
      k1 ^= tail32(tail, 1, 8);
      [[fallthrough]];
    case 1:
      k1 ^= tail32(tail, 0, 0);
      k1 *= c1;
      k1 = rotl32(k1, 15);
      k1 *= c2;
      h1 ^= k1;
  }

  // The length tells apart inputs whose tails differ only by trailing zero bytes: "ab" and "ab\0"
  // build the same k1, but their len differs.
  h1 ^= static_cast<uint32_t>(len);
  h1 = fmix32(h1);
  std::memcpy(out, &h1, sizeof h1);
}

// Hashes 16-byte blocks as four 32-bit lanes and writes 16 bytes to out.
void MurmurHash3_x86_128(const void* key, int32_t len, uint32_t seed, void* out) {
  const auto* data = static_cast<const uint8_t*>(key);
  const int nblocks = len / 16;
  uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;
  constexpr uint32_t c1 = 0x239b961b;
  constexpr uint32_t c2 = 0xab0e9789;
  constexpr uint32_t c3 = 0x38b34ae5;
  constexpr uint32_t c4 = 0xa1e38b93;

  for (int i = 0; i < nblocks; ++i) {
    const uint8_t* block = data + i * 16;
    uint32_t k1 = getBlock32(block);
    uint32_t k2 = getBlock32(block + 4);
    uint32_t k3 = getBlock32(block + 8);
    uint32_t k4 = getBlock32(block + 12);

    k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
    // Each lane adds the next lane after mixing, and h4 adds the h1 already updated this round, so
    // the lanes feed one another within a block.
    h1 = rotl32(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561ccd1b;
    k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
    h2 = rotl32(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0bcaa747;
    k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
    h3 = rotl32(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96cd1c35;
    k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
    h4 = rotl32(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32ac3b17;
  }

  const uint8_t* tail = data + nblocks * 16;
  uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
  // With len 21: nblocks is 1 and len & 15 is 5, so case 5 puts tail byte 4 into k2 and cases 4 to
  // 1 put bytes 0-3 into k1.
  switch (len & 15) {
    case 15: k4 ^= tail32(tail, 14, 16); [[fallthrough]];
    case 14: k4 ^= tail32(tail, 13, 8); [[fallthrough]];
    case 13:
      k4 ^= tail32(tail, 12, 0);
      k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
      [[fallthrough]];
    case 12: k3 ^= tail32(tail, 11, 24); [[fallthrough]];
    case 11: k3 ^= tail32(tail, 10, 16); [[fallthrough]];
    case 10: k3 ^= tail32(tail, 9, 8); [[fallthrough]];
    case 9:
      k3 ^= tail32(tail, 8, 0);
      k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
      [[fallthrough]];
    case 8: k2 ^= tail32(tail, 7, 24); [[fallthrough]];
    case 7: k2 ^= tail32(tail, 6, 16); [[fallthrough]];
    case 6: k2 ^= tail32(tail, 5, 8); [[fallthrough]];
    case 5:
      k2 ^= tail32(tail, 4, 0);
      k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
      [[fallthrough]];
    case 4: k1 ^= tail32(tail, 3, 24); [[fallthrough]];
    case 3: k1 ^= tail32(tail, 2, 16); [[fallthrough]];
    case 2: k1 ^= tail32(tail, 1, 8); [[fallthrough]];
    case 1:
      k1 ^= tail32(tail, 0, 0);
      k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
  }

  const auto ulen = static_cast<uint32_t>(len);
  h1 ^= ulen; h2 ^= ulen; h3 ^= ulen; h4 ^= ulen;
  // Cross-adding before and after the finalizers makes every output word depend on all four lanes.
  h1 += h2; h1 += h3; h1 += h4;
  h2 += h1; h3 += h1; h4 += h1;
  h1 = fmix32(h1); h2 = fmix32(h2); h3 = fmix32(h3); h4 = fmix32(h4);
  h1 += h2; h1 += h3; h1 += h4;
  h2 += h1; h3 += h1; h4 += h1;

  const uint32_t words[4] = {h1, h2, h3, h4};
  std::memcpy(out, words, sizeof words);
}

// Hashes 16-byte blocks as two 64-bit lanes; the seed widens to 64 bits with its upper half zero.
void MurmurHash3_x64_128(const void* key, int32_t len, uint32_t seed, void* out) {
  const auto* data = static_cast<const uint8_t*>(key);
  const int nblocks = len / 16;
  uint64_t h1 = seed, h2 = seed;
  constexpr uint64_t c1 = 0x87c37b91114253d5ULL;
  constexpr uint64_t c2 = 0x4cf5ad432745937fULL;

  for (int i = 0; i < nblocks; ++i) {
    uint64_t k1 = getBlock64(data + i * 16);
    uint64_t k2 = getBlock64(data + i * 16 + 8);

    k1 *= c1; k1 = rotl64(k1, 31); k1 *= c2; h1 ^= k1;
    h1 = rotl64(h1, 27); h1 += h2; h1 = h1 * 5 + 0x52dce729;
    k2 *= c2; k2 = rotl64(k2, 33); k2 *= c1; h2 ^= k2;
    h2 = rotl64(h2, 31); h2 += h1; h2 = h2 * 5 + 0x38495ab5;
  }

  const uint8_t* tail = data + nblocks * 16;
  uint64_t k1 = 0, k2 = 0;
  // Tail bytes 8-14 go into k2 and bytes 0-7 into k1, each at its little-endian position.
  switch (len & 15) {
    case 15: k2 ^= tail64(tail, 14, 48); [[fallthrough]];
    case 14: k2 ^= tail64(tail, 13, 40); [[fallthrough]];
    case 13: k2 ^= tail64(tail, 12, 32); [[fallthrough]];
    case 12: k2 ^= tail64(tail, 11, 24); [[fallthrough]];
    case 11: k2 ^= tail64(tail, 10, 16); [[fallthrough]];
    case 10: k2 ^= tail64(tail, 9, 8); [[fallthrough]];
    case 9:
      k2 ^= tail64(tail, 8, 0);
      k2 *= c2; k2 = rotl64(k2, 33); k2 *= c1; h2 ^= k2;
      [[fallthrough]];
    case 8: k1 ^= tail64(tail, 7, 56); [[fallthrough]];
    case 7: k1 ^= tail64(tail, 6, 48); [[fallthrough]];
    case 6: k1 ^= tail64(tail, 5, 40); [[fallthrough]];
    case 5: k1 ^= tail64(tail, 4, 32); [[fallthrough]];
    case 4: k1 ^= tail64(tail, 3, 24); [[fallthrough]];
    case 3: k1 ^= tail64(tail, 2, 16); [[fallthrough]];
    case 2: k1 ^= tail64(tail, 1, 8); [[fallthrough]];
    case 1:
      k1 ^= tail64(tail, 0, 0);
      k1 *= c1; k1 = rotl64(k1, 31); k1 *= c2; h1 ^= k1;
  }

  // The published code widens the length as a signed value before mixing it in.
  const auto ulen = static_cast<uint64_t>(static_cast<int64_t>(len));
  h1 ^= ulen; h2 ^= ulen;
  h1 += h2; h2 += h1;
  h1 = fmix64(h1); h2 = fmix64(h2);
  h1 += h2; h2 += h1;

  const uint64_t words[2] = {h1, h2};
  std::memcpy(out, words, sizeof words);
}

// The key's size is passed as int32_t, and the fixed seed makes stored hashes (bloom filters, tree
// key hashes) comparable.
void MurmurHash(const Slice& key, uint32_t* out) {
  MurmurHash3_x86_32(key.data, static_cast<int32_t>(key.size), kKeyHashSeed, out);
}

}  // namespace krill
