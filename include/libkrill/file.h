#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "libkrill/export.h"
#include "libkrill/status.h"

namespace krill {

// The abstract file. Components never open files themselves: they ask the file
// constructor in their configuration for one, so a host (or a test) can wrap or replace
// every file the engine touches.
class KRILL_EXPORT File {
 public:
  // The engine's own flag bits; implementations map them to their platform's.
  struct OpenFlag {
    static constexpr int ReadOnly = 0x001;
    static constexpr int WriteOnly = 0x002;
    static constexpr int ReadWrite = 0x004;
    static constexpr int Append = 0x008;
    static constexpr int Create = 0x010;
    static constexpr int Direct = 0x020;
    static constexpr int DSync = 0x040;
    static constexpr int Exclusive = 0x080;
    static constexpr int NoAtime = 0x100;
    static constexpr int Sync = 0x200;
    static constexpr int Truncate = 0x400;
  };

  enum class AccessPattern : int { Default = 0, CompactionInput = 1 };

  virtual Status Open(int flags) = 0;
  virtual Status Size(size_t* out) = 0;
  // Positional read of n bytes. With nread null a short read is an error.
  virtual Status Read(int64_t offset, size_t n, char* buf, size_t* nread) = 0;
  virtual Status Write(int64_t offset, const char* data, size_t n) = 0;
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
  virtual Status Destroy() = 0;
  virtual Status Mmap(char** out) = 0;
  virtual Status Munmap() = 0;
  virtual void SetAccessPattern(AccessPattern) {}
  virtual void ReadAhead(int64_t /*offset*/, size_t /*n*/) {}
  virtual Status CachedSize(size_t offset, size_t len, size_t& out) = 0;
  virtual size_t GetBlockSize() = 0;
  virtual ~File() = default;
};

using FileConstructorFunc = std::function<std::unique_ptr<File>(const std::string& path)>;

}  // namespace krill
