#pragma once

// Fixtures shared by the tree's tests: a reach into the tree's internals, tables written
// by the real writer under the tree's file names, and state files made by hand in the
// stored format, so that a test can lay out a tree directory before opening it.

#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsm/lsm_tree.h"
#include "lsm/mvcc.h"
#include "lsm/sstable.h"
#include "lsm/sstable_writer.h"
#include "support/directory_image.h"
#include "util/common.h"
#include "util/rw_file.h"

namespace krill {

// The tree's internals, for tests only.
class LSMTreeTestAccess {
 public:
  static int64_t Seqno(LSMTree& tree) { return tree.seqno.load(); }
  static int64_t Watermark(LSMTree& tree) { return tree.watermark->load(); }
  // Stands in for readers that have moved on: versions at or below `mark` may be dropped.
  static void SetWatermark(LSMTree& tree, int64_t mark) { tree.watermark->store(mark); }
  static uint64_t LastSSTableID(LSMTree& tree) { return tree.lastSSTableID.load(); }
  // Memory-table flushes queued or running.
  static int PendingFlushes(LSMTree& tree) { return tree.pendingFlushes.load(); }
  static size_t NumLevelStates(LSMTree& tree) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.treeLevelStates.size();
  }
  static std::shared_ptr<TreeSnapshot> Picture(LSMTree& tree) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.treeState->snapshot;
  }
  // For callbacks the tree runs with its mutex held.
  static std::shared_ptr<TreeSnapshot> PictureHeld(LSMTree& tree) { return tree.treeState->snapshot; }
  static Status SyncState(LSMTree& tree, TreeStateType type) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.syncState(type);
  }
  static void UpdateStats(LSMTree& tree) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    tree.updateStats();
  }
  // Stands in for writes: the current state now covers up to `maxSn`.
  static void SetMaxSn(LSMTree& tree, int64_t maxSn) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    tree.treeState->maxSn = maxSn;
    tree.treeState->meta = std::to_string(maxSn);
  }
  static PersistentSnapshotManager& Manager(LSMTree& tree) { return *tree.snapshotManager; }
  static uint64_t MemUsed(LSMTree& tree) { return tree.memUsed.load(); }
  // Set while the tree's background work is stopped: closing, or a rollback draining it.
  static bool ShuttingDown(LSMTree& tree) { return tree.shuttingDown.load(); }
  // Compaction tasks queued or running.
  static int ActiveCompactions(LSMTree& tree) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.activeCompactions;
  }
  static int PendingPurges(LSMTree& tree) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.pendingPurges;
  }
  // The memory tables not yet installed, oldest first, the active one last.
  static std::vector<std::shared_ptr<Memtable>> Memtables(LSMTree& tree) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return {tree.memtables.begin(), tree.memtables.end()};
  }

  // A flush counted as queued, the way the flush path counts one; FinishFakeFlush is
  // the completion step that ends it.
  static void StartFakeFlush(LSMTree& tree) { ++tree.pendingFlushes; }
  static void FinishFakeFlush(LSMTree& tree) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    if (--tree.pendingFlushes == 0 && tree.shuttingDown) tree.shutdownCond.notify_all();
  }

  // ---- Compaction and purging ----

  // Writes a real table under the tree's next id and table settings: one update per
  // (user key, value) at sequence number `seqno`, or `op` when given.
  static std::shared_ptr<Table> NewTable(LSMTree& tree, const std::vector<std::pair<std::string, std::string>>& items,
                                         uint64_t seqno = 1, Operation op = Operation::Update) {
    SSTableConfig config = tree.nextSSTableConfig();
    {
      SSTableWriter writer(config);
      EXPECT_TRUE(writer.Init().IsOK());
      for (const auto& [user, value] : items) {
        std::string key;
        AppendVersionedKey(&key, user, seqno, op);
        EXPECT_TRUE(writer.AddKV(key, value, true).IsOK());
      }
      EXPECT_TRUE(writer.Close().IsOK());
    }
    auto table = std::make_shared<SSTable>(config, tree.tableStats);
    EXPECT_TRUE(table->Open().IsOK());
    return table;
  }
  // Installs tables into a new current picture: level 0 as the newest, deeper levels at
  // their key position.
  static void Install(LSMTree& tree, int level, const TableList& tables) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    auto clone = tree.treeState->snapshot->Clone();
    if (level == 0) {
      for (const auto& table : tables) tree.treeState->AddTable(clone, table);
    } else {
      tree.treeState->InsertTables(clone, level, tables);
    }
    tree.treeState->snapshot = clone;
    tree.updateStats();
  }
  static double Ratio(LSMTree& tree, int level) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.getLevelSizeRatio(level);
  }
  static uint64_t Target(LSMTree& tree, int level) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.getLevelTargetSize(level);
  }
  static bool NeedsCompaction(LSMTree& tree) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.needsCompaction();
  }
  static std::vector<std::pair<int, double>> LevelsByRatio(LSMTree& tree) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.getLevelsBySizeRatio();
  }
  static uint64_t OutputTableSize(LSMTree& tree, int level) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.getLevelSSTableSize(level);
  }
  static Status ComputeInputs(LSMTree& tree, int level, bool all, int& destLevel, TableList& inputs,
                              TableList& dest) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.computeCompactionInputs(level, all, destLevel, inputs, dest);
  }
  static Status CompactLevel(LSMTree& tree, int level, bool all) {
    std::unique_lock<std::mutex> lock(tree.treeMutex);
    return tree.compactLevel(level, lock, all);
  }
  static Status CompactTable(LSMTree& tree, int level, const std::shared_ptr<Table>& table) {
    std::unique_lock<std::mutex> lock(tree.treeMutex);
    return tree.compactTable(level, lock, table);
  }
  // Marks tables as taken by a running compaction (or gives them back).
  static void SetCompacting(LSMTree& tree, int level, const TableList& tables, bool compacting) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    tree.updateCompactionState(compacting ? Table::State::Compacting : Table::State::Active, level, tables);
  }
  static std::string Cursor(LSMTree& tree, int level) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.treeLevelStates[level].nextCompactionKey;
  }
  static void SetCursor(LSMTree& tree, int level, const std::string& key) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    tree.treeLevelStates[level].nextCompactionKey = key;
  }
  static void SetLSDTail(LSMTree& tree, int level, uint64_t tables, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    tree.treeLevelStates[level].lsdTables = tables;
    tree.treeLevelStates[level].lsdBytes = bytes;
  }
  static uint64_t LSDTables(LSMTree& tree, int level) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.treeLevelStates[level].lsdTables;
  }
  static bool Verify(LSMTree& tree, const std::shared_ptr<TreeSnapshot>& picture) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.verifyTree(picture);
  }
  // The current picture, for hooks the tree runs with its mutex held.
  static bool VerifyHeld(LSMTree& tree) { return tree.verifyTree(tree.treeState->snapshot); }
  static std::vector<uint64_t> PurgeTables(LSMTree& tree) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return tree.treeState->purgeTables;
  }
  // Stands in for a purge step queued or running.
  static void AddPendingPurges(LSMTree& tree, int n) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    tree.pendingPurges += n;
    if (tree.pendingPurges == 0) tree.shutdownCond.notify_all();
  }
  static std::pair<uint64_t, uint64_t> PurgeCursorAndTarget(LSMTree& tree) {
    std::lock_guard<std::mutex> lock(tree.treeMutex);
    return {tree.purgeCursor, tree.purgeTarget};
  }
  static void SetLastSSTableID(LSMTree& tree, uint64_t id) { tree.lastSSTableID = id; }
  static AtomicLSMTreeStats& Stats(LSMTree& tree) { return tree.stats; }
};

namespace test {

inline std::string VersionedKey(const std::string& userKey, uint64_t seqno, Operation op = Operation::Update) {
  std::string key;
  AppendVersionedKey(&key, userKey, seqno, op);
  return key;
}

// A table configured as a tree with default settings configures its tables.
inline SSTableConfig TreeTableConfig(const std::string& dir, uint64_t id) {
  SSTableConfig config;
  char name[64];
  std::snprintf(name, sizeof(name), "sstable.%llu.data", static_cast<unsigned long long>(id));
  config.Path = JoinPath({dir, name});
  config.TableID = id;
  config.UseCompression = true;
  config.DataBlockSize = 16384;
  config.MaxIndexDepth = 3;
  config.IndexComparator = KeyOnlyCompare(compareSlice);
  config.Comparator = KeyVersionCompare(compareSlice);
  config.KeyStringer = mvccKeyStringer;
  config.ExtractOp = MVCCExtractOp;
  config.EnableBloomFilter = true;
  config.KeyHash = mvccKeyHash;
  return config;
}

// Writes "sstable.<id>.data" holding one update per user key, at sequence number `seqno`.
inline void WriteTreeTable(const std::string& dir, uint64_t id, const std::vector<std::string>& userKeys,
                           uint64_t seqno = 1) {
  SSTableWriter writer(TreeTableConfig(dir, id));
  ASSERT_TRUE(writer.Init().IsOK());
  for (const auto& user : userKeys) {
    ASSERT_TRUE(writer.AddKV(VersionedKey(user, seqno), "value-" + user, true).IsOK());
  }
  ASSERT_TRUE(writer.Close().IsOK());
}

// One state file as a tree writes it.
struct StateFile {
  uint64_t generation = 0;
  uint8_t type = 0;  // 0 Regular, 1 PersistentSnapshot
  int64_t maxSn = 0;
  std::string meta;
  std::vector<std::vector<uint64_t>> levels;  // table ids per level
  uint32_t walSegID = 0;
  uint32_t walOffset = 0;
  // Set only in a state written by a rollback: the generation rolled back to.
  std::optional<uint64_t> parent = std::nullopt;

  std::string JSON() const {
    nlohmann::json j;
    j["levels"] = nlohmann::json::array();
    for (const auto& ids : levels) {
      nlohmann::json tables = nlohmann::json::array();
      for (uint64_t id : ids) tables.push_back({{"tabid", id}});
      j["levels"].push_back({{"tables", tables}});
    }
    j["maxSn"] = maxSn;
    j["meta"] = meta;
    j["parent"] = parent.value_or(generation);
    j["purgeTables"] = nlohmann::json::array();
    j["type"] = type;
    j["version"] = 0;
    j["walOffset"] = walOffset;
    j["walSegID"] = walSegID;
    return j.dump();
  }

  std::string Path(const std::string& dir) const { return JoinPath({dir, "state." + std::to_string(generation)}); }

  void Write(const std::string& dir) const {
    ASSERT_TRUE(WriteFile(DefaultFileConstructor, Path(dir), JSON(), true,
                          File::OpenFlag::ReadWrite | File::OpenFlag::Create)
                    .IsOK());
  }
};

// The ids of the "sstable.<id>.data" files of the directory.
inline std::set<uint64_t> TableFileIDs(const std::string& dir) {
  std::set<uint64_t> ids;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return ids;
  const std::string prefix = "sstable.";
  const std::string suffix = ".data";
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    ids.insert(std::stoull(digits));
  }
  closedir(d);
  return ids;
}

inline bool FileExists(const std::string& dir, const std::string& name) { return Exists(JoinPath({dir, name})); }

// A tree configuration for tests: a directory, a name, no own workers.
inline LSMTreeConfig TestTreeConfig(const std::string& dir) {
  LSMTreeConfig config;
  config.Path = dir;
  config.UID = "tree-under-test";
  config.LogLevel = "critical";
  config.SyncStateOnClose = false;
  return config;
}

}  // namespace test
}  // namespace krill
