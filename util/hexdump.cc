#include "util/hexdump.h"

#include <cctype>

namespace krill {

void hexDump(const char* data, int32_t n, std::string& hex, std::string& ascii) {
  static constexpr char kDigits[] = "0123456789abcdef";
  hex.clear();
  ascii.clear();
  if (n <= 0) return;
  hex.reserve(2 * static_cast<size_t>(n));
  ascii.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    // Classify as unsigned char: isprint of a negative char is undefined.
    const auto byte = static_cast<unsigned char>(data[i]);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
    ascii += std::isprint(byte) ? static_cast<char>(byte) : ' ';
  }
}

}  // namespace krill
