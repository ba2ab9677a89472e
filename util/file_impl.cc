/*
 * Implements BasicFile, a File over a POSIX descriptor, plus helpers that remove a file by path
 * and sync a directory. Each failure is built by fileErrorStatus, which joins path, message, errno
 * text and byte range, and gives EMFILE and ENFILE the TooManyOpenFiles code; SyncDir runs its
 * open inside DescriptorRelief::Retry. Read, Write, Sync, Mmap and CachedSize use the descriptor
 * that Open stores, so Open must come first. Size alone also works on a closed file, by calling
 * stat on the path. The destructor releases whatever mapping and descriptor are still held.
 */
#include "util/file_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "util/descriptor_relief.h"

namespace krill {

// Set once during static initialisation. CachedSize uses it to size its mincore vector and to turn
// page numbers into byte offsets.
const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));

namespace {

// strerror_r comes in two shapes: the GNU one returns the text, the POSIX one fills the
// buffer and returns 0. Overloads pick whichever this C library has.
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* errorText(int rc, const char* filled) { return rc == 0 ? filled : "Unknown error"; }

// Read and Write retry at once on these errors, with no wait and no limit on the number of tries.
bool retryable(int err) { return err == EINTR || err == EAGAIN; }

}  // namespace

// Example: path "/d/f", message "Unable to read", offset 4096, len 100, err EIO gives "/d/f:
// Unable to read err=<EIO text> offset:4096 len:100" with code IOError.
Status fileErrorStatus(const std::string& path, const std::string& message, int64_t offset, int64_t len,
                       int err) {
  std::string text = path + ": " + message;
  if (err != 0) {
    char scratch[256];
    text += " err=";
    // The scratch buffer is filled only by the POSIX strerror_r; the GNU one may return its own
    // static text.
    text += errorText(strerror_r(err, scratch, sizeof(scratch)), scratch);
  }
  if (offset >= 0) text += " offset:" + std::to_string(offset) + " len:" + std::to_string(len);
  // The process's (EMFILE) or the system's (ENFILE) descriptors ran out: the open-file
  // cache can close idle files and try again.
  const bool tooManyOpenFiles = err == EMFILE || err == ENFILE;
  return Status(tooManyOpenFiles ? Status::TooManyOpenFiles : Status::IOError, std::move(text));
}

BasicFile::~BasicFile() {
  if (mapping != nullptr) munmap(mapping, mappingLength);
  if (isOpen) close(fd);
}

Status BasicFile::Open(int flags) {
  if (isOpen) throw std::logic_error(path + ": already open");
  // Only the three access modes are accepted in these bits; any other value returns Invalid before
  // anything is opened.
  int mode = flags & modeMask;
  int osFlags;
  switch (mode) {
    case OpenFlag::ReadOnly: osFlags = O_RDONLY; break;
    case OpenFlag::WriteOnly: osFlags = O_WRONLY; break;
    case OpenFlag::ReadWrite: osFlags = O_RDWR; break;
    default: return Status(Status::Invalid, "Unknown open flag.");
  }
  // Direct and NoAtime are rejected before open is called, so a refused Open leaves the object
  // closed.
  if (flags & OpenFlag::Direct) return Status(Status::Invalid, "Direct IO unsupported.");
  if (flags & OpenFlag::NoAtime) return Status(Status::Invalid, "No Access time unsupported.");
  if (flags & OpenFlag::Create) osFlags |= O_CREAT;
  if (flags & OpenFlag::Append) osFlags |= O_APPEND;
  if (flags & OpenFlag::Truncate) osFlags |= O_TRUNC;
  if (flags & OpenFlag::DSync) osFlags |= O_DSYNC;
  if (flags & OpenFlag::Exclusive) osFlags |= O_EXCL;
  if (flags & OpenFlag::Sync) osFlags |= O_SYNC;
  // The mode 0644 is used only when O_CREAT makes a new file, and the process umask still applies.
  int opened = open(path.c_str(), osFlags | O_CLOEXEC, 0644);
  // fd and isOpen stay unchanged. EMFILE and ENFILE come back as TooManyOpenFiles.
  if (opened < 0) return fileError("Unable to open file", -1, -1, errno);
  fd = opened;
  isOpen = true;
  return Status();
}

Status BasicFile::Size(size_t* out) {
  struct stat st;
  // fstat on an open file, stat by path on a closed one.
  int rc = isOpen ? fstat(fd, &st) : stat(path.c_str(), &st);
  if (rc != 0) return fileError("Unable to fetch file size", -1, -1, errno);
  *out = static_cast<size_t>(st.st_size);
  return Status();
}

// pread may return fewer bytes than asked, so the loop continues from where it stopped. Example:
// n=100 at offset 0 on a 60-byte file reads 60, then pread returns 0. With nread set, *nread=60
// and the status is OK; with nread null, the result is an IOError "EOF offset:60 len:100".
Status BasicFile::Read(int64_t offset, size_t n, char* buf, size_t* nread) {
  size_t done = 0;
  while (done < n) {
    int64_t at = offset + static_cast<int64_t>(done);
    ssize_t got = pread(fd, buf + done, n - done, at);
    if (got < 0) {
      int err = errno;
      if (retryable(err)) continue;
      return fileError("Unable to read from the file", at, static_cast<int64_t>(n), err);
    }
    if (got == 0) {
      if (nread != nullptr) {
        *nread = done;
        return Status();
      }
      return fileError("EOF", at, static_cast<int64_t>(n), 0);
    }
    done += static_cast<size_t>(got);
  }
  if (nread != nullptr) *nread = n;
  return Status();
}

// Short writes are continued the same way. If 40 of 100 bytes are written, the next pwrite sends
// the remaining 60 at offset+40.
Status BasicFile::Write(int64_t offset, const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    int64_t at = offset + static_cast<int64_t>(done);
    ssize_t wrote = pwrite(fd, data + done, n - done, at);
    if (wrote < 0) {
      int err = errno;
      if (retryable(err)) continue;
      return fileError("Unable to write to the file", at, static_cast<int64_t>(n), err);
    }
    // A write that makes no progress would otherwise spin forever.
    if (wrote == 0) return fileError("Unable to write to the file", at, static_cast<int64_t>(n), 0);
    done += static_cast<size_t>(wrote);
  }
  return Status();
}

Status BasicFile::Sync() {
  if (fsync(fd) != 0) return fileError("Unable to sync file", -1, -1, errno);
  return Status();
}

Status BasicFile::Close() {
  // The descriptor number of a closed file may already belong to another file: never
  // close it a second time.
  if (!isOpen) return fileError("Unable to close file", -1, -1, EBADF);
  // isOpen is cleared before close, so even a failing close leaves the file marked closed, and
  // neither a second Close nor the destructor closes the number again.
  isOpen = false;
  if (close(fd) != 0) return fileError("Unable to close file", -1, -1, errno);
  fd = -1;
  return Status();
}

Status BasicFile::Destroy() {
  // The result of Close is discarded, so the unlink also happens for a file that was never opened.
  // The error text carries " offset:0 len:0".
  Close();
  if (unlink(path.c_str()) != 0) return fileError("Unable to destroy file", 0, 0, errno);
  return Status();
}

Status BasicFile::Mmap(char** out) {
  // Only one mapping is allowed at a time; Munmap must come before the next Mmap.
  if (mapping != nullptr) return fileError("mmap still active.", -1, -1, EINVAL);
  size_t size = 0;
  Status s = Size(&size);
  if (!s.IsOK()) return s;
  int flags = MAP_PRIVATE;
#ifdef MAP_NOCACHE
  flags |= MAP_NOCACHE;
#endif
  // A read-only private mapping of the file's size at this moment. MAP_NOCACHE is added only where
  // the platform defines it.
  void* mapped = mmap(nullptr, size, PROT_READ, flags, fd, 0);
  if (mapped == MAP_FAILED) return fileError("Unable to mmap file.", -1, -1, errno);
  mapping = static_cast<char*>(mapped);
  mappingLength = size;
  *out = mapping;
  return Status();
}

Status BasicFile::Munmap() {
  // With no mapping there is nothing to do, so calling Munmap twice is OK. If munmap fails, the
  // mapping stays recorded.
  if (mapping == nullptr) return Status();
  if (munmap(mapping, mappingLength) != 0) return fileError("Unable to munmap file.", -1, -1, errno);
  mapping = nullptr;
  mappingLength = 0;
  return Status();
}

Status BasicFile::CachedSize(size_t offset, size_t len, size_t& out) {
  out = 0;
  size_t size = 0;
  Status s = Size(&size);
  if (!s.IsOK()) return s;
  // A PROT_NONE mapping is enough, because mincore only needs the address range and never touches
  // the pages.
  void* mapped = mmap(nullptr, size, PROT_NONE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return fileError("Unable to mmap file.", -1, -1, errno);
  // Unmaps on every return path, including a failing mincore.
  struct Unmap {
    void* address;
    size_t length;
    ~Unmap() { munmap(address, length); }
  } unmapOnExit{mapped, size};

  // One byte per page, rounded up. A 5000-byte file with 4096-byte pages needs 2 entries.
  std::vector<unsigned char> resident((size + pageSize - 1) / pageSize, 0);
  if (mincore(mapped, size, resident.data()) != 0) {
    return fileError("Unable to fetch cache stats.", -1, -1, errno);
  }
  // Overflow-safe end of the queried range.
  size_t rangeEnd = len > SIZE_MAX - offset ? SIZE_MAX : offset + len;
  for (size_t page = 0; page < resident.size(); page++) {
    // The low bit of each mincore byte marks a resident page.
    if ((resident[page] & 1) == 0) continue;
    // Counts the part of each resident page that overlaps [offset, rangeEnd). Example: 4096-byte
    // pages, pages 0 and 2 resident, offset 1000, len 9000. Page 0 adds 4096-1000=3096 and page 2
    // adds 10000-8192=1808, so out is 4904.
    size_t begin = std::max(page * pageSize, offset);
    size_t end = std::min((page + 1) * pageSize, rangeEnd);
    if (end > begin) out += end - begin;
  }
  return Status();
}

Status DestroyFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return fileErrorStatus(path, "Unable to destroy file", 0, 0, errno);
  return Status();
}

Status SyncDir(const std::string& dir) {
  int dirFd = -1;
  Status opened = DescriptorRelief::Retry([&] {
    dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return dirFd < 0 ? fileErrorStatus(dir, "Unable to open directory", -1, -1, errno) : Status();
  });
  if (!opened.IsOK()) return opened;
  Status result;
  // The descriptor is closed even when fsync fails. An fsync error wins over a later close error.
  if (fsync(dirFd) != 0) result = fileErrorStatus(dir, "Unable to sync directory", -1, -1, errno);
  if (close(dirFd) != 0 && result.IsOK()) {
    result = fileErrorStatus(dir, "Unable to close directory", -1, -1, errno);
  }
  return result;
}

std::unique_ptr<File> DefaultFileConstructor(const std::string& path) {
  // The file comes back unopened; the caller must call Open before any descriptor-based call.
  return std::make_unique<BasicFile>(path);
}

}  // namespace krill
