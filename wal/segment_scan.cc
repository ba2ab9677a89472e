#include "wal/segment_scan.h"

#include <algorithm>
#include <optional>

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

// Some sector that [from, to) touches may have lost bytes of the range: it reads as
// zeros from a point before `to` to its end, as far as the file holds it. That is a
// sector lost whole, or one the power cut caught while it was being written, which
// kept a prefix of its bytes; blocks of one write land in any order, so it may be any
// sector of the write, with later ones landed.
bool touchesLostBytes(const char* base, uint64_t size, uint64_t from, uint64_t to) {
  for (uint64_t sector = from / SectorSize * SectorSize; sector < std::min(to, size); sector += SectorSize) {
    const uint64_t sectorEnd = std::min(sector + SectorSize, size);
    uint64_t zerosFrom = sectorEnd;
    while (zerosFrom > sector && base[zerosFrom - 1] == 0) --zerosFrom;
    if (zerosFrom < sectorEnd && zerosFrom < to) return true;
  }
  return false;
}

// Where the run of zeros that reaches the end of the file begins (the end of the file
// when its last byte is not zero). The torn write is the last one made, so the end of
// the file is the end of that write: a write that stopped part way leaves zeros from
// where it stopped.
uint64_t zeroTailStart(const char* base, uint64_t size) {
  uint64_t at = size;
  while (at > 0 && base[at - 1] == 0) --at;
  return at;
}

// The type byte of the record at `at` holds its piece count, so it is never zero in a
// record that landed. Read as zero with only zeros after it in its sector, it lies in a
// sector that landed in part (a prefix of its new bytes, then the old zeros) or not at
// all. REQUIRES: at + LogRecMinSize <= size.
bool typeByteLost(const char* base, uint64_t size, uint64_t at) {
  const uint64_t type = at + LogRecFixedSize - 1;
  const uint64_t sectorEnd = std::min(size, (type / SectorSize + 1) * SectorSize);
  return std::all_of(base + type, base + sectorEnd, [](char c) { return c == 0; });
}

// The record at `at` fails its checks although a write cut short cannot have broken it:
// it was written, and then damaged. A torn write loses whole sectors (zeros), keeps only
// a prefix of a sector (zeros after it), any of its sectors, or stops: its bytes from
// some point on read as zeros to the end of the write, or are missing. So a record is
// torn only when its failing bytes can lie in lost bytes (touchesLostBytes), past where
// the write stopped, or past the end of the file; the zeros must begin inside the
// record, not in the padding after it:
// - a header that fails (its checksum, or a length below the smallest record) is torn
//   when it reads as zeros, is cut short, some of its first 13 bytes lie in lost bytes,
//   or its type byte was lost (above). The first piece offset is always 0, so losing
//   the bytes that hold only that cannot break the header.
// - a header that checks vouches for the record's length and piece count. The other
//   piece offsets are header too, written with it: offsets that cannot be right (one
//   running backwards or past the record) were damaged unless lost bytes touch them or
//   the write stopped inside them.
// - otherwise the failing bytes may be anywhere: the record is torn when it runs past
//   the end of the file, touches lost bytes, or the write stopped inside it.
// A value may hold zeros of its own; only where the header leaves the failing bytes
// unknown does such a run (a zero sector, or zeros up to a sector's end) make a failing
// record look torn.
bool writtenButDamaged(const char* base, uint64_t size, uint64_t at) {
  if (size - at < LogRecMinSize) return false;
  if (std::all_of(base + at, base + at + LogRecMinSize, [](char c) { return c == 0; })) return false;
  LogRec rec(base + at);
  if (rec.ComputeChecksum() != rec.Checksum() || rec.RecSize() < LogRecMinSize) {
    return !touchesLostBytes(base, size, at, at + LogRecFixedSize) && !typeByteLost(base, size, at);
  }
  if (rec.RecSize() > size - at) return false;
  const uint64_t end = at + rec.RecSize();
  const uint64_t stopped = zeroTailStart(base, size);
  if (!rec.PiecesInside()) {
    const uint64_t offsetsEnd = std::min<uint64_t>(end, at + LogRecHdrSize(rec.NPieces()));
    // No offset past the first, which the header checksum covers: a writer never made it.
    if (offsetsEnd <= at + LogRecMinSize) return true;
    return !touchesLostBytes(base, size, at + LogRecMinSize, offsetsEnd) && stopped >= offsetsEnd;
  }
  return !touchesLostBytes(base, size, at, end) && stopped >= end;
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

// Where the image holding the damaged record at `from` is first seen to end: past the
// first record at or after `from`, below `limit`, that closes an image. Headers that
// check vouch for their record's length and lastRec bit, so the walk follows them from
// `from`; past a header that fails, it looks at every byte for the next record that
// checks whole. Whatever landed of a torn final image is that image's own, and its one
// lastRec record is its last, so log after the end found here cannot be part of it.
// 0 when no record closes an image below limit.
uint64_t firstImageEnd(const char* base, uint64_t size, uint64_t from, uint64_t limit, uint32_t segID) {
  const uint64_t searchEnd = std::min(limit, size);
  uint64_t at = from;
  bool trusted = headerChecks(base, size, at);
  for (;;) {
    if (!trusted) {
      ++at;
      // The header's checksum sifts the candidates cheaply before a whole record is checked.
      while (at + LogRecMinSize <= searchEnd && !(headerChecks(base, size, at) && checks(base, size, at, segID))) {
        ++at;
      }
      if (at + LogRecMinSize > searchEnd) return 0;
    }
    const LogRec rec(base + at);
    if (rec.LastRec()) return RoundUpToBlock(at + rec.RecSize());
    at += rec.RecSize();
    trusted = headerChecks(base, size, at);
  }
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
//    starts at validEnd and spans at most maxImage bytes (or one oversized record), with
//    exactly one lastRec record, its last; a power cut may land its blocks in any order.
//    Whatever of it landed is its own, so log that can only have been written after it
//    proves the damage is not the tail: a valid record at a 4096 boundary at or past
//    validEnd + maxImage, or at or past the end of the first image seen to close after
//    the damage (firstImageEnd), or valid records from such a boundary that run past
//    validEnd + maxImage. Then Corruption. Valid log that may still belong to the final
//    image proves nothing: a lost block of that image reads exactly like a lost block of
//    the image before it followed by a whole later image, and the tear wins, with every
//    valid record from validEnd on cut. That happens when the damage hides where its
//    image ends (the header of its last record lost, and no record after it closing an
//    image) and only one image, ending within one write's reach, follows it: then up to
//    maxImage less that image's size of log that was synced goes with the tear, since an
//    image records nothing of the images before it (a zeroed stretch of several images
//    reads as the lost start of one).
// 2. Damaged record: a crash during the image's write loses whole 512-byte sectors of
//    it, which read back as zeros, keeps only a prefix of a sector, or stops, leaving
//    zeros or the file's end behind. A record it hits has its failing bytes where
//    writtenButDamaged's rule allows. A record whose failing bytes lie in bytes that
//    were written was written and then damaged, e.g. by a flipped bit: Corruption, even
//    in the final image, whose records Sync may already have reported durable, and even
//    when the record closes that image.
// 3. Otherwise the final image is torn: it never finished writing, so none of its
//    records was reported durable, and it is cut at validEnd.
//
// A value's own zeros can pass for lost bytes: a record holding a zero sector, or zeros
// up to the end of a sector or before the padding, that fails its record checksum reads
// as torn when it is in the final image, and so does one whose flipped piece offset
// still lies within the record. Other flipped header bytes are never hidden that way.
// Whether a torn tail may be cut also depends on how far the log's readers had
// persisted it, which WAL::JudgeDamageFrom judges.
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
  uint64_t imageLimit = uint64_t(scan.validEnd) + std::max<uint64_t>(maxImage, LogBlockSize);
  // An oversized record is written as an image of its own, as long as it is.
  if (headerChecks(base, size, scan.validEnd)) {
    const uint64_t recordEnd = uint64_t(scan.validEnd) + LogRec(base + scan.validEnd).RecSize();
    imageLimit = std::max(imageLimit, RoundUpToBlock(recordEnd));
  }
  std::optional<uint64_t> damagedImageEnd;
  uint64_t b = RoundUpToBlock(uint64_t(scan.badRecord) + 1);
  while (b + LogRecMinSize <= size) {
    if (!checks(base, size, b, segID)) {
      b += LogBlockSize;
      continue;
    }
    if (scan.resumeAt == 0) scan.resumeAt = uint32_t(b);
    if (scan.firstValidAfter == 0) scan.firstValidAfter = uint32_t(b);
    if (!damagedImageEnd) damagedImageEnd = firstImageEnd(base, size, scan.badRecord, imageLimit, segID);
    if (b >= imageLimit || (*damagedImageEnd != 0 && b >= *damagedImageEnd)) {
      // Log past the end of the one image the final write made: written by a later
      // write, so the damage is not a tear.
      scan.damage = SegmentScan::Damage::DamageBeforeLaterLog;
      resumeAfterImage(scan, base, segID);
      return scan;
    }
    uint64_t at = b;
    while (checks(base, size, at, segID)) {
      const bool last = LogRec(base + at).LastRec();
      at = nextRecord(base, at);
      if (last) break;
    }
    if (at > imageLimit) {
      // Records that run past the final write's reach: whatever lies between the damage
      // and them was written by earlier writes, as a stretch lost before an image too
      // large to share one write with it is.
      scan.damage = SegmentScan::Damage::DamageBeforeLaterLog;
      resumeAfterImage(scan, base, segID);
      return scan;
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
