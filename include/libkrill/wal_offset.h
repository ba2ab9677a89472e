#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "libkrill/export.h"

namespace krill {

// A position in the write-ahead log: segment id, then byte offset inside the segment.
struct KRILL_EXPORT WALOffset {
  uint32_t SegID = 0;
  uint32_t SegOffset = 0;

  // "<segment>:<offset>"
  std::string String() const;
  nlohmann::json EncodeJSON() const;
  // Throws the JSON library's exceptions for a missing key or a non-number.
  void DecodeJSON(nlohmann::json& j);

  friend auto operator<=>(const WALOffset&, const WALOffset&) = default;
};

}  // namespace krill
