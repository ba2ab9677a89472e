#pragma once

#include <cstdint>

// Finding where the valid part of a segment ends, so that a torn final buffer image
// can be told from damage in the middle of the log.
namespace krill::wal {

struct SegmentScan {
  // Bytes looked at: the file's size.
  uint64_t size = 0;
  // End of the last complete buffer image whose records all pass their checks; a
  // multiple of 4096. Everything below it is readable log.
  uint32_t validEnd = 0;
  // Position of the first record that failed its checks, when one did. An image cut
  // short at a record boundary or inside its padding has no bad record, only a
  // validEnd below size.
  bool hasBadRecord = false;
  uint32_t badRecord = 0;
  // A record that passes every check starts at a 4096 boundary after the bad record:
  // the damage is not a torn tail but something overwrote or lost data in the middle.
  bool validAfterDamage = false;
  uint32_t firstValidAfter = 0;

  bool Damaged() const { return validEnd < size; }
};

// Walks the images of one segment held in memory (base, size bytes). Reads nothing
// outside [base, base + size). REQUIRES: size < 4 GiB.
SegmentScan ScanSegment(uint32_t segID, const char* base, uint64_t size);

}  // namespace krill::wal
