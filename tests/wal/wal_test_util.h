#pragma once

// Helpers shared by the log tests: records and images assembled by hand (so the tests
// do not trust the encoder they check), segment files, and reading a whole log back.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/crc32c.h"
#include "wal/iterator.h"
#include "wal/wal.h"
#include "support/raw_file.h"

namespace krill {
inline void PrintTo(const WALOffset& o, std::ostream* os) { *os << o.String(); }
}  // namespace krill

namespace krill::test {

inline void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = char((v >> (8 * i)) & 0xff);
}

inline uint32_t crcOf(const std::string& s, size_t from, size_t len) {
  return crc32c(reinterpret_cast<const unsigned char*>(s.data() + from), len, 0);
}

// A record laid out byte by byte: checksum, recChecksum, recSize, type byte, piece
// offsets, pieces. Checksums are computed over the final bytes unless told otherwise.
struct HandRecord {
  uint8_t type = 3;
  std::vector<std::string> pieces{"payload"};
  bool lastRec = false;

  std::string Bytes() const {
    const size_t n = pieces.size();
    std::string r(13 + 4 * n, '\0');
    uint32_t off = 0;
    for (size_t i = 0; i < n; i++) {
      put32(r, 13 + 4 * i, off);
      off += uint32_t(pieces[i].size());
    }
    for (const auto& p : pieces) r += p;
    put32(r, 8, uint32_t(r.size()));
    r[12] = char(type | (lastRec ? 0x10 : 0) | (n << 5));
    Seal(r);
    return r;
  }

  // Recomputes the checksums of a record held in r at `at` (the record checksum only
  // when recSize leaves room for it).
  static void Seal(std::string& r, size_t at = 0) {
    uint32_t size = uint8_t(r[at + 8]) | uint8_t(r[at + 9]) << 8 | uint8_t(r[at + 10]) << 16 |
                    uint32_t(uint8_t(r[at + 11])) << 24;
    if (size >= 17) put32(r, at + 4, crcOf(r, at + 17, size - 17));
    put32(r, at, crcOf(r, at + 4, 13));
  }
};

// One buffer image: the records, lastRec on the last, zero padding to 4096.
inline std::string Image(std::vector<HandRecord> recs) {
  recs.back().lastRec = true;
  std::string img;
  for (const auto& r : recs) img += r.Bytes();
  img.resize((img.size() + 4095) / 4096 * 4096, '\0');
  return img;
}

inline HandRecord Rec(const std::string& payload, uint8_t type = 3) {
  return HandRecord{type, {payload}, false};
}

struct ReadRecord {
  WAL::walRecType type;
  std::vector<std::string> pieces;
  WALOffset offset;
};

struct ReadResult {
  std::vector<ReadRecord> records;
  Status status;
};

// Every record from start (the log's start offset by default, so that offsets carry
// real segment ids) to the end of the log, and the status the iterator ended on.
inline ReadResult ReadLog(WAL& wal, std::optional<WALOffset> from = std::nullopt) {
  WALOffset start;
  if (from) {
    start = *from;
  } else {
    wal.GetStartOffset(start);
  }
  ReadResult out;
  WALIterator it(&wal, start);
  std::vector<Slice> pieces;
  for (; it.Valid(); it.Next()) {
    ReadRecord r;
    it.GetRecord(r.type, pieces);
    for (int i = 0; i < it.GetNPieces(); i++) r.pieces.push_back(pieces[size_t(i)].ToString());
    r.offset = it.GetOffset();
    out.records.push_back(std::move(r));
  }
  out.status = it.GetStatus();
  return out;
}

inline WAL::WALConfig Config(const std::string& path, int numBuffers = 1) {
  WAL::WALConfig c;
  c.Path = path;
  c.NumBuffers = numBuffers;
  c.LogLevel = "critical";
  return c;
}

// Appends one record with the given pieces.
inline Status Append(WAL& wal, WAL::walRecType type, const std::vector<std::string>& pieces,
                     WALOffset& out) {
  std::vector<Slice> slices(pieces.begin(), pieces.end());
  std::vector<Slice*> ptrs;
  for (auto& s : slices) ptrs.push_back(&s);
  return wal.AddRecord(type, ptrs, out);
}

}  // namespace krill::test
