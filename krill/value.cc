// Records stored in a kvstore's trees. Integers are little-endian unless said otherwise.
//
// Sequence-index key: the document's sequence number, 8 bytes big-endian, so that the
// bytewise order of keys is the numeric order.
//
// Key-index value (key: the document key):
//
//   offset        width     field
//   0             4         valueLen   length of the document's value
//   4             2         metaLen    length of the metadata
//   6             1         inline     1: the value follows the metadata; 0: it is kept
//                                      in the sequence index
//   7             1         reserved   0
//   8             metaLen   meta
//   8 + metaLen   valueLen  value      only when inline is 1
//
// A deletion in the key index is the tree's delete operation with an empty value.
//
// Sequence-index value (key: the encoded sequence number):
//
//   offset        width     field
//   0             1         kind       0 document, 1 deletion, 2 delta
//   1             2         keyLen     length of the document key
//   3             4         valueLen   length of the value part
//   7             keyLen    key
//   7 + keyLen    valueLen  value part
//
//   kind 0, document: the key; the value part is the separated value, absent (valueLen
//           0) when the value is inline in the key index.
//   kind 1, deletion: the key; the value part is the deletion's metadata.
//   kind 2, delta:    keyLen 0, valueLen 4; the value part is the superseded document's
//           separated value length (0 when it was inline). 11 bytes in all, stored
//           under the superseded document's sequence number with the delta operation.
//
// Local-index value: the host's value exactly as given, with no header.

#include "krill/value.h"

#include <cstring>
#include <string>

#include "lsm/block_encoding.h"
#include "lsm/common.h"
#include "lsm/memtable.h"

namespace krill {

static_assert(kMaxKeySize == Memtable::kMaxUserKeySize,
              "a key the checks accept must fit the trees' memory tables");
static_assert(kMaxKeySize == 65526 && kMaxMetaSize == 65535 && kMaxValueSize == 1073741824ull,
              "the public header (Krill::CommitBatch) states these limits to hosts");

namespace {

constexpr int32_t kEverythingInline = 2147483647;

Status corrupt(const std::string& what) { return Status(Status::Corruption, what); }

Status tooLong(const char* field, size_t size, size_t limit) {
  return Status(Status::Invalid, std::string(field) + " of " + std::to_string(size) +
                                     " bytes is longer than the limit of " +
                                     std::to_string(limit) + " bytes");
}

// Writes the 7-byte sequence-index header and the key; returns where the value part goes.
// With room for the value part after the key only when withValue is set.
char* putSeqIndexHeader(std::string& out, SeqRecordKind kind, const Slice& key,
                        size_t valueLen, bool withValue = true) {
  out.resize(kSeqIndexHeaderSize + key.size + (withValue ? valueLen : 0));
  char* p = out.data();
  p[0] = static_cast<char>(kind);
  le::Put16(p + 1, static_cast<uint16_t>(key.size));
  le::Put32(p + 3, static_cast<uint32_t>(valueLen));
  if (key.size != 0) std::memcpy(p + kSeqIndexHeaderSize, key.data, key.size);
  return p + kSeqIndexHeaderSize + key.size;
}

}  // namespace

Slice encodeSeqno(uint64_t seqno, char* out) {
  EncodeSeqno(out, seqno);
  return Slice(out, kSeqnoKeySize);
}

uint64_t decodeSeqno(const Slice& key) { return DecodeSeqno(key.data); }

Status decodeSeqnoKey(const Slice& key, uint64_t& seqno) {
  if (key.size != kSeqnoKeySize) {
    return corrupt("sequence-index key of " + std::to_string(key.size) + " bytes, expected 8");
  }
  seqno = DecodeSeqno(key.data);
  return Status();
}

void encodeKeyIndexHead(std::string& out, const Slice& meta, size_t valueLen, bool isInline) {
  out.resize(kKeyIndexHeaderSize + meta.size);
  char* p = out.data();
  le::Put32(p, static_cast<uint32_t>(valueLen));
  le::Put16(p + 4, static_cast<uint16_t>(meta.size));
  p[6] = isInline ? 1 : 0;
  p[7] = 0;
  if (meta.size != 0) std::memcpy(p + kKeyIndexHeaderSize, meta.data, meta.size);
}

void encodeKeyIndexValue(std::string& out, const Slice& meta, const Slice& value, bool isInline) {
  encodeKeyIndexHead(out, meta, value.size, isInline);
  if (isInline) out.append(value.data, value.size);
}

Status decodeKeyIndexValue(const Slice& bytes, KeyIndexRecord& out) {
  if (bytes.size < kKeyIndexHeaderSize) {
    return corrupt("key-index value of " + std::to_string(bytes.size) +
                   " bytes is shorter than its 8-byte header");
  }
  const char* p = bytes.data;
  const uint32_t valueLen = le::Get32(p);
  const uint16_t metaLen = le::Get16(p + 4);
  const auto flag = static_cast<uint8_t>(p[6]);
  if (flag > 1) return corrupt("key-index value has inline flag " + std::to_string(flag));
  const bool isInline = flag == 1;
  // Computed in 64 bits: a damaged valueLen must not wrap the sum.
  const uint64_t expected = kKeyIndexHeaderSize + uint64_t(metaLen) + (isInline ? valueLen : 0);
  if (bytes.size != expected) {
    return corrupt("key-index value of " + std::to_string(bytes.size) + " bytes, expected " +
                   std::to_string(expected) + " (meta " + std::to_string(metaLen) + ", value " +
                   std::to_string(valueLen) + (isInline ? " inline)" : " separated)"));
  }
  out.valueLen = valueLen;
  out.meta = Slice(p + kKeyIndexHeaderSize, metaLen);
  out.isInline = isInline;
  out.value = isInline ? Slice(p + kKeyIndexHeaderSize + metaLen, valueLen) : Slice();
  return Status();
}

void encodeSeqIndexDocumentHead(std::string& out, const Slice& key, size_t valueLen) {
  putSeqIndexHeader(out, SeqRecordKind::Document, key, valueLen, false);
}

void encodeSeqIndexDocument(std::string& out, const Slice& key, const Slice& value) {
  char* v = putSeqIndexHeader(out, SeqRecordKind::Document, key, value.size);
  if (value.size != 0) std::memcpy(v, value.data, value.size);
}

void encodeSeqIndexDeletion(std::string& out, const Slice& key, const Slice& meta) {
  char* v = putSeqIndexHeader(out, SeqRecordKind::Deletion, key, meta.size);
  if (meta.size != 0) std::memcpy(v, meta.data, meta.size);
}

Slice encodeSeqIndexDelta(uint32_t supersededValueLen, char* out) {
  out[0] = static_cast<char>(SeqRecordKind::Delta);
  le::Put16(out + 1, 0);
  le::Put32(out + 3, 4);
  le::Put32(out + 7, supersededValueLen);
  return Slice(out, kDeltaValueSize);
}

Status decodeSeqIndexValue(const Slice& bytes, SeqIndexRecord& out) {
  if (bytes.size < kSeqIndexHeaderSize) {
    return corrupt("sequence-index value of " + std::to_string(bytes.size) +
                   " bytes is shorter than its 7-byte header");
  }
  const char* p = bytes.data;
  const auto kind = static_cast<uint8_t>(p[0]);
  if (kind > static_cast<uint8_t>(SeqRecordKind::Delta)) {
    return corrupt("sequence-index value of unknown kind " + std::to_string(kind));
  }
  const uint16_t keyLen = le::Get16(p + 1);
  const uint32_t valueLen = le::Get32(p + 3);
  const uint64_t expected = kSeqIndexHeaderSize + uint64_t(keyLen) + valueLen;
  if (bytes.size != expected) {
    return corrupt("sequence-index value of " + std::to_string(bytes.size) + " bytes, expected " +
                   std::to_string(expected) + " (kind " + std::to_string(kind) + ", key " +
                   std::to_string(keyLen) + ", value " + std::to_string(valueLen) + ")");
  }
  const bool isDelta = kind == static_cast<uint8_t>(SeqRecordKind::Delta);
  if (isDelta && (keyLen != 0 || valueLen != 4)) {
    return corrupt("sequence-index delta with key " + std::to_string(keyLen) + " and value " +
                   std::to_string(valueLen) + " bytes, expected 0 and 4");
  }
  out.kind = static_cast<SeqRecordKind>(kind);
  out.key = Slice(p + kSeqIndexHeaderSize, keyLen);
  out.value = Slice(p + kSeqIndexHeaderSize + keyLen, valueLen);
  out.supersededValueLen = isDelta ? le::Get32(out.value.data) : 0;
  return Status();
}

int32_t inlineThreshold(int32_t minValueSize, const ValueSeparableFunc& isValueSeparable,
                        const Slice& meta) {
  if (isValueSeparable && !isValueSeparable(meta)) return kEverythingInline;
  return minValueSize;
}

Status checkLengths(const Slice& key, const Slice& meta, const Slice& value) {
  if (key.size > kMaxKeySize) return tooLong("key", key.size, kMaxKeySize);
  if (meta.size > kMaxMetaSize) return tooLong("meta", meta.size, kMaxMetaSize);
  if (value.size > kMaxValueSize) return tooLong("value", value.size, kMaxValueSize);
  return Status();
}

Status checkStoredLengths(const Slice& key, const Slice& meta, const Slice& value) {
  Status s = checkLengths(key, meta);
  if (s.IsOK() && value.size > kMaxRecordValueSize) return tooLong("value", value.size, kMaxRecordValueSize);
  return s;
}

}  // namespace krill
