/*
 * Pins down the 41-byte encoding of TolvarMetadata: a version byte, then little-endian integers in
 * a fixed order, then a last byte packing four fields. That byte holds deleted in bit 0,
 * deleteSource in bit 1, operation in bits 2-3 and durability in bits 4-5. Decode reads short
 * input as if padded with zeros, and Encode keeps only the low bits that fit each packed field.
 * The JSON form holds all 13 fields as decimal strings and round-trips, while ToString gives a
 * compact three-field form with numbers.
 */
#include "util/metadata.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace krill {
namespace {

// A record whose every field has a distinct value, and its 41 bytes written by hand.
TolvarMetadata sample() {
  TolvarMetadata m;
  m.metadataVersion = 0x01;
  m.bySeqno = 0x1122334455667788ULL;
  m.cas = 0x0102030405060708ULL;
  m.revSeqno = 0xA1A2A3A4A5A6A7A8ULL;
  m.exptime = 0xB1B2B3B4;
  m.flags = 0xC1C2C3C4;
  m.valueSize = 0x00000400;
  m.vbid = 0xD1D2;
  m.datatype = 0xE1;
  m.deleted = 1;
  m.deleteSource = 0;
  m.operation = 2;
  m.durability = 3;
  return m;
}

// The last byte is 0x01 for deleted plus 2 << 2 for operation plus 3 << 4 for durability: 0x01 +
// 0x08 + 0x30 = 0x39.
const std::string kSampleBytes = std::string(
    "\x01"                              // metadataVersion
    "\x88\x77\x66\x55\x44\x33\x22\x11"  // bySeqno
    "\x08\x07\x06\x05\x04\x03\x02\x01"  // cas
    "\xA8\xA7\xA6\xA5\xA4\xA3\xA2\xA1"  // revSeqno
    "\xB4\xB3\xB2\xB1"                  // exptime
    "\xC4\xC3\xC2\xC1"                  // flags
    "\x00\x04\x00\x00"                  // valueSize
    "\xD2\xD1"                          // vbid
    "\xE1"                              // datatype
    "\x39",                             // deleted 1, deleteSource 0, operation 2, durability 3
    41);

TEST(TolvarMetadataTest, ByteLayout) {
  EXPECT_EQ(sample().Encode(), kSampleBytes);
  EXPECT_EQ(GetTolvarMetadata(kSampleBytes), sample());
}

TEST(TolvarMetadataTest, PackedBitsDecodeSeparately) {
  struct Case {
    uint8_t byte;
    uint8_t deleted, deleteSource, operation, durability;
  };
  const Case cases[] = {
      {0x01, 1, 0, 0, 0}, {0x02, 0, 1, 0, 0}, {0x0C, 0, 0, 3, 0},
      {0x30, 0, 0, 0, 3}, {0xC0, 0, 0, 0, 0},  // bits 6-7 are unused
      {0xFF, 1, 1, 3, 3},
  };
  for (const auto& c : cases) {
    std::string bytes = kSampleBytes;
    // Byte 40 is the packed byte; every byte before it keeps its sample value.
    bytes[40] = static_cast<char>(c.byte);
    TolvarMetadata m = GetTolvarMetadata(bytes);
    EXPECT_EQ(m.deleted, c.deleted) << int(c.byte);
    EXPECT_EQ(m.deleteSource, c.deleteSource) << int(c.byte);
    EXPECT_EQ(m.operation, c.operation) << int(c.byte);
    EXPECT_EQ(m.durability, c.durability) << int(c.byte);
    EXPECT_EQ(m.datatype, 0xE1);  // the neighbour byte is untouched
  }
}

TEST(TolvarMetadataTest, EncodeCutsBitFieldsToTheirWidths) {
  TolvarMetadata m;
  m.deleted = 3;     // one bit wide
  m.operation = 7;   // two bits wide
  const std::string bytes = m.Encode();
  // deleted 3 keeps its low bit and operation 7 keeps 3, so the byte is 0x01 | 0x0C = 0x0D.
  EXPECT_EQ(static_cast<uint8_t>(bytes[40]), 0x01 | (0x3 << 2));
}

TEST(TolvarMetadataTest, ShortInputIsReadZeroPadded) {
  // Nine bytes cover the version and bySeqno exactly, so cas and every later field read as zero.
  TolvarMetadata m = TolvarMetadata::Decode(Slice(kSampleBytes.data(), 9));
  EXPECT_EQ(m.metadataVersion, 0x01);
  EXPECT_EQ(m.bySeqno, 0x1122334455667788ULL);
  EXPECT_EQ(m.cas, 0u);
  EXPECT_EQ(m.deleted, 0);
}

TEST(TolvarMetadataTest, JSONForms) {
  const TolvarMetadata m = sample();
  nlohmann::json j = m;
  EXPECT_EQ(j.size(), 13u);
  for (const auto& [key, value] : j.items()) EXPECT_TRUE(value.is_string()) << key;
  // Numbers are written in decimal: 0x1122334455667788 is 1234605616436508552 and 0xD1D2 is 53714.
  EXPECT_EQ(j["bySeqno"], "1234605616436508552");
  EXPECT_EQ(j["vbid"], "53714");
  EXPECT_EQ(j["operation"], "2");
  EXPECT_EQ(j["durability"], "3");

  EXPECT_EQ(j.get<TolvarMetadata>(), m);
  // ToString keeps only bySeqno, deleted and valueSize, as JSON numbers; valueSize 0x400 is 1024.
  EXPECT_EQ(ToString(m), R"({"bySeqno":1234605616436508552,"deleted":1,"valueSize":1024})");
  EXPECT_EQ(ToExtendedString(m), j.dump());
  std::ostringstream os;
  os << m;
  EXPECT_EQ(os.str(), j.dump());
}

TEST(TolvarMetadataTest, FromJSONCutsToWidthAndRejectsBadInput) {
  nlohmann::json j = sample();
  j["vbid"] = "65537";     // 16-bit field
  j["operation"] = "6";    // 2-bit field
  // Out-of-range strings are cut to the field width. 65537 is 0x10001, so vbid keeps 1; 6 is
  // binary 110, so operation keeps binary 10, which is 2.
  TolvarMetadata m = j.get<TolvarMetadata>();
  EXPECT_EQ(m.vbid, 1);
  EXPECT_EQ(m.operation, 2);

  nlohmann::json missing = sample();
  missing.erase("cas");
  // A missing key throws out_of_range, and a number where a string is expected throws type_error.
  EXPECT_THROW(missing.get<TolvarMetadata>(), nlohmann::json::out_of_range);
  nlohmann::json number = sample();
  number["cas"] = 5;
  EXPECT_THROW(number.get<TolvarMetadata>(), nlohmann::json::type_error);
}

}  // namespace
}  // namespace krill
