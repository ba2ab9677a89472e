#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libkrill/slice.h"
#include "libkrill/stats.h"
#include "libkrill/status.h"
#include "lsm/block.h"
#include "lsm/block_cache.h"
#include "lsm/file_manager.h"
#include "lsm/sstable_config.h"
#include "lsm/sstable_format.h"
#include "lsm/table.h"
#include "util/bloom_filter.h"

namespace krill {

// Serves one table file (format: lsm/sstable_format.h) to the tree for the rest of its
// life: verifies the footer, loads the meta block and the bloom filter, answers bloom
// probes, makes table iterators and reads blocks through the open-file cache and the
// block cache, checking every block's checksum. A table left Obsolete deletes its file
// when the last holder releases it.
//
// Thread safety: Open runs before the table is shared. After it, the const operations,
// NewIterator, readBlock, KeyMayExist and EvictMemory may run from any number of threads
// at once; only the bloom filter changes, and a probe holds its own reference to the
// filter, so an eviction never frees one in use. SetState is called by the tree.
class SSTable : public Table {
 public:
  explicit SSTable(const SSTableConfig& config, std::shared_ptr<TableStats> tableStats = nullptr);
  ~SSTable() override;

  // Opens the file through the open-file cache and reads footer, meta block and bloom
  // filter. On failure the table is unusable and nothing was added to the TableStats.
  Status Open();

  uint64_t Size() const override { return fileSize; }
  uint64_t LogicalSize() const override;
  uint64_t BloomFilterSize() const override;
  uint64_t IndexBlocksSize() const override { return indexSize; }
  Slice Low() const override { return Slice(lowKey); }
  Slice High() const override { return Slice(highKey); }
  uint64_t GetTableID() const override { return config.TableID; }
  // The id of the open file, unique for the life of the process (unlike table ids,
  // which trees of one process share and a rollback may hand out again).
  uint64_t FileID() const { return file->GetFileID(); }
  // Drops the bloom filter (reloaded by the next probe) and the file's cached blocks.
  void EvictMemory() override;
  State GetState() const override { return state.load(std::memory_order_acquire); }
  void SetState(State newState) override;
  std::unique_ptr<Iterator> NewIterator() override;
  // Reuses an iterator this kind of table made, so that point lookups allocate none.
  void ReuseIterator(std::unique_ptr<Iterator>& iterator) override;
  // Throws std::bad_function_call when the configuration has no KeyStringer.
  std::string String() const override;
  Slice GetUserStats() const override { return Slice(userStats); }
  Status GetCachedStats(uint64_t& cached, uint64_t& total, bool indexOnly) override;
  // Invalid "Bloom filter state invalid" when an evicted filter cannot be reloaded;
  // *mayExist then stays true.
  Status KeyMayExist(const Slice& key, bool* mayExist) override;
  SSTableConfig GetCfg() const override { return config; }

  // Reads, verifies and decodes the block at `pointer`, adding the read to `stats`.
  // `out` becomes a view of the block, which lives in `memory`: pinned in the block
  // cache, or in memory's own arrays; it stays valid until memory's next use. Index
  // blocks may always enter the block cache, data blocks only with CacheDataBlocks;
  // `cache` false keeps the block out of it. A frame read from the file goes into
  // `area` when given and large enough (a point lookup's per-thread buffer), else into
  // memory. Errors carry the table id and the block's offset and leave `out` empty.
  Status readBlock(const BlockPointer& pointer, Block* out, BlockMemory& memory, ReaderStats& stats, bool cache,
                   ReadBuffer* area = nullptr);
  // For a reader whose `memory` still holds the block at `pointer` from an earlier
  // readBlock: counts the read in `stats` and in the block cache as readBlock would (a
  // hit that refreshes the block's recency, or the miss of a block the cache never
  // holds) and returns true, the held block serving it. Returns false, counting nothing,
  // when only readBlock can serve the read as it would be served: the block has been
  // evicted since, or caching was off when it was read and another reader may have
  // loaded it since.
  bool reuseBlock(const BlockPointer& pointer, BlockMemory& memory, ReaderStats& stats, bool cache);

  // The "kvs" counters read at Open.
  const KVAggregatedStats& Aggregated() const { return aggregated; }
  const BlockPointer& RootPointer() const { return root; }
  const std::string& Path() const { return config.Path; }
  // The comparators inside data and index blocks; they live as long as the table.
  const Comparator& DataComparator() const { return config.Comparator; }
  const Comparator& IndexComparator() const { return config.IndexComparator; }

 private:
  // Bloom state: who may touch the filter. Loading and eviction both pass through
  // Loading, so at most one thread changes the filter at a time.
  enum BloomState : uint8_t { Loaded = 0, Loading = 1, Evicted = 2, NoFilter = 3 };

  Status init();
  Status readFooter(SSTableFooter* footer);
  Status readMetaBlock(const BlockPointer& meta);
  Status loadBloomFilter();
  // Called by the thread that moved the state from Evicted to Loading.
  Status reloadBloomFilter();
  std::shared_ptr<const BloomFilter> currentFilter() const;
  Status blockError(const Status& s, uint64_t offset) const;

  std::unique_ptr<ManagedFile> file;
  BlockPointer root;
  SSTableConfig config;
  uint64_t indexSize = 0;
  uint64_t rootIndexStart = 0;
  uint64_t rootIndexLength = 0;
  std::string lowKey;
  std::string highKey;
  uint64_t fileSize = 0;
  bool opened = false;
  std::atomic<State> state{State::Active};
  std::atomic<uint8_t> bloomState{NoFilter};
  BlockPointer bloomPointer;
  // Guards only the pointer itself; probes copy it and test outside the lock.
  mutable std::mutex bloomMutex;
  std::shared_ptr<const BloomFilter> bloom;
  KVAggregatedStats aggregated;
  std::shared_ptr<TableStats> tableStats;
  std::string userStats;
  ReadTransform indexDecoder;
  ReadTransform dataDecoder;
};

}  // namespace krill
