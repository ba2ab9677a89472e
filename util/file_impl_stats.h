#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "libkrill/file.h"
#include "util/krill_file_stats.h"

namespace krill {

// A File that forwards to the file it owns and records, for reads, writes, syncs and
// removals, the requested size and bytes and the time taken into the calling thread's
// shard of `shards`. Failed operations are recorded like successful ones; results pass
// through unchanged. Thread-safety: as safe as the inner file; recording is lock-free.
class FileWithStats final : public File {
 public:
  using Shards = std::vector<std::unique_ptr<KrillFileStats>>;

  // REQUIRES: shards is not null and outlives this file; file is not null.
  FileWithStats(Shards* shards, std::unique_ptr<File> file);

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
  // Access-pattern hints and read-ahead are deliberately not forwarded: the base
  // versions, which do nothing, apply.
  size_t GetBlockSize() override { return 1; }

 private:
  // The calling thread's shard; null when there are no shards to record into.
  KrillFileStats* threadShard() const;

  Shards* shards;
  std::unique_ptr<File> file;
};

}  // namespace krill
