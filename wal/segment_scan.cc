#include "wal/segment_scan.h"

#include <algorithm>

#include "libkrill/wal_offset.h"
#include "wal/log_rec.h"

namespace krill::wal {

namespace {

// The header at `at` checks and gives a length that lies inside the file; the payload
// is not looked at.
bool headerChecks(const char* base, uint64_t size, uint64_t at) {
  if (at >= size || size - at < LogRecMinSize) return false;
  LogRec rec(base + at);
  return rec.ComputeChecksum() == rec.Checksum() && rec.RecSize() >= LogRecMinSize && rec.RecSize() <= size - at;
}

bool checks(const char* base, uint64_t size, uint64_t at, uint32_t segID) {
  if (at >= size || size - at < LogRecMinSize) return false;
  return CheckRecordAt(base, size, uint32_t(at), WALOffset{segID, uint32_t(at)}).IsOK();
}

// Where the record after the one at `at` begins: right after it, or at the next 4096
// boundary when it closes its image. REQUIRES: the record's size was checked.
uint64_t nextRecord(const char* base, uint64_t at) {
  LogRec rec(base + at);
  const uint64_t end = at + rec.RecSize();
  return rec.LastRec() ? RoundUpToBlock(end) : end;
}

bool zeroPage(const char* base, uint64_t page) {
  return std::all_of(base + page, base + page + LogBlockSize, [](char c) { return c == 0; });
}

// A record that was written whole but no longer checks: its header checks, its length
// lies inside the file, none of the pages it covers reads as a lost (all-zero) page, and
// what follows it is intact (the next record checks, or it closes its image and the
// image's padding is there).
bool damagedWholeRecord(const char* base, uint64_t size, uint64_t at, uint32_t segID) {
  if (!headerChecks(base, size, at)) return false;
  LogRec rec(base + at);
  const uint64_t recSize = rec.RecSize();
  for (uint64_t page = at / LogBlockSize * LogBlockSize; page < at + recSize && page + LogBlockSize <= size;
       page += LogBlockSize) {
    if (zeroPage(base, page)) return false;
  }
  const uint64_t next = nextRecord(base, at);
  if (rec.LastRec()) return next <= size;
  return checks(base, size, next, segID);
}

// Where the image holding the record at `at` ends, told from the record's own header
// and the records after it: the header checks, and the records that follow it check up
// to the one that closes the image, whose padding lies inside the file. Every length on
// the way is vouched for by a header checksum, so only a payload may be damaged (and
// only the first record's). 0 when the image's end cannot be told.
uint64_t imageEnd(const char* base, uint64_t size, uint64_t at, uint32_t segID) {
  if (!headerChecks(base, size, at)) return 0;
  for (;;) {
    const bool last = LogRec(base + at).LastRec();
    at = nextRecord(base, at);
    if (last) return at <= size ? at : 0;
    if (!checks(base, size, at, segID)) return 0;
  }
}

// The end of the image holding the record at `at`, whose header fails its check, when
// that image was written whole all the same: records that check follow the damaged one
// up to the record that closes the image, whose padding lies inside the file. A write
// cut short cannot leave that behind a header it never wrote: the pages it lost read as
// zeros, so a header that reads as zeros, or an all-zero page between it and the
// records that check, still tells a tear. Without its header the damaged record's
// length is unknown, so the record after it is looked for at every byte below `limit`;
// the first one that checks decides. 0 when the image is not known to be whole.
uint64_t imageEndPastDamagedHeader(const char* base, uint64_t size, uint64_t at, uint64_t limit, uint32_t segID) {
  if (size - at < LogRecMinSize) return 0;
  if (std::all_of(base + at, base + at + LogRecMinSize, [](char c) { return c == 0; })) return 0;
  LogRec rec(base + at);
  if (rec.ComputeChecksum() == rec.Checksum()) return 0;
  const uint64_t searchEnd = std::min(limit, size);
  uint64_t next = at + LogRecMinSize;
  // The header's checksum sifts the candidates cheaply before a whole record is checked.
  while (next + LogRecMinSize <= searchEnd && !(headerChecks(base, size, next) && checks(base, size, next, segID))) {
    ++next;
  }
  if (next + LogRecMinSize > searchEnd) return 0;
  for (uint64_t page = at / LogBlockSize * LogBlockSize; page < next; page += LogBlockSize) {
    if (page + LogBlockSize <= size && zeroPage(base, page)) return 0;
  }
  return imageEnd(base, size, next, segID);
}

// Past a damaged record whose image can be delimited, a walk goes on at the image's end:
// a tear right after the damaged image is then found where it begins, as it is found
// in a log without the damage.
void resumeAfterImage(SegmentScan& scan, const char* base, uint32_t segID) {
  const uint64_t end = imageEnd(base, scan.size, scan.badRecord, segID);
  if (end == 0) return;
  scan.resumeAt = end < scan.size ? uint32_t(end) : 0;
  scan.resumeAtImageStart = true;
}

}  // namespace

// How damage is told apart, once the walk from the segment's start has stopped at the
// first record that fails its checks (or at the end of the file inside an image):
//
// 1. Later log: a torn write is the last write made, and one write is one image that
//    starts at validEnd and spans at most maxImage bytes, with exactly one lastRec
//    record, its last. So a valid record beginning at or past validEnd + maxImage, or
//    any valid record after a run of valid records that reached a lastRec record (a
//    complete image follows), means the damage is not the tail: Corruption.
// 2. Damaged record: a crash loses or leaves stale whole pages of the image being
//    written (unwritten pages past the old end of the file read back as zeros), so the
//    record it hits fails its header check, runs past the end of the file, covers an
//    all-zero page, or is followed by bytes that do not check. A record whose header and
//    length are plausible, that covers no all-zero page and is followed by a record that
//    checks (or closes its image with the padding present) was written whole and then
//    damaged, e.g. by a flipped bit: Corruption, even in the final image, whose records
//    Sync may already have reported durable. So was a record whose header fails, when
//    its header is not zeros, no all-zero page lies between it and the next record that
//    checks, and the records from there on close the image with its padding present.
// 3. Otherwise the final image is torn: it never finished writing, so none of its
//    records was reported durable, and it is cut at validEnd.
//
// A flipped bit in the header of the record that closes the final image, or stale
// non-zero pages in a torn image, fall outside the tells above: the first reads as a
// torn tail (nothing after it shows the image whole), the second as a damaged record
// (the open is refused, nothing is cut). Whether a torn tail may be cut also depends on
// how far the log's readers had persisted it, which WAL::CheckDamageFrom judges.
SegmentScan ScanSegment(uint32_t segID, const char* base, uint64_t size, uint64_t maxImage, uint32_t start) {
  SegmentScan scan;
  scan.size = size;
  scan.validEnd = start;
  uint64_t pos = start;
  while (pos < size) {
    if (!checks(base, size, pos, segID)) {
      scan.hasBadRecord = true;
      scan.badRecord = uint32_t(pos);
      break;
    }
    const bool last = LogRec(base + pos).LastRec();
    pos = nextRecord(base, pos);
    if (last) {
      // Records complete but padding missing: the image write was still cut short.
      if (pos > size) break;
      scan.validEnd = uint32_t(pos);
    }
  }
  if (scan.validEnd == size) return scan;
  scan.damage = SegmentScan::Damage::TornTail;
  // Cut short with every record intact: nothing can follow the end of the file.
  if (!scan.hasBadRecord) return scan;

  // Records before the bad one may sit on 4096 boundaries inside the torn image, so the
  // search for later log starts after the bad record.
  const uint64_t imageLimit = uint64_t(scan.validEnd) + std::max<uint64_t>(maxImage, LogBlockSize);
  bool pastFinalImage = false;
  uint64_t b = RoundUpToBlock(uint64_t(scan.badRecord) + 1);
  while (b + LogRecMinSize <= size) {
    if (!checks(base, size, b, segID)) {
      b += LogBlockSize;
      continue;
    }
    if (scan.resumeAt == 0) scan.resumeAt = uint32_t(b);
    if (b >= imageLimit || pastFinalImage) {
      scan.damage = SegmentScan::Damage::DamageBeforeLaterLog;
      scan.firstValidAfter = uint32_t(b);
      resumeAfterImage(scan, base, segID);
      return scan;
    }
    uint64_t at = b;
    while (checks(base, size, at, segID)) {
      const bool last = LogRec(base + at).LastRec();
      at = nextRecord(base, at);
      if (last) {
        pastFinalImage = true;
        break;
      }
    }
    b = std::max(RoundUpToBlock(at), b + LogBlockSize);
  }

  if (damagedWholeRecord(base, size, scan.badRecord, segID)) {
    scan.damage = SegmentScan::Damage::BadRecord;
    resumeAfterImage(scan, base, segID);
  } else if (const uint64_t end = imageEndPastDamagedHeader(base, size, scan.badRecord, imageLimit, segID)) {
    scan.damage = SegmentScan::Damage::BadRecord;
    scan.resumeAt = end < size ? uint32_t(end) : 0;
    scan.resumeAtImageStart = true;
  }
  return scan;
}

}  // namespace krill::wal
