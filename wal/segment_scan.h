#pragma once

#include <cstdint>

// Finding where the valid part of a segment ends, so that a torn final buffer image
// can be told from damage to records that were written whole.
namespace krill::wal {

struct SegmentScan {
  enum class Damage {
    // Every image is complete and every record checks.
    None,
    // The final image is incomplete: a write that never returned. Its records were
    // never reported durable, and the log ends at validEnd.
    TornTail,
    // A record whose failing bytes lie in sectors that were written (a flipped bit):
    // records that were reported durable are at stake, nothing may be cut.
    BadRecord,
    // Valid log follows the damage where the bytes prove it was written after the final
    // write: past the one image that write made, or past its reach.
    DamageBeforeLaterLog,
  };

  Damage damage = Damage::None;
  // Bytes looked at: the file's size.
  uint64_t size = 0;
  // End of the last complete buffer image whose records all pass their checks; a
  // multiple of 4096, or the scan's start. Everything below it is readable log; with a
  // torn tail the image starting here is the torn one.
  uint32_t validEnd = 0;
  // Position of the first record that failed its checks, when one did. An image cut
  // short at a record boundary or inside its padding has no bad record.
  bool hasBadRecord = false;
  uint32_t badRecord = 0;
  // Where the first valid record at a 4096 boundary after the bad record begins, 0 when
  // none does. With TornTail the cut drops it too: nothing showed it was written after
  // the final image.
  uint32_t firstValidAfter = 0;
  // With BadRecord or DamageBeforeLaterLog: where a walk can go on past the damage. The
  // end of the damaged record's image (or, past a damaged header, of the first image
  // that can be told after it) when that can be told (resumeAtImageStart), else the
  // first 4096 boundary past the bad record at which a record checks. 0 when that end
  // is the end of the file, or when no end can be told and nothing past the damage
  // checks (resumeAtImageStart clear): a torn image may still follow it.
  uint32_t resumeAt = 0;
  // resumeAt is known to be where an image begins, so a torn image met right there
  // begins there too.
  bool resumeAtImageStart = false;
};

// Walks the images of one segment held in memory (base, size bytes) from `start`, where
// a record begins (0, a resumeAt of an earlier scan, or a position a reader needs):
// what lies before it is not looked at, and validEnd starts there, so with a torn tail
// validEnd equal to a start that is not 0 means no image was seen to end past it.
// maxImage is the largest image one write can have made (the write buffer's size).
// Reads nothing outside [base, base + size). REQUIRES: size < 4 GiB, start <= size.
SegmentScan ScanSegment(uint32_t segID, const char* base, uint64_t size, uint64_t maxImage, uint32_t start = 0);

}  // namespace krill::wal
