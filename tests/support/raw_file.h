#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace krill::test {

// Whole-file access that bypasses the engine's File layer, for building damaged files
// by hand and checking exactly what reached the disk. A missing file reads as empty.
inline std::string ReadRawFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteRawFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace krill::test
