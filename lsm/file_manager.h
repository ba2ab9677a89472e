#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "libkrill/file.h"
#include "libkrill/status.h"
#include "lsm/block_cache.h"
#include "util/cache.h"

namespace krill {

class ManagedFile;

// How the open-file cache keys, charges and opens files: one descriptor per
// ManagedFile, found by pointer, charged 1, never grouped.
struct OpenFileTraits {
  static uint64_t Hash(ManagedFile* const& file);
  static bool Equal(ManagedFile* const& a, ManagedFile* const& b) { return a == b; }
  static uint64_t Group(ManagedFile* const&) { return 0; }
  static uint64_t Charge(const File&) { return 1; }
  std::pair<Status, std::unique_ptr<File>> MakeObject(ManagedFile* const& file);
};

// The process-wide open-file cache: bounds the descriptors that table files hold open
// across the whole process and reopens evicted files on demand. Created on first use
// and never destroyed (see GetInstance).
//
// The bound follows the process's descriptor limit (RLIMIT_NOFILE, its soft value),
// read again at every open the cache makes, so a limit changed while the process runs
// takes effect: a quarter of the limit, and never fewer than MinReservedDescriptors,
// stays free for what the cache does not hold (the log, table writers, state and
// configuration files, the host's own files), and the cache never keeps more than
// MaxOpenFiles. Each shard keeps its share of the bound (at least the one file it is
// opening). Should descriptors still run out, the cache closes its idle files and tries
// again (DescriptorRelief), for its own opens and for every other engine file.
//
// Thread safety: every operation may be called from any thread at once.
class FileManager : public PartitionedCache<ManagedFile*, File, OpenFileTraits> {
 public:
  static constexpr uint64_t MaxOpenFiles = 6400;
  static constexpr uint64_t MinReservedDescriptors = 64;

  static FileManager& GetInstance();

  // The number of table files the cache keeps open under a descriptor limit.
  static uint64_t BoundFor(uint64_t descriptorLimit);
  // The process's descriptor limit now; MaxOpenFiles-sized when it is unlimited.
  static uint64_t DescriptorLimit();
  // Sets every shard's capacity to its share of BoundFor(DescriptorLimit()).
  void UpdateBound();
  uint64_t GetBound() const { return bound.load(std::memory_order_relaxed); }

  // Closes every cached file that no operation is using, to free descriptors; returns
  // how many it closed. Safe from within the cache's own opens: a shard whose mutex
  // another such open holds is skipped rather than waited for.
  uint64_t EvictIdleFiles();

  std::pair<Status, ObjectHandle*> AcquireFile(ManagedFile* file) { return AcquireObject(file, true); }
  void ReleaseFile(ObjectHandle* handle) { ReleaseObject(handle); }
  void DiscardFile(ManagedFile* file) { EvictObject(file); }

 private:
  FileManager();

  std::atomic<uint64_t> bound{0};
  std::mutex boundMutex;  // held while the shards' capacities are set
};

// One table file read through the open-file cache (and through the block cache when
// it has one). Its File may be closed by eviction between any two operations; the next
// operation reopens it with the remembered flags and access pattern.
//
// Thread safety: Read, Size, CachedSize, ReadAhead and SetAccessPattern may run from
// many threads at once. Open is called by the owner before sharing the file; Destroy
// and the destructor when nobody else uses it.
class ManagedFile {
 public:
  // Source of file ids, unique for the life of the process, so blocks cached for a
  // deleted file can never be taken for those of a new file.
  static std::atomic<uint64_t> fileCounter;

  ManagedFile(FileConstructorFunc fileConstructor, std::string path, BlockCache* blockCache);
  // Drops the file's cached blocks, then closes it (through eviction).
  ~ManagedFile();

  ManagedFile(const ManagedFile&) = delete;
  ManagedFile& operator=(const ManagedFile&) = delete;

  // Remembers the flags and opens the file now if it is not open.
  Status Open(int flags);
  // bytesRead receives what was read from the file (0 for a block cache hit).
  Status Read(int64_t offset, uint64_t length, std::unique_ptr<char[]>& out, uint64_t& outLength,
              uint64_t& bytesRead, bool cache, const ReadTransform& transform);
  // For readers that keep a block only briefly in memory of their own (BlockMemory):
  // with a block cache, the block pinned in it (BlockCache::Pin), found there or, with
  // `cache`, loaded into it; null when the file has no block cache, or when the block
  // is not cached and `cache` is false. A null handle leaves the read to ReadRaw.
  Status PinBlock(int64_t offset, uint64_t length, bool cache, const ReadTransform& transform,
                  BlockCache::ObjectHandle*& handle, uint64_t& bytesRead);
  // For readers that use again a block they read before (at `offset`), counted in the
  // block cache as PinBlock would count it. A block `pinned` there is a hit (see
  // BlockCache::Touch; false when it has been evicted since and must be read anew). A
  // block in the reader's own memory (`pinned` null) is one the cache does not hold: a
  // miss, which the caller may count only when no other reader can have loaded the block
  // since. Without a block cache nothing is counted.
  bool TouchBlock(int64_t offset, BlockCache::ObjectHandle* pinned, bool cache);
  // Reads exactly [offset, offset + length) into `out` (at least `length` bytes),
  // bypassing the block cache; bytesRead receives what was read from the file.
  Status ReadRaw(int64_t offset, uint64_t length, char* out, uint64_t& bytesRead);
  // Reads exactly [offset, offset + length) at the end of the file, bypassing the block
  // cache: a read rounded up to the file's block size may there run past the file's
  // end, which is allowed. `out` receives at least `length` bytes.
  Status ReadTail(int64_t offset, uint64_t length, char* out, uint64_t& bytesRead);
  Status Size(uint64_t* out);
  Status CachedSize(uint64_t offset, uint64_t length, uint64_t& out);
  // A failure to open the file is dropped: the pattern is a hint.
  void SetAccessPattern(File::AccessPattern pattern);
  void ReadAhead(int64_t offset, uint64_t length);
  // Closes the file and removes it from disk.
  Status Destroy();
  // Discards the file's blocks from the block cache (evicted at the next pressure).
  void DropCache();

  uint64_t GetFileID() const { return fileID; }
  const std::string& GetPath() const { return path; }

 private:
  friend struct OpenFileTraits;

  // Runs under the open-file cache shard's mutex at a miss.
  std::pair<Status, std::unique_ptr<File>> openFile();

  // Flags and pattern are read by whichever thread reopens the file.
  std::atomic<int> accessPattern{static_cast<int>(File::AccessPattern::Default)};
  std::atomic<int> openFlags{File::OpenFlag::ReadOnly};
  FileConstructorFunc fileConstructor;
  std::string path;
  BlockCache* blockCache;
  FileManager& fileManager;
  uint64_t fileID;
};

}  // namespace krill
