#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "libkrill/file.h"

namespace krill::test {

// What a MemoryFile reports about its use, shared with the test after the cache
// has taken ownership of the file.
struct MemoryFileLog {
  std::atomic<int> opens{0};
  std::atomic<int> reads{0};
  std::atomic<int> misalignedReads{0};
  std::atomic<int64_t> lastReadOffset{-1};
  std::atomic<uint64_t> lastReadLength{0};
  std::atomic<int> accessPattern{-1};
  std::atomic<int> openFlags{0};
};

// A read-only File over bytes in memory with a chosen block size, for tests and
// benchmarks of the read paths above File. A read must use a buffer aligned to the block
// size, else it is counted as misaligned. The log is optional. (Failures are injected
// with support/fault_file.h.)
class MemoryFile : public File {
 public:
  MemoryFile(std::string content, size_t blockSize, MemoryFileLog* log = nullptr)
      : content(std::move(content)), blockSize(blockSize), log(log ? log : &unused) {}

  Status Open(int flags) override {
    log->opens++;
    log->openFlags = flags;
    return Status();
  }
  Status Size(size_t* out) override {
    *out = content.size();
    return Status();
  }
  Status Read(int64_t offset, size_t n, char* buf, size_t* nread) override {
    log->reads++;
    log->lastReadOffset = offset;
    log->lastReadLength = n;
    if (reinterpret_cast<uintptr_t>(buf) % blockSize != 0 || static_cast<uint64_t>(offset) % blockSize != 0) {
      log->misalignedReads++;
    }
    size_t available = static_cast<size_t>(offset) < content.size() ? content.size() - offset : 0;
    size_t copied = n < available ? n : available;
    if (copied > 0) std::memcpy(buf, content.data() + offset, copied);
    if (nread != nullptr) {
      *nread = copied;
    } else if (copied < n) {
      return Status(Status::IOError, "memory: EOF offset:" + std::to_string(offset + copied));
    }
    return Status();
  }
  Status Write(int64_t, const char*, size_t) override { return Status(Status::Invalid, "read-only"); }
  Status Sync() override { return Status(); }
  Status Close() override { return Status(); }
  Status Destroy() override { return Status(); }
  Status Mmap(char**) override { return Status(Status::Invalid, "no mmap"); }
  Status Munmap() override { return Status(); }
  void SetAccessPattern(AccessPattern pattern) override { log->accessPattern = static_cast<int>(pattern); }
  Status CachedSize(size_t offset, size_t len, size_t& out) override {
    out = offset < content.size() ? std::min(len, content.size() - offset) : 0;
    return Status();
  }
  size_t GetBlockSize() override { return blockSize; }

 private:
  std::string content;
  size_t blockSize;
  MemoryFileLog unused;
  MemoryFileLog* log;
};

// Bytes whose value tells their position, so a wrong range shows at once.
inline std::string PatternBytes(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

}  // namespace krill::test
