#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "lsm/lsm_tree.h"
#include "lsm_tree_test_util.h"
#include "support/crash.h"
#include "support/directory_image.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"
#include "util/rw_file.h"

namespace krill {
namespace {

using test::StateFile;
using test::TempDir;
using test::TestTreeConfig;

int countThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    std::string id = entry->d_name;
    if (id == "." || id == "..") continue;
    std::ifstream comm("/proc/self/task/" + id + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++count;
  }
  closedir(tasks);
  return count;
}

TEST(LSMTreeOpenTest, FirstOpenWritesConfigOnceAndLaterOpensOnlyVerify) {
  TempDir dir;
  std::string treeDir = dir.File("keyIndex");
  LSMTreeConfig config = TestTreeConfig(treeDir);
  config.InitMeta = "10";
  config.InitWALOffset = {3, 4096};
  { LSMTree tree(config); }

  std::string path = JoinPath({treeDir, "config.json"});
  auto [status, text] = ReadFile(DefaultFileConstructor, path, true);
  ASSERT_TRUE(status.IsOK()) << status;
  nlohmann::json stored = nlohmann::json::parse(text);
  EXPECT_EQ(stored.size(), 19u);
  EXPECT_EQ(text, config.EncodeJSON().dump(4));  // sorted keys, 4-space indentation
  std::string firstImage = test::ReadRawFile(path);

  // A reopen with other persisted values writes nothing and takes the stored initial
  // commit information.
  LSMTreeConfig changed = config;
  changed.MaxMemtableSize = 1;
  changed.InitMeta = "99";
  changed.InitWALOffset = {9, 9};
  LSMTree tree(changed);
  EXPECT_EQ(test::ReadRawFile(path), firstImage);
  EXPECT_EQ(tree.GetPersistedMeta(), "10");
  EXPECT_EQ(tree.GetPersistedWALOffset(), (WALOffset{3, 4096}));
  EXPECT_EQ(tree.GetConfig().MaxMemtableSize, 1u);
}

struct VerifyCase {
  const char* name;
  std::function<void(LSMTreeConfig&)> change;
  const char* clause;  // empty: the reopen succeeds
};

TEST(LSMTreeOpenTest, ReopenVerifiesTheStoredConfig) {
  const std::vector<VerifyCase> cases = {
      {"compression", [](LSMTreeConfig& c) { c.UseCompression = false; }, "UseCompression = 1"},
      {"bloom", [](LSMTreeConfig& c) { c.EnableBloomFilter = false; }, "EnableBloomFilter = 1\n"},
      {"more levels", [](LSMTreeConfig& c) { c.NumLevels = 6; }, "NumLevels <= 5"},
      {"block size", [](LSMTreeConfig& c) { c.SSTableDataBlockSize = 4096; }, "SSTableDataBlockSize = 16384"},
      {"first clause wins",
       [](LSMTreeConfig& c) {
         c.SSTableDataBlockSize = 4096;
         c.UseCompression = false;
       },
       "UseCompression = 1"},
      {"fewer levels", [](LSMTreeConfig& c) { c.NumLevels = 3; }, ""},
      {"unverified member", [](LSMTreeConfig& c) { c.MaxSSTableSize = 1; }, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    LSMTreeConfig config = TestTreeConfig(dir.Path());
    { LSMTree tree(config); }
    row.change(config);
    if (std::string(row.clause).empty()) {
      EXPECT_NO_THROW(LSMTree tree(config));
      continue;
    }
    try {
      LSMTree tree(config);
      ADD_FAILURE() << "reopen succeeded";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("tree-under-test Config verification failed: Expected ") + row.clause);
    }
  }
}

TEST(LSMTreeOpenTest, DamagedConfigFailsTheOpen) {
  TempDir dir;
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  { LSMTree tree(config); }
  std::string path = dir.File("config.json");
  std::string image = test::ReadRawFile(path);

  image[10] ^= 1;  // checksum no longer matches
  test::WriteRawFile(path, image);
  try {
    LSMTree tree(config);
    ADD_FAILURE() << "open succeeded";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Corruption: ", 0), 0u) << e.what();
  }

  // Checksummed but lacking a key: the JSON library's exception.
  nlohmann::json partial = config.EncodeJSON();
  partial.erase("NumLevels");
  ASSERT_TRUE(WriteFile(DefaultFileConstructor, path, partial.dump(4), true,
                        File::OpenFlag::ReadWrite | File::OpenFlag::Create)
                  .IsOK());
  EXPECT_THROW(LSMTree tree(config), nlohmann::json::exception);
}

// A stall ratio JSON cannot hold is refused before "config.json" is written, so no file
// holds null. One stored as null by an earlier release is read as the requested ratio,
// whatever the mode, with a warn line naming the file.
TEST(LSMTreeOpenTest, AStallRatioThatIsNotFiniteIsNeverStored) {
  for (double ratio : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
    TempDir dir;
    LSMTreeConfig config = TestTreeConfig(dir.Path());
    config.BlockWritesThresholdRatio = ratio;
    EXPECT_THROW(LSMTree tree(config), std::logic_error) << ratio;
    EXPECT_FALSE(test::FileExists(dir.Path(), "config.json")) << ratio;
  }

  TempDir dir;
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  { LSMTree tree(config); }
  const std::string path = dir.File("config.json");
  auto [readStatus, text] = ReadFile(DefaultFileConstructor, path, true);
  ASSERT_TRUE(readStatus.IsOK()) << readStatus;
  nlohmann::json stored = nlohmann::json::parse(text);
  stored["BlockWritesThresholdRatio"] = nullptr;
  ASSERT_TRUE(WriteFile(DefaultFileConstructor, path, stored.dump(4), true,
                        File::OpenFlag::ReadWrite | File::OpenFlag::Create)
                  .IsOK());
  const std::string image = test::ReadRawFile(path);
  for (bool readOnly : {false, true}) {
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    sink->set_pattern("[%l] %v");
    LSMTreeConfig reopen = config;
    reopen.ReadOnly = readOnly;
    reopen.ExternalSpdLogger = std::make_shared<spdlog::logger>("tree", sink);
    EXPECT_NO_THROW(LSMTree tree(reopen)) << readOnly;
    EXPECT_NE(lines.str().find("[warning] tree-under-test " + path +
                               " holds null for BlockWritesThresholdRatio; read as the requested 2"),
              std::string::npos)
        << lines.str();
    EXPECT_EQ(test::ReadRawFile(path), image);
  }
}

// A crash while the first open writes "config.json" leaves no torn file, which every
// later open would reject: the next open writes the file anew.
TEST(LSMTreeOpenTest, ACrashWhileTheConfigIsFirstWrittenLeavesATreeThatOpens) {
  const std::vector<std::pair<const char*, int>> cases = {{"content torn", 1}, {"trailer torn", 2}};
  for (const auto& [name, tornWrite] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::string treeDir = dir.File("keyIndex");
    ASSERT_TRUE(test::CrashAtTornWrite("config.json", tornWrite, [&](const FileConstructorFunc& files) {
      LSMTreeConfig config = TestTreeConfig(treeDir);
      config.FileConstructor = files;
      LSMTree tree(config);
    }));
    EXPECT_FALSE(test::FileExists(treeDir, "config.json"));
    EXPECT_TRUE(test::FileExists(treeDir, "config.json.tmp"));  // what the crash cut short

    LSMTreeConfig config = TestTreeConfig(treeDir);
    std::unique_ptr<LSMTree> tree;
    try {
      tree = std::make_unique<LSMTree>(config);
    } catch (const std::exception& e) {
      FAIL() << "the tree does not open: " << e.what();
    }
    auto [status, text] = ReadFile(DefaultFileConstructor, JoinPath({treeDir, "config.json"}), true);
    EXPECT_TRUE(status.IsOK()) << status;
    EXPECT_EQ(text, config.EncodeJSON().dump(4));
    EXPECT_FALSE(test::FileExists(treeDir, "config.json.tmp"));
  }
}

// An owner whose own open may still fail defers what the tree's open would add to a
// tree a crash left half made: its directory, "config.json" where only the temporary
// of its first write is. Destroyed before the owner calls MakeOpenAdditions (the
// owner's open refused), the tree has changed nothing; after the call the tree is
// whole, takes writes, and opens again. Damage in the way of making it is still found
// by the constructor.
TEST(LSMTreeOpenTest, ADeferringOpenAddsNothingUntilTheOwnerAsks) {
  struct Case {
    const char* name;
    std::function<void(const std::string& treeDir)> layOut;
  };
  const std::vector<Case> cases = {
      {"no directory", [](const std::string&) {}},
      {"an empty directory", [](const std::string& treeDir) { std::filesystem::create_directories(treeDir); }},
      {"the temporary of the first config.json",
       [](const std::string& treeDir) {
         std::filesystem::create_directories(treeDir);
         test::WriteRawFile(JoinPath({treeDir, "config.json.tmp"}), "{\"Path\": ");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string treeDir = dir.File("keyIndex");
    c.layOut(treeDir);
    const auto laidOut = test::DirectoryImage(dir.Path());
    LSMTreeConfig config = TestTreeConfig(treeDir);
    config.DeferOpenCleanup = true;
    { LSMTree refused(config); }
    EXPECT_EQ(test::ImageDifference(laidOut, test::DirectoryImage(dir.Path())), "");

    {
      LSMTree tree(config);
      EXPECT_EQ(test::ImageDifference(laidOut, test::DirectoryImage(dir.Path())), "");
      tree.MakeOpenAdditions();
      tree.RemoveOpenLeftovers();
      auto [status, text] = ReadFile(DefaultFileConstructor, JoinPath({treeDir, "config.json"}), true);
      EXPECT_TRUE(status.IsOK()) << status;
      EXPECT_EQ(text, config.EncodeJSON().dump(4));
      EXPECT_FALSE(test::FileExists(treeDir, "config.json.tmp"));
      ASSERT_TRUE(tree.BeginTxn().IsOK());
      ASSERT_TRUE(tree.Do(Operation::Update, "key", "value").IsOK());
      tree.EndTxn();
      ASSERT_TRUE(tree.Sync(false).IsOK());
    }
    LSMTree tree(TestTreeConfig(treeDir));
    LookupBuffer buffer;
    Slice value;
    bool found = false;
    ASSERT_TRUE(tree.Get("key", nullptr, buffer, value, found, false).IsOK());
    EXPECT_TRUE(found);
    EXPECT_EQ(value.ToString(), "value");
  }

  TempDir dir;
  test::WriteRawFile(dir.File("keyIndex"), "in the way");
  LSMTreeConfig config = TestTreeConfig(dir.File("keyIndex"));
  config.DeferOpenCleanup = true;
  EXPECT_THROW(LSMTree tree(config), std::logic_error);
  config.Path = dir.File("keyIndex/below");
  EXPECT_THROW(LSMTree tree(config), std::logic_error);
  config = TestTreeConfig(dir.File("fresh"));
  config.DeferOpenCleanup = true;
  config.BlockWritesThresholdRatio = std::numeric_limits<double>::infinity();
  EXPECT_THROW(LSMTree tree(config), std::logic_error);
  EXPECT_FALSE(std::filesystem::exists(dir.File("fresh")));
}

TEST(LSMTreeOpenTest, ALeftoverTemporaryConfigIsRemovedByAWritableOpenOnly) {
  TempDir dir;
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  { LSMTree tree(config); }
  const std::string stored = test::ReadRawFile(dir.File("config.json"));
  test::WriteRawFile(dir.File("config.json.tmp"), "{\"Path\": ");

  LSMTreeConfig readOnly = config;
  readOnly.ReadOnly = true;
  { LSMTree tree(readOnly); }
  EXPECT_TRUE(test::FileExists(dir.Path(), "config.json.tmp"));

  { LSMTree tree(config); }
  EXPECT_FALSE(test::FileExists(dir.Path(), "config.json.tmp"));
  EXPECT_EQ(test::ReadRawFile(dir.File("config.json")), stored);
}

TEST(LSMTreeOpenTest, SequenceNumbersContinueAfterTheStoredMaxSn) {
  TempDir dir;
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  {
    LSMTree fresh(config);
    EXPECT_EQ(LSMTreeTestAccess::Seqno(fresh), 1);
    EXPECT_EQ(LSMTreeTestAccess::Watermark(fresh), 1);
  }
  StateFile state;
  state.generation = 0;
  state.maxSn = 41;
  state.meta = "41";
  state.levels.resize(5);
  state.Write(dir.Path());
  LSMTree tree(config);
  EXPECT_EQ(LSMTreeTestAccess::Seqno(tree), 42);
  EXPECT_EQ(LSMTreeTestAccess::Watermark(tree), 42);
  EXPECT_EQ(tree.GetPersistedMeta(), "41");
}

// A stored picture and a requested level count that differ: the tree runs with the
// larger count, and every per-level structure has an entry for every level.
TEST(LSMTreeOpenTest, LevelCountIsTheLargerOfStoredAndRequested) {
  struct Row {
    int storedLevels;
    int requested;
    int expected;
  };
  for (const Row& row : {Row{5, 3, 5}, Row{2, 5, 5}, Row{5, 5, 5}}) {
    SCOPED_TRACE(std::to_string(row.storedLevels) + " stored, " + std::to_string(row.requested) + " asked");
    TempDir dir;
    LSMTreeConfig config = TestTreeConfig(dir.Path());
    config.NumLevels = std::max(row.storedLevels, row.requested);
    { LSMTree tree(config); }  // config.json with the larger count

    test::WriteTreeTable(dir.Path(), 3, {"a", "m"});
    test::WriteTreeTable(dir.Path(), 4, {"b", "z"});
    StateFile state;
    state.maxSn = 1;
    state.levels.resize(row.storedLevels);
    state.levels[0] = {3};
    state.levels[row.storedLevels - 1] = {4};
    state.Write(dir.Path());

    config.NumLevels = row.requested;
    LSMTree tree(config);
    EXPECT_EQ(tree.NumLevels(), row.expected);
    EXPECT_EQ(LSMTreeTestAccess::NumLevelStates(tree), static_cast<size_t>(row.expected));
    EXPECT_EQ(LSMTreeTestAccess::Picture(tree)->NumLevels(), row.expected);
    LSMTreeTestAccess::UpdateStats(tree);
    LSMTreeStats stats = tree.GetStats();
    ASSERT_EQ(stats.LevelStats.size(), static_cast<size_t>(row.expected));
    EXPECT_EQ(stats.LevelStats[row.storedLevels - 1].NumTables, 1u);
    EXPECT_EQ(stats.LevelStats[row.storedLevels - 1].Level, static_cast<uint64_t>(row.storedLevels - 1));

    std::set<std::pair<int, uint64_t>> seen;
    tree.DumpTableInfo(0, [&](TableInfo& info) { seen.insert({info.Level, info.TableID}); }, nullptr);
    EXPECT_EQ(seen, (std::set<std::pair<int, uint64_t>>{{0, 3}, {row.storedLevels - 1, 4}}));
    EXPECT_EQ(tree.GetTreeInfo().Size, tree.GetDataSize());
  }
}

TEST(LSMTreeOpenTest, StatisticsOfAFreshlyOpenedTree) {
  TempDir dir;
  LSMTree tree(TestTreeConfig(dir.Path()));
  LSMTreeStats stats = tree.GetStats();
  EXPECT_EQ(stats.UID, "tree-under-test");
  ASSERT_EQ(stats.LevelStats.size(), 5u);
  for (size_t i = 0; i < stats.LevelStats.size(); ++i) {
    EXPECT_EQ(stats.LevelStats[i].Level, i);
    EXPECT_EQ(stats.LevelStats[i].TargetSize, 0u);  // not refreshed before an installation
  }
  EXPECT_EQ(stats.MemtablesMemUsed, LSMTreeTestAccess::MemUsed(tree));
  EXPECT_EQ(tree.GetNumPendingPersistentSnapshots(), 0u);
  EXPECT_FALSE(tree.IsPurgerRunning());
  EXPECT_EQ(tree.GetDataSize(), 0u);
}

TEST(LSMTreeOpenTest, OwnWorkersRunAsNamedThreadsUntilClose) {
  TempDir dir;
  int before = countThreadsNamed("krill-worker");
  ASSERT_GE(before, 0);
  {
    LSMTreeConfig config = TestTreeConfig(dir.Path());
    config.OwnFlushWorker = true;
    config.OwnCompactionWorkers = true;
    config.MaxConcurrentCompactions = 4;
    LSMTree tree(config);
    EXPECT_EQ(countThreadsNamed("krill-worker"), before + 5);
  }
  EXPECT_EQ(countThreadsNamed("krill-worker"), before);
}

TEST(LSMTreeOpenTest, CloseWaitsForWorkQueuedOnASharedQueue) {
  TempDir dir;
  auto shared = std::make_shared<TaskQueue>();
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  config.FlushQueue = shared;
  auto tree = std::make_unique<LSMTree>(config);

  // A flush of this tree waits on the shared queue, which has no worker yet.
  std::atomic<int> order{0};
  int taskRan = 0;
  int closeReturned = 0;
  LSMTreeTestAccess::StartFakeFlush(*tree);
  LSMTree* raw = tree.get();
  shared->Enqueue(Task{nullptr, [&, raw] {
                         taskRan = ++order;
                         LSMTreeTestAccess::FinishFakeFlush(*raw);
                       }});

  std::thread closer([&] {
    tree.reset();
    closeReturned = ++order;
  });
  TaskWorker worker(shared.get(), "test-flusher");
  worker.Start();
  closer.join();
  shared->Close();
  worker.Shutdown();
  EXPECT_EQ(taskRan, 1);
  EXPECT_EQ(closeReturned, 2);
}

// A tree closed while others still hold it (its engine is going) writes and removes
// nothing more: writes, flushes, syncs and commit points are refused, reads go on, and
// a table it replaced that an iterator still holds keeps its file when the iterator
// goes, since the directory may belong to another tree by then.
TEST(LSMTreeOpenTest, AClosedTreeWritesAndRemovesNothing) {
  TempDir dir;
  LSMTree tree(TestTreeConfig(dir.Path()));
  auto write = [&tree](const std::string& key) {
    Status s = tree.BeginTxn();
    if (s.IsOK()) s = tree.Do(Operation::Update, key, "value-" + key);
    if (s.IsOK()) tree.EndTxn();
    return s;
  };
  for (const char* key : {"a", "b"}) {
    ASSERT_TRUE(write(key).IsOK());
    ASSERT_TRUE(tree.Sync(false).IsOK());
  }
  std::unique_ptr<SnapshotIterator> iterator = tree.NewIterator(tree.NewSnapshot());
  iterator->SeekFirst();
  ASSERT_TRUE(iterator->Valid());
  ASSERT_TRUE(tree.CompactAll(0).IsOK());
  tree.WaitForCompactionCompletion();
  ASSERT_TRUE(write("c").IsOK());

  tree.Close();
  const auto before = test::DirectoryImage(dir.Path());
  EXPECT_EQ(write("d").ErrorCode(), Status::Invalid);
  EXPECT_EQ(tree.Do(Operation::Update, "d", "value-d").ErrorCode(), Status::Invalid);
  tree.Flush(FlushMode::SyncRegular, true, nullptr);
  EXPECT_EQ(tree.Sync(false).ErrorCode(), Status::Invalid);
  EXPECT_EQ(tree.NewPersistentSnapshot().ErrorCode(), Status::Invalid);
  EXPECT_EQ(tree.TryPendingQueueFlush().ErrorCode(), Status::Invalid);
  LookupBuffer buffer;
  Slice value;
  bool found = false;
  for (const char* key : {"a", "c"}) {
    ASSERT_TRUE(tree.Get(key, nullptr, buffer, value, found, false).IsOK());
    ASSERT_TRUE(found) << key;
    EXPECT_EQ(value.ToString(), std::string("value-") + key);
  }
  iterator.reset();
  EXPECT_EQ(test::DirectoryImage(dir.Path()), before)
      << test::ImageDifference(before, test::DirectoryImage(dir.Path()));
}

// A read-only open loads what a writable open would, and leaves every file alone: the
// damaged newest state, a superseded Regular state and an orphaned table all stay.
TEST(LSMTreeOpenTest, ReadOnlyOpenChangesNothingOnDisk) {
  TempDir dir;
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  { LSMTree tree(config); }
  test::WriteTreeTable(dir.Path(), 1, {"a"});
  test::WriteTreeTable(dir.Path(), 2, {"b"});
  test::WriteTreeTable(dir.Path(), 9, {"orphan"});
  StateFile older{.generation = 1, .type = 0, .maxSn = 5, .meta = "5", .levels = {{1}, {}, {}, {}, {}}};
  StateFile newer{.generation = 2, .type = 0, .maxSn = 8, .meta = "8", .levels = {{1, 2}, {}, {}, {}, {}}};
  older.Write(dir.Path());
  newer.Write(dir.Path());
  test::WriteRawFile(dir.File("state.3"), "torn");

  auto before = test::DirectoryImage(dir.Path());
  config.ReadOnly = true;
  config.SyncStateOnClose = true;  // ignored in read-only mode
  {
    LSMTree tree(config);
    EXPECT_EQ(tree.GetPersistedMeta(), "8");
    EXPECT_EQ(LSMTreeTestAccess::Manager(tree).Size(true), 1u);
    EXPECT_EQ(LSMTreeTestAccess::LastSSTableID(tree), 2u);
  }
  EXPECT_EQ(test::DirectoryImage(dir.Path()), before);
}

// A writer may not have made the tree yet: a read-only open neither makes its directory
// nor writes "config.json" into an empty one, and opens an empty tree.
TEST(LSMTreeOpenTest, ReadOnlyOpenMakesNoDirectoryAndNoConfig) {
  TempDir dir;
  for (const std::string& path : {dir.File("missing"), dir.Path()}) {
    SCOPED_TRACE(path);
    LSMTreeConfig config = TestTreeConfig(path);
    config.ReadOnly = true;
    {
      LSMTree tree(config);
      EXPECT_EQ(tree.GetPersistedMeta(), config.InitMeta);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  }
}

}  // namespace
}  // namespace krill
