/*
 * Keeps the per-level table lists of one tree, with their size sums, and edits them under
 * key-order checks. Each level holds shared pointers to tables; level 0 takes tables without any
 * overlap check, while each deeper level is kept sorted by key range with no overlaps, which the
 * binary search in findIndex over each table's High relies on. Every edit that adds or drops a
 * table also moves the plain per-level sums and the tree-wide atomic sums through addSizes and
 * subtractSizes, so the two stay in step. Clone copies the level lists and shares the tables, so a
 * new snapshot can be edited without changing the old one.
 */
#include "lsm/tree_snapshot.h"

#include <algorithm>
#include <stdexcept>

#include "lsm/mvcc.h"

namespace krill {

namespace {

const std::string kDashLine = std::string(54, '-') + "\n";

// Matches by pointer identity, not by table id, so only the very objects in the list count.
bool listed(const TableList& tables, const Table* table) {
  return std::any_of(tables.begin(), tables.end(), [&](const auto& t) { return t.get() == table; });
}

}  // namespace

// Splits a versioned key into user key, seqno and operation name for DumpTableInfo; an operation
// with no name text throws logic_error instead of yielding an empty Op.
DecodedKey DecodeKeyForDump(const Slice& key) {
  VersionedKey parts = DecodeVersionedKey(key);
  DecodedKey out;
  out.UserKey = parts.userKey;
  out.Seqno = parts.seqno;
  const char* text = OperationText(static_cast<uint8_t>(parts.op));
  if (*text == '\0') throw std::logic_error("lsm::MVCCKey OpString invalid option");
  out.Op = text;
  return out;
}

// With no table lists given, builds numLevels empty levels; otherwise numLevels is ignored and
// there is one level per list, each taken in the given order with its sizes added to the sums.
TreeSnapshot::TreeSnapshot(Comparator comparator, int numLevels, const std::vector<TableList>& levelTables)
    : comparator(std::move(comparator)) {
  if (levelTables.empty()) {
    for (int i = 0; i < numLevels; ++i) levels.push_back(std::make_unique<levelData>());
    return;
  }
  for (const auto& tables : levelTables) {
    auto data = std::make_unique<levelData>();
    for (const auto& table : tables) addSizes(*data, *table);
    data->tables = tables;
    levels.push_back(std::move(data));
  }
}

// Starts from zero levels and appends a copy of each level's data, so the clone owns its lists
// while the tables in them stay shared; the atomic sums are copied value by value.
std::shared_ptr<TreeSnapshot> TreeSnapshot::Clone() const {
  auto clone = std::make_shared<TreeSnapshot>(comparator, 0);
  for (const auto& data : levels) clone->levels.push_back(std::make_unique<levelData>(*data));
  clone->indexBlocksSize.store(indexBlocksSize.load());
  clone->bloomFilterSize.store(bloomFilterSize.load());
  clone->dataSize.store(dataSize.load());
  return clone;
}

// subtractSizes undoes exactly these five changes, so each table counted in here must leave
// through it for the sums to return to zero.
void TreeSnapshot::addSizes(levelData& data, const Table& table) {
  data.size += table.Size();
  data.logicalSize += table.LogicalSize();
  indexBlocksSize.fetch_add(table.IndexBlocksSize());
  bloomFilterSize.fetch_add(table.BloomFilterSize());
  dataSize.fetch_add(table.Size());
}

void TreeSnapshot::subtractSizes(levelData& data, const Table& table) {
  data.size -= table.Size();
  data.logicalSize -= table.LogicalSize();
  indexBlocksSize.fetch_sub(table.IndexBlocksSize());
  bloomFilterSize.fetch_sub(table.BloomFilterSize());
  dataSize.fetch_sub(table.Size());
}

// Appends at the back of level 0 with no ordering or overlap check, whereas InsertTables at level
// 0 puts its run at the front.
void TreeSnapshot::AddTable(const std::shared_ptr<Table>& table) {
  levelData& data = *levels.at(0);
  addSizes(data, *table);
  data.tables.push_back(table);
}

void TreeSnapshot::throwInsertError(int level, const TableList& tables) const {
  throw std::runtime_error("InsertTables: Tree Snapshot:\n" + String() + "Level:" + std::to_string(level) +
                           " Table List :" + stringifyTableList(tables) + "\n\n");
}

void TreeSnapshot::InsertTables(int level, const TableList& tables) {
  if (tables.empty()) return;
  levelData& data = *levels.at(level);
  size_t position = 0;
  // Level 0 skips every check and the run goes to the front.
  if (level != 0) {
    // The slot is the first table whose High is not below the run's first High; e.g. with [a..c]
    // and [m..p], a run starting at [e..g] gets position 1 and passes, since c < e and g < m.
    position = static_cast<size_t>(findIndex(level, tables.front()));
    // The new run must fit strictly between its neighbours: an overlap on either side
    // would leave two tables of one level holding the same key, and a lookup that
    // picks one of them by key order misses the other.
    if (position > 0 && comparator(data.tables[position - 1]->High(), tables.front()->Low()) >= 0) {
      throwInsertError(level, tables);
    }
    if (position < data.tables.size()) {
      const Table& next = *data.tables[position];
      // Every new table must also start no later than the table it is inserted before.
      for (const auto& table : tables) {
        if (comparator(table->Low(), next.Low()) > 0) throwInsertError(level, tables);
      }
      if (comparator(tables.back()->High(), next.Low()) >= 0) throwInsertError(level, tables);
    }
  }
  // Sums change only after all checks pass, so a throw leaves the snapshot as it was.
  for (const auto& table : tables) addSizes(data, *table);
  data.tables.insert(data.tables.begin() + static_cast<std::ptrdiff_t>(position), tables.begin(), tables.end());
}

// Walks forward from where the first listed table would sit, erasing listed tables and stepping
// over the rest until as many are erased as listed; tables before that start are never examined,
// and reaching the end first throws after the already erased ones are gone.
void TreeSnapshot::RemoveTables(int level, const TableList& tables) {
  if (tables.empty()) return;
  levelData& data = *levels.at(level);
  size_t position = level == 0 ? 0 : static_cast<size_t>(findIndex(level, tables.front()));
  size_t erased = 0;
  while (erased < tables.size()) {
    if (position >= data.tables.size()) {
      throw std::runtime_error("Tree Snapshot:\n" + String() + "Table List :" + stringifyTableList(tables) +
                               "\n\n" + "Unable to remove tables: " + std::to_string(erased) + " vs " +
                               std::to_string(tables.size()) + " level: " + std::to_string(level));
    }
    if (listed(tables, data.tables[position].get())) {
      subtractSizes(data, *data.tables[position]);
      // Position stays put: the erase slides the next table into it.
      data.tables.erase(data.tables.begin() + static_cast<std::ptrdiff_t>(position));
      ++erased;
    } else {
      ++position;
    }
  }
}

// The old tables must sit in the level as one contiguous run in the same order; the run is swapped
// in place for the new list, which gets no ordering check. Every check comes before any change, so
// a throw leaves the level untouched.
void TreeSnapshot::ReplaceTables(int level, const TableList& oldTables, const TableList& newTables) {
  levelData& data = *levels.at(level);
  auto fail = [&]() {
    throw std::runtime_error("ReplaceTables: Tree Snapshot:\n" + String() + "Level:" + std::to_string(level) +
                             " Old Table List :" + stringifyTableList(oldTables) +
                             " New Table List :" + stringifyTableList(newTables) + "\n\n");
  };
  if (oldTables.empty()) fail();
  // shared_ptr equality compares the pointers held, not Table's operator== on ids.
  auto first = std::find(data.tables.begin(), data.tables.end(), oldTables.front());
  if (first == data.tables.end()) fail();
  auto last = std::find(first, data.tables.end(), oldTables.back());
  if (last == data.tables.end()) fail();
  // The sums are adjusted by the old list and the level loses the run, so the two must
  // be the same tables or the invariant breaks.
  if (static_cast<size_t>(last - first) + 1 != oldTables.size() || !std::equal(first, last + 1, oldTables.begin())) {
    fail();
  }
  for (const auto& table : oldTables) subtractSizes(data, *table);
  for (const auto& table : newTables) addSizes(data, *table);
  auto at = data.tables.erase(first, last + 1);
  data.tables.insert(at, newTables.begin(), newTables.end());
}

// Finds the first table whose High is not below key, which at a sorted level is the only table
// that can hold key; returns the table count when key is past every High. E.g. Highs c, g, p and
// key h give 2.
int TreeSnapshot::findIndex(int level, const Slice& key, const Comparator& compare) const {
  const Comparator& cmp = pick(compare);
  const TableList& tables = levels.at(level)->tables;
  auto it = std::lower_bound(tables.begin(), tables.end(), key,
                             [&](const std::shared_ptr<Table>& table, const Slice& k) { return cmp(table->High(), k) < 0; });
  return static_cast<int>(it - tables.begin());
}

int TreeSnapshot::findIndex(int level, const std::shared_ptr<Table>& table, const Comparator& compare) const {
  return findIndex(level, table->High(), compare);
}

// Returns a copy of the list; the tables in it stay shared.
TableList TreeSnapshot::GetAllTables(int level) const { return levels.at(level)->tables; }

// Level 0 returns, back of the list first, each table whose range contains all of [low, high],
// ignoring limit. Deeper levels take tables in order from findIndex(low) until one starts past
// high or limit is reached; a negative limit sets no cap and a high of size 0 leaves the range
// open above.
TableList TreeSnapshot::GetTables(int level, const Slice& low, const Slice& high, int limit,
                                  const Comparator& compare) const {
  const Comparator& cmp = pick(compare);
  const TableList& tables = levels.at(level)->tables;
  TableList result;
  if (level == 0) {
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
      if (cmp((*it)->Low(), low) <= 0 && cmp((*it)->High(), high) >= 0) result.push_back(*it);
    }
    return result;
  }
  for (size_t i = static_cast<size_t>(findIndex(level, low, cmp)); i < tables.size(); ++i) {
    if (limit >= 0 && result.size() >= static_cast<size_t>(limit)) break;
    if (high.size != 0 && cmp(tables[i]->Low(), high) > 0) break;
    result.push_back(tables[i]);
  }
  return result;
}

// Goes by the stored byte size of each level: the highest level above 0 with any bytes, or 0 when
// all deeper levels are empty.
int TreeSnapshot::GetHeight() const {
  for (int level = NumLevels() - 1; level > 0; --level) {
    if (levels[static_cast<size_t>(level)]->size != 0) return level;
  }
  return 0;
}

// Const only toward the snapshot: the tables themselves are changed through the shared pointers.
void TreeSnapshot::SetTableState(Table::State state) const {
  for (const auto& data : levels) {
    for (const auto& table : data->tables) table->SetState(state);
  }
}

// Size and LogicalSize are summed from the tables afresh, while the bloom and index figures come
// from the atomic sums.
TreeInfo TreeSnapshot::GetTreeInfo() const {
  TreeInfo info;
  for (const auto& data : levels) {
    for (const auto& table : data->tables) {
      info.Size += table->Size();
      info.LogicalSize += table->LogicalSize();
    }
  }
  info.BloomFilterSize = bloomFilterSize.load();
  info.IndexBlocksSize = indexBlocksSize.load();
  return info;
}

// Totals are summed from the tables here, not read from the level's stored sums.
std::string TreeSnapshot::String(int level) const {
  const TableList& tables = levels.at(level)->tables;
  uint64_t size = 0;
  uint64_t logicalSize = 0;
  for (const auto& table : tables) {
    size += table->Size();
    logicalSize += table->LogicalSize();
  }
  std::string out = "# Level:" + std::to_string(level) + ", Size:" + std::to_string(size) +
                    ", LogicalSize:" + std::to_string(logicalSize) + " #\n";
  for (const auto& table : tables) out += table->String() + "\n";
  return out;
}

std::string TreeSnapshot::String() const {
  std::string out = kDashLine + "BloomFilterSize:" + std::to_string(bloomFilterSize.load()) +
                    ", IndexBlocksSize:" + std::to_string(indexBlocksSize.load()) + "\n" + kDashLine;
  for (int level = 0; level < NumLevels(); ++level) out += String(level) + kDashLine;
  return out;
}

// A tableID of 0 dumps every table, any other value only tables with that id. Items reach
// itemCallback only on the bottom level, and only when itemCallback is set.
void TreeSnapshot::DumpTableInfo(uint64_t tableID, const std::function<void(TableInfo&)>& tableCallback,
                                 const std::function<void(TableItemInfo&)>& itemCallback) const {
  for (int level = 0; level < NumLevels(); ++level) {
    for (const auto& table : levels[static_cast<size_t>(level)]->tables) {
      if (tableID != 0 && table->GetTableID() != tableID) continue;
      TableInfo info;
      info.Level = level;
      info.Size = table->Size();
      info.LogicalSize = table->LogicalSize();
      info.TableID = table->GetTableID();
      // A debug walk: a table whose cache query fails reports zero bytes.
      (void)table->GetCachedStats(info.CachedBytes, info.TotalBytes, false);
      info.Low = DecodeKeyForDump(table->Low());
      info.High = DecodeKeyForDump(table->High());
      tableCallback(info);
      if (!itemCallback) continue;
      std::unique_ptr<Iterator> it = table->NewIterator();
      bool report = level == NumLevels() - 1;
      for (it->SeekFirst(); it->Valid(); it->Next()) {
        if (!report) continue;
        TableItemInfo item;
        item.Key = DecodeKeyForDump(it->GetKey());
        item.Value = it->GetValue();
        itemCallback(item);
      }
    }
  }
}

}  // namespace krill
