/*
 * Unit tests for the record encodings in krill/value.h: the 8-byte sequence-number key, the
 * key-index and sequence-index record values, the inline-or-separated value rule, and the key,
 * meta and value length limits. Most cases encode a record, compare its bytes with a spaced hex
 * golden string, then decode it back and check each field. Decoders are also fed every truncation
 * and several damaged headers and must answer Corruption. The last test ties the length limits to
 * real records and to an lsm Memtable, so the limits stay ones the trees can store.
 */
#include "krill/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lsm/comparator.h"
#include "lsm/memtable.h"
#include "lsm/mvcc.h"

namespace krill {
namespace {

using namespace std::string_view_literals;

using namespace std::string_literals;

// Renders each byte as two lowercase hex digits, separated by single spaces, so bytes 0x6d 0x31
// give "6d 31" and an empty slice gives "". Golden strings below depend on this exact form.
std::string hex(const Slice& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size; i++) {
    if (i) out += ' ';
    const auto b = static_cast<uint8_t>(s.data[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A slice of the given size whose bytes are never read: the length checks look only at
// sizes, so limits in the gigabytes can be tested without the memory.
Slice sized(size_t n) {
  // Static, so the pointer stays valid after return; only its address and the requested size are
  // used.
  static const char byte = 0;
  return Slice(&byte, n);
}

TEST(SeqnoKeyTest, BigEndianSoByteOrderIsNumericOrder) {
  char buf[kSeqnoKeySize];
  EXPECT_EQ(hex(encodeSeqno(1, buf)), "00 00 00 00 00 00 00 01");
  EXPECT_EQ(hex(encodeSeqno(0x0102030405060708ull, buf)), "01 02 03 04 05 06 07 08");
  EXPECT_EQ(decodeSeqno(Slice(buf, 8)), 0x0102030405060708ull);

  char a[kSeqnoKeySize];
  char b[kSeqnoKeySize];
  // Each pair differs in a way little-endian bytes would order wrongly: 255 is ff 00.. and 256 is
  // 00 01.. first-byte-first, but big-endian gives ..00 ff before ..01 00, so the comparison
  // follows the numbers.
  const uint64_t pairs[][2] = {{1, 2}, {255, 256}, {0xFFFFFFFFull, 0x100000000ull}, {0, ~0ull}};
  for (const auto& p : pairs) {
    EXPECT_LT(compareSlice(encodeSeqno(p[0], a), encodeSeqno(p[1], b)), 0) << p[0] << " " << p[1];
  }

  uint64_t seqno = 0;
  ASSERT_EQ(decodeSeqnoKey(encodeSeqno(42, a), seqno).String(), "OK");
  EXPECT_EQ(seqno, 42u);
  // Sizes 0, 7 and 9 sit on both sides of the 8-byte key, and the error text must name the actual
  // size.
  for (size_t size : {size_t(0), size_t(7), size_t(9)}) {
    std::vector<char> key(size, '\x01');
    EXPECT_EQ(decodeSeqnoKey(Slice(key.data(), key.size()), seqno).String(),
              "Corruption: sequence-index key of " + std::to_string(size) + " bytes, expected 8");
  }
}

TEST(KeyIndexValueTest, GoldenBytesAndRoundTrip) {
  struct Case {
    const char* name;
    std::string meta;
    std::string value;
    bool isInline;
    const char* golden;
  };
  // Per the goldens, the header is 4 bytes of little-endian value length, 2 of meta length, an
  // inline flag at offset 6 and one more byte, followed by the meta and then the value only when
  // inline; 300 becomes 2c 01.
  const std::vector<Case> cases = {
      {"inline", "m1", "abc", true, "03 00 00 00 02 00 01 00 6d 31 61 62 63"},
      {"separated keeps only the length", "m1", std::string(300, 'v'), false,
       "2c 01 00 00 02 00 00 00 6d 31"},
      {"empty meta and value", "", "", true, "00 00 00 00 00 00 01 00"},
  };
  // Pre-filled so a passing case shows that encoding overwrites the string instead of appending to
  // it.
  std::string out = "stale bytes that must be replaced";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    encodeKeyIndexValue(out, c.meta, c.value, c.isInline);
    EXPECT_EQ(hex(out), c.golden);

    KeyIndexRecord record;
    ASSERT_EQ(decodeKeyIndexValue(out, record).String(), "OK");
    EXPECT_EQ(record.valueLen, c.value.size());
    EXPECT_EQ(record.meta.ToString(), c.meta);
    EXPECT_EQ(record.isInline, c.isInline);
    // A separated record keeps the value's length but none of its bytes, so the decoded value is
    // empty.
    EXPECT_EQ(record.value.ToString(), c.isInline ? c.value : "");
  }
}

TEST(SeqIndexValueTest, GoldenBytesAndRoundTrip) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* golden;
    SeqRecordKind kind;
    std::string key;
    std::string value;
  };
  std::string doc;
  std::string inlineDoc;
  std::string deletion;
  encodeSeqIndexDocument(doc, "k"sv, "vv"sv);
  encodeSeqIndexDocument(inlineDoc, "key"sv, ""sv);
  encodeSeqIndexDeletion(deletion, "k"sv, "md"sv);
  // The delta encodes into this caller buffer and returns a slice over it, copied out right away
  // with ToString.
  char deltaBuf[kDeltaValueSize];
  const std::string delta = encodeSeqIndexDelta(1000, deltaBuf).ToString();

  // Goldens show a kind byte (0 document, 1 deletion, 2 delta), a 2-byte key length, a 4-byte
  // value length, then key and value; the delta value e8 03 00 00 is 1000 little-endian, and a
  // deletion's value holds its meta.
  const std::vector<Case> cases = {
      {"document with separated value", doc, "00 01 00 02 00 00 00 6b 76 76",
       SeqRecordKind::Document, "k", "vv"},
      {"document whose value is inline", inlineDoc, "00 03 00 00 00 00 00 6b 65 79",
       SeqRecordKind::Document, "key", ""},
      {"deletion keeps its metadata", deletion, "01 01 00 02 00 00 00 6b 6d 64",
       SeqRecordKind::Deletion, "k", "md"},
      {"delta", delta, "02 00 00 04 00 00 00 e8 03 00 00", SeqRecordKind::Delta, "",
       "\xe8\x03\x00\x00"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.bytes), c.golden);
    SeqIndexRecord record;
    ASSERT_EQ(decodeSeqIndexValue(c.bytes, record).String(), "OK");
    EXPECT_EQ(record.kind, c.kind);
    EXPECT_EQ(record.key.ToString(), c.key);
    EXPECT_EQ(record.value.ToString(), c.value);
    // Only a delta carries a superseded length, decoded from its 4-byte value (1000 here); other
    // kinds report 0.
    EXPECT_EQ(record.supersededValueLen, c.kind == SeqRecordKind::Delta ? 1000u : 0u);
  }
}

// Every proper prefix of a valid record, and each kind of damaged header, is
// Corruption. The bytes sit in exactly sized heap blocks, so a decoder reading past the
// end is caught by the address sanitizer.
TEST(RecordDecodeTest, TruncatedAndGarbageBytesAreCorruption) {
  std::string keyInline;
  std::string keySeparated;
  std::string seqDoc;
  std::string seqDeletion;
  encodeKeyIndexValue(keyInline, "meta"sv, "value"sv, true);
  encodeKeyIndexValue(keySeparated, "meta"sv, std::string(100, 'v'), false);
  encodeSeqIndexDocument(seqDoc, "key"sv, "value"sv);
  encodeSeqIndexDeletion(seqDeletion, "key"sv, "meta"sv);
  char deltaBuf[kDeltaValueSize];
  const std::string seqDelta = encodeSeqIndexDelta(7, deltaBuf).ToString();

  auto decodeKey = [](const std::vector<char>& b) {
    KeyIndexRecord r;
    return decodeKeyIndexValue(Slice(b.data(), b.size()), r);
  };
  auto decodeSeq = [](const std::vector<char>& b) {
    SeqIndexRecord r;
    return decodeSeqIndexValue(Slice(b.data(), b.size()), r);
  };
  // Copies exactly n bytes into a fresh vector, so any read past n leaves the heap block.
  auto bytes = [](const std::string& s, size_t n) { return std::vector<char>(s.begin(), s.begin() + n); };

  // std::as_const gives const pointers, matching &seqDelta so the braced list has one element
  // type.
  for (const std::string* r : {&std::as_const(keyInline), &std::as_const(keySeparated)}) {
    for (size_t n = 0; n < r->size(); n++) {
      EXPECT_EQ(decodeKey(bytes(*r, n)).ErrorCode(), Status::Corruption) << hex(*r) << " cut at " << n;
    }
  }
  for (const std::string* r : {&std::as_const(seqDoc), &std::as_const(seqDeletion), &seqDelta}) {
    for (size_t n = 0; n < r->size(); n++) {
      EXPECT_EQ(decodeSeq(bytes(*r, n)).ErrorCode(), Status::Corruption) << hex(*r) << " cut at " << n;
    }
  }

  struct Damage {
    const char* name;
    std::string bytes;
  };
  // Overwrites with.size() bytes starting at offset at, keeping the record's length.
  auto spoil = [](std::string s, size_t at, std::string with) { return s.replace(at, with.size(), with); };
  // The offsets follow the header layout: 6 is the inline flag, 4 the meta length (here 255), 0
  // the value length (here 4294967295).
  const std::vector<Damage> keyDamage = {
      {"inline flag 2", spoil(keyInline, 6, "\x02")},
      {"meta length past the end", spoil(keyInline, 4, "\xff\x00"s)},
      {"inline value length that would wrap", spoil(keyInline, 0, "\xff\xff\xff\xff")},
      {"separated record with trailing bytes", keySeparated + "x"},
      {"inline record with trailing bytes", keyInline + "x"},
  };
  for (const auto& d : keyDamage) {
    EXPECT_EQ(decodeKey(bytes(d.bytes, d.bytes.size())).ErrorCode(), Status::Corruption) << d.name;
  }
  // For sequence records offset 0 is the kind, 1 the key length and 3 the value length; a delta
  // must have no key and a value of exactly 4 bytes.
  const std::vector<Damage> seqDamage = {
      {"unknown kind", spoil(seqDoc, 0, "\x03")},
      {"key length past the end", spoil(seqDoc, 1, "\xff\xff")},
      {"value length past the end", spoil(seqDoc, 3, "\xff\xff\xff\xff")},
      {"trailing bytes", seqDeletion + "x"},
      {"delta with a key", "\x02\x01\x00\x04\x00\x00\x00k\x07\x00\x00\x00"s},
      {"delta with a 3-byte value", "\x02\x00\x00\x03\x00\x00\x00\x07\x00\x00"s},
  };
  for (const auto& d : seqDamage) {
    EXPECT_EQ(decodeSeq(bytes(d.bytes, d.bytes.size())).ErrorCode(), Status::Corruption) << d.name;
  }
}

TEST(InlineRuleTest, ThresholdOnBothSides) {
  // A default-constructed std::function is empty, the case with no host test.
  const ValueSeparableFunc none;
  const ValueSeparableFunc yes = [](const Slice&) { return true; };
  const ValueSeparableFunc keepInline = [](const Slice& meta) { return meta.ToString() != "pinned"; };

  struct Case {
    const char* name;
    // A reference is enough because none, yes and keepInline outlive the cases vector.
    const ValueSeparableFunc& separable;
    std::string meta;
    size_t valueLen;
    bool isInline;
  };
  const std::vector<Case> cases = {
      {"one below MinValueSize", none, "m", 31, true},
      {"at MinValueSize", none, "m", 32, false},
      {"empty value", none, "m", 0, true},
      {"host allows separation", yes, "m", 32, false},
      {"host allows separation, small value", yes, "m", 31, true},
      {"host keeps this document inline", keepInline, "pinned", 1 << 20, true},
      {"host test asked per document", keepInline, "other", 1 << 20, false},
  };
  for (const auto& c : cases) {
    // With no test, or one that allows separation, the threshold stays 32: values of 31 bytes or
    // fewer stay inline and 32 is separated.
    const int32_t threshold = inlineThreshold(32, c.separable, c.meta);
    EXPECT_EQ(isValueInline(c.valueLen, threshold), c.isInline) << c.name;
  }
  // A host test that refuses separation raises the threshold to INT32_MAX, so even a 1 MiB value
  // stays inline.
  EXPECT_EQ(inlineThreshold(32, keepInline, "pinned"sv), 2147483647);
}

TEST(LengthLimitTest, EachFieldAtItsLimit) {
  struct Case {
    const char* name;
    size_t key;
    size_t meta;
    size_t value;
    const char* refusedField;  // null: accepted
  };
  // Beyond what the 4-byte value length in a record can hold.
  const size_t fourGiB = size_t(1) << 32;
  const std::vector<Case> cases = {
      {"longest key the trees hold", kMaxKeySize, 0, 0, nullptr},
      {"one byte over the trees' versioned-key limit", kMaxKeySize + 1, 0, 0, "key"},
      {"key filling the 16-bit length", 65535, 0, 0, "key"},
      {"key one past the 16-bit length", 65536, 0, 0, "key"},
      {"meta filling the 16-bit length", 0, 65535, 0, nullptr},
      {"meta one past the 16-bit length", 0, 65536, 0, "meta"},
      {"largest value", 0, 0, kMaxValueSize, nullptr},
      {"value one past the limit", 0, 0, kMaxValueSize + 1, "value"},
      {"value of 4 GiB", 0, 0, fourGiB, "value"},
      {"all fields at their limits", kMaxKeySize, kMaxMetaSize, kMaxValueSize, nullptr},
      {"key is reported before meta and value", 65536, 65536, fourGiB, "key"},
      {"meta is reported before value", 1, 65536, fourGiB, "meta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Slices from sized cost no memory however large the lengths.
    Status s = checkLengths(sized(c.key), sized(c.meta), sized(c.value));
    if (c.refusedField == nullptr) {
      EXPECT_EQ(s.String(), "OK");
      continue;
    }
    EXPECT_EQ(s.ErrorCode(), Status::Invalid);
    // rfind with position 0 only matches at the start, checking the message begins with the
    // refused field's name.
    EXPECT_EQ(s.Message().rfind(std::string(c.refusedField) + " of ", 0), 0u) << s.Message();
  }
  // Values a write refuses may still be read back from files written before the limit
  // was lowered; only what no record can describe is damage.
  EXPECT_EQ(checkStoredLengths(Slice(), Slice(), sized(kMaxValueSize + 1)).String(), "OK");
  // Stored values are judged only against kMaxRecordValueSize, the most a record can describe, so
  // one byte more is refused.
  EXPECT_EQ(checkStoredLengths(Slice(), Slice(), sized(kMaxRecordValueSize)).String(), "OK");
  EXPECT_EQ(checkStoredLengths(Slice(), Slice(), sized(kMaxRecordValueSize + 1)).ErrorCode(), Status::Invalid);
  // A 65536-byte key cannot fit the 2-byte key length, so even a stored one is refused.
  EXPECT_EQ(checkStoredLengths(sized(65536), Slice(), Slice()).ErrorCode(), Status::Invalid);
  EXPECT_EQ(checkLengths(sized(65536)).String(),
            "Invalid: key of 65536 bytes is longer than the limit of 65526 bytes");
  EXPECT_EQ(checkLengths(Slice(), sized(65536)).String(),
            "Invalid: meta of 65536 bytes is longer than the limit of 65535 bytes");
}

// The limits are what the stored records can describe: records built from fields at
// their limits read back with the same lengths, and the longest key is one the trees'
// memory tables accept as a versioned key.
TEST(LengthLimitTest, RecordsAtTheLimitsReadBackWhole) {
  const std::string key(kMaxKeySize, 'k');
  const std::string meta(kMaxMetaSize, 'm');
  // The three length checks pass together at the limits, and encoding below builds real records
  // from these fields.
  ASSERT_EQ(checkLengths(key, meta, "v"sv).String(), "OK"sv);

  std::string out;
  encodeKeyIndexValue(out, meta, "v"sv, true);
  KeyIndexRecord keyRecord;
  ASSERT_EQ(decodeKeyIndexValue(out, keyRecord).String(), "OK");
  EXPECT_EQ(keyRecord.meta.size, kMaxMetaSize);

  // Reuses out; the deletion encoding replaces the key-index bytes rather than appending.
  encodeSeqIndexDeletion(out, key, meta);
  SeqIndexRecord seqRecord;
  ASSERT_EQ(decodeSeqIndexValue(out, seqRecord).String(), "OK");
  EXPECT_EQ(seqRecord.key.size, kMaxKeySize);
  // A deletion stores its meta as the value, so the full 65535 bytes come back.
  EXPECT_EQ(seqRecord.value.size, kMaxMetaSize);

  // Adding the longest key as a versioned entry must not throw, which keeps kMaxKeySize within
  // what the memtable accepts.
  Memtable memtable(KeyVersionCompare(compareSlice), 0, nullptr);
  EXPECT_NO_THROW(memtable.Add(Operation::Update, 1, key, "v"sv));
}

}  // namespace
}  // namespace krill
