#pragma once

// Serialized bloom filter (the value of a table's bloom block), integers in the host's
// native byte order (little-endian on every supported host):
//
//   offset 0   8 bytes        nbytes     size of the bit array in bytes
//   offset 8   8 bytes        numHashes  probes per key
//   offset 16  nbytes bytes   bit array; bit b is bit (b % 8) of byte (b / 8),
//                             least significant first
//
// Every probe of a key derives from one 32-bit hash h: with delta = h rotated left by
// 15 bits, probe i tests bit (h + i * delta mod 2^32) mod (nbytes * 8).

#include <cstdint>
#include <memory>

#include "libkrill/slice.h"
#include "libkrill/status.h"

namespace krill {

// The hash that feeds the filters: MurmurHash3_x86_32 with the engine's key seed.
void BloomFilterHash(const Slice& key, uint32_t* out);

// Collects the hashes of one table's keys and serializes the filter.
// Thread-safety: used by the one thread that writes the table; no internal locking.
class BloomFilterBuilder {
 public:
  // Sizes the filter for n keys at the false-positive rate fpRate.
  // REQUIRES: n >= 1 and 0 < fpRate < 1.
  BloomFilterBuilder(uint64_t n, float fpRate);
  BloomFilterBuilder(const BloomFilterBuilder&) = delete;
  BloomFilterBuilder& operator=(const BloomFilterBuilder&) = delete;

  void AddHash(uint32_t h);
  void Add(uint32_t h) { AddHash(h); }
  void AddKey(const Slice& key);

  // The serialized filter (16 + nbytes bytes). It points into the builder and stays
  // valid while the builder lives; hashes added later show up in it.
  Slice Build();

  uint64_t NumHashes() const { return numHashes; }
  uint64_t Size() const { return nbytes; }

 private:
  uint64_t numHashes = 0;
  uint64_t nbytes = 0;
  std::unique_ptr<char[]> buffer;  // header + bit array, zeroed at construction
  uint8_t* bits = nullptr;         // buffer + 16
};

// A filter read back from its serialized form; it keeps its own copy of the bits.
//
// A header that cannot describe the bytes holding it (shorter than 16 bytes, a zero
// byte count, a byte count beyond the bytes that follow, or an absurd probe count) is
// corrupt: such a filter is rejected and then answers "may exist" for every hash, so
// the table it belongs to still answers correctly, only without skipping.
//
// Thread-safety: immutable after construction; any number of threads may probe it.
class BloomFilter {
 public:
  // No filter the builder makes comes near this many probes per key (it stays below
  // 150 for any positive rate); more can only come from a damaged header and would
  // make every probe spin.
  static constexpr uint64_t kMaxNumHashes = 256;

  // Reads the filter; a corrupt one is kept as the "may exist" filter (IsValid false).
  explicit BloomFilter(const Slice& serialized);
  BloomFilter(const BloomFilter&) = delete;
  BloomFilter& operator=(const BloomFilter&) = delete;

  // Like the constructor, and says why a filter was rejected: Corruption naming the
  // sizes found. *filter is always set to a usable filter.
  static Status Decode(const Slice& serialized, std::unique_ptr<BloomFilter>* filter);

  bool IsValid() const { return valid; }

  // False only when some probe bit of h is clear.
  bool HashMayExist(uint32_t h) const;
  bool Check(uint32_t h) const { return HashMayExist(h); }
  bool KeyMayExist(const Slice& key) const;

  // Bytes of bits held (0 for a rejected filter).
  uint64_t Size() const { return nbytes; }
  uint64_t NumHashes() const { return numHashes; }

 private:
  static Status checkHeader(const Slice& serialized, uint64_t* nbytes, uint64_t* numHashes);

  uint64_t numHashes = 0;
  uint64_t nbytes = 0;
  std::unique_ptr<uint8_t[]> bits;
  bool valid = false;
};

}  // namespace krill
