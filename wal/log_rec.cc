// Write-ahead log record and buffer image format.
//
// A record (all integers little-endian, no alignment, n = number of pieces, 1 to 7):
//
//   offset      width  field
//   0           4      checksum     crc32c (seed 0) of bytes 4..16
//   4           4      recChecksum  crc32c (seed 0) of bytes 17..recSize-1
//   8           4      recSize      13 + 4*n + total piece length
//   12          1      type byte    bits 0-3 record type, bit 4 lastRec, bits 5-7 n
//   13          4*n    piece offsets, uint32 each: offset i is the total length of
//                      pieces 0..i-1 (so the first is 0), counted from byte 13 + 4*n
//   13 + 4*n    rest   the pieces back to back
//
// The header checksum covers recChecksum, recSize, the type byte and the first piece
// offset, so it is computed last; flipping lastRec only needs the header checksum
// again. Piece i < n-1 is offset(i+1) - offset(i) long; the last piece runs to recSize.
//
// A segment file "wal.<id>" is a sequence of buffer images. An image starts at a
// multiple of 4096 and spans whole 4096-byte blocks:
//
//   record, record, ..., record (lastRec set), padding to the next multiple of 4096
//
// The padding (0 to 4095 bytes) is whatever the write buffer held. Records never span
// two images; a record larger than the write buffer is alone in an image of its own
// rounded-up size. A reader steps from a lastRec record to the next 4096 boundary.
// Offsets are 32-bit: no image ends past 2^32 - 4096, the writer begins a new segment
// first (in the middle of a transaction if it must).

#include "wal/log_rec.h"

#include <cstring>

#include "platform/crc32c.h"

namespace krill::wal {

namespace {

uint32_t load32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

void store32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = char((v >> (8 * i)) & 0xff);
}

uint32_t crcOf(const char* p, size_t n) {
  return crc32c(reinterpret_cast<const unsigned char*>(p), n, 0);
}

constexpr uint8_t lastRecBit = 0x10;
constexpr uint32_t headerCrcStart = 4;
constexpr uint32_t headerCrcLen = LogRecMinSize - headerCrcStart;  // 13 bytes

}  // namespace

std::string walRecTypeString(int type) {
  static const char* const names[] = {"BeginTx", "EndTx",      "AbortTx",     "Insert",  "Replace",
                                      "Delete",  "LocalInsert", "LocalDelete", "Rollback"};
  if (type < 0 || type > 8) return "";
  return names[type];
}

uint64_t SizeOfRecord(const std::vector<Slice*>& pieces) {
  uint64_t size = LogRecHdrSize(uint32_t(pieces.size()));
  for (const Slice* p : pieces) size += p->size;
  return size;
}

uint32_t LogRec::Checksum() const { return load32(data); }
uint32_t LogRec::RecChecksum() const { return load32(data + 4); }
uint32_t LogRec::RecSize() const { return load32(data + 8); }
walRecType LogRec::RecType() const { return walRecType(uint8_t(data[12]) & 0x0f); }
bool LogRec::LastRec() const { return (uint8_t(data[12]) & lastRecBit) != 0; }
uint32_t LogRec::NPieces() const { return uint8_t(data[12]) >> 5; }
uint32_t LogRec::PieceOffset(uint32_t i) const { return load32(data + LogRecFixedSize + 4 * i); }

Slice LogRec::Piece(uint32_t i) const {
  const uint32_t n = NPieces();
  const uint32_t start = PieceOffset(i);
  const uint32_t end = i + 1 < n ? PieceOffset(i + 1) : RecSize() - LogRecHdrSize(n);
  return Slice(data + LogRecHdrSize(n) + start, end - start);
}

uint32_t LogRec::ComputeChecksum() const { return crcOf(data + headerCrcStart, headerCrcLen); }

uint32_t LogRec::ComputeRecChecksum() const {
  return crcOf(data + LogRecMinSize, RecSize() - LogRecMinSize);
}

bool LogRec::PiecesInside() const {
  const uint32_t n = NPieces();
  const uint32_t size = RecSize();
  if (n == 0 || LogRecHdrSize(n) > size) return false;
  const uint32_t dataLen = size - LogRecHdrSize(n);
  uint32_t prev = 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t off = PieceOffset(i);
    if (off < prev || off > dataLen) return false;
    prev = off;
  }
  return true;
}

Status LogRec::Check(const WALOffset& pos) const {
  // A good checksum over bad piece offsets can only come from a faulty writer, but the
  // slices handed out must stay inside the record whatever the bytes say.
  // recSize is only trusted once the header checksum passed; below the smallest record
  // the record checksum's range would run backwards past the record.
  if (ComputeChecksum() != Checksum() || RecSize() < LogRecMinSize ||
      ComputeRecChecksum() != RecChecksum() || !PiecesInside()) {
    return Status(Status::Corruption, pos.String());
  }
  return Status();
}

std::string LogRec::head() const {
  return "LogRec: recSize " + std::to_string(RecSize()) + " checksum " + std::to_string(Checksum()) +
         " recChecksum " + std::to_string(RecChecksum()) + " recType " +
         std::to_string(int(RecType())) + " lastRec " + (LastRec() ? "1" : "0") + " npieces " +
         std::to_string(NPieces());
}

std::string LogRec::String() const {
  std::string s = head();
  for (uint32_t i = 0; i < NPieces(); i++) {
    s += " piece " + std::to_string(i + 1) + " (" + std::to_string(PieceOffset(i)) + ")";
  }
  return s;
}

std::string LogRec::StringLong() const {
  std::string s = head();
  for (uint32_t i = 0; i < NPieces(); i++) {
    Slice p = Piece(i);
    s += " piece " + std::to_string(i + 1) + " (" + std::to_string(p.size) + ")";
    s.append(p.data, p.size);
    s += "\n";
  }
  return s;
}

void LogRec::Encode(char* dst, walRecType type, const std::vector<Slice*>& pieces, uint32_t size) {
  const auto n = uint32_t(pieces.size());
  store32(dst + 8, size);
  dst[12] = char((uint8_t(type) & 0x0f) | uint8_t(n << 5));
  char* offsets = dst + LogRecFixedSize;
  char* out = dst + LogRecHdrSize(n);
  uint32_t off = 0;
  for (uint32_t i = 0; i < n; i++) {
    store32(offsets + 4 * i, off);
    if (pieces[i]->size > 0) std::memcpy(out + off, pieces[i]->data, pieces[i]->size);
    off += uint32_t(pieces[i]->size);
  }
  store32(dst + 4, crcOf(dst + LogRecMinSize, size - LogRecMinSize));
  store32(dst, crcOf(dst + headerCrcStart, headerCrcLen));
}

void LogRec::MarkLast(char* rec) {
  rec[12] = char(uint8_t(rec[12]) | lastRecBit);
  store32(rec, crcOf(rec + headerCrcStart, headerCrcLen));
}

Status CheckRecordAt(const char* base, uint64_t extent, uint32_t offset, const WALOffset& pos) {
  if (offset > extent || extent - offset < LogRecMinSize) {
    return Status(Status::Corruption, pos.String());
  }
  LogRec rec(base + offset);
  const uint32_t size = rec.RecSize();
  if (size < LogRecMinSize || size > extent - offset) {
    return Status(Status::Corruption, pos.String());
  }
  return rec.Check(pos);
}

}  // namespace krill::wal
