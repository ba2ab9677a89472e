// Table files on disk against the states that need them: across reopens, with views of
// an earlier instance still held, no table file outlives the last state that lists it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "krill_test_util.h"
#include "support/temp_dir.h"
#include "util/common.h"
#include "util/rw_file.h"

namespace krill {
namespace {

namespace fs = std::filesystem;
using test::commitOne;
using test::engineConfig;
using test::TempDir;

constexpr uint16_t kKVStore = 0;
constexpr int kKeys = 300;

// The number in "<prefix><digits><suffix>", or false for any other name.
bool numberIn(const std::string& name, const std::string& prefix, const std::string& suffix, uint64_t& out) {
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoull(digits);
  return true;
}

// One tree directory: the table files in it, and the tables its state files list.
struct TreeFiles {
  std::set<uint64_t> onDisk;
  std::set<uint64_t> listed;
};

TreeFiles treeFiles(const std::string& directory) {
  TreeFiles files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    uint64_t number = 0;
    if (numberIn(name, "sstable.", ".data", number)) files.onDisk.insert(number);
    if (!numberIn(name, "state.", "", number)) continue;
    auto [readStatus, text] = ReadFile(DefaultFileConstructor, entry.path().string(), true);
    EXPECT_TRUE(readStatus.IsOK()) << entry.path() << ": " << readStatus.String();
    auto [parseStatus, json] = ParseJSON(text);
    EXPECT_TRUE(parseStatus.IsOK()) << entry.path();
    for (const auto& level : json.at("levels")) {
      for (const auto& table : level.at("tables")) files.listed.insert(table.at("tabid").get<uint64_t>());
    }
  }
  return files;
}

// Every tree directory under the data directory.
std::vector<std::string> treeDirectories(const std::string& path) {
  std::vector<std::string> trees;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && (name == "keyIndex" || name == "seqIndex" || name == "localIndex")) {
      trees.push_back(entry.path().string());
    }
  }
  return trees;
}

// The tables of the tree's current picture (written, maybe not yet in a state file).
std::set<uint64_t> currentTables(LSMTree& tree) {
  std::set<uint64_t> ids;
  tree.DumpTableInfo(0, [&](TableInfo& info) { ids.insert(info.TableID); }, nullptr);
  return ids;
}

// Table files of the open instance's kvstore that neither a state file nor a tree's
// current picture lists.
std::vector<std::string> unneededTables(Krill& krill, const std::string& path) {
  std::shared_ptr<KVStore> kvstore = KrillTestAccess::Impl(krill).getKVStore(kKVStore).second;
  std::set<std::string> live;
  std::vector<std::string> unneeded;
  for (LSMTree* tree : {kvstore->keyIndex.get(), kvstore->seqIndex.get(), kvstore->localIndex.get()}) {
    live.insert(tree->GetConfig().Path);
    const TreeFiles files = treeFiles(tree->GetConfig().Path);
    const std::set<uint64_t> current = currentTables(*tree);
    for (uint64_t id : files.onDisk) {
      if (files.listed.count(id) == 0 && current.count(id) == 0) {
        unneeded.push_back(tree->GetConfig().Path + "/sstable." + std::to_string(id) + ".data");
      }
    }
  }
  for (const std::string& directory : treeDirectories(path)) {
    EXPECT_TRUE(live.count(directory) != 0) << "a tree directory of no live kvstore: " << directory;
  }
  return unneeded;
}

std::string keyName(int key) {
  std::string name = std::to_string(key);
  name.insert(0, 6 - std::min<size_t>(name.size(), 6), '0');
  return name;
}

// unneededTables once the instance has settled: tables that background work is still
// writing or installing, or that the kvstore's published read views still hold, go or
// become listed after a Sync or two; a table left over stays whatever is done.
std::vector<std::string> tablesLeftOver(Krill& krill, const std::string& path) {
  std::vector<std::string> unneeded = unneededTables(krill, path);
  for (int attempt = 0; attempt < 5 && !unneeded.empty(); ++attempt) {
    EXPECT_TRUE(krill.Sync().IsOK());
    unneeded = unneededTables(krill, path);
  }
  return unneeded;
}

Krill::Config tableFilesConfig(const std::string& path) {
  Krill::Config config = engineConfig(path);
  config.MaxCommitPoints = 2;
  // Commit points only when asked for.
  config.CommitPointInterval = std::chrono::hours(24);
  return config;
}

// Every key once more, then the round's Sync, commit point and whole compactions.
void overwriteRound(Krill& krill, int round) {
  for (int key = 0; key < kKeys; ++key) {
    ASSERT_TRUE(commitOne(krill, kKVStore, keyName(key),
                          std::string(200 + (key * 7 + round * 13) % 300, static_cast<char>('a' + round % 26)))
                    .IsOK());
  }
  ASSERT_TRUE(krill.Sync().IsOK());
  ASSERT_TRUE(krill.NewPersistentSnapshot(kKVStore).IsOK());
  ASSERT_TRUE(krill.CompactKVStore(kKVStore, Krill::StoreType::KeyIndex).IsOK());
  ASSERT_TRUE(krill.CompactKVStore(kKVStore, Krill::StoreType::SeqIndex).IsOK());
}

enum class HeldView { None, SeqIterator, RollbackViews };

class TableFilesAfterReopen : public ::testing::TestWithParam<HeldView> {};

TEST_P(TableFilesAfterReopen, NoTableFromBeforeOpenOutlivesItsLastNeed) {
  TempDir dir;
  std::unique_ptr<Krill::SeqIterator> iterator;
  std::vector<std::shared_ptr<Snapshot>> rollbackViews;
  {
    Krill krill(tableFilesConfig(dir.Path()));
    ASSERT_TRUE(krill.Open().IsOK());
    ASSERT_TRUE(krill.CreateKVStore(kKVStore, 1).IsOK());
    // Several commit points, each listing tables of its own.
    for (int round = 0; round < 4; ++round) overwriteRound(krill, round);
    if (GetParam() == HeldView::RollbackViews) {
      uint64_t seqno = 0;
      ASSERT_TRUE(krill.GetMaxSeqno(kKVStore, seqno).IsOK());
      for (int key = kKeys; key < kKeys + 10; ++key) {
        ASSERT_TRUE(commitOne(krill, kKVStore, keyName(key), "v").IsOK());
      }
      ASSERT_TRUE(krill.Sync().IsOK());
      ASSERT_TRUE(krill.NewPersistentSnapshot(kKVStore).IsOK());
      ASSERT_TRUE(krill
                      .Rollback(kKVStore, seqno,
                                [&](const Slice&, uint64_t, std::shared_ptr<Snapshot>& keyView,
                                    std::shared_ptr<Snapshot>& seqView) {
                                  rollbackViews.push_back(keyView);
                                  rollbackViews.push_back(seqView);
                                })
                      .IsOK());
      ASSERT_FALSE(rollbackViews.empty());
    }
    if (GetParam() == HeldView::SeqIterator) {
      iterator = krill.NewSeqIterator(kKVStore);
      ASSERT_TRUE(iterator != nullptr);
    }
    ASSERT_TRUE(krill.Sync().IsOK());
  }

  Krill krill(tableFilesConfig(dir.Path()));
  ASSERT_TRUE(krill.Open().IsOK());
  for (int round = 0; round < 8; ++round) overwriteRound(krill, 10 + round);
  EXPECT_EQ(tablesLeftOver(krill, dir.Path()), std::vector<std::string>{});

  // Views of the earlier instance released: still nothing left over.
  iterator.reset();
  rollbackViews.clear();
  overwriteRound(krill, 30);
  EXPECT_EQ(tablesLeftOver(krill, dir.Path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Views, TableFilesAfterReopen,
                         ::testing::Values(HeldView::None, HeldView::SeqIterator, HeldView::RollbackViews),
                         [](const ::testing::TestParamInfo<HeldView>& info) {
                           switch (info.param) {
                             case HeldView::None:
                               return std::string("NoView");
                             case HeldView::SeqIterator:
                               return std::string("SeqIterator");
                             case HeldView::RollbackViews:
                               return std::string("RollbackViews");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace krill
