#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "libkrill/wal_offset.h"

// Log record types and the view of one record. The byte layout is described at the
// top of wal/log_rec.cc, which builds records.
namespace krill::wal {

// A 4-bit value stored in the low bits of the record's type byte.
enum walRecType : uint8_t {
  BeginTx = 0,
  EndTx = 1,
  AbortTx = 2,
  Insert = 3,
  Replace = 4,
  Delete = 5,
  LocalInsert = 6,
  LocalDelete = 7,
  Rollback = 8,
};

// The type's name, or "" for a value outside 0 to 8.
std::string walRecTypeString(int type);

// Bytes before the piece offsets: checksum, recChecksum, recSize and the type byte.
constexpr uint32_t LogRecFixedSize = 13;
// The smallest possible record: the fixed part and one piece offset.
constexpr uint32_t LogRecMinSize = 17;
// The piece count lives in three bits.
constexpr uint32_t LogRecMaxPieces = 7;
// Buffer images begin and end on multiples of this.
constexpr uint32_t LogBlockSize = 4096;
// Offsets are 32-bit: no image of a segment may end past the last 4096 boundary below
// 4 GiB, where the segment's tail would wrap to 0.
constexpr uint64_t MaxSegmentEnd = (uint64_t(1) << 32) - LogBlockSize;

constexpr uint32_t LogRecHdrSize(uint32_t npieces) { return LogRecFixedSize + 4 * npieces; }
// The size of a record holding the pieces.
uint64_t SizeOfRecord(const std::vector<Slice*>& pieces);

constexpr uint64_t RoundUpToBlock(uint64_t n) {
  return (n + LogBlockSize - 1) / LogBlockSize * LogBlockSize;
}

// A read-only view of one record in memory. Accessors other than the checksum fields
// and recSize may be used only after Check passed: until then the piece offsets are
// not trusted.
// Thread-safety: a plain view; safe to share while nobody changes the bytes.
class LogRec {
 public:
  // REQUIRES: at least LogRecMinSize bytes readable at data, and recSize bytes once
  // the caller has compared recSize with the space it has.
  explicit LogRec(const char* data) : data(data) {}

  uint32_t Checksum() const;
  uint32_t RecChecksum() const;
  uint32_t RecSize() const;
  walRecType RecType() const;
  bool LastRec() const;
  uint32_t NPieces() const;
  // Offset of piece i from the start of the piece data. REQUIRES: i < NPieces().
  uint32_t PieceOffset(uint32_t i) const;
  // Piece i as a view into the record. REQUIRES: Check passed and i < NPieces().
  Slice Piece(uint32_t i) const;
  const char* Data() const { return data; }

  // OK when both checksums match and the pieces lie inside the record (at least one
  // piece, offsets never running backwards or past recSize); otherwise Corruption
  // whose message is pos.String(), whatever the failed test.
  Status Check(const WALOffset& pos) const;
  // The header checksum over the record's current bytes.
  uint32_t ComputeChecksum() const;
  uint32_t ComputeRecChecksum() const;

  // At least one piece, and the piece offsets never run backwards or past recSize.
  // REQUIRES: recSize bytes readable at data.
  bool PiecesInside() const;

  std::string String() const;
  // String with each piece's length and bytes.
  std::string StringLong() const;

  // Builds a record of `size` bytes (SizeOfRecord(pieces)) at dst, lastRec clear.
  // REQUIRES: 1 to 7 pieces, size bytes writable at dst.
  static void Encode(char* dst, walRecType type, const std::vector<Slice*>& pieces, uint32_t size);
  // Sets lastRec on the record at rec and recomputes its header checksum; the bit is
  // outside the record checksum, so that checksum stays valid.
  static void MarkLast(char* rec);

 private:
  std::string head() const;

  const char* data;
};

// Checks the record at `offset` of a segment image whose valid part is `extent` bytes:
// at least LogRecMinSize bytes must remain, recSize must be at least LogRecMinSize and
// end inside the extent, then LogRec::Check. Corruption carries pos.String().
Status CheckRecordAt(const char* base, uint64_t extent, uint32_t offset, const WALOffset& pos);

}  // namespace krill::wal
