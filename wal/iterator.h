#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "libkrill/wal_offset.h"
#include "wal/wal.h"

namespace krill {

// Sequential reader of the log, used by recovery. Each segment is read once (mapped, or
// copied when the log is read-only: see wal::SegmentBytes) and records are handed out
// as views into those bytes, which stay valid until the iterator is destroyed.
// Thread-safety: one iterator at a time reads a log (the bytes it holds live on the
// shared segments), and the log is neither written nor trimmed while it is alive.
class WALIterator {
 public:
  // Positions on the record at start; start.SegID 0 means the lowest segment. A start
  // at or past the end of a segment moves on to the next one, as Next does.
  WALIterator(WAL* wal, WALOffset start);
  ~WALIterator();
  WALIterator(const WALIterator&) = delete;
  WALIterator& operator=(const WALIterator&) = delete;

  bool Valid() const { return !done && rec != nullptr && status.IsOK(); }
  void Next();
  // The current record's type and pieces. Entries beyond GetNPieces() are left as they
  // were. REQUIRES: Valid().
  void GetRecord(WAL::walRecType& type, std::vector<Slice>& pieces) const;
  WALOffset GetOffset() const { return offset; }
  int GetNPieces() const;
  Status GetStatus() const { return status; }

 private:
  using SegmentMap = std::map<uint32_t, std::unique_ptr<WALSegment>>;

  // The bytes of the current segment that hold records.
  uint64_t extent() const;
  bool mapSegment();
  void checkRecord();
  void nextSegment();

  WAL* wal;
  Logger* logger;
  const char* base = nullptr;
  WALSegment* segment = nullptr;
  WALOffset offset;
  const char* rec = nullptr;
  SegmentMap::iterator segIter;
  bool done = false;
  Status status;
};

}  // namespace krill
