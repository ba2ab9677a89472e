// Crash test of one tree: a forked child runs a randomized workload (transactions,
// aborts, flushes, persistent snapshots, rollbacks) with background flush and
// compaction workers, and reports through a pipe every persistent snapshot it has made
// and every rollback it starts and ends. The child dies at a random moment (SIGKILL from
// the parent) or right after a torn file write. The parent then reopens the tree and
// checks that it opens, that the newest reported persistent snapshot is there and reads
// exactly the data the child had when it made it, that every table file on disk is
// listed by a kept state (and every listed one exists), and that the tree takes writes.
//
// KRILL_CRASH_ROUNDS (default 6) sets the number of kill points; the torn-write test
// steps through three times as many write positions. Seeds are fixed per round.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lsm/lsm_tree.h"
#include "lsm_tree_test_util.h"
#include "support/crash.h"
#include "support/fault_file.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using test::FaultInjector;
using test::TempDir;

using Data = std::map<std::string, std::string>;

constexpr int kSteps = 300;
constexpr int kKeys = 64;

int crashRounds() {
  const char* knob = std::getenv("KRILL_CRASH_ROUNDS");
  int rounds = knob ? std::atoi(knob) : 0;
  return rounds > 0 ? rounds : 6;
}

// Small tables and levels, so that a short run flushes, compacts (in the background
// and in the writer) and syncs states often.
LSMTreeConfig crashTreeConfig(const std::string& dir) {
  LSMTreeConfig config;
  config.Path = dir;
  config.UID = "crash-tree";
  config.LogLevel = "critical";
  config.SyncStateOnClose = false;
  config.OwnFlushWorker = true;
  config.OwnCompactionWorkers = true;
  config.MaxConcurrentCompactions = 2;
  config.MaxNumLevel0Tables = 2;
  config.MaxSSTableSize = 4096;
  config.MaxBaseLevelSize = 16384;
  config.StateSyncBytes = 32768;
  config.MaxPersistentSnapshots = 4;
  return config;
}

std::string encodeData(const Data& data) {
  std::string text = std::to_string(data.size());
  for (const auto& [key, value] : data) text += " " + key + " " + value;
  return text;
}

// ---- The child ------------------------------------------------------------------------

// Records, one line each:
//   S <maxSn> <meta> <segID> <offset> <data>   a persistent snapshot was made
//   R <meta> <segID> <offset>                  a rollback to the entry <meta> begins,
//                                              with the given log offset
//   D                                          that rollback ended
//   W <writes>                                 the run ended after this many writes
class Workload {
 public:
  Workload(LSMTree& tree, uint64_t seed, int out) : tree(tree), rng(seed), out(out) {}

  void Run(int steps) {
    for (int step = 0; step < steps; ++step) {
      int dice = pick(100);
      if (dice < 68) {
        transaction(step, false);
      } else if (dice < 72) {
        transaction(step, true);
      } else if (dice < 80) {
        tree.UpdateCommitInfo("f" + std::to_string(step), WALOffset{3, static_cast<uint32_t>(step)});
        tree.Flush(FlushMode::SyncWhenDue, false, nullptr);
      } else if (dice < 96) {
        persistentSnapshot(step);
      } else {
        rollback(step);
      }
    }
  }

  void Report(const std::string& line) { test::ReportLine(out, line, "crash test child"); }

  [[noreturn]] static void fail(const std::string& what) { test::FailChild("crash test child", what); }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  void check(const Status& status, const std::string& what) {
    if (!status.IsOK()) fail(what + ": " + status.String());
  }

  void transaction(int step, bool abort) {
    if (abort) tree.UpdateCommitInfo("a" + std::to_string(step), WALOffset{4, static_cast<uint32_t>(step)});
    check(tree.BeginTxn(), "BeginTxn");
    Data writes;
    std::set<std::string> deletes;
    for (int i = 0, n = 1 + pick(8); i < n; ++i) {
      std::string key = "k" + std::to_string(pick(kKeys));
      if (pick(100) < 15) {
        check(tree.Do(Operation::Delete, key, Slice()), "Do");
        writes.erase(key);
        deletes.insert(key);
      } else {
        std::string value = "v" + std::to_string(step) + "x" + std::to_string(i) + std::string(static_cast<size_t>(pick(40)), static_cast<char>('a' + pick(26)));
        check(tree.Do(Operation::Update, key, value), "Do");
        writes[key] = value;
        deletes.erase(key);
      }
    }
    if (abort) {
      tree.AbortTxn();
      return;
    }
    tree.EndTxn();
    for (const auto& key : deletes) model.erase(key);
    for (const auto& [key, value] : writes) model[key] = value;
  }

  void persistentSnapshot(int step) {
    std::string meta = "c" + std::to_string(step);
    WALOffset offset{1, static_cast<uint32_t>(step)};
    tree.UpdateCommitInfo(meta, offset);
    check(tree.NewPersistentSnapshot(), "NewPersistentSnapshot");
    PersistentSnapshot entry;
    check(tree.GetPersistentSnapshot(meta, offset, entry), "GetPersistentSnapshot");
    saved[meta] = model;
    Report("S " + std::to_string(entry.getState()->maxSn) + " " + meta + " " + std::to_string(offset.SegID) + " " +
           std::to_string(offset.SegOffset) + " " + encodeData(model));
  }

  void rollback(int step) {
    std::vector<PersistentSnapshot> entries;
    for (auto& entry : tree.GetAllPersistentSnapshots()) {
      if (entry.getState()->type == TreeStateType::PersistentSnapshot) entries.push_back(entry);
    }
    if (entries.empty()) return;
    PersistentSnapshot target = entries[static_cast<size_t>(pick(static_cast<int>(entries.size())))];
    WALOffset offset{2, static_cast<uint32_t>(step)};
    Report("R " + target.GetMeta() + " " + std::to_string(offset.SegID) + " " + std::to_string(offset.SegOffset));
    check(tree.Rollback(target, offset), "Rollback");
    Report("D");
    model = saved.at(target.GetMeta());
  }

  LSMTree& tree;
  std::mt19937_64 rng;
  int out;
  Data model;
  std::map<std::string, Data> saved;  // the model at each persistent snapshot, by meta
};

// Runs in the forked child; never returns. With `tearAt` the tree's files go through
// the fault-injecting file, whose tearAt-th write (counted from after the open) is cut
// in half and ends the process on the spot.
[[noreturn]] void runChild(const std::string& dir, uint64_t seed, int out, std::optional<int> tearAt) {
  try {
    auto injector = std::make_shared<FaultInjector>();
    LSMTreeConfig config = crashTreeConfig(dir);
    config.FileConstructor = test::FaultFileConstructor(injector);
    LSMTree tree(config);
    injector->Clear();
    injector->OnlyPaths(dir);
    if (tearAt) {
      injector->OnTornWrite([] { _exit(0); });
      injector->TearNthWrite(*tearAt);
    }
    Workload workload(tree, seed, out);
    workload.Run(kSteps);
    workload.Report("W " + std::to_string(injector->Calls(FaultInjector::Op::Write)));
  } catch (const std::exception& e) {
    Workload::fail(std::string("exception: ") + e.what());
  }
  _exit(0);
}

// ---- The parent -----------------------------------------------------------------------

struct Commit {
  std::string meta;
  WALOffset offset;
  int64_t maxSn = 0;
  Data data;
};

// What the child reported.
struct Outcome {
  std::optional<Commit> newest;
  // A rollback that began and was not reported as ended: it may or may not have
  // written its state.
  std::optional<Commit> rollingBack;
  std::optional<int> writes;  // set when the run ended
  bool killed = false;
};

Data decodeData(std::istringstream& in) {
  Data data;
  size_t n = 0;
  in >> n;
  for (size_t i = 0; i < n; ++i) {
    std::string key, value;
    in >> key >> value;
    data[key] = value;
  }
  return data;
}

class OutcomeReader {
 public:
  // Applies every complete line; a line cut short by the child's death is ignored.
  void Feed(const std::string& bytes) {
    pending += bytes;
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      apply(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  int Syncs() const { return syncs; }
  Outcome outcome;

 private:
  void apply(const std::string& line) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "S") {
      Commit commit;
      in >> commit.maxSn >> commit.meta >> commit.offset.SegID >> commit.offset.SegOffset;
      commit.data = decodeData(in);
      byMeta[commit.meta] = commit;
      outcome.newest = commit;
      ++syncs;
    } else if (kind == "R") {
      Commit commit;
      in >> commit.meta;
      commit = byMeta.at(commit.meta);
      in >> commit.offset.SegID >> commit.offset.SegOffset;
      outcome.rollingBack = commit;
    } else if (kind == "D") {
      outcome.newest = outcome.rollingBack;
      outcome.rollingBack.reset();
    } else if (kind == "W") {
      int writes = 0;
      in >> writes;
      outcome.writes = writes;
    }
  }

  std::string pending;
  std::map<std::string, Commit> byMeta;
  int syncs = 0;
};

// Forks a child on a fresh tree in `dir`. Without `killAfter` the child runs until it
// ends (or tears its write); with it, the child is killed at a random moment after that
// many persistent snapshots were reported.
Outcome runRound(const std::string& dir, uint64_t seed, std::optional<int> tearAt, std::optional<int> killAfter) {
  std::mt19937_64 rng(seed * 31 + 7);
  OutcomeReader reader;
  std::optional<bool> killed = test::RunReportingChild(
      [&](int out) { runChild(dir, seed, out, tearAt); },
      [&](const std::string& chunk) { reader.Feed(chunk); },
      [&] {
        if (!killAfter || reader.Syncs() < *killAfter) return false;
        // The moment itself is random; correctness must not depend on it.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
        return true;
      });
  if (!killed) return {};
  reader.outcome.killed = *killed;
  return reader.outcome;
}

Data scan(LSMTree& tree, const std::shared_ptr<Snapshot>& snapshot) {
  Data data;
  auto iterator = tree.NewIterator(snapshot);
  for (iterator->SeekFirst(); iterator->Valid(); iterator->Next()) {
    data[iterator->GetKey().ToString()] = iterator->GetValue().ToString();
  }
  EXPECT_TRUE(iterator->GetStatus().IsOK()) << iterator->GetStatus();
  return data;
}

std::set<uint64_t> tableFiles(const std::string& dir) {
  std::set<uint64_t> ids;
  for (const auto& [name, bytes] : test::DirectoryImage(dir)) {
    if (name.rfind("sstable.", 0) == 0) ids.insert(std::stoull(name.substr(8)));
  }
  return ids;
}

void checkReopen(const std::string& dir, const Outcome& outcome) {
  LSMTreeConfig config = crashTreeConfig(dir);
  std::unique_ptr<LSMTree> tree;
  try {
    tree = std::make_unique<LSMTree>(config);
  } catch (const std::exception& e) {
    FAIL() << "the tree does not open: " << e.what();
  }

  // The newest reported commit point, or the state of a rollback that was under way.
  std::vector<Commit> candidates;
  if (outcome.rollingBack) candidates.push_back(*outcome.rollingBack);
  if (outcome.newest) candidates.push_back(*outcome.newest);
  if (!candidates.empty()) {
    std::optional<PersistentSnapshot> found;
    const Commit* expected = nullptr;
    for (const Commit& commit : candidates) {
      PersistentSnapshot entry;
      WALOffset offset = commit.offset;
      if (tree->GetPersistentSnapshot(commit.meta, offset, entry).IsOK()) {
        found = entry;
        expected = &commit;
        break;
      }
    }
    ASSERT_TRUE(found) << "the newest reported persistent snapshot " << candidates.back().meta << " is missing";
    EXPECT_EQ(found->getState()->maxSn, expected->maxSn);
    EXPECT_EQ(scan(*tree, found->GetSnapshot()), expected->data) << "at " << expected->meta;
  }

  std::set<uint64_t> listed;
  for (const auto& entry : tree->GetAllPersistentSnapshots()) {
    const TreeSnapshot& picture = *entry.getState()->snapshot;
    for (int level = 0; level < picture.NumLevels(); ++level) {
      for (const auto& table : picture.GetAllTables(level)) listed.insert(table->GetTableID());
    }
  }
  EXPECT_EQ(tableFiles(dir), listed);

  Data now = scan(*tree, nullptr);
  ASSERT_TRUE(tree->BeginTxn().IsOK());
  ASSERT_TRUE(tree->Do(Operation::Update, std::string("after-crash"), std::string("1")).IsOK());
  tree->EndTxn();
  tree->UpdateCommitInfo("after-crash", WALOffset{9, 9});
  ASSERT_TRUE(tree->NewPersistentSnapshot().IsOK());
  now["after-crash"] = "1";
  tree.reset();

  LSMTree reopened(config);
  PersistentSnapshot entry;
  WALOffset offset{9, 9};
  ASSERT_TRUE(reopened.GetPersistentSnapshot("after-crash", offset, entry).IsOK());
  EXPECT_EQ(scan(reopened, entry.GetSnapshot()), now);
}

TEST(LSMTreeCrashTest, KilledAtARandomMomentReopensAtTheNewestReportedSnapshot) {
  for (int round = 0; round < crashRounds(); ++round) {
    uint64_t seed = 1000 + static_cast<uint64_t>(round);
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    std::mt19937_64 rng(seed);
    // About one step in six makes a persistent snapshot.
    int killAfter = std::uniform_int_distribution<int>(1, kSteps / 6)(rng);
    Outcome outcome = runRound(dir.Path(), seed, std::nullopt, killAfter);
    checkReopen(dir.Path(), outcome);
    if (HasFatalFailure()) return;
  }
}

TEST(LSMTreeCrashTest, ATornWriteAnywhereInARunLeavesAnOpenableTree) {
  const uint64_t seed = 77;
  int writes = 0;
  {
    TempDir dir;
    Outcome outcome = runRound(dir.Path(), seed, std::nullopt, std::nullopt);
    ASSERT_TRUE(outcome.writes) << "the run without faults did not end";
    writes = *outcome.writes;
    checkReopen(dir.Path(), outcome);
  }
  ASSERT_GT(writes, 0);
  int points = 3 * crashRounds();
  for (int point = 1; point <= points; ++point) {
    int tearAt = std::max(1, writes * point / points - point % 3);
    SCOPED_TRACE("torn write " + std::to_string(tearAt) + " of about " + std::to_string(writes));
    TempDir dir;
    Outcome outcome = runRound(dir.Path(), seed, tearAt, std::nullopt);
    checkReopen(dir.Path(), outcome);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace krill
