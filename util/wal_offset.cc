/*
 * Writes a log offset as "segment:offset" text, such as 3:4096, and converts it to and from a
 * two-field JSON object.
 */
#include "libkrill/wal_offset.h"

namespace krill {

std::string WALOffset::String() const {
  return std::to_string(SegID) + ":" + std::to_string(SegOffset);
}

nlohmann::json WALOffset::EncodeJSON() const {
  return nlohmann::json{{"SegID", SegID}, {"SegOffset", SegOffset}};
}

void WALOffset::DecodeJSON(nlohmann::json& j) {
  // A missing key makes at() throw; if only SegOffset is missing, SegID has already been
  // overwritten.
  SegID = j.at("SegID").get<uint32_t>();
  SegOffset = j.at("SegOffset").get<uint32_t>();
}

}  // namespace krill
