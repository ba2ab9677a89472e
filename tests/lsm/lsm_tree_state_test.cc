#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lsm/lsm_tree.h"
#include "lsm/lsm_tree_read.h"
#include "lsm_tree_test_util.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using test::FileExists;
using test::StateFile;
using test::TempDir;
using test::TestTreeConfig;

constexpr uint8_t kRegular = 0;
constexpr uint8_t kPersistent = 1;

// A tree directory laid out by hand: config.json from a first open, then tables and
// state files as a crash may leave them.
class LSMTreeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = TestTreeConfig(dir.Path());
    { LSMTree tree(config); }
  }

  StateFile state(uint64_t generation, uint8_t type, std::vector<uint64_t> level0 = {}) {
    StateFile file;
    file.generation = generation;
    file.type = type;
    file.maxSn = static_cast<int64_t>(generation * 10);
    file.meta = std::to_string(generation * 10);
    file.levels.resize(5);
    file.levels[0] = std::move(level0);
    return file;
  }

  std::vector<uint64_t> persistedGenerations(LSMTree& tree) {
    std::vector<uint64_t> generations;
    for (auto& entry : LSMTreeTestAccess::Manager(tree).GetAll()) generations.push_back(entry.getGeneration());
    return generations;
  }

  TempDir dir;
  LSMTreeConfig config;
};

TEST_F(LSMTreeStateTest, DamagedNewestStateIsSkippedAndRemoved) {
  state(2, kPersistent).Write(dir.Path());
  state(3, kPersistent).Write(dir.Path());
  test::WriteRawFile(dir.File("state.4"), "{\"levels\":[");  // torn while written

  LSMTree tree(config);
  EXPECT_EQ(tree.GetPersistedMeta(), "30");
  EXPECT_EQ(LSMTreeTestAccess::Seqno(tree), 31);
  EXPECT_FALSE(FileExists(dir.Path(), "state.4"));

  // Numbering goes on at the skipped generation, and the commit point is recorded.
  ASSERT_TRUE(LSMTreeTestAccess::SyncState(tree, TreeStateType::PersistentSnapshot).IsOK());
  EXPECT_TRUE(FileExists(dir.Path(), "state.4"));
  EXPECT_EQ(tree.GetNumPendingPersistentSnapshots(), 0u);
  EXPECT_EQ(persistedGenerations(tree), (std::vector<uint64_t>{2, 4}));  // 4 equals 3 and replaced it
}

TEST_F(LSMTreeStateTest, DamagedOlderStateFailsTheOpen) {
  state(2, kPersistent).Write(dir.Path());
  state(3, kPersistent).Write(dir.Path());
  state(4, kPersistent).Write(dir.Path());
  std::string image = test::ReadRawFile(dir.File("state.3"));
  image[3] ^= 1;
  test::WriteRawFile(dir.File("state.3"), image);

  try {
    LSMTree tree(config);
    ADD_FAILURE() << "open succeeded";
  } catch (const std::logic_error& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("tree-under-test Invalid state file found: Corruption: ", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
  }
  // The failed open removed nothing.
  for (const char* name : {"state.2", "state.3", "state.4"}) EXPECT_TRUE(FileExists(dir.Path(), name)) << name;
}

TEST_F(LSMTreeStateTest, LoadingAppliesTheQueueRules) {
  struct Row {
    const char* name;
    std::vector<std::pair<uint64_t, uint8_t>> files;  // generation, type
    uint64_t maxSnapshots;
    std::vector<uint64_t> kept;
  };
  const std::vector<Row> rows = {
      {"two Regular states left by a crash", {{5, kRegular}, {6, kRegular}}, 10, {6}},
      {"Regular behind snapshots", {{1, kPersistent}, {2, kPersistent}, {3, kRegular}}, 10, {1, 2, 3}},
      {"capacity lowered at reopen",
       {{1, kPersistent}, {2, kPersistent}, {3, kPersistent}, {4, kPersistent}}, 2, {3, 4}},
      {"no cap", {{1, kPersistent}, {2, kPersistent}, {3, kPersistent}}, 0, {1, 2, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir rowDir;
    LSMTreeConfig rowConfig = TestTreeConfig(rowDir.Path());
    rowConfig.MaxPersistentSnapshots = row.maxSnapshots;
    { LSMTree first(rowConfig); }  // config.json
    for (auto [generation, type] : row.files) {
      StateFile file = state(generation, type);
      file.Write(rowDir.Path());
    }
    LSMTree tree(rowConfig);
    EXPECT_EQ(persistedGenerations(tree), row.kept);
    for (auto [generation, type] : row.files) {
      bool kept = std::find(row.kept.begin(), row.kept.end(), generation) != row.kept.end();
      EXPECT_EQ(FileExists(rowDir.Path(), "state." + std::to_string(generation)), kept) << generation;
    }
  }
}

TEST_F(LSMTreeStateTest, OrphanedTablesAreRemovedAndIdsContinueAfterTheListedOnes) {
  test::WriteTreeTable(dir.Path(), 3, {"a"});
  test::WriteTreeTable(dir.Path(), 5, {"b"});
  test::WriteTreeTable(dir.Path(), 8, {"c"});  // written, never installed
  // Both states list table 3: it is opened once and shared.
  state(1, kPersistent, {3}).Write(dir.Path());
  state(2, kPersistent, {3, 5}).Write(dir.Path());

  LSMTree tree(config);
  EXPECT_TRUE(FileExists(dir.Path(), "sstable.3.data"));
  EXPECT_TRUE(FileExists(dir.Path(), "sstable.5.data"));
  EXPECT_FALSE(FileExists(dir.Path(), "sstable.8.data"));
  EXPECT_EQ(LSMTreeTestAccess::LastSSTableID(tree), 5u);

  auto all = LSMTreeTestAccess::Manager(tree).GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].getState()->snapshot->GetAllTables(0)[0], all[1].getState()->snapshot->GetAllTables(0)[0]);
  EXPECT_EQ(tree.GetStats().TotalDiskUsage, tree.GetTreeInfo().Size);
}

TEST_F(LSMTreeStateTest, ATableOnlyOlderCommitPointsListGoesWithTheLastOfThem) {
  config.MaxPersistentSnapshots = 2;
  test::WriteTreeTable(dir.Path(), 3, {"a"});
  test::WriteTreeTable(dir.Path(), 5, {"a", "b"});
  state(1, kPersistent, {3}).Write(dir.Path());
  state(2, kPersistent, {5}).Write(dir.Path());

  LSMTree tree(config);
  EXPECT_TRUE(FileExists(dir.Path(), "sstable.3.data"));
  // A third commit point evicts the first: table 3 is needed by no state any more.
  ASSERT_TRUE(tree.UpdateCommitInfo("30", WALOffset{}).IsOK());
  ASSERT_TRUE(tree.Sync(true).IsOK());
  EXPECT_FALSE(FileExists(dir.Path(), "state.1"));
  EXPECT_FALSE(FileExists(dir.Path(), "sstable.3.data"));
  EXPECT_TRUE(FileExists(dir.Path(), "sstable.5.data"));
}

TEST_F(LSMTreeStateTest, TableListedButMissingFailsTheOpen) {
  state(1, kRegular, {7}).Write(dir.Path());
  try {
    LSMTree tree(config);
    ADD_FAILURE() << "open succeeded";
  } catch (const std::logic_error& e) {
    std::string expected = "tree-under-test Invalid sstable: " + dir.File("sstable.7.data") + "err=";
    EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
  }
}

TEST_F(LSMTreeStateTest, SyncNumbersStatesAndSupersedesRegularOnes) {
  LSMTree tree(config);
  ASSERT_TRUE(LSMTreeTestAccess::SyncState(tree, TreeStateType::Regular).IsOK());
  EXPECT_TRUE(FileExists(dir.Path(), "state.0"));
  ASSERT_TRUE(LSMTreeTestAccess::SyncState(tree, TreeStateType::Regular).IsOK());
  EXPECT_FALSE(FileExists(dir.Path(), "state.0"));
  EXPECT_TRUE(FileExists(dir.Path(), "state.1"));

  // A Regular sync with nothing new keeps a persistent snapshot one.
  ASSERT_TRUE(LSMTreeTestAccess::SyncState(tree, TreeStateType::PersistentSnapshot).IsOK());
  ASSERT_TRUE(LSMTreeTestAccess::SyncState(tree, TreeStateType::Regular).IsOK());
  auto all = LSMTreeTestAccess::Manager(tree).GetAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].getGeneration(), 3u);
  EXPECT_EQ(all[0].getState()->type, TreeStateType::PersistentSnapshot);
  EXPECT_EQ(test::DirectoryImage(dir.Path()).count("state.2"), 0u);
}

TEST_F(LSMTreeStateTest, AStateThatIsNotReadyHoldsBackEveryLaterOne) {
  std::atomic<bool> ready{false};
  std::vector<std::string> events;
  config.MakeStateReadyCheck = [&] { return [&] { return ready.load(); }; };
  config.BeginStateSync = [&] {
    events.push_back("begin");
    return [&] { events.push_back("end"); };
  };
  LSMTree tree(config);

  EXPECT_TRUE(LSMTreeTestAccess::SyncState(tree, TreeStateType::PersistentSnapshot).IsOK());
  LSMTreeTestAccess::SetMaxSn(tree, 5);
  EXPECT_TRUE(LSMTreeTestAccess::SyncState(tree, TreeStateType::Regular).IsOK());
  EXPECT_FALSE(FileExists(dir.Path(), "state.0"));
  EXPECT_FALSE(FileExists(dir.Path(), "state.1"));
  EXPECT_EQ(tree.GetNumPendingPersistentSnapshots(), 2u);
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "end", "begin", "end"}));

  // Once ready, the waiting states are written in order; the newer Regular state took
  // the place of the waiting Regular one, whose file was never written.
  ready = true;
  LSMTreeTestAccess::SetMaxSn(tree, 6);
  EXPECT_TRUE(LSMTreeTestAccess::SyncState(tree, TreeStateType::Regular).IsOK());
  EXPECT_EQ(tree.GetNumPendingPersistentSnapshots(), 0u);
  EXPECT_EQ(persistedGenerations(tree), (std::vector<uint64_t>{0, 2}));
  EXPECT_TRUE(FileExists(dir.Path(), "state.0"));
  EXPECT_FALSE(FileExists(dir.Path(), "state.1"));
  EXPECT_TRUE(FileExists(dir.Path(), "state.2"));
}


// What a crash can leave beside the state a tree opens at (state.5, a rollback state
// with parent 3, listing tables 1 and 2): a superseded Regular state (2), the states
// the rollback dropped (3 and 4), a torn newest state (6), a table only dropped states
// list (5), one no state lists (9), a stray file at the largest table id, and the
// temporary of a "config.json" write.
class LSMTreeLeftoversTest : public LSMTreeStateTest {
 protected:
  void SetUp() override {
    LSMTreeStateTest::SetUp();
    for (uint64_t id : {1, 2, 5, 9}) test::WriteTreeTable(dir.Path(), id, {"key" + std::to_string(id)});
    state(2, kRegular, {1}).Write(dir.Path());
    state(3, kPersistent, {1, 2}).Write(dir.Path());
    state(4, kRegular, {1, 2, 5}).Write(dir.Path());
    StateFile rollback = state(5, kRegular, {1, 2});
    rollback.parent = 3;
    rollback.Write(dir.Path());
    test::WriteRawFile(dir.File("state.6"), "{\"levels\":[");
    test::WriteRawFile(dir.File(kStrayTable), "stray");
    test::WriteRawFile(dir.File("config.json.tmp"), "{\"Path\": ");
    laidOut = test::DirectoryImage(dir.Path());
  }

  static constexpr char kStrayTable[] = "sstable.18446744073709551615.data";

  // The names left once the open has removed what it found left over.
  static std::set<std::string> cleanedNames() {
    return {"config.json", "state.5", "sstable.1.data", "sstable.2.data"};
  }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& [name, bytes] : test::DirectoryImage(dir.Path())) found.insert(name);
    return found;
  }

  std::map<std::string, std::string> laidOut;
};

// An open that throws has removed none of the leftovers; once the fault is mended the
// next open removes them, and only them.
TEST_F(LSMTreeLeftoversTest, ARefusedOpenRemovesNothing) {
  struct Case {
    const char* name;
    // Damages the directory or the configuration the tree is opened with.
    std::function<void(LSMTreeConfig&)> damage;
  };
  auto truncate = [this](const char* name) {
    std::string bytes = test::ReadRawFile(dir.File(name));
    test::WriteRawFile(dir.File(name), bytes.substr(0, bytes.size() / 2));
  };
  const std::vector<Case> cases = {
      {"the stored configuration differs", [](LSMTreeConfig& c) { c.UseCompression = !c.UseCompression; }},
      {"a table the newest state lists is torn", [&](LSMTreeConfig&) { truncate("sstable.2.data"); }},
      {"a table the newest state lists is missing",
       [this](LSMTreeConfig&) { std::filesystem::remove(dir.File("sstable.1.data")); }},
      {"an older state is damaged", [&](LSMTreeConfig&) { truncate("state.2"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PutDirectoryImage(dir.Path(), laidOut);
    LSMTreeConfig damaged = config;
    c.damage(damaged);
    const auto before = test::DirectoryImage(dir.Path());
    EXPECT_THROW(LSMTree tree(damaged), std::logic_error);
    EXPECT_EQ(test::ImageDifference(before, test::DirectoryImage(dir.Path())), "");

    test::PutDirectoryImage(dir.Path(), laidOut);
    LSMTree tree(config);
    EXPECT_EQ(tree.GetPersistedMeta(), "50");
    EXPECT_EQ(persistedGenerations(tree), (std::vector<uint64_t>{5}));
    EXPECT_EQ(names(), cleanedNames());
  }
}

// An owner whose own open may still fail takes the removals on itself: the tree's open
// removes nothing. New tables are numbered past the orphaned ones still there (tables
// are created exclusively), though not past the stray one, whose id leaves no room:
// the ids would wrap. The first state written removes the stale state files
// first, so that the damaged one does not hold its generation and no crash leaves
// dropped states once the rollback state that drops them is superseded.
TEST_F(LSMTreeLeftoversTest, DeferredLeftoversWaitForTheOwnerAndBlockNoWrite) {
  LSMTreeConfig deferring = config;
  deferring.DeferOpenCleanup = true;
  {
    LSMTree tree(deferring);
    EXPECT_EQ(test::ImageDifference(laidOut, test::DirectoryImage(dir.Path())), "");
    EXPECT_EQ(persistedGenerations(tree), (std::vector<uint64_t>{5}));
    EXPECT_EQ(LSMTreeTestAccess::LastSSTableID(tree), 9u);

    ASSERT_TRUE(tree.BeginTxn().IsOK());
    ASSERT_TRUE(tree.Do(Operation::Update, "written", "before the clean-up").IsOK());
    tree.EndTxn();
    ASSERT_TRUE(tree.Sync(false).IsOK());
    EXPECT_EQ(persistedGenerations(tree), (std::vector<uint64_t>{6}));
    const std::set<std::string> written = {"config.json", "state.6", "sstable.1.data", "sstable.2.data",
                                           "sstable.10.data"};
    std::set<std::string> beforeTheOwnerCalls = written;
    beforeTheOwnerCalls.insert({"sstable.5.data", "sstable.9.data", kStrayTable, "config.json.tmp"});
    EXPECT_EQ(names(), beforeTheOwnerCalls);

    tree.RemoveOpenLeftovers();
    EXPECT_EQ(names(), written);
  }
  LSMTree tree(config);
  EXPECT_EQ(persistedGenerations(tree), (std::vector<uint64_t>{6}));
  LookupBuffer buffer;
  Slice value;
  bool found = false;
  ASSERT_TRUE(tree.Get("written", nullptr, buffer, value, found, false).IsOK());
  ASSERT_TRUE(found);
  EXPECT_EQ(value.ToString(), "before the clean-up");
}

// ---- One commit kept across the trees of an owner ---------------------------------------
//
// Two Regular states by hand: commit 10 listing table 3 (superseded, so a leftover of
// the open) and commit 20 listing table 5. The owner's choice of commit 10 keeps its
// state and table, and with OpenAtState reopens the tree at it.
class LSMTreeKeptStateTest : public LSMTreeStateTest {
 protected:
  void SetUp() override {
    LSMTreeStateTest::SetUp();
    config.DeferOpenCleanup = true;
    test::WriteTreeTable(dir.Path(), 3, {"a"});
    test::WriteTreeTable(dir.Path(), 5, {"a", "b"});
    state(1, kRegular, {3}).Write(dir.Path());
    state(2, kRegular, {5}).Write(dir.Path());
  }

  static bool holds(LSMTree& tree, const std::string& key) {
    LookupBuffer buffer;
    Slice value;
    bool found = false;
    EXPECT_TRUE(tree.Get(key, nullptr, buffer, value, found, false).IsOK());
    return found;
  }

  const StateIdentity older{"10", WALOffset{}};
  const StateIdentity newer{"20", WALOffset{}};
};

TEST_F(LSMTreeKeptStateTest, AKeptCommitOutlivesTheStatesThatSupersedeIt) {
  LSMTree tree(config);
  EXPECT_EQ(tree.GetStateIdentities(), (std::vector<StateIdentity>{older, newer}));
  ASSERT_TRUE(tree.KeepState(older));
  EXPECT_FALSE(tree.KeepState(StateIdentity{"15", WALOffset{}}));
  tree.RemoveOpenLeftovers();
  EXPECT_TRUE(FileExists(dir.Path(), "state.1"));
  EXPECT_TRUE(FileExists(dir.Path(), "sstable.3.data"));

  // A newer state supersedes the Regular one of commit 20, which nothing keeps.
  ASSERT_TRUE(tree.UpdateCommitInfo("30", WALOffset{}).IsOK());
  ASSERT_TRUE(tree.Sync(false).IsOK());
  EXPECT_FALSE(FileExists(dir.Path(), "state.2"));
  EXPECT_TRUE(FileExists(dir.Path(), "state.1"));
  EXPECT_EQ(tree.GetStateIdentities(), (std::vector<StateIdentity>{older, StateIdentity{"30", WALOffset{}}}));

  tree.ReleaseState(older);
  EXPECT_FALSE(FileExists(dir.Path(), "state.1"));
  // Its table, which only it listed, goes with it rather than at the next open.
  EXPECT_FALSE(FileExists(dir.Path(), "sstable.3.data"));
  EXPECT_TRUE(FileExists(dir.Path(), "sstable.5.data"));
  EXPECT_EQ(tree.GetStateIdentities(), (std::vector<StateIdentity>{StateIdentity{"30", WALOffset{}}}));
}

TEST_F(LSMTreeKeptStateTest, OpenAtStateReopensAtTheChosenCommit) {
  {
    LSMTree tree(config);
    ASSERT_TRUE(tree.OpenAtState(older).IsOK());
    EXPECT_EQ(tree.GetPersistedMeta(), "10");
    EXPECT_TRUE(holds(tree, "a"));
    EXPECT_FALSE(holds(tree, "b"));
    tree.RemoveOpenLeftovers();
  }
  // The commit was written again as a rollback state: the newer one never comes back.
  EXPECT_FALSE(FileExists(dir.Path(), "state.2"));
  EXPECT_TRUE(FileExists(dir.Path(), "state.3"));
  LSMTree tree(config);
  EXPECT_EQ(tree.GetPersistedMeta(), "10");
  EXPECT_TRUE(holds(tree, "a"));
  EXPECT_FALSE(holds(tree, "b"));
  EXPECT_EQ(tree.OpenAtState(newer).ErrorCode(), Status::NotFound);
}

TEST_F(LSMTreeKeptStateTest, AReadOnlyTreeAdoptsTheChosenCommitWithoutWriting) {
  const auto before = test::DirectoryImage(dir.Path());
  config.ReadOnly = true;
  LSMTree tree(config);
  ASSERT_TRUE(tree.OpenAtState(older).IsOK());
  EXPECT_EQ(tree.GetPersistedMeta(), "10");
  EXPECT_TRUE(holds(tree, "a"));
  EXPECT_FALSE(holds(tree, "b"));
  tree.RemoveOpenLeftovers();
  EXPECT_EQ(test::ImageDifference(before, test::DirectoryImage(dir.Path())), "");
}

}  // namespace
}  // namespace krill
