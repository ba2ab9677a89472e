#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libkrill/file.h"
#include "libkrill/status.h"
#include "wal/segment_bytes.h"

namespace krill {

class WAL;

// The id named by a segment file name, when the name is exactly "wal.<id>": the id in
// decimal, without leading zeros, below 2^32. Any other name gives nothing.
std::optional<uint32_t> ParseSegmentName(const std::string& name);

// One segment file "wal.<id>" of the log.
// Thread-safety: owned by the log's segment map and opened, closed, truncated and
// deleted by the log's writer thread. `tail` is advanced by the writer and `flushed`
// by whichever thread writes buffers; both are atomics read without a lock. `bytes`
// belongs to the one iterator reading the log.
class WALSegment {
 public:
  WALSegment(WAL* wal, FileConstructorFunc fileConstructor);
  ~WALSegment();
  WALSegment(const WALSegment&) = delete;
  WALSegment& operator=(const WALSegment&) = delete;

  // Makes the log's next new segment file and syncs the log directory, so the new
  // name survives a power cut once records in it have been synced. On failure the
  // log's next segment id is unchanged and no file is left behind.
  Status Create();
  // Reopens an existing segment file; tail and flushed become its size.
  // Throws std::invalid_argument when the file name is not exactly "wal.<id>".
  Status Open(const std::string& path);
  void Close();
  // Closes and unlinks the file.
  Status Delete();
  // Cuts the file to `size` bytes and syncs it so the cut is durable before anything is
  // written after it; tail and flushed become size.
  Status Truncate(uint32_t size);

  WAL* wal;
  FileConstructorFunc fileConstructor;
  std::string path;
  std::unique_ptr<File> file;
  uint32_t maxSize = 0;
  uint32_t id = 0;
  std::atomic<uint32_t> tail{0};
  std::atomic<uint32_t> flushed{0};
  bool isOpen = false;
  // The bytes an iterator read, kept here so that they are released exactly once.
  wal::SegmentBytes bytes;
};

}  // namespace krill
