// Reads a bloom filter from arbitrary bytes and probes it. A damaged header must be
// rejected (and then admit every key), never read past the input or divide by zero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/bloom_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const krill::Slice input(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<krill::BloomFilter> filter;
  const krill::Status status = krill::BloomFilter::Decode(input, &filter);
  if (filter == nullptr || status.IsOK() != filter->IsValid()) std::abort();
  if (!filter->IsValid() && filter->Size() != 0) std::abort();

  // Probe with hashes taken from the input itself, plus a few fixed ones and keys.
  for (size_t off = 0; off + 4 <= size && off < 256; off += 4) {
    uint32_t h;
    std::memcpy(&h, data + off, sizeof h);
    const bool mayExist = filter->HashMayExist(h);
    if (!filter->IsValid() && !mayExist) std::abort();  // a rejected filter admits everything
  }
  for (uint32_t h : {0u, 1u, 0x80000000u, 0xffffffffu}) (void)filter->Check(h);
  (void)filter->KeyMayExist(input);

  // What a builder makes must always read back valid, with every added key present.
  if (size >= 1 && size <= 4096) {
    krill::BloomFilterBuilder builder(size, 0.01f);
    builder.AddKey(input);
    krill::BloomFilter rebuilt(builder.Build());
    if (!rebuilt.IsValid() || !rebuilt.KeyMayExist(input)) std::abort();
  }
  return 0;
}
