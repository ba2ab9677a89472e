#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libkrill/slice.h"
#include "lsm/comparator.h"
#include "lsm/table.h"

namespace krill {

using TableList = std::vector<std::shared_ptr<Table>>;

// Size totals of one tree snapshot.
struct TreeInfo {
  uint64_t Size = 0;
  uint64_t LogicalSize = 0;
  uint64_t BloomFilterSize = 0;
  uint64_t IndexBlocksSize = 0;
};

// A versioned key taken apart for debug output; UserKey points into the decoded key.
struct DecodedKey {
  std::string Op;
  uint64_t Seqno = 0;
  Slice UserKey;
};

// Takes a versioned key apart. An empty key is an "update" with sequence number 0 and
// an empty user key. Throws std::logic_error "lsm::MVCCKey OpString invalid option" for
// an operation byte that is none of the four operations.
DecodedKey DecodeKeyForDump(const Slice& key);

// What DumpTableInfo reports about one table.
struct TableInfo {
  int Level = 0;
  uint64_t Size = 0;
  uint64_t LogicalSize = 0;
  uint64_t TableID = 0;
  // The two results of the table's GetCachedStats over the whole file.
  uint64_t CachedBytes = 0;
  uint64_t TotalBytes = 0;
  DecodedKey Low;
  DecodedKey High;
};

// What DumpTableInfo reports about one item of a bottom-level table.
struct TableItemInfo {
  DecodedKey Key;
  Slice Value;
};

// The picture of one tree's sorted tables: for every level the tables it holds, with
// per-level and whole-tree size totals. Level 0 holds its tables in arrival order
// (oldest first) and they may overlap; every deeper level holds them in key order
// without overlap. Tables are identified by object identity, never by id.
//
// Invariant kept by every editing operation: each level's size and logicalSize, and the
// three totals, equal the sums over the tables listed.
//
// Thread safety: none of its own. A snapshot is edited only while private to one writer
// (after construction or Clone, under the tree mutex, before it is installed in a tree
// state); once installed it is only read, by any number of threads at once.
// SetTableState changes the tables, not the snapshot.
class TreeSnapshot {
 public:
  struct levelData {
    uint64_t size = 0;
    uint64_t logicalSize = 0;
    TableList tables;
  };

  // With an empty `levelTables`, `numLevels` empty levels; otherwise one level per list
  // (numLevels is not consulted) with its sums computed from its tables.
  TreeSnapshot(Comparator comparator, int numLevels, const std::vector<TableList>& levelTables = {});
  TreeSnapshot(const TreeSnapshot&) = delete;
  TreeSnapshot& operator=(const TreeSnapshot&) = delete;

  int NumLevels() const { return static_cast<int>(levels.size()); }

  // A new snapshot listing the same table objects with the same sums and comparator.
  std::shared_ptr<TreeSnapshot> Clone() const;

  // Appends the table to level 0 as its newest.
  void AddTable(const std::shared_ptr<Table>& table);

  // Level 0: the tables go in front, as the oldest. Deeper levels: `tables`, in key
  // order, go where they keep the level in key order without overlap; anything else
  // throws std::runtime_error "InsertTables: Tree Snapshot:\n..." with a dump of the
  // snapshot, before anything changes.
  void InsertTables(int level, const TableList& tables);

  // Removes the listed tables (in any order) from the level. A table not found throws
  // std::runtime_error "Tree Snapshot:\n...Unable to remove tables: <erased> vs <listed>
  // level: <level>"; the tables erased before it stay erased.
  void RemoveTables(int level, const TableList& tables);

  // Replaces the contiguous run `oldTables` (in level order) by `newTables` where the run
  // began. A run that is not exactly in the level throws std::runtime_error
  // "ReplaceTables: Tree Snapshot:\n..." before anything changes.
  void ReplaceTables(int level, const TableList& oldTables, const TableList& newTables);

  // The index of the first table of the level whose High does not compare below `key`;
  // the level's table count when none. An empty comparator means the snapshot's own.
  int findIndex(int level, const Slice& key, const Comparator& compare = nullptr) const;
  int findIndex(int level, const std::shared_ptr<Table>& table, const Comparator& compare = nullptr) const;

  TableList GetAllTables(int level) const;

  // Level 0: every table whose range contains [low, high], newest first; no limit.
  // Deeper levels: from findIndex(level, low) in key order until a table's Low is above
  // a non-empty `high`, or `limit` tables were taken (a negative limit means none).
  TableList GetTables(int level, const Slice& low, const Slice& high, int limit,
                      const Comparator& compare = nullptr) const;

  // The highest level holding data; 0 when every level is empty.
  int GetHeight() const;

  void SetTableState(Table::State state) const;

  TreeInfo GetTreeInfo() const;

  std::string String() const;
  std::string String(int level) const;

  // Calls `tableCallback` for every table whose id is `tableID` (every table for 0).
  // With an `itemCallback`, walks each such table and reports every item of the tables
  // on the last level. An empty tableCallback throws std::bad_function_call.
  void DumpTableInfo(uint64_t tableID, const std::function<void(TableInfo&)>& tableCallback,
                     const std::function<void(TableItemInfo&)>& itemCallback) const;

  // Read by the tree for its statistics; changed only by the operations above.
  std::atomic<uint64_t> indexBlocksSize{0};
  std::atomic<uint64_t> bloomFilterSize{0};
  std::atomic<uint64_t> dataSize{0};
  std::vector<std::unique_ptr<levelData>> levels;
  Comparator comparator;

 private:
  void addSizes(levelData& data, const Table& table);
  void subtractSizes(levelData& data, const Table& table);
  const Comparator& pick(const Comparator& compare) const { return compare ? compare : comparator; }
  [[noreturn]] void throwInsertError(int level, const TableList& tables) const;
};

}  // namespace krill
