#pragma once

#include <cstdint>
#include <memory>

namespace krill {

// A fixed-size set of bits. Bit i lives in byte i / 8 at position i % 8, least
// significant first. Indices at or beyond the size are ignored by Set and Clr and read
// as false. Not thread-safe; not copyable.
class BitMap {
 public:
  explicit BitMap(uint32_t nbits);

  BitMap(const BitMap&) = delete;
  BitMap& operator=(const BitMap&) = delete;

  void Set(uint32_t i);
  void Clr(uint32_t i);
  bool Test(uint32_t i) const;
  // Every bit to `value`.
  void Reset(bool value);

 private:
  std::unique_ptr<uint8_t[]> data;
  uint32_t nbits;
  uint32_t nbytes;
};

}  // namespace krill
