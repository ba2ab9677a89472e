#include "platform/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace qx::crc {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // Castagnoli, reflected

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  constexpr Tables() {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t crc = b;
      for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
      t[0][b] = crc;
    }
    for (uint32_t b = 0; b < 256; ++b)
      for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
};
constexpr Tables kTables;

uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian host assumed, as the table layout is
}

}  // namespace

uint32_t portable(const unsigned char* data, unsigned long length, uint32_t seed) {
  const auto& t = kTables.t;
  uint32_t crc = ~seed;
  while (length >= 8) {
    uint64_t v = load64(data) ^ crc;
    crc = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
          t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
    data += 8;
    length -= 8;
  }
  while (length--) crc = (crc >> 8) ^ t[0][(crc ^ *data++) & 0xFF];
  return ~crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t hardware(const unsigned char* data, unsigned long length,
                                                    uint32_t seed) {
  uint64_t crc = ~seed;
  while (length >= 8) {
    crc = _mm_crc32_u64(crc, load64(data));
    data += 8;
    length -= 8;
  }
  uint32_t crc32 = static_cast<uint32_t>(crc);
  while (length--) crc32 = _mm_crc32_u8(crc32, *data++);
  return ~crc32;
}

bool hardwareAvailable() {
  // Initialise the CPU model first: the answer may be wanted from a static initialiser
  // that runs before the runtime has done so itself.
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return available;
}
#else
uint32_t hardware(const unsigned char* data, unsigned long length, uint32_t seed) {
  return portable(data, length, seed);
}
bool hardwareAvailable() { return false; }
#endif

}  // namespace qx::crc

uint32_t crc32c(const unsigned char* data, unsigned long length, unsigned int seed) {
  return qx::crc::hardwareAvailable() ? qx::crc::hardware(data, length, seed)
                                      : qx::crc::portable(data, length, seed);
}
