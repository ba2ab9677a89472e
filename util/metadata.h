#pragma once

// TolvarMetadata: a host's 41-byte per-document metadata record. The engine stores it
// as opaque document metadata and never reads it; these helpers decode and render it.
// Integers are little-endian (the native order of every supported host):
//
//   offset  0  1 byte   metadataVersion
//   offset  1  8 bytes  bySeqno
//   offset  9  8 bytes  cas
//   offset 17  8 bytes  revSeqno
//   offset 25  4 bytes  exptime
//   offset 29  4 bytes  flags
//   offset 33  4 bytes  valueSize
//   offset 37  2 bytes  vbid
//   offset 39  1 byte   datatype
//   offset 40  1 byte   bit 0 deleted, bit 1 deleteSource, bits 2-3 operation,
//                       bits 4-5 durability, bits 6-7 unused (zero when encoded)

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "libkrill/slice.h"

namespace krill {

// The decoded record, a plain value. The bit fields hold their value in the low bits
// (deleted and deleteSource 0-1, operation and durability 0-3).
struct TolvarMetadata {
  static constexpr size_t kSize = 41;

  uint8_t metadataVersion = 0;
  uint64_t bySeqno = 0;
  uint64_t cas = 0;
  uint64_t revSeqno = 0;
  uint32_t exptime = 0;
  uint32_t flags = 0;
  uint32_t valueSize = 0;
  uint16_t vbid = 0;
  uint8_t datatype = 0;
  uint8_t deleted = 0;
  uint8_t deleteSource = 0;
  uint8_t operation = 0;
  uint8_t durability = 0;

  // Reads the record from its first kSize bytes; bytes missing from a shorter input
  // read as zero. Bit-field values are cut to their widths.
  static TolvarMetadata Decode(const Slice& bytes);
  // Writes kSize bytes to out. Bit-field values are cut to their widths.
  void EncodeTo(char* out) const;
  std::string Encode() const;

  friend bool operator==(const TolvarMetadata&, const TolvarMetadata&) = default;
};

// The record held in a document's metadata bytes.
// REQUIRES: meta.size >= TolvarMetadata::kSize (a shorter slice decodes zero-padded).
TolvarMetadata GetTolvarMetadata(const Slice& meta);

// An object with all thirteen fields, every value a string holding the decimal number.
void to_json(nlohmann::json& j, const TolvarMetadata& m);
// Reads all thirteen keys (each a string of decimal digits); a missing key or a
// non-string throws the JSON library's exception. Values are cut to the field width.
void from_json(const nlohmann::json& j, TolvarMetadata& m);

// Compact JSON of {"bySeqno", "deleted", "valueSize"} as numbers.
std::string ToString(const TolvarMetadata& m);
// Compact JSON of the to_json object.
std::string ToExtendedString(const TolvarMetadata& m);
std::ostream& operator<<(std::ostream& os, const TolvarMetadata& m);

}  // namespace krill
