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

// The unit in which storage loses a write cut short by a power failure: a sector it
// did not write reads back as zeros, whole. A page of the image may be kept in part.
constexpr uint64_t SectorSize = 512;

// Some sector that [from, to) touches reads as zeros, as far as the file holds it: a
// sector the write may have lost.
bool touchesZeroSector(const char* base, uint64_t size, uint64_t from, uint64_t to) {
  for (uint64_t sector = from / SectorSize * SectorSize; sector < std::min(to, size); sector += SectorSize) {
    const char* end = base + std::min(sector + SectorSize, size);
    if (std::all_of(base + sector, end, [](char c) { return c == 0; })) return true;
  }
  return false;
}

// The record at `at` fails its checks although a write cut short cannot have broken it:
// it was written, and then damaged. A torn write loses whole sectors (zeros) or the
// file's end, so a record is torn only when the bytes that fail touch a zero sector or
// lie past the end of the file:
// - a header that fails (its checksum, or a length below the smallest record) is torn
//   when it reads as zeros, is cut short, or one of the sectors holding its first 13
//   bytes reads as zeros. The piece offset after them is always 0, so losing the sector
//   that holds only that cannot break the header.
// - a header that checks vouches for the record's length: the record is torn when it
//   runs past the end of the file or touches a zero sector anywhere.
// A value may hold zeros of its own; only where a header checks does such a run make a
// failing record look torn.
bool writtenButDamaged(const char* base, uint64_t size, uint64_t at) {
  if (size - at < LogRecMinSize) return false;
  if (std::all_of(base + at, base + at + LogRecMinSize, [](char c) { return c == 0; })) return false;
  LogRec rec(base + at);
  if (rec.ComputeChecksum() != rec.Checksum() || rec.RecSize() < LogRecMinSize) {
    return !touchesZeroSector(base, size, at, at + LogRecFixedSize);
  }
  if (rec.RecSize() > size - at) return false;
  return !touchesZeroSector(base, size, at, at + rec.RecSize());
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

// Where an image ends past the record at `at`, whose header fails its check. The
// record's length is unknown, so the next record that checks is looked for at every
// byte below `limit`, and the records from there on must close an image with its
// padding inside the file. That image is the damaged record's own, or a later one when
// the damaged record closed its image: either way its end is where an image begins. A
// zero sector between the two may be a torn image's start, which the records found
// after it do not vouch for. 0 when no end can be told.
uint64_t imageEndPastDamagedHeader(const char* base, uint64_t size, uint64_t at, uint64_t limit, uint32_t segID) {
  const uint64_t searchEnd = std::min(limit, size);
  uint64_t next = at + LogRecMinSize;
  // The header's checksum sifts the candidates cheaply before a whole record is checked.
  while (next + LogRecMinSize <= searchEnd && !(headerChecks(base, size, next) && checks(base, size, next, segID))) {
    ++next;
  }
  if (next + LogRecMinSize > searchEnd || touchesZeroSector(base, size, at, next)) return 0;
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
// 2. Damaged record: a crash during the image's write loses whole 512-byte sectors of
//    it, which read back as zeros, or the file's end. A record it hits has its failing
//    bytes in a zero sector or past the end of the file (writtenButDamaged gives the
//    rule). A record whose failing bytes lie in sectors that were written was written
//    and then damaged, e.g. by a flipped bit: Corruption, even in the final image, whose
//    records Sync may already have reported durable, and even when the record closes
//    that image.
// 3. Otherwise the final image is torn: it never finished writing, so none of its
//    records was reported durable, and it is cut at validEnd.
//
// A value's own run of zeros can pass for a lost sector: a record holding one that
// fails its record checksum reads as torn when it is in the final image. A flipped bit
// in a header is never hidden that way. Whether a torn tail may be cut also depends on
// how far the log's readers had persisted it, which WAL::JudgeDamageFrom judges.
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

  if (!writtenButDamaged(base, size, scan.badRecord)) return scan;
  scan.damage = SegmentScan::Damage::BadRecord;
  if (headerChecks(base, size, scan.badRecord)) {
    resumeAfterImage(scan, base, segID);
  } else if (const uint64_t end = imageEndPastDamagedHeader(base, size, scan.badRecord, imageLimit, segID)) {
    scan.resumeAt = end < size ? uint32_t(end) : 0;
    scan.resumeAtImageStart = true;
  }
  return scan;
}

}  // namespace krill::wal
