#pragma once

#include <cstdint>
#include <memory>

#include "libkrill/file.h"
#include "libkrill/status.h"

namespace krill::wal {

// The bytes of one segment file, held for reading: the open's scan and the iterator read
// them in place. A writable log maps the file, which nothing shrinks while it is mapped:
// one writer owns the log, and it cuts a segment only at its own open, after the scan.
// A read-only log copies the file with positional reads instead. A writer in another
// process may cut a torn tail off the very segment being read, and a mapping touched past
// the file's new end kills the reader with SIGBUS, where a read merely comes back short:
// the bytes held are then the ones the read found, a shorter file.
// Thread-safety: owned by one reader; the file is used only by Load and Release.
class SegmentBytes {
 public:
  SegmentBytes() = default;
  ~SegmentBytes() { Release(); }
  SegmentBytes(const SegmentBytes&) = delete;
  SegmentBytes& operator=(const SegmentBytes&) = delete;

  // Takes the file's bytes as they stand: mapped, or copied when `copy`. Failures of the
  // size query, the mapping or a read are returned as the file gave them, holding nothing.
  // REQUIRES: nothing held (Release first).
  Status Load(File& file, bool copy);
  // Unmaps or frees what Load took; the views handed out die with it.
  void Release();

  bool Held() const { return data != nullptr || copied != nullptr; }
  // The bytes, Size() of them; null when the file was empty.
  const char* Data() const { return data; }
  uint64_t Size() const { return size; }

 private:
  File* mapped = nullptr;
  std::unique_ptr<char[]> copied;
  const char* data = nullptr;
  uint64_t size = 0;
};

}  // namespace krill::wal
