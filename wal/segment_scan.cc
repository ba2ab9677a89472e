#include "wal/segment_scan.h"

#include "libkrill/wal_offset.h"
#include "wal/log_rec.h"

namespace krill::wal {

SegmentScan ScanSegment(uint32_t segID, const char* base, uint64_t size) {
  SegmentScan scan;
  scan.size = size;
  uint64_t pos = 0;
  while (pos < size) {
    if (!CheckRecordAt(base, size, uint32_t(pos), WALOffset{segID, uint32_t(pos)}).IsOK()) {
      scan.hasBadRecord = true;
      scan.badRecord = uint32_t(pos);
      break;
    }
    LogRec rec(base + pos);
    pos += rec.RecSize();
    if (rec.LastRec()) {
      pos = RoundUpToBlock(pos);
      // Records complete but padding missing: the image write was still cut short.
      if (pos > size) break;
      scan.validEnd = uint32_t(pos);
    }
  }
  if (!scan.hasBadRecord) return scan;

  // The buffer write that was torn is the last one made, so nothing valid can follow its
  // first bad record; records before that point may legitimately sit at 4096 boundaries
  // inside the torn image, which is why the search starts after the bad record.
  for (uint64_t b = RoundUpToBlock(uint64_t(scan.badRecord) + 1); b + LogRecMinSize <= size;
       b += LogBlockSize) {
    if (CheckRecordAt(base, size, uint32_t(b), WALOffset{segID, uint32_t(b)}).IsOK()) {
      scan.validAfterDamage = true;
      scan.firstValidAfter = uint32_t(b);
      break;
    }
  }
  return scan;
}

}  // namespace krill::wal
