#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "libkrill/file.h"
#include "libkrill/status.h"

namespace krill {

// The system page size, read once at program start.
extern const size_t pageSize;

// The Status for a failed file operation: "<path>: <message>", then " err=<strerror>"
// when err is not 0, then " offset:<offset> len:<len>" when offset is 0 or more. The
// code is TooManyOpenFiles for EMFILE and ENFILE, IOError otherwise. `err` is the errno captured
// right at the failing call (0 for failures that are not system errors, such as EOF), so
// that a stale errno can never change the code or the text.
Status fileErrorStatus(const std::string& path, const std::string& message, int64_t offset, int64_t len, int err);

// A File over a POSIX descriptor.
//
// Thread-safety: positional Read and Write may run from several threads at once on one
// open file; Open, Close, Destroy, Mmap and Munmap belong to the owner while nobody else
// uses the file.
class BasicFile : public File {
 public:
  explicit BasicFile(std::string path) : path(std::move(path)) {}
  ~BasicFile() override;

  BasicFile(const BasicFile&) = delete;
  BasicFile& operator=(const BasicFile&) = delete;

  // Throws std::logic_error when the file is already open.
  Status Open(int flags) override;
  Status Size(size_t* out) override;
  Status Read(int64_t offset, size_t n, char* buf, size_t* nread) override;
  Status Write(int64_t offset, const char* data, size_t n) override;
  Status Sync() override;
  Status Close() override;
  Status Destroy() override;
  Status Mmap(char** out) override;
  Status Munmap() override;
  Status CachedSize(size_t offset, size_t len, size_t& out) override;
  size_t GetBlockSize() override { return blockSize; }

  std::string GetPath() const { return path; }

 private:
  Status fileError(const std::string& message, int64_t offset, int64_t len, int err) const {
    return fileErrorStatus(path, message, offset, len, err);
  }

  const uint32_t modeMask = 7;  // the access-mode bits of File::OpenFlag
  bool isOpen = false;
  int fd = -1;
  std::string path;
  char* mapping = nullptr;
  // The length given to mmap: the file may grow while mapped, and unmapping its
  // current size would take neighbouring mappings with it.
  size_t mappingLength = 0;
  uint64_t blockSize = 1;
};

// Removes a file that is not open.
Status DestroyFile(const std::string& path);

// Makes sure the directory's entries (files just created or renamed in it) survive a
// power cut: fsync of the directory itself.
Status SyncDir(const std::string& dir);

// A new, not yet opened BasicFile for the path.
std::unique_ptr<File> DefaultFileConstructor(const std::string& path);

}  // namespace krill
