#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "libkrill/file.h"
#include "libkrill/slice.h"
#include "lsm/comparator.h"
#include "lsm/mvcc.h"
#include "util/common.h"
#include "util/file_impl.h"

namespace krill {

class BlockCache;

// The engine's hook for its own per-table statistics, stored in the meta block under
// "stats". Called only from the thread writing the table.
class SSTableUserStatsBuilder {
 public:
  // Told about every item the writer accepts, in order.
  virtual void Update(const Slice& key, const Slice& value) = 0;
  // The bytes to store; they must stay valid until the meta block is written.
  virtual Slice Encode() = 0;
  virtual ~SSTableUserStatsBuilder() = default;
};

// Everything a table file needs to be written or read. The tree fills one per table; a
// plain value, copied member by member.
struct SSTableConfig {
  std::string Path;
  uint64_t TableID = 0;
  // Shared with every table of the engine; not owned, may be null.
  krill::BlockCache* BlockCache = nullptr;
  bool CacheDataBlocks = false;
  bool UseCompression = false;
  uint64_t DataBlockSize = 4096;
  uint64_t IndexBlockSize = 4096;
  uint64_t CompactionReadAheadSize = 131072;
  // Index levels below the root at most; at least 1.
  uint64_t MaxIndexDepth = 2;
  krill::Comparator IndexComparator = compareSlice;
  krill::Comparator Comparator = compareSlice;
  std::function<std::string(const Slice&)> KeyStringer;
  bool DirectIOWrites = false;
  bool DirectIOReads = false;
  bool AlignBlocks = false;
  std::function<Operation(const Slice&)> ExtractOp = DefaultExtractOp;
  std::function<size_t(const Slice&, const Slice&)> LogicalSizeEstimator;
  std::function<std::unique_ptr<SSTableUserStatsBuilder>()> MakeUserStatsBuilder;
  bool EnableBloomFilter = false;
  std::function<void(const Slice&, uint32_t*)> KeyHash = MurmurHash;
  FileConstructorFunc FileConstructor = DefaultFileConstructor;
  // The tree's hold on its directory: while it is null or true, a table marked Obsolete
  // removes its file when it goes. Once the tree has given the directory up (closed or
  // destroyed), a table still held leaves its file for the next open to remove: the
  // directory may belong to another instance by then, which may use the same name.
  std::shared_ptr<const std::atomic<bool>> OwnsDirectory;
};

}  // namespace krill
