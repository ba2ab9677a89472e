#pragma once

// The records the engine stores in a kvstore's three trees, the rule that decides where
// a document's value lives, and the length limits every write is held to. The layouts
// are described byte by byte at the top of krill/value.cc.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "lsm/mvcc.h"
#include "wal/log_rec.h"

namespace krill {

// ---- Sequence-index keys -------------------------------------------------------------

constexpr size_t kSeqnoKeySize = 8;

// Writes seqno big-endian into the 8 bytes at out and returns a Slice over them.
Slice encodeSeqno(uint64_t seqno, char* out);
// REQUIRES: key.size >= 8 (only the first 8 bytes are read).
uint64_t decodeSeqno(const Slice& key);
// The same for bytes read from storage: Corruption unless the key is exactly 8 bytes.
Status decodeSeqnoKey(const Slice& key, uint64_t& seqno);

// ---- Key-index values ----------------------------------------------------------------

constexpr size_t kKeyIndexHeaderSize = 8;

// A key-index value taken apart; the slices point into the decoded bytes.
struct KeyIndexRecord {
  // Length of the document's value, wherever it is kept.
  uint32_t valueLen = 0;
  Slice meta;
  // The value follows the metadata in this record; otherwise it is in the sequence index.
  bool isInline = false;
  // The inline value; empty when the value is kept in the sequence index.
  Slice value;
};

// Replaces out by the key-index value of a document. With isInline the value is stored
// after the metadata; otherwise only its length is. REQUIRES: checkLengths passed.
void encodeKeyIndexValue(std::string& out, const Slice& meta, const Slice& value, bool isInline);
// The same record without its inline value: the bytes that precede it. A write stores
// the head and the value side by side (LSMTree::Do's valueTail), never joined in a
// buffer of its own, so a large inline value is copied once.
void encodeKeyIndexHead(std::string& out, const Slice& meta, size_t valueLen, bool isInline);
// Corruption unless the bytes are exactly one key-index value.
Status decodeKeyIndexValue(const Slice& bytes, KeyIndexRecord& out);

// ---- Sequence-index values -----------------------------------------------------------

constexpr size_t kSeqIndexHeaderSize = 7;
// The whole delta value: header and the 4-byte superseded value length.
constexpr size_t kDeltaValueSize = 11;

enum class SeqRecordKind : uint8_t {
  Document = 0,
  Deletion = 1,
  Delta = 2,
};

// A sequence-index value taken apart; the slices point into the decoded bytes.
struct SeqIndexRecord {
  SeqRecordKind kind = SeqRecordKind::Document;
  // The document key; empty for a delta.
  Slice key;
  // A document's separated value (empty when the value is inline in the key index), a
  // deletion's metadata, or a delta's 4-byte superseded value length.
  Slice value;
  // Of a delta only: the superseded document's separated value length, 0 when inline.
  uint32_t supersededValueLen = 0;
};

// Replaces out by a document's record; value is empty when the value is kept inline.
// REQUIRES: checkLengths passed.
void encodeSeqIndexDocument(std::string& out, const Slice& key, const Slice& value);
// The same record up to its value part, which the caller stores right after it (as in
// encodeKeyIndexHead); valueLen is the length of that value part.
void encodeSeqIndexDocumentHead(std::string& out, const Slice& key, size_t valueLen);
// Replaces out by a deletion's record, which keeps the deletion's metadata.
// REQUIRES: checkLengths passed.
void encodeSeqIndexDeletion(std::string& out, const Slice& key, const Slice& meta);
// Writes the 11-byte delta that retires a superseded version into out and returns a
// Slice over it.
Slice encodeSeqIndexDelta(uint32_t supersededValueLen, char* out);
// Corruption unless the bytes are exactly one sequence-index value of a known kind; a
// delta must be the 11-byte form.
Status decodeSeqIndexValue(const Slice& bytes, SeqIndexRecord& out);

// ---- Where a document's value lives --------------------------------------------------

// The host's test whether a document's value may leave the key index; empty means yes.
using ValueSeparableFunc = std::function<bool(const Slice& meta)>;

// The inline threshold of one document: minValueSize, or 2147483647 (every value inline)
// when isValueSeparable is set and answers false for the metadata.
int32_t inlineThreshold(int32_t minValueSize, const ValueSeparableFunc& isValueSeparable,
                        const Slice& meta);

// A value stays in the key index when its length, read as a signed 32-bit number, is
// below the threshold. Lengths of 2 GiB or more therefore read as negative and stay
// inline; the stored records still describe them exactly.
inline bool isValueInline(size_t valueLen, int32_t threshold) {
  return static_cast<int32_t>(static_cast<uint32_t>(valueLen)) < threshold;
}

// ---- Length limits -------------------------------------------------------------------

// A key is stored with a 16-bit length in the sequence index, and in the trees as a
// versioned key (the key and a 9-byte suffix) whose length the memory tables and table
// blocks keep in 16 bits: 65526 bytes at most.
constexpr size_t kMaxKeySize = 65535 - kVersionSuffixSize;
// Metadata is stored with a 16-bit length.
constexpr size_t kMaxMetaSize = 65535;
// Values are stored with a 32-bit length, and every record that carries a value (the
// sequence-index record, the log's Replace record with its five pieces) must fit a
// 32-bit length too, with the longest key and metadata beside it; the log keeps one
// 4096-byte block of headroom below that.
constexpr size_t kMaxRecordValueSize = 0xFFFFFFFFull - wal::LogBlockSize - wal::LogRecHdrSize(5) -
                                       kSeqnoKeySize - kDeltaValueSize - kMaxKeySize - kMaxMetaSize;
// The largest value a write accepts: 1 GiB. Until its memory table is written, a value
// is held by the host, by the memory table and, for a moment each, by the log's buffer
// or the table's block and its compressed form: about four times the value at the
// peak, so a 1 GiB value fits a host of 8 GiB beside everything else it runs. Stored
// records describe values up to kMaxRecordValueSize, and files holding such values
// written before this limit still read and replay.
constexpr size_t kMaxValueSize = size_t(1) << 30;
static_assert(kMaxValueSize <= kMaxRecordValueSize);

// OK when key, meta and value fit every record they will be written into; otherwise
// Invalid naming the first field too long, for example
// "key of 65527 bytes is longer than the limit of 65526 bytes". A write calls it before
// it logs or applies anything; fields a write does not have are passed empty.
Status checkLengths(const Slice& key, const Slice& meta = Slice(), const Slice& value = Slice());
// The same test for a record read back from the log: values up to kMaxRecordValueSize,
// which files written before the write limit was lowered may hold.
Status checkStoredLengths(const Slice& key, const Slice& meta, const Slice& value);

}  // namespace krill
