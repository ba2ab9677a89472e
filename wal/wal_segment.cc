/*
 * Handles the life of one log segment file: turning its name into an id, creating the log's next
 * file, reopening an existing one, and closing, unlinking and truncating it. Create reads the
 * owning log's nextSegmentID and advances it only once the file and the directory sync have both
 * succeeded. Open takes the id from the file name and sets tail and flushed to the file's current
 * size. Failed system calls become IOError statuses that carry the errno text.
 */
#include "wal/wal_segment.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/io.h"
#include "util/common.h"
#include "util/descriptor_relief.h"
#include "util/file_impl.h"
#include "wal/wal.h"

namespace krill {

namespace {

// Joins the caller's text with strerror's message, so ENOENT ends in "No such file or directory";
// snprintf cuts the result at 199 characters.
Status errnoStatus(const std::string& what, int err) {
  char text[200];
  std::snprintf(text, sizeof(text), "%s - %s", what.c_str(), std::strerror(err));
  return Status(Status::IOError, text);
}

}  // namespace

std::optional<uint32_t> ParseSegmentName(const std::string& name) {
  static const std::string prefix = "wal.";
  // Using <= refuses the bare name "wal.", which has no digits.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return {};
  const std::string digits = name.substr(prefix.size());
  // Ten digits hold every uint32; a leading zero would give one id two names.
  if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return {};
  uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    id = id * 10 + uint64_t(c - '0');
  }
  // Ten digits can still exceed the 32-bit range, as 9999999999 does, so the 64-bit sum is checked
  // before narrowing.
  if (id > UINT32_MAX) return {};
  return uint32_t(id);
}

WALSegment::WALSegment(WAL* wal, FileConstructorFunc fileConstructor)
    : wal(wal), fileConstructor(std::move(fileConstructor)) {}

WALSegment::~WALSegment() { Close(); }

Status WALSegment::Create() {
  if (isOpen) return Status(Status::Invalid, "Can't create a segment that's already open.");
  const uint32_t newID = wal->nextSegmentID;
  std::string newPath = JoinPath({wal->config.Path, "wal." + std::to_string(newID)});
  std::unique_ptr<File> f = fileConstructor(newPath);
  Status s = DescriptorRelief::Open(*f, File::OpenFlag::Create | File::OpenFlag::ReadWrite | File::OpenFlag::Sync);
  if (!s.IsOK()) return s;
  // Without the directory sync the new name could vanish after a power cut, taking
  // records that Sync already reported durable with it.
  s = SyncDir(wal->config.Path);
  if (!s.IsOK()) {
    f->Close();
    ::unlink(newPath.c_str());
    return s;
  }
  id = newID;
  maxSize = wal->config.SegmentSize;
  path = std::move(newPath);
  file = std::move(f);
  tail = 0;
  flushed = 0;
  isOpen = true;
  wal->nextSegmentID = newID + 1;
  return Status();
}

Status WALSegment::Open(const std::string& segPath) {
  if (isOpen) return Status(Status::Invalid, "Can't open a segment that's already open.");
  const std::string name = qx::io::basename(segPath);
  const std::optional<uint32_t> parsed = ParseSegmentName(name);
  // openExisting filters names with ParseSegmentName before calling Open, so this throw is reached
  // only by other callers.
  if (!parsed) throw std::invalid_argument("not a log segment name: " + name);
  path = segPath;
  id = *parsed;
  maxSize = wal->config.SegmentSize;
  file = fileConstructor(path);
  const int flags = (wal->config.ReadOnly ? File::OpenFlag::ReadOnly : File::OpenFlag::ReadWrite) |
                    File::OpenFlag::Sync;
  Status s = DescriptorRelief::Open(*file, flags);
  if (!s.IsOK()) return s;
  size_t size = 0;
  s = file->Size(&size);
  if (!s.IsOK()) {
    file->Close();
    return s;
  }
  // The cast keeps only the low 32 bits; repairTail reads the size again and refuses a segment
  // larger than UINT32_MAX.
  tail = uint32_t(size);
  flushed = uint32_t(size);
  isOpen = true;
  return Status();
}

void WALSegment::Close() {
  if (!isOpen) return;
  bytes.Release();
  file->Close();
  isOpen = false;
}

Status WALSegment::Delete() {
  Close();
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    return errnoStatus("Error (" + std::to_string(err) + ") removing segment " + path, err);
  }
  return Status();
}

Status WALSegment::Truncate(uint32_t size) {
  if (::truncate(path.c_str(), off_t(size)) != 0) {
    const int err = errno;
    return errnoStatus("Error (" + std::to_string(err) + ") truncating segment " + path + " to " +
                           std::to_string(size),
                       err);
  }
  // The cut must reach the disk before new images are written after it, or a power
  // cut could bring the old torn bytes back behind them.
  Status s = file->Sync();
  if (!s.IsOK()) return s;
  // These are set only after the sync succeeds, so a failed cut leaves tail and flushed at their
  // old values.
  tail = size;
  flushed = size;
  return Status();
}

}  // namespace krill
