#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace krill {

// A non-owning view of bytes. Whoever builds a slice keeps its bytes alive while the
// slice is in use.
struct Slice {
  const char* data = nullptr;
  size_t size = 0;

  Slice() = default;
  Slice(const char* d, size_t n) : data(d), size(n) {}
  // The bytes of a NUL-terminated string, without the NUL; a null pointer gives an
  // empty slice.
  Slice(const char* s) : data(s), size(s ? std::strlen(s) : 0) {}  // NOLINT: implicit by design
  Slice(const std::string& s) : data(s.data()), size(s.size()) {}  // NOLINT: implicit by design
  Slice(std::string_view s) : data(s.data()), size(s.size()) {}    // NOLINT: implicit by design

  std::string ToString() const { return std::string(data, size); }
  std::string_view View() const { return std::string_view(data, size); }
};

}  // namespace krill
