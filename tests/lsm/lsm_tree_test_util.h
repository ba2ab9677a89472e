#pragma once

// Fixtures shared by the tree's tests: a reach into the tree's internals, tables written
// by the real writer under the tree's file names, and state files made by hand in the
// stored format, so that a test can lay out a tree directory before opening it.

#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsm/lsm_tree.h"
#include "lsm/mvcc.h"
#include "lsm/sstable_writer.h"
#include "support/raw_file.h"
#include "util/common.h"
#include "util/rw_file.h"

namespace krill {

// The tree's internals, for tests only.
class LSMTreeTestAccess {
 public:
  static int64_t Seqno(LSMTree& tree) { return tree.seqno.load(); }
  static int64_t Watermark(LSMTree& tree) { return tree.watermark.load(); }
  static uint64_t LastSSTableID(LSMTree& tree) { return tree.lastSSTableID.load(); }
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
    j["parent"] = generation;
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

// Every file of the directory with its bytes, to show that nothing changed.
inline std::map<std::string, std::string> DirectoryImage(const std::string& dir) {
  std::map<std::string, std::string> image;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return image;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    image[name] = ReadRawFile(JoinPath({dir, name}));
  }
  closedir(d);
  return image;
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
