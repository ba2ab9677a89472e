/*
 * Converts the fixed-size binary metadata record to and from TolvarMetadata fields, and those
 * fields to and from JSON. The binary form stores numbers little-endian at fixed offsets and packs
 * four small fields into its last byte. EncodeTo writes each field at the offset Decode reads it
 * from. to_json writes every field as a decimal string, from_json parses those strings back, and
 * ToString gives a shorter summary with plain JSON numbers.
 */
#include "util/metadata.h"

#include <cassert>
#include <cstring>

namespace krill {
namespace {

// Offsets of the fields inside the record.
enum Offset : size_t {
  // The offsets follow from the widths: a 1-byte version, 8-byte numbers at 1, 9 and 17, 4-byte
  // numbers at 25, 29 and 33, a 2-byte vbid at 37, datatype at 39 and the packed bits at 40.
  kVersionAt = 0,
  kBySeqnoAt = 1,
  kCasAt = 9,
  kRevSeqnoAt = 17,
  kExptimeAt = 25,
  kFlagsAt = 29,
  kValueSizeAt = 33,
  kVbidAt = 37,
  kDatatypeAt = 39,
  kBitsAt = 40,
};

// Positions and widths of the fields packed into the last byte.
constexpr int kDeletedShift = 0, kDeleteSourceShift = 1, kOperationShift = 2, kDurabilityShift = 4;
// A one-bit mask for deleted and deleteSource, a two-bit mask for operation and durability.
constexpr uint8_t kOneBit = 0x1, kTwoBits = 0x3;

template <typename T>
T loadLE(const uint8_t* p) {
  uint64_t v = 0;
  // Byte i supplies bits 8i and up, whatever the host byte order. Bytes 34 12 read as uint16_t
  // give 0x1234.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

template <typename T>
void storeLE(uint8_t* p, T value) {
  const auto v = static_cast<uint64_t>(value);
  // Writes exactly sizeof(T) bytes, lowest byte first; this is the inverse of loadLE.
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint8_t field(uint8_t byte, int shift, uint8_t mask) { return (byte >> shift) & mask; }

// from_json helpers: base-10 string to unsigned, then cut to the field's width.
uint64_t readNumber(const nlohmann::json& j, const char* key) {
  // Throws nlohmann's exception when the key is missing or not a string, and std::invalid_argument
  // or std::out_of_range when stoull rejects the text.
  return std::stoull(j.at(key).get_ref<const std::string&>(), nullptr, 10);
}

}  // namespace

TolvarMetadata TolvarMetadata::Decode(const Slice& bytes) {
  uint8_t raw[kSize] = {};
  // At most kSize bytes are copied into a zeroed buffer. A shorter or null slice decodes its
  // missing tail as zeros, and bytes past kSize are ignored.
  if (bytes.data != nullptr) std::memcpy(raw, bytes.data, bytes.size < kSize ? bytes.size : kSize);
  TolvarMetadata m;
  m.metadataVersion = raw[kVersionAt];
  m.bySeqno = loadLE<uint64_t>(raw + kBySeqnoAt);
  m.cas = loadLE<uint64_t>(raw + kCasAt);
  m.revSeqno = loadLE<uint64_t>(raw + kRevSeqnoAt);
  m.exptime = loadLE<uint32_t>(raw + kExptimeAt);
  m.flags = loadLE<uint32_t>(raw + kFlagsAt);
  m.valueSize = loadLE<uint32_t>(raw + kValueSizeAt);
  m.vbid = loadLE<uint16_t>(raw + kVbidAt);
  m.datatype = raw[kDatatypeAt];
  const uint8_t packed = raw[kBitsAt];
  // Example: packed 0x19 gives deleted 1, deleteSource 0, operation (0x19>>2)&3 = 2, durability
  // (0x19>>4)&3 = 1.
  m.deleted = field(packed, kDeletedShift, kOneBit);
  m.deleteSource = field(packed, kDeleteSourceShift, kOneBit);
  m.operation = field(packed, kOperationShift, kTwoBits);
  m.durability = field(packed, kDurabilityShift, kTwoBits);
  return m;
}

void TolvarMetadata::EncodeTo(char* out) const {
  uint8_t raw[kSize] = {};
  raw[kVersionAt] = metadataVersion;
  storeLE(raw + kBySeqnoAt, bySeqno);
  storeLE(raw + kCasAt, cas);
  storeLE(raw + kRevSeqnoAt, revSeqno);
  storeLE(raw + kExptimeAt, exptime);
  storeLE(raw + kFlagsAt, flags);
  storeLE(raw + kValueSizeAt, valueSize);
  storeLE(raw + kVbidAt, vbid);
  raw[kDatatypeAt] = datatype;
  // Masking drops bits that do not fit, so an operation of 5 is stored as 1.
  raw[kBitsAt] = static_cast<uint8_t>(((deleted & kOneBit) << kDeletedShift) |
                                      ((deleteSource & kOneBit) << kDeleteSourceShift) |
                                      ((operation & kTwoBits) << kOperationShift) |
                                      ((durability & kTwoBits) << kDurabilityShift));
  // out must have room for kSize bytes.
  std::memcpy(out, raw, kSize);
}

std::string TolvarMetadata::Encode() const {
  // The result has exactly kSize bytes and may contain NULs.
  std::string out(kSize, '\0');
  EncodeTo(out.data());
  return out;
}

TolvarMetadata GetTolvarMetadata(const Slice& meta) {
  // The assert is gone in NDEBUG builds. A shorter slice then still decodes, with zeros for the
  // missing part.
  assert(meta.size >= TolvarMetadata::kSize);
  return TolvarMetadata::Decode(meta);
}

void to_json(nlohmann::json& j, const TolvarMetadata& m) {
  // The uint8_t fields are promoted to int, so std::to_string gives digits rather than characters.
  j = nlohmann::json{
      {"metadataVersion", std::to_string(m.metadataVersion)},
      {"bySeqno", std::to_string(m.bySeqno)},
      {"cas", std::to_string(m.cas)},
      {"revSeqno", std::to_string(m.revSeqno)},
      {"exptime", std::to_string(m.exptime)},
      {"flags", std::to_string(m.flags)},
      {"valueSize", std::to_string(m.valueSize)},
      {"vbid", std::to_string(m.vbid)},
      {"datatype", std::to_string(m.datatype)},
      {"deleted", std::to_string(m.deleted)},
      {"deleteSource", std::to_string(m.deleteSource)},
      {"operation", std::to_string(m.operation)},
      {"durability", std::to_string(m.durability)},
  };
}

void from_json(const nlohmann::json& j, TolvarMetadata& m) {
  m.metadataVersion = static_cast<uint8_t>(readNumber(j, "metadataVersion"));
  m.bySeqno = readNumber(j, "bySeqno");
  m.cas = readNumber(j, "cas");
  m.revSeqno = readNumber(j, "revSeqno");
  m.exptime = static_cast<uint32_t>(readNumber(j, "exptime"));
  m.flags = static_cast<uint32_t>(readNumber(j, "flags"));
  m.valueSize = static_cast<uint32_t>(readNumber(j, "valueSize"));
  // The cast keeps only the low bits, so "70000" for vbid becomes 4464.
  m.vbid = static_cast<uint16_t>(readNumber(j, "vbid"));
  m.datatype = static_cast<uint8_t>(readNumber(j, "datatype"));
  // The flag fields are masked to the same widths EncodeTo packs.
  m.deleted = static_cast<uint8_t>(readNumber(j, "deleted") & kOneBit);
  m.deleteSource = static_cast<uint8_t>(readNumber(j, "deleteSource") & kOneBit);
  m.operation = static_cast<uint8_t>(readNumber(j, "operation") & kTwoBits);
  m.durability = static_cast<uint8_t>(readNumber(j, "durability") & kTwoBits);
}

std::string ToString(const TolvarMetadata& m) {
  // Only three fields, written as JSON numbers instead of strings.
  return nlohmann::json{{"bySeqno", m.bySeqno}, {"deleted", m.deleted}, {"valueSize", m.valueSize}}.dump();
}

// The full record in the string form of to_json, dumped compactly.
std::string ToExtendedString(const TolvarMetadata& m) { return nlohmann::json(m).dump(); }

std::ostream& operator<<(std::ostream& os, const TolvarMetadata& m) { return os << nlohmann::json(m); }

}  // namespace krill
