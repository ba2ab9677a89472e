#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libkrill/slice.h"
#include "libkrill/stats.h"
#include "libkrill/status.h"
#include "lsm/iterator.h"
#include "lsm/sstable_config.h"

namespace krill {

// Sums over all tables of one tree, read by the tree for its statistics. A table adds
// its share when it opens and subtracts it when destroyed.
//
// Thread safety: the sums are atomic; any table of the tree may change them at any time.
struct TableStats {
  std::atomic<uint64_t> IndexBlocksSize{0};
  // Only filters currently loaded count: eviction subtracts, a reload adds back.
  std::atomic<uint64_t> BloomFilterMemUsed{0};
  std::atomic<uint64_t> DiskUsage{0};
};

// One immutable sorted table as the tree sees it, held by shared reference by every
// tree snapshot that lists it; the last holder destroys it.
//
// Thread safety: once opened, any number of threads may read, iterate and probe a table
// at once. SetState is called by the tree under its own mutex. Stats counts the reads the
// table makes for itself (footer, meta block, bloom block) and is read by its owner.
class Table {
 public:
  enum class State : int32_t {
    Active = 0,
    // Input of a running compaction; no other compaction or purge takes it.
    Compacting = 1,
    // Replaced; the file is deleted when the last holder releases the table.
    Obsolete = 2,
  };

  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  virtual uint64_t Size() const = 0;
  virtual uint64_t LogicalSize() const = 0;
  virtual uint64_t BloomFilterSize() const = 0;
  virtual uint64_t IndexBlocksSize() const = 0;
  virtual Slice Low() const = 0;
  virtual Slice High() const = 0;
  virtual uint64_t GetTableID() const = 0;
  // Drops what the table keeps in memory beyond its index metadata; it is reloaded on
  // demand.
  virtual void EvictMemory() = 0;
  virtual State GetState() const = 0;
  virtual void SetState(State state) = 0;
  // The caller keeps the table alive while the iterator exists.
  virtual std::unique_ptr<Iterator> NewIterator() = 0;
  virtual std::string String() const = 0;
  virtual Slice GetUserStats() const = 0;
  virtual Status GetCachedStats(uint64_t& cached, uint64_t& total, bool indexOnly) = 0;
  virtual ~Table() = default;
  // Sets *mayExist false only when the key is certainly absent.
  virtual Status KeyMayExist(const Slice& key, bool* mayExist) = 0;
  virtual SSTableConfig GetCfg() const = 0;
  // Leaves in `iterator` a fresh, unpositioned iterator over this table, reusing the
  // object it holds (and the memory that object keeps) when this kind of table can, so
  // that repeated point lookups need not allocate one per table. The caller keeps the
  // table alive while it uses the iterator.
  virtual void ReuseIterator(std::unique_ptr<Iterator>& iterator) { iterator = NewIterator(); }

  ReaderStats Stats;
};

// Tables are the same table when their ids are.
bool operator==(const Table& a, const Table& b);

// Every table's String() framed by " | " on both sides, in list order; empty for an
// empty list. Used in log and exception texts.
std::string stringifyTableList(std::vector<std::shared_ptr<Table>> tables);

}  // namespace krill
