#pragma once

// Fixtures of the rollback tests: a tree whose commit points are made the way the
// engine makes them, the model of its data at each, and views of the tree directory.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lsm/lsm_tree.h"
#include "lsm_tree_test_util.h"
#include "support/temp_dir.h"

namespace krill::test {

using Data = std::map<std::string, std::string>;

inline void commit(LSMTree& tree, const Data& writes) {
  ASSERT_TRUE(tree.BeginTxn().IsOK());
  for (const auto& [key, value] : writes) ASSERT_TRUE(tree.Do(Operation::Update, key, value).IsOK());
  tree.EndTxn();
}

inline Data scan(LSMTree& tree, const std::shared_ptr<Snapshot>& snapshot = nullptr) {
  Data data;
  auto iterator = tree.NewIterator(snapshot);
  for (iterator->SeekFirst(); iterator->Valid(); iterator->Next()) {
    data[iterator->GetKey().ToString()] = iterator->GetValue().ToString();
  }
  EXPECT_TRUE(iterator->GetStatus().IsOK());
  return data;
}

inline std::set<uint64_t> listed(const TreeSnapshot& picture) {
  std::set<uint64_t> ids;
  for (int level = 0; level < picture.NumLevels(); ++level) {
    for (const auto& table : picture.GetAllTables(level)) ids.insert(table->GetTableID());
  }
  return ids;
}

// Numbers of the files "<prefix><n><suffix>" in the directory.
inline std::set<uint64_t> numberedFiles(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  std::set<uint64_t> numbers;
  for (const auto& [name, bytes] : test::DirectoryImage(dir)) {
    if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + suffix.size()) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    numbers.insert(std::stoull(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())));
  }
  return numbers;
}

inline std::set<uint64_t> tableFiles(const std::string& dir) { return numberedFiles(dir, "sstable.", ".data"); }
inline std::set<uint64_t> stateFiles(const std::string& dir) { return numberedFiles(dir, "state.", ""); }

inline std::vector<uint64_t> generations(LSMTree& tree) {
  std::vector<uint64_t> result;
  for (const auto& entry : tree.GetAllPersistentSnapshots()) result.push_back(entry.getGeneration());
  return result;
}

inline std::vector<std::string> metas(LSMTree& tree) {
  std::vector<std::string> result;
  for (const auto& entry : tree.GetAllPersistentSnapshots()) result.push_back(entry.GetMeta());
  return result;
}


// A tree whose commit points are made the way the engine makes them: writes, commit
// information, then a persistent sync. Commit point i has meta "m<i>", log offset
// 1:(i+1)*100 and adds one table to level 0.
class RollbackFixture : public ::testing::Test {
 protected:
  RollbackFixture() : config(TestTreeConfig(dir.Path())) {}

  void commitPoint(LSMTree& tree, int i) {
    Data writes = {{"k" + std::to_string(i), "v" + std::to_string(i)}, {"shared", "s" + std::to_string(i)}};
    commit(tree, writes);
    for (const auto& [key, value] : writes) model[key] = value;
    saved.push_back(model);
    tree.UpdateCommitInfo("m" + std::to_string(i), offsetOf(i));
    ASSERT_TRUE(tree.NewPersistentSnapshot().IsOK());
  }

  static WALOffset offsetOf(int i) { return WALOffset{1, static_cast<uint32_t>((i + 1) * 100)}; }

  TempDir dir;
  LSMTreeConfig config;
  Data model;
  std::vector<Data> saved;  // the model at each commit point
};

}  // namespace krill::test
