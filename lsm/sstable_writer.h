#pragma once

// Writes one table file in the format described in lsm/sstable_format.h: data blocks as
// they fill, then the index levels from the lowest up, the root index block, the meta
// block, the optional bloom block, and the footer at the next multiple of 16384.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libkrill/file.h"
#include "libkrill/slice.h"
#include "libkrill/stats.h"
#include "libkrill/status.h"
#include "lsm/block_builder.h"
#include "lsm/sstable_config.h"
#include "lsm/sstable_format.h"
#include "util/buffer.h"

namespace krill {

// Writes one table file in a single append-only pass from pairs given in key order.
// Only the first-level index builders and the bloom hashes stay in memory until Close.
// Belongs to the one thread running a flush or compaction; not copyable.
//
// Lifecycle: Init -> AddKV* -> Close. A writer destroyed without a successful Close
// removes the file it created, and never a file it did not create.
class SSTableWriter {
 public:
  explicit SSTableWriter(const SSTableConfig& config);
  ~SSTableWriter();
  SSTableWriter(const SSTableWriter&) = delete;
  SSTableWriter& operator=(const SSTableWriter&) = delete;

  // Invalid "SSTable already exists" when a file is at the path (it is left alone);
  // else the open status of the new file.
  Status Init();
  // `canSplit` is true only where a data block may end (after the last version of a
  // user key). A failed block write is returned, but the item is still counted; the
  // failure is also kept and returned again by Close. Invalid, with the item not taken,
  // for a key longer than 65535 bytes or an item that could take the data block past
  // 4 GiB.
  Status AddKV(const Slice& key, const Slice& value, bool canSplit);
  // Writes the rest of the table, syncs the file and its directory, and releases the
  // file. Success makes the table permanent.
  Status Close();

  // Bytes appended so far: the offset of the next block, or after Close the offset of
  // the footer.
  uint64_t Size() const { return size; }
  const WriterStats& Stats() const { return stats; }
  const KVAggregatedStats& Aggregated() const { return aggregated; }

 private:
  using LevelList = std::vector<std::unique_ptr<BlockBuilder>>;

  bool blockHasRoomFor(const Slice& key, const Slice& value) const;
  std::unique_ptr<BlockBuilder> newIndexBuilder(uint64_t reserve) const;
  Status indexAndWrite(BlockBuilder& block, BlockType type, LevelList& levels);
  Status indexAndWriteInto(BlockBuilder& block, BlockType type, BlockBuilder& parent);
  Status writeBlock(const Slice& payload, BlockType type, BlockPointer* out);
  Status appendToFile(const char* data, size_t n);
  Status appendPadding(size_t n);
  Status writeDirect(const char* data, size_t n);
  Status writeIndex(BlockPointer* root);
  Status writeMetaBlock(BlockPointer* meta);
  Status writeBloomFilter(BlockPointer* bloom);
  Status writeFooter(const SSTableFooter& footer);
  Status finish();

  std::unique_ptr<File> file;
  uint64_t size = 0;
  uint64_t syncMark = 0;
  std::unique_ptr<BlockBuilder> dataBuilder;
  LevelList levelBuilders;
  std::string firstKey;
  std::string lastKey;
  Buffer compressionBuffer;
  std::vector<uint32_t> hashes;
  uint64_t directOffset = 0;
  std::unique_ptr<Buffer> directBuffer;
  bool closed = false;
  // Set once Init has created the file at the path: only then may it be removed.
  bool ownsPath = false;
  // The first failed write; a table with a hole must never be closed as good.
  Status writeError;
  SSTableConfig config;
  WriterStats stats;
  KVAggregatedStats aggregated;
  std::unique_ptr<SSTableUserStatsBuilder> userStats;
  uint64_t rootIndexStart = 0;
  uint64_t rootIndexLength = 0;
  uint64_t totalIndexLength = 0;
};

}  // namespace krill
