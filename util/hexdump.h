#pragma once

#include <cstdint>
#include <string>

namespace krill {

// Debug forms of n bytes: `hex` gets two lowercase hex digits per byte, no separators;
// `ascii` gets each printable byte as itself and any other byte as a space. Both are
// cleared first; n <= 0 leaves them empty.
void hexDump(const char* data, int32_t n, std::string& hex, std::string& ascii);

}  // namespace krill
