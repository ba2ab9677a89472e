/*
 * Exercises the persisted tree state and the manager that queues its files. TreeState is encoded
 * to a JSON document with sorted members and written to a file named state.<generation> with a
 * fixed trailer. It is read back by resolving table ids through a loader, and it keeps an
 * id-to-level index of its tables that every table edit must update. PersistentSnapshotManager
 * holds a pending queue, whose head waits on its readyCheck, and a capacity-bound persisted queue.
 * It replaces or evicts entries and deletes their files as states arrive, so tests compare the
 * fixture directory's state files with the queues.
 */
#include "lsm/persistent_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_table.h"
#include "lsm/mvcc.h"
#include "support/fault_file.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"
#include "util/file_impl.h"

namespace krill {
namespace {

using test::FakeTable;

// Every snapshot and decode in these tests orders tables with this same comparator built over
// compareSlice.
Comparator keyOnly() { return KeyOnlyCompare(compareSlice); }

// Hands out one FakeTable per id and counts the loads, as the tree's loader shares one
// table among all states that list it.
struct Loader {
  // One table per id, created on first request and handed out again afterwards, so TableList
  // comparisons by pointer hold across repeated loads.
  std::map<uint64_t, std::shared_ptr<Table>> tables;
  int loads = 0;

  // Counts every call, cached or not, so loads equals the number of table references a decode
  // resolved.
  std::shared_ptr<Table> operator()(uint64_t id) {
    ++loads;
    auto& table = tables[id];
    // The low key is one letter, 'a' + id % 20, and the high key is that letter plus 'z': id 1
    // spans b..bz, and id 24 spans e..ez just like id 4.
    std::string low(1, static_cast<char>('a' + id % 20));
    if (!table) table = std::make_shared<FakeTable>(id, low, low + "z");
    return table;
  }
  TableLoader fn() {
    return [this](uint64_t id) { return (*this)(id); };
  }
};

class StateTest : public ::testing::Test {
 protected:
  // A state whose commit point is `commit`: maxSn commit, meta "<commit>", log offset
  // 1:<commit>. States made with the same commit are equal.
  std::shared_ptr<TreeState> state(uint64_t generation, TreeStateType type, int64_t commit) {
    auto s = std::make_shared<TreeState>(dir.Path(), DefaultFileConstructor);
    s->generation = generation;
    // Parent mirrors generation here; the round-trip test sets the two apart to see each one
    // stored.
    s->parent = generation;
    s->type = type;
    s->maxSn = commit;
    s->meta = std::to_string(commit);
    // Segment 1 with an offset equal to the commit value, so states of different commits also
    // differ in log offset.
    s->walOffset = WALOffset{1, static_cast<uint32_t>(commit)};
    // Two empty levels; tests that need tables fill or replace this snapshot.
    s->snapshot = std::make_shared<TreeSnapshot>(keyOnly(), 2);
    return s;
  }

  // Collects the generations of files named state.<n> in the directory; substr(6) drops the
  // six-character prefix, and files with other names are ignored.
  std::set<uint64_t> stateFiles() const {
    std::set<uint64_t> gens;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      std::string name = entry.path().filename().string();
      if (name.rfind("state.", 0) == 0) gens.insert(std::stoull(name.substr(6)));
    }
    return gens;
  }

  // Generations in queue order, oldest first, as the expected lists are written.
  static std::vector<uint64_t> generations(const std::vector<PersistentSnapshot>& entries) {
    std::vector<uint64_t> gens;
    for (const auto& e : entries) gens.push_back(e.getGeneration());
    return gens;
  }

  // An always-true readyCheck: a state queued with it is written at once unless an earlier pending
  // state holds it back.
  static PersistentSnapshot::ReadyCheck ready() {
    return [] { return true; };
  }

  test::TempDir dir;
};

TEST_F(StateTest, EncodeWritesTheDocumentedText) {
  Loader loader;
  auto s = state(3, TreeStateType::Regular, 1500);
  s->walOffset = WALOffset{1, 8192};
  // Level 0 holds tables 7 and 9 and level 1 is empty. The expected text shows members in sorted
  // key order, the log offset split into walSegID and walOffset, and Regular stored as type 0.
  s->snapshot = std::make_shared<TreeSnapshot>(keyOnly(), 0, std::vector<TableList>{{loader(7), loader(9)}, {}});
  EXPECT_EQ(s->Encode(),
            R"({"levels":[{"tables":[{"tabid":7},{"tabid":9}]},{"tables":[]}],"maxSn":1500,"meta":"1500",)"
            R"("parent":3,"purgeTables":[],"type":0,"version":0,"walOffset":8192,"walSegID":1})");

  // Without a snapshot, levels is still written, as an empty array.
  s->snapshot = nullptr;
  EXPECT_EQ(nlohmann::json::parse(s->Encode())["levels"], nlohmann::json::array());
}

TEST_F(StateTest, JSONRoundTripRestoresEveryStoredMember) {
  Loader loader;
  TreeState original(dir.Path(), DefaultFileConstructor);
  original.type = TreeStateType::PersistentSnapshot;
  original.generation = 12;
  original.parent = 9;
  // Both halves sit at large unsigned values and maxSn below is negative, so any narrowing or sign
  // change would show in the comparisons after decoding.
  original.walOffset = WALOffset{0xFFFFFFFFu, 0x80000001u};
  original.maxSn = -5;
  original.meta = "caf\xc3\xa9 1";
  // Deliberately unsorted: the decoded list keeps the stored order 4, 2.
  original.purgeTables = {4, 2};
  original.snapshot = std::make_shared<TreeSnapshot>(
      keyOnly(), 0, std::vector<TableList>{{loader(3)}, {}, {loader(5), loader(6)}});

  std::string text = original.Encode();
  nlohmann::json j = nlohmann::json::parse(text);
  std::set<std::string> keys;
  for (const auto& item : j.items()) keys.insert(item.key());
  EXPECT_EQ(keys, (std::set<std::string>{"levels", "maxSn", "meta", "parent", "purgeTables", "type", "version",
                                         "walOffset", "walSegID"}));
  // Non-ASCII bytes of meta are written as they are.
  EXPECT_NE(text.find("caf\xc3\xa9 1"), std::string::npos);

  Loader fresh;
  TreeState decoded(dir.Path(), DefaultFileConstructor);
  // A fresh loader means tables come back only through their ids in the text, not as pointers
  // shared with the original.
  decoded.Decode(text, fresh.fn(), keyOnly());
  EXPECT_EQ(decoded.type, TreeStateType::PersistentSnapshot);
  EXPECT_EQ(decoded.parent, 9u);
  EXPECT_EQ(decoded.walOffset, original.walOffset);
  EXPECT_EQ(decoded.maxSn, -5);
  EXPECT_EQ(decoded.meta, original.meta);
  EXPECT_EQ(decoded.purgeTables, (std::vector<uint64_t>{4, 2}));
  EXPECT_EQ(decoded.Encode(), text);
  ASSERT_EQ(decoded.snapshot->NumLevels(), 3);
  EXPECT_EQ(decoded.snapshot->GetAllTables(2), (TableList{fresh.tables[5], fresh.tables[6]}));
  // The size is summed over the loaded tables: 3000 + 5000 + 6000 for ids 3, 5 and 6, the same
  // per-id sizes the accessor test sees.
  EXPECT_EQ(decoded.snapshot->dataSize.load(), 14000u);
  // One load per table reference in the text: ids 3, 5 and 6.
  EXPECT_EQ(fresh.loads, 3);
  // The index lists every table with its level.
  ASSERT_EQ(decoded.tables.size(), 3u);
  // Each index entry pairs the table's level with the pointer the loader returned for it.
  EXPECT_EQ(decoded.tables.at(3).first, 0);
  EXPECT_EQ(decoded.tables.at(6).first, 2);
  EXPECT_EQ(decoded.tables.at(6).second, fresh.tables[6]);
}

TEST_F(StateTest, DecodeRefusesBadText) {
  // The smallest text Decode accepts; each case below alters or removes exactly one member of it.
  const std::string good =
      R"({"levels":[],"maxSn":1,"meta":"1","parent":0,"purgeTables":[],"type":0,"version":0,"walOffset":0,"walSegID":0})";
  struct Case {
    const char* name;
    std::string text;
    std::string logicError;  // empty: the JSON library's exception is expected
  };
  // Copy of good with one member replaced, dumped back to text.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json j = nlohmann::json::parse(good);
    j[key] = std::move(value);
    return j.dump();
  };
  // Cases with expected text must throw a logic_error whose message contains it; the rest are type
  // or shape errors raised by the JSON library.
  std::vector<Case> cases = {
      {"not JSON", "{\"levels\":", "Unable to json parse"},
      {"newer version", with("version", 1), "LSM EncodingVersion:1 invalid."},
      {"version wide enough to wrap", with("version", 256), "LSM EncodingVersion:256 invalid."},
      {"levels not an array", with("levels", nlohmann::json::object({{"tables", 1}})), ""},
      {"meta not a string", with("meta", 5), ""},
      {"tabid missing", with("purgeTables", nlohmann::json::array({nlohmann::json::object({{"id", 1}})})), ""},
  };
  // Every member is required: removing any single one must raise a JSON library exception.
  for (const char* key :
       {"levels", "maxSn", "meta", "parent", "purgeTables", "type", "version", "walOffset", "walSegID"}) {
    nlohmann::json j = nlohmann::json::parse(good);
    j.erase(key);
    cases.push_back({key, j.dump(), ""});
  }
  Loader loader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeState s(dir.Path(), DefaultFileConstructor);
    if (c.logicError.empty()) {
      EXPECT_THROW(s.Decode(c.text, loader.fn(), keyOnly()), nlohmann::json::exception);
      continue;
    }
    try {
      s.Decode(c.text, loader.fn(), keyOnly());
      ADD_FAILURE() << "accepted";
    } catch (const std::logic_error& e) {
      // Containment rather than equality, so the message may carry more than the expected text.
      EXPECT_NE(std::string(e.what()).find(c.logicError), std::string::npos) << e.what();
    }
  }

  // A loader's exception passes through.
  TreeState s(dir.Path(), DefaultFileConstructor);
  // The loader's own exception type reaches the caller unchanged, rather than being turned into a
  // JSON error or a status.
  auto failing = [](uint64_t) -> std::shared_ptr<Table> { throw std::logic_error("no table"); };
  std::string withTable = with(
      "levels", nlohmann::json::array({nlohmann::json::object(
                    {{"tables", nlohmann::json::array({nlohmann::json::object({{"tabid", 4}})})}})}));
  EXPECT_THROW(s.Decode(withTable, failing, keyOnly()), std::logic_error);
}

TEST_F(StateTest, WriteAndReadStateFiles) {
  Loader loader;
  auto s = state(4, TreeStateType::PersistentSnapshot, 77);
  s->snapshot->AddTable(loader(8));
  ASSERT_TRUE(s->Write().IsOK());
  // The file is named state.<generation> inside the state's directory.
  EXPECT_EQ(s->GetPath(), dir.File("state.4"));
  std::string raw = test::ReadRawFile(dir.File("state.4"));
  // The file is the encoded text followed by 12 trailing bytes, of which the last 8 are a fixed
  // marker.
  EXPECT_EQ(raw.substr(0, raw.size() - 12), s->Encode());
  EXPECT_EQ(raw.substr(raw.size() - 8), "MUSKCEGC");

  // Never overwritten.
  auto other = state(4, TreeStateType::Regular, 99);
  // A second state with the same generation gets Exists, with the path in its message, and the
  // first file's bytes stay as they were.
  Status exists = other->Write();
  EXPECT_EQ(exists.ErrorCode(), Status::Exists);
  EXPECT_EQ(exists.Message(), dir.File("state.4") + " : State file exists");
  EXPECT_EQ(test::ReadRawFile(dir.File("state.4")), raw);

  TreeState read(dir.Path(), DefaultFileConstructor);
  ASSERT_TRUE(read.Read(4, loader.fn(), keyOnly()).IsOK());
  EXPECT_EQ(read.generation, 4u);
  EXPECT_EQ(read.Encode(), s->Encode());
  EXPECT_EQ(read.snapshot->GetAllTables(0), (TableList{loader.tables[8]}));

  // A damaged file is reported by the read, not decoded.
  std::string damaged = raw;
  // Flips the low bit of byte 5, which lies inside the JSON text, and stores the result under
  // generation 5.
  damaged[5] ^= 0x01;
  test::WriteRawFile(dir.File("state.5"), damaged);
  TreeState corrupt(dir.Path(), DefaultFileConstructor);
  Status status = corrupt.Read(5, loader.fn(), keyOnly());
  EXPECT_EQ(status.ErrorCode(), Status::Corruption) << status;
  // Generation 6 has no file at all, and that read fails too.
  EXPECT_FALSE(corrupt.Read(6, loader.fn(), keyOnly()).IsOK());

  // A failed write leaves no file behind.
  auto injector = std::make_shared<test::FaultInjector>();
  injector->FailNth(test::FaultInjector::Op::Write, 1);
  auto failing = state(7, TreeStateType::Regular, 1);
  // Only this state's file operations go through the injector, which is armed to fail a write.
  failing->fileConstructor = test::FaultFileConstructor(injector);
  EXPECT_FALSE(failing->Write().IsOK());
  EXPECT_FALSE(std::filesystem::exists(dir.File("state.7")));
}

TEST_F(StateTest, TableOperationsKeepTheIndexInStepWithTheSnapshot) {
  Loader loader;
  TreeState s(dir.Path(), DefaultFileConstructor);
  s.snapshot = std::make_shared<TreeSnapshot>(keyOnly(), 3);
  // Rebuilds id-to-level from the picture and requires the state's index to match it exactly, with
  // each entry holding the table of its own id.
  auto check = [&](const std::shared_ptr<TreeSnapshot>& picture) {
    std::map<uint64_t, int> expected;
    for (int level = 0; level < picture->NumLevels(); ++level) {
      for (const auto& t : picture->GetAllTables(level)) expected[t->GetTableID()] = level;
    }
    std::map<uint64_t, int> indexed;
    for (const auto& [id, entry] : s.tables) {
      indexed[id] = entry.first;
      EXPECT_EQ(entry.second->GetTableID(), id);
    }
    EXPECT_EQ(indexed, expected);
  };
  // Ids 1..4 have low keys b..e; each edit goes to a clone that is then installed.
  auto edit = [&](auto&& change) {
    // The state's methods edit the clone and the index together, and the clone is installed only
    // afterwards.
    auto next = s.snapshot->Clone();
    change(next);
    s.snapshot = next;
    check(next);
  };
  edit([&](auto& p) { s.AddTable(p, loader(1)); });
  edit([&](auto& p) { s.AddTable(p, loader(2)); });
  // Level 1 now holds table 3 (d..dz) and table 4 (e..ez).
  edit([&](auto& p) { s.InsertTables(p, 1, {loader(3), loader(4)}); });
  // Tables 1 and 2 leave level 0 and table 5 takes their place.
  edit([&](auto& p) { s.ReplaceTables(p, 0, {loader(1), loader(2)}, {loader(5)}); });
  edit([&](auto& p) { s.RemoveTables(p, 1, {loader(3)}); });
  // Table 3 moves from level 1 to level 2, leaving table 4 alone in level 1.
  edit([&](auto& p) { s.InsertTables(p, 2, {loader(3)}); });

  // A refused edit leaves the index describing the installed picture.
  auto next = s.snapshot->Clone();
  // Table 24 spans e..ez, the same range as table 4 in level 1, and table 9 is in no level at all.
  EXPECT_THROW(s.InsertTables(next, 1, {loader(24)}), std::runtime_error);
  EXPECT_THROW(s.RemoveTables(next, 1, {loader(4), loader(9)}), std::runtime_error);
  // The index still matches the installed snapshot, not the clone the refused calls were given.
  check(s.snapshot);
}

TEST_F(StateTest, EqualStatesShareMaxSnMetaAndLogOffset) {
  auto base = state(1, TreeStateType::Regular, 10);
  struct Case {
    const char* name;
    std::function<void(TreeState&)> change;
    bool equal;
  };
  // Only maxSn, meta and both halves of the log offset count towards equality, so the first case
  // changes every other member and still compares equal.
  const std::vector<Case> cases = {
      {"generation, type, parent and tables differ", [](TreeState& s) {
         s.generation = 9;
         s.parent = 2;
         s.type = TreeStateType::PersistentSnapshot;
         s.snapshot = nullptr;
         s.purgeTables = {3};
       }, true},
      {"maxSn differs", [](TreeState& s) { s.maxSn = 11; }, false},
      {"meta differs", [](TreeState& s) { s.meta = "11"; }, false},
      {"segment offset differs", [](TreeState& s) { s.walOffset.SegOffset += 1; }, false},
      {"segment id differs", [](TreeState& s) { s.walOffset.SegID += 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the base with one change; PersistentSnapshot equality must agree with the states'
    // own equality.
    TreeState other = *base;
    c.change(other);
    EXPECT_EQ(other == *base, c.equal);
    EXPECT_EQ(PersistentSnapshot(std::make_shared<TreeState>(other), nullptr) == PersistentSnapshot(base, nullptr),
              c.equal);
  }
}

// Each case fills the persisted queue as loading at open does (files written first, no
// readyCheck), then queues one more state; the queue and the state files must follow
// the rules.
TEST_F(StateTest, EnqueueRules) {
  const auto R = TreeStateType::Regular;
  const auto P = TreeStateType::PersistentSnapshot;
  struct Entry {
    TreeStateType type;
    int64_t commit;
  };
  struct Case {
    const char* name;
    uint64_t cap;
    std::vector<Entry> queued;  // generations 0, 1, ...
    Entry arriving;             // the next generation
    std::vector<uint64_t> expected;
  };
  // Worked example, "trailing Regular dropped, then the oldest evicted": P1, P2 and R3 are queued
  // as generations 0..2, and P4 arrives as generation 3. It drops the Regular at 2, and capacity 2
  // then evicts generation 0, leaving {1, 3}.
  const std::vector<Case> cases = {
      {"first state", 3, {}, {R, 1}, {0}},
      {"Regular after a snapshot", 3, {{P, 1}}, {R, 2}, {0, 1}},
      {"Regular replaces Regular", 3, {{P, 1}, {R, 2}}, {R, 3}, {0, 2}},
      {"snapshot replaces Regular", 3, {{P, 1}, {R, 2}}, {P, 3}, {0, 2}},
      {"equal snapshot replaces snapshot", 3, {{P, 1}}, {P, 1}, {1}},
      {"equal Regular replaces snapshot", 3, {{P, 1}}, {R, 1}, {1}},
      {"same maxSn and meta at a newer offset is kept beside", 3, {{P, 1}}, {P, -1}, {0, 1}},
      {"snapshot at capacity evicts the oldest", 2, {{P, 1}, {P, 2}}, {P, 3}, {1, 2}},
      {"Regular at capacity evicts nothing", 2, {{P, 1}, {P, 2}}, {R, 3}, {0, 1, 2}},
      {"trailing Regular dropped, then the oldest evicted", 2, {{P, 1}, {P, 2}, {R, 3}}, {P, 4}, {1, 3}},
      {"equal newest replaced, no eviction", 2, {{P, 1}, {P, 2}}, {P, 2}, {0, 2}},
      {"capacity 0 never evicts", 0, {{P, 1}, {P, 2}, {P, 3}}, {P, 4}, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the fixture directory, so files left by the previous case are removed first.
    for (uint64_t gen : stateFiles()) std::filesystem::remove(dir.File("state." + std::to_string(gen)));
    PersistentSnapshotManager manager(c.cap);
    uint64_t gen = 0;
    for (const auto& e : c.queued) {
      auto s = state(gen++, e.type, e.commit);
      ASSERT_TRUE(s->Write().IsOK());
      // With no readyCheck the state goes straight into the persisted queue, as the Size(true)
      // check below confirms.
      ASSERT_TRUE(manager.CreateSnapshot(s, nullptr).IsOK());
    }
    ASSERT_EQ(manager.Size(true), c.queued.size());
    // Commit -1 stands for "the commit point of 1 at a later log offset".
    auto arriving = state(gen, c.arriving.type, c.arriving.commit < 0 ? 1 : c.arriving.commit);
    // Same maxSn and meta as commit 1 but a larger segment offset, so it is not equal to any
    // queued commit-1 state.
    if (c.arriving.commit < 0) arriving->walOffset.SegOffset = 500;
    ASSERT_TRUE(manager.CreateSnapshot(arriving, ready()).IsOK());
    EXPECT_EQ(generations(manager.GetAll()), c.expected);
    EXPECT_EQ(stateFiles(), std::set<uint64_t>(c.expected.begin(), c.expected.end()));
    EXPECT_EQ(manager.Size(false), c.expected.size());
    // Each arriving state is ready, so it is the newest persisted one in every case, including
    // those where it replaced an older entry.
    EXPECT_EQ(manager.GetNewestPersistedState(), arriving);
  }
}

TEST_F(StateTest, LoweredCapacityAtLoadingKeepsTheNewest) {
  // Five snapshots written under a capacity of 5, loaded under a capacity of 2.
  PersistentSnapshotManager manager(2);
  for (uint64_t gen = 0; gen < 5; ++gen) {
    auto s = state(gen, TreeStateType::PersistentSnapshot, static_cast<int64_t>(gen) + 1);
    ASSERT_TRUE(s->Write().IsOK());
    // Eviction happens on each arrival: from the third state onward the oldest goes, leaving only
    // the last two generations.
    ASSERT_TRUE(manager.CreateSnapshot(s, nullptr).IsOK());
  }
  EXPECT_EQ(generations(manager.GetAll()), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(stateFiles(), (std::set<uint64_t>{3, 4}));
}

TEST_F(StateTest, PendingStateHoldsEveryLaterStateBack) {
  PersistentSnapshotManager manager(10);
  ASSERT_TRUE(manager.CreateSnapshot(state(0, TreeStateType::PersistentSnapshot, 1), ready()).IsOK());
  bool engineReady = false;
  auto held = state(1, TreeStateType::PersistentSnapshot, 2);
  // This readyCheck stays false, so generation 1 waits in the pending queue and holds every later
  // state behind it.
  ASSERT_TRUE(manager.CreateSnapshot(held, [&] { return engineReady; }).IsOK());
  ASSERT_TRUE(manager.CreateSnapshot(state(2, TreeStateType::Regular, 3), ready()).IsOK());
  auto newest = state(3, TreeStateType::Regular, 4);
  // Regular 3 replaces Regular 2 while both are still pending.
  ASSERT_TRUE(manager.CreateSnapshot(newest, ready()).IsOK());

  // Nothing behind the held state was written; the newer Regular replaced the older.
  EXPECT_EQ(generations(manager.GetAll()), (std::vector<uint64_t>{0}));
  EXPECT_EQ(stateFiles(), (std::set<uint64_t>{0}));
  // Size(true) counts the single persisted state; Size(false) also counts the two pending ones,
  // generations 1 and 3.
  EXPECT_EQ(manager.Size(true), 1u);
  EXPECT_EQ(manager.Size(false), 3u);
  // GetNewestState includes the pending queue, while the newest persisted state is still
  // generation 0.
  EXPECT_EQ(manager.GetNewestState(), newest);
  EXPECT_EQ(manager.GetNewestPersistedState()->generation, 0u);

  // Still not ready: an explicit retry changes nothing.
  ASSERT_TRUE(manager.TryPendingQueueFlush().IsOK());
  EXPECT_EQ(manager.Size(false), 3u);

  engineReady = true;
  // Now ready, the pending queue drains: generation 1 is written, then snapshot 4 replaces Regular
  // 3, leaving nothing pending.
  ASSERT_TRUE(manager.CreateSnapshot(state(4, TreeStateType::PersistentSnapshot, 5), ready()).IsOK());
  EXPECT_EQ(generations(manager.GetAll()), (std::vector<uint64_t>{0, 1, 4}));
  EXPECT_EQ(stateFiles(), (std::set<uint64_t>{0, 1, 4}));
  EXPECT_EQ(manager.Size(false), 3u);
}

TEST_F(StateTest, FailedPendingWriteStaysFirstUntilARegularSupersedesIt) {
  PersistentSnapshotManager manager(10);
  ASSERT_TRUE(manager.CreateSnapshot(state(0, TreeStateType::PersistentSnapshot, 1), ready()).IsOK());
  // A leftover file at the next generation, as an unreadable state skipped at open.
  test::WriteRawFile(dir.File("state.1"), "torn");
  // The write's Exists status is returned, but Regular 1 stays pending, counted by Size(false)
  // beside generation 0.
  Status status = manager.CreateSnapshot(state(1, TreeStateType::Regular, 2), ready());
  EXPECT_EQ(status.ErrorCode(), Status::Exists) << status;
  EXPECT_EQ(manager.Size(false), 2u);

  // The next Regular state drops the stuck one together with the file at its path.
  ASSERT_TRUE(manager.CreateSnapshot(state(2, TreeStateType::Regular, 3), ready()).IsOK());
  EXPECT_EQ(generations(manager.GetAll()), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(stateFiles(), (std::set<uint64_t>{0, 2}));
  // A Size(false) of 2 matches the two persisted entries, so nothing is left pending.
  EXPECT_EQ(manager.Size(false), 2u);
}

TEST_F(StateTest, GetLooksInThePendingQueueFirst) {
  PersistentSnapshotManager manager(10);
  ASSERT_TRUE(manager.CreateSnapshot(state(0, TreeStateType::PersistentSnapshot, 1), ready()).IsOK());
  ASSERT_TRUE(manager.CreateSnapshot(state(1, TreeStateType::PersistentSnapshot, 2), ready()).IsOK());
  auto waiting = state(2, TreeStateType::PersistentSnapshot, 2);
  waiting->maxSn = 7;  // not equal to generation 1, so both stay
  ASSERT_TRUE(manager.CreateSnapshot(waiting, [] { return false; }).IsOK());

  PersistentSnapshot found;
  // Generation 1 and the waiting generation 2 share meta "2" and offset 1:2; the pending entry is
  // the one found.
  ASSERT_TRUE(manager.Get("2", WALOffset{1, 2}, found).IsOK());
  EXPECT_EQ(found.getGeneration(), 2u);
  ASSERT_TRUE(manager.Get("1", WALOffset{1, 1}, found).IsOK());
  EXPECT_EQ(found.getGeneration(), 0u);
  // Entries from the persisted queue come back without a readyCheck, although generation 0 was
  // queued with one.
  EXPECT_FALSE(found.readyCheck);

  // No state has meta "1" at offset 1:2, and found keeps what the previous lookup put in it.
  Status missing = manager.Get("1", WALOffset{1, 2}, found);
  EXPECT_EQ(missing.ErrorCode(), Status::NotFound);
  EXPECT_EQ(missing.Message(), "Matching persistent snapshot does not exist.");
  EXPECT_EQ(found.getGeneration(), 0u);
}

TEST_F(StateTest, RollbackDropsTheTargetAndEverythingNewer) {
  PersistentSnapshotManager manager(10);
  for (uint64_t gen = 0; gen < 3; ++gen) {
    auto s = state(gen, TreeStateType::PersistentSnapshot, static_cast<int64_t>(gen) + 1);
    ASSERT_TRUE(manager.CreateSnapshot(s, ready()).IsOK());
  }
  // Regular 3 waits in the pending queue behind a false readyCheck.
  ASSERT_TRUE(manager.CreateSnapshot(state(3, TreeStateType::Regular, 9), [] { return false; }).IsOK());

  // A copy of generation 1 under the next generation and a new log offset.
  auto target = manager.GetAll()[1];
  auto rolled = std::make_shared<TreeState>(*target.getState());
  rolled->generation = 4;
  rolled->parent = 1;
  rolled->walOffset = WALOffset{2, 0};

  // A refused write changes nothing.
  test::WriteRawFile(dir.File("state.4"), "in the way");
  // The rolled state's write meets the existing file and returns Exists, and all four queued
  // entries stay where they were.
  EXPECT_EQ(manager.Rollback(rolled).ErrorCode(), Status::Exists);
  EXPECT_EQ(generations(manager.GetAll()), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(manager.Size(false), 4u);
  std::filesystem::remove(dir.File("state.4"));

  ASSERT_TRUE(manager.Rollback(rolled).IsOK());
  // Generation 1 and everything newer, generation 2 and the pending 3, are gone, and the rolled
  // state stands in their place with its file written.
  EXPECT_EQ(generations(manager.GetAll()), (std::vector<uint64_t>{0, 4}));
  EXPECT_EQ(stateFiles(), (std::set<uint64_t>{0, 4}));
  EXPECT_EQ(manager.Size(false), 2u);
  EXPECT_EQ(manager.GetNewestState(), rolled);
  Loader loader;
  TreeState reread(dir.Path(), DefaultFileConstructor);
  ASSERT_TRUE(reread.Read(4, loader.fn(), keyOnly()).IsOK());
  // The stored file carries the copy's parent and its new log offset.
  EXPECT_EQ(reread.parent, 1u);
  EXPECT_EQ(reread.walOffset, (WALOffset{2, 0}));
}

TEST_F(StateTest, PersistentSnapshotAccessors) {
  Loader loader;
  auto s = state(5, TreeStateType::PersistentSnapshot, 42);
  s->snapshot = std::make_shared<TreeSnapshot>(keyOnly(), 4);
  // The entry shares the state, so GetSize follows whatever snapshot the state holds at the moment
  // of the call.
  PersistentSnapshot entry(s, nullptr);
  EXPECT_EQ(entry.GetSize(), 0u);
  entry.state->snapshot->AddTable(loader(2));
  // Table 2 counts 2000 bytes, and adding table 3 at level 2 brings the total to 5000.
  EXPECT_EQ(entry.GetSize(), 2000u);
  entry.state->snapshot->InsertTables(2, {loader(3)});
  EXPECT_EQ(entry.GetSize(), 5000u);
  s->snapshot = nullptr;
  EXPECT_EQ(entry.GetSize(), 0u);
  EXPECT_EQ(entry.GetMeta(), "42");
  EXPECT_EQ(entry.GetWALOffset(), (WALOffset{1, 42}));
  EXPECT_EQ(entry.getGeneration(), 5u);

  ASSERT_TRUE(s->Write().IsOK());
  // Removes this entry's file, state.5.
  entry.deleteFile();
  EXPECT_TRUE(stateFiles().empty());
  entry.deleteFile();  // a missing file is no error
}

TEST_F(StateTest, CompareOrdersByLogOffset) {
  auto at = [&](uint32_t seg, uint32_t offset, const std::string& meta) {
    auto s = state(0, TreeStateType::PersistentSnapshot, 1);
    s->walOffset = WALOffset{seg, offset};
    s->meta = meta;
    return PersistentSnapshot(s, nullptr);
  };
  struct Case {
    PersistentSnapshot a, b;
    int expected;
  };
  const std::vector<Case> cases = {
      {at(1, 5, "x"), at(1, 6, "y"), -1},
      {at(1, 6, "x"), at(1, 5, "y"), 1},
      {at(1, 0xFFFFFFFF, "x"), at(2, 0, "y"), -1},  // segment id first, unsigned
      {at(3, 0, "x"), at(2, 0xFFFFFFFF, "y"), 1},
      {at(2, 7, "x"), at(2, 7, "x"), 0},
  };
  // The log offset alone decides the order; meta is consulted only when the offsets are equal.
  for (const auto& c : cases) EXPECT_EQ(c.a.Compare(c.b), c.expected);
  try {
    // Equal offsets with different meta have no defined order, so Compare throws.
    at(2, 7, "x").Compare(at(2, 7, "y"));
    ADD_FAILURE() << "accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Invalid Compare: Same WALOffset different Metadata");
  }
}

TEST_F(StateTest, DumpQueuePrintsBothQueues) {
  PersistentSnapshotManager manager(10);
  ASSERT_TRUE(manager.CreateSnapshot(state(0, TreeStateType::PersistentSnapshot, 1), ready()).IsOK());
  ASSERT_TRUE(manager.CreateSnapshot(state(1, TreeStateType::Regular, 2), ready()).IsOK());
  ASSERT_TRUE(manager.CreateSnapshot(state(2, TreeStateType::Regular, 3), [] { return false; }).IsOK());
  // Pending shows generation 2, whose readyCheck is false, and persisted shows 0 and 1. Each entry
  // is printed as generation, commit value and segment:offset, followed by a space.
  testing::internal::CaptureStdout();
  manager.DumpQueue("tree");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tree Pending Queue(1):[2| 3 | 1:3] \n"
            "tree Persisted Queue(2):[0| 1 | 1:1] [1| 2 | 1:2] \n");
}

}  // namespace
}  // namespace krill
