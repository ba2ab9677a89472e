/*
 * Builds, serializes and probes bloom filters. The builder sizes a bit array from the key count
 * and rate and sets the probe bits of each hash; Build then writes the 16-byte header in front.
 * BloomFilter checks that header, copies the bits and answers membership. Both sides go through
 * forEachProbe, so the bits a builder sets are exactly those a reader tests.
 */
#include "util/bloom_filter.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <string>

#include "util/common.h"

namespace krill {
namespace {

constexpr size_t kHeaderSize = 16;

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Truncates a non-negative count; NaN and negatives (a rate outside (0, 1)) give 0 and
// huge values saturate, so a bad argument never reaches an undefined conversion.
uint64_t truncateCount(double v) {
  if (!(v > 0)) return 0;
  if (v >= 0x1p63) return uint64_t{1} << 63;
  return static_cast<uint64_t>(v);
}

// Calls visit(byteIndex, mask) for every probe bit of h; stops when visit returns false.
template <typename Visit>
bool forEachProbe(uint32_t h, uint64_t numHashes, uint64_t nbytes, Visit visit) {
  const uint64_t nbits = nbytes * 8;
  // Each probe adds delta to the previous position, so one 32-bit hash yields every probe; the sum
  // wraps modulo 2^32 as uint32_t arithmetic.
  const uint32_t delta = rotl32(h, 15);
  uint32_t x = h;
  for (uint64_t i = 0; i < numHashes; ++i) {
    // e.g. with nbytes 2 (16 bits), x = 45 gives bit 13, which is byte 1 under mask 0x20.
    const uint64_t b = x % nbits;
    if (!visit(b / 8, static_cast<uint8_t>(1u << (b % 8)))) return false;
    x += delta;
  }
  return true;
}

}  // namespace

void BloomFilterHash(const Slice& key, uint32_t* out) { MurmurHash(key, out); }

BloomFilterBuilder::BloomFilterBuilder(uint64_t n, float fpRate) {
  assert(n >= 1 && fpRate > 0 && fpRate < 1);
  // A fixed recipe (float products, -0.4804 for -(ln 2)^2, 0.6931 for ln 2, truncation)
  // so that equal inputs always give byte-identical filters.
  const float nf = static_cast<float>(n == 0 ? 1 : n);
  // Worked example: n 1000 at rate 0.01 gives nbits 9586, rounded 9593, numHashes truncated from
  // 9592 / 1000 * 0.6931 to 6, and nbytes 1199.
  const uint64_t nbits = truncateCount(static_cast<double>(logf(fpRate) * nf) / -0.4804);
  const uint64_t rounded = nbits + 7;
  numHashes = truncateCount(static_cast<double>(static_cast<float>(rounded & ~uint64_t{7}) / nf) * 0.6931);
  nbytes = rounded / 8;
  buffer = std::make_unique<char[]>(kHeaderSize + nbytes);  // value-initialised: zeroed
  bits = reinterpret_cast<uint8_t*>(buffer.get() + kHeaderSize);
}

void BloomFilterBuilder::AddHash(uint32_t h) {
  if (nbytes == 0) return;  // a degenerate rate left no bits: the filter admits everything
  forEachProbe(h, numHashes, nbytes, [this](uint64_t byte, uint8_t mask) {
    bits[byte] |= mask;
    return true;
  });
}

void BloomFilterBuilder::AddKey(const Slice& key) {
  uint32_t h;
  BloomFilterHash(key, &h);
  AddHash(h);
}

Slice BloomFilterBuilder::Build() {
  // The header is filled here rather than at construction; hashes added later change only the
  // bits, so the header stays right.
  std::memcpy(buffer.get(), &nbytes, sizeof nbytes);
  std::memcpy(buffer.get() + 8, &numHashes, sizeof numHashes);
  return Slice(buffer.get(), kHeaderSize + nbytes);
}

Status BloomFilter::checkHeader(const Slice& serialized, uint64_t* nbytes, uint64_t* numHashes) {
  if (serialized.size < kHeaderSize)
    return Status(Status::Corruption, "bloom filter of " + std::to_string(serialized.size) +
                                          " bytes is shorter than its 16-byte header");
  std::memcpy(nbytes, serialized.data, sizeof *nbytes);
  std::memcpy(numHashes, serialized.data + 8, sizeof *numHashes);
  const uint64_t available = serialized.size - kHeaderSize;
  // e.g. a 20-byte input whose header claims 8 bytes of bits has only 4 following it and is
  // rejected.
  if (*nbytes == 0 || *nbytes > available)
    return Status(Status::Corruption, "bloom filter header says " + std::to_string(*nbytes) +
                                          " bytes of bits but " + std::to_string(available) + " follow it");
  if (*numHashes > kMaxNumHashes)
    return Status(Status::Corruption, "bloom filter header says " + std::to_string(*numHashes) +
                                          " probes per key, more than " + std::to_string(kMaxNumHashes));
  return Status();
}

BloomFilter::BloomFilter(const Slice& serialized) {
  uint64_t n = 0, k = 0;
  if (!checkHeader(serialized, &n, &k).IsOK()) return;  // stays the "may exist" filter
  // No zeroing is needed, since all n bytes are copied in next.
  bits = std::make_unique_for_overwrite<uint8_t[]>(n);
  std::memcpy(bits.get(), serialized.data + kHeaderSize, n);
  nbytes = n;
  numHashes = k;
  valid = true;
}

Status BloomFilter::Decode(const Slice& serialized, std::unique_ptr<BloomFilter>* filter) {
  uint64_t n = 0, k = 0;
  // The header is checked here only to get the status; the constructor checks it again and, on
  // failure, leaves the filter in its always-true state.
  Status s = checkHeader(serialized, &n, &k);
  *filter = std::make_unique<BloomFilter>(serialized);
  return s;
}

bool BloomFilter::HashMayExist(uint32_t h) const {
  if (!valid) return true;
  // Returns false at the first clear probe bit, because forEachProbe stops as soon as the visitor
  // returns false.
  return forEachProbe(h, numHashes, nbytes, [this](uint64_t byte, uint8_t mask) { return (bits[byte] & mask) != 0; });
}

bool BloomFilter::KeyMayExist(const Slice& key) const {
  uint32_t h;
  BloomFilterHash(key, &h);
  return HashMayExist(h);
}

}  // namespace krill
