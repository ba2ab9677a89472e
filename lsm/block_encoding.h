#pragma once

#include <cstdint>
#include <string>

// Little-endian fixed-width integers, the byte order of every block, frame, pointer and
// footer field in a table file. Written byte by byte so the format does not depend on
// the host's order.
namespace krill::le {

inline void Put16(char* out, uint16_t v) {
  out[0] = static_cast<char>(v);
  out[1] = static_cast<char>(v >> 8);
}

inline void Put32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
}

inline void Put64(char* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
}

inline uint16_t Get16(const char* in) {
  auto* p = reinterpret_cast<const unsigned char*>(in);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t Get32(const char* in) {
  auto* p = reinterpret_cast<const unsigned char*>(in);
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline uint64_t Get64(const char* in) {
  auto* p = reinterpret_cast<const unsigned char*>(in);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void Append32(std::string& out, uint32_t v) {
  char b[4];
  Put32(b, v);
  out.append(b, 4);
}

inline void Append64(std::string& out, uint64_t v) {
  char b[8];
  Put64(b, v);
  out.append(b, 8);
}

}  // namespace krill::le
