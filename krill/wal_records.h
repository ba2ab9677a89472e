#pragma once

// The payloads of the engine's write-ahead log records: what commit batches and
// rollbacks write and what replay reads back. The piece layout of each record type is
// described at the top of krill/wal_records.cc; the record frame itself belongs to the
// log (wal/log_rec.cc).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "libkrill/wal_offset.h"
#include "wal/log_rec.h"

namespace krill {

// One engine log record's pieces by role. Roles a type does not use stay empty.
// A plain value of views: whoever builds it keeps the viewed bytes alive.
struct LogPayload {
  wal::walRecType type = wal::BeginTx;
  Slice key;
  Slice meta;
  Slice value;
  // Replace only: the superseded document's encoded sequence number (8 bytes) and the
  // 11-byte delta value that retires it.
  Slice oldSeqKey;
  Slice oldSeqValue;

  static LogPayload Insert(const Slice& key, const Slice& meta, const Slice& value);
  static LogPayload Replace(const Slice& key, const Slice& meta, const Slice& value,
                            const Slice& oldSeqKey, const Slice& oldSeqValue);
  static LogPayload Delete(const Slice& key, const Slice& meta);
  static LogPayload LocalInsert(const Slice& key, const Slice& value);
  static LogPayload LocalDelete(const Slice& key);
  // key = the commit id, value = the commit point's offset as compact JSON.
  static LogPayload Rollback(const Slice& commitId, const Slice& offsetJson);

  // Replaces out by pointers to this payload's pieces in record order, the form
  // WAL::AddRecord takes. The pointers are valid while this payload lives; reusing one
  // vector keeps the write path free of allocations.
  void Pieces(std::vector<Slice*>& out);
};

// Number of pieces a record of this type carries; 0 for a type the engine never writes.
size_t logPieceCount(wal::walRecType type);

// Fills out from the first nPieces entries of pieces (as WALIterator::GetRecord and
// GetNPieces give them). Corruption, naming the type, when the count does not match the
// type, a key or metadata is longer than any write could have logged, a BeginTx id is
// not 2 bytes, a commit id is not a decimal number, or a Replace's old sequence key or
// delta is malformed. A type outside 0 to 8 is Corruption too: replay skips such records
// before decoding them. The Rollback offset's JSON is checked by decodeRollbackOffset.
Status decodeLogPayload(wal::walRecType type, const std::vector<Slice>& pieces, size_t nPieces,
                        LogPayload& out);

// BeginTx: the kvstore id as 2 bytes little-endian, written into out.
Slice encodeKVStoreID(uint16_t id, char* out);
// REQUIRES: piece.size == 2 (decodeLogPayload checks it).
uint16_t decodeKVStoreID(const Slice& piece);

// EndTx and Rollback: a commit id is the kvstore's highest sequence number in decimal.
std::string encodeCommitId(uint64_t seqno);
// Corruption unless the bytes are 1 to 20 decimal digits whose value fits 64 bits.
Status parseCommitId(const Slice& text, uint64_t& seqno);

// Rollback: the offset as compact JSON, e.g. {"SegID":3,"SegOffset":4096}.
std::string encodeRollbackOffset(const WALOffset& offset);
// Corruption unless the text is a JSON object with unsigned 32-bit "SegID" and
// "SegOffset".
Status decodeRollbackOffset(const Slice& json, WALOffset& offset);

}  // namespace krill
