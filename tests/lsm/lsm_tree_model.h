#pragma once

// What a tree should answer, computed from first principles: every committed version of
// every user key with its sequence number, read the way the tree's reads are defined
// (the newest version at or below the read number decides; deltas merge down to the
// first update or delete). The randomized test drives a tree and this model side by
// side; other tests extend it with their own operations (compactions, persistent
// snapshots, rollbacks) through the weighted operation chooser below.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lsm/gc_filter.h"
#include "lsm/lsm_tree.h"
#include "lsm/mvcc.h"
#include "lsm/sstable_config.h"
#include "lsm/worker.h"
#include "lsm_tree_test_util.h"
#include "support/model_knobs.h"

namespace krill::test {

// The merge operator of the tests, shaped like the engine's: a chain with a base merges
// into a complete value (the base, then the deltas from oldest to newest); a chain
// without one collapses into a single delta (the deltas joined the same way), which a
// scan does not show. Collapsing is associative, so a flush that merges part of a chain
// changes no later read.
inline MergeOperator ConcatMergeOperator() {
  return [](const std::vector<Slice>& operands, const Slice* base, std::string& buf, Slice* out,
            bool* stillDelta) {
    buf.clear();
    if (base) buf.append(base->data, base->size);
    for (auto it = operands.rbegin(); it != operands.rend(); ++it) buf.append(it->data, it->size);
    *out = Slice(buf);
    *stillDelta = base == nullptr;
    return false;
  };
}

// One read as the model answers it.
struct ModelRead {
  bool found = false;
  std::string value;
  // The newest visible version is a delta: a lookup without merge returns that delta's
  // own value, which version garbage collection may already have merged into the
  // versions below it, so only `found` is comparable then.
  bool newestIsDelta = false;
  // A delta chain that ends on no update stays a delta, which a scan skips.
  bool stillDelta = false;
};

class TreeModel {
 public:
  struct Version {
    int64_t seqno;
    Operation op;
    std::string value;
  };

  // A committed write at the sequence number the tree gave it.
  void Apply(int64_t seqno, Operation op, const std::string& key, const std::string& value) {
    versions[key].push_back(Version{seqno, op, value});
  }

  // The operation of the newest version of the key, if it has one.
  std::optional<Operation> Newest(const std::string& key) const {
    auto found = versions.find(key);
    if (found == versions.end() || found->second.empty()) return std::nullopt;
    return found->second.back().op;
  }

  // Forgets every version above `seqno`: writes a reopen loses, or a rollback undoes.
  void TruncateAbove(int64_t seqno) {
    for (auto& [key, list] : versions) {
      while (!list.empty() && list.back().seqno > seqno) list.pop_back();
    }
  }

  ModelRead Get(const std::string& key, int64_t readSeqno, bool merge) const {
    ModelRead read;
    auto found = versions.find(key);
    if (found == versions.end()) return read;
    const std::vector<Version>& list = found->second;
    auto newest = list.rbegin();
    while (newest != list.rend() && newest->seqno > readSeqno) ++newest;
    if (newest == list.rend() || newest->op == Operation::Delete) return read;
    read.found = true;
    if (newest->op == Operation::Update) {
      read.value = newest->value;
      return read;
    }
    read.newestIsDelta = true;
    if (!merge) {
      read.value = newest->value;
      return read;
    }
    std::vector<const std::string*> deltas;
    std::string base;
    read.stillDelta = true;
    for (auto it = newest; it != list.rend(); ++it) {
      if (it->op == Operation::Delta) {
        deltas.push_back(&it->value);
        continue;
      }
      if (it->op == Operation::Update) {
        base = it->value;
        read.stillDelta = false;
      }
      break;
    }
    read.value = base;
    for (auto it = deltas.rbegin(); it != deltas.rend(); ++it) read.value += **it;
    return read;
  }

  // Every visible user key with its merged value, in key order.
  std::vector<std::pair<std::string, std::string>> Scan(int64_t readSeqno) const {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& [key, list] : versions) {
      ModelRead read = Get(key, readSeqno, true);
      if (read.found && !read.stillDelta) result.emplace_back(key, read.value);
    }
    return result;
  }

 private:
  std::map<std::string, std::vector<Version>> versions;  // per key, oldest first
};

// Picks operations at random in proportion to their weights.
template <typename Op>
class WeightedChooser {
 public:
  void Add(Op op, unsigned weight) {
    if (weight == 0) return;
    total += weight;
    entries.emplace_back(total, op);
  }

  Op Pick(std::mt19937_64& random) const {
    uint64_t point = std::uniform_int_distribution<uint64_t>(0, total - 1)(random);
    for (const auto& [bound, op] : entries) {
      if (point < bound) return op;
    }
    return entries.back().second;
  }

 private:
  uint64_t total = 0;
  std::vector<std::pair<uint64_t, Op>> entries;  // cumulative weight, operation
};

// The user statistics of the model's tables: the number of items, in decimal. The
// purge predicate picks tables by it, so a pass rewrites some tables and skips others.
class ItemCountStats : public SSTableUserStatsBuilder {
 public:
  void Update(const Slice&, const Slice&) override { ++items; }
  Slice Encode() override {
    text = std::to_string(items);
    return Slice(text);
  }

 private:
  uint64_t items = 0;
  std::string text;
};

// The version-filter context of the model's compactions. It changes no outcome; the
// tree destroys it under its mutex once the compaction has ended (installed or given
// up), which is where the workload checks the tree after every compaction. With a
// delay it lingers over every version it is shown, so that the compaction is still
// merging while others choose and install theirs.
class CompactionEndHook : public GCContext {
 public:
  CompactionEndHook(std::function<void(const Status&)> onEnd, std::chrono::microseconds delay)
      : onEnd(std::move(onEnd)), delay(delay) {}
  ~CompactionEndHook() override { onEnd(FinalStatus); }
  bool EnableTransform() override { return delay.count() > 0; }
  bool Transform(const Slice&, const Slice& value, std::string&, Slice* out) override {
    std::this_thread::sleep_for(delay);
    *out = value;
    return false;
  }

 private:
  std::function<void(const Status&)> onEnd;
  const std::chrono::microseconds delay;
};

// Drives one tree and a TreeModel with the same random operations and compares every
// read. Each operation is one method; the chooser's weights decide how often each runs.
// To extend the workload (compactions, persistent snapshots, rollbacks), add an Op, its
// method and its case in Step, and give it a weight in the constructor or through
// Chooser().
class ModelWorkload {
 public:
  enum class Op {
    Transaction,         // 1-5 updates, deletes and deltas, committed
    AbortedTransaction,  // the same, aborted
    TakeSnapshot,
    ReleaseSnapshot,
    PinView,             // a pinned view of a random snapshot, or of the newest write
    ReleasePinned,
    Flush,               // random mode, with or without wait
    Reopen,              // close and open again; unflushed or unsynced writes are lost
    // With Options::compactions:
    Compact,             // one compaction chosen by the policy, on the writer's thread
    CompactAll,          // a whole random level, on the writer's thread
    CompactAllBeside,    // a whole random level on a thread of its own, beside what follows
    WaitForCompactions,  // until the compactions running now have ended
    Purge,               // a purge pass (RunPurger), with or without wait
    PurgeRange,          // a range purge of random bounds, with or without wait
  };

  // Where compactions and purge steps run.
  enum class Workers {
    None,    // no compaction queue: only the writer compacts (policy, CompactAll, stall)
    Own,     // the tree's own compaction workers
    Shared,  // a queue and workers the workload owns, as an engine's pool would be
  };

  struct Options {
    uint64_t seed = 1;
    // Flushes run on the tree's own worker rather than on the writer's thread.
    bool flushWorker = false;
    int keys = 40;
    size_t maxSnapshots = 4;
    // Compaction and purge operations, the tree checked after every compaction, and the
    // table files checked after every reopen.
    bool compactions = false;
    Workers workers = Workers::None;
    int numWorkers = 3;
    // Changes the tree configuration before every open.
    std::function<void(LSMTreeConfig&)> configure;
  };

  ModelWorkload(const std::string& dir, Options options) : options(std::move(options)), random(this->options.seed) {
    config = TestTreeConfig(dir);
    config.MergeOperator = ConcatMergeOperator();
    config.OwnFlushWorker = this->options.flushWorker;
    if (this->options.compactions) configureCompactions();
    if (this->options.configure) this->options.configure(config);
    openTree();
    chooser.Add(Op::Transaction, 40);
    chooser.Add(Op::AbortedTransaction, 8);
    chooser.Add(Op::TakeSnapshot, 8);
    chooser.Add(Op::ReleaseSnapshot, 6);
    chooser.Add(Op::PinView, 4);
    chooser.Add(Op::ReleasePinned, 3);
    chooser.Add(Op::Flush, 10);
    chooser.Add(Op::Reopen, 2);
    if (this->options.compactions) {
      chooser.Add(Op::Compact, 3);
      chooser.Add(Op::CompactAll, 2);
      chooser.Add(Op::CompactAllBeside, 2);
      chooser.Add(Op::WaitForCompactions, 2);
      chooser.Add(Op::Purge, 2);
      chooser.Add(Op::PurgeRange, 2);
    }
  }

  ~ModelWorkload() {
    joinBeside();
    // Snapshots point at the tree's watermark and pinned views hold its memory tables:
    // they go first.
    snapshots.clear();
    pinned.clear();
    closeTree();
    if (sharedQueue) {
      sharedQueue->Close();
      for (auto& worker : sharedWorkers) worker->Shutdown();
    }
  }

  WeightedChooser<Op>& Chooser() { return chooser; }
  LSMTree& Tree() { return *tree; }
  TreeModel& Model() { return model; }
  std::mt19937_64& Random() { return random; }

  // Runs `steps` random operations, checking every view after each; stops at the first
  // step with a mismatch.
  void Run(int steps) {
    for (int step = 0; step < steps; ++step) {
      Op op = chooser.Pick(random);
      SCOPED_TRACE("seed " + std::to_string(options.seed) + " step " + std::to_string(step) + " op " +
                   std::to_string(static_cast<int>(op)));
      Step(op);
      CheckAll();
      if (::testing::Test::HasFailure()) return;
    }
  }

  void Step(Op op) {
    switch (op) {
      case Op::Transaction:
        transaction(false);
        break;
      case Op::AbortedTransaction:
        transaction(true);
        break;
      case Op::TakeSnapshot:
        if (snapshots.size() < options.maxSnapshots) snapshots.push_back(tree->NewSnapshot());
        break;
      case Op::ReleaseSnapshot:
        if (!snapshots.empty()) snapshots.erase(snapshots.begin() + static_cast<long>(pick(snapshots.size())));
        break;
      case Op::PinView:
        if (pinned.size() < options.maxSnapshots) {
          const bool newest = snapshots.empty() || pick(3) == 0;
          pinned.push_back(tree->PinSnapshot(newest ? nullptr : snapshots[pick(snapshots.size())]));
        }
        break;
      case Op::ReleasePinned:
        if (!pinned.empty()) pinned.erase(pinned.begin() + static_cast<long>(pick(pinned.size())));
        break;
      case Op::Flush:
        tree->Flush(static_cast<FlushMode>(pick(3)), pick(2) == 0, nullptr);
        break;
      case Op::Reopen:
        Reopen();
        break;
      case Op::Compact:
        tree->Compact();
        break;
      case Op::CompactAll: {
        const int level = static_cast<int>(pick(static_cast<uint64_t>(tree->NumLevels())));
        if (pick(2) == 0) {
          // Busy destinations (Exists) and empty levels (NotFound) are refusals, not
          // failures; a failed run shows in the compaction check.
          Status s = tree->CompactAll(level);
          ASSERT_TRUE(s.IsOK() || s.ErrorCode() == Status::Exists || s.ErrorCode() == Status::NotFound) << s;
          break;
        }
        // The form that waits for the workers' compactions holding what it would take
        // first: nothing it answers is a refusal.
        for (bool othersRunning = true; othersRunning;) {
          Status s = tree->CompactAll(level, othersRunning);
          ASSERT_TRUE(s.IsOK()) << s;
          if (othersRunning) tree->WaitForOtherCompactions();
        }
        break;
      }
      case Op::CompactAllBeside: {
        // One at a time: the previous one ends first.
        joinBeside();
        const int level = static_cast<int>(pick(static_cast<uint64_t>(tree->NumLevels())));
        beside = std::async(std::launch::async, [this, level] { compactAllBeside(level); });
        break;
      }
      case Op::WaitForCompactions:
        tree->WaitForCompactionCompletion();
        break;
      case Op::Purge:
        purge(false);
        break;
      case Op::PurgeRange:
        purge(true);
        break;
    }
  }

  // Close and open again. The tree comes back at its newest state file; the model
  // forgets what that state does not cover.
  void Reopen() {
    joinBeside();
    snapshots.clear();
    pinned.clear();
    closeTree();
    openTree();
    model.TruncateAbove(LSMTreeTestAccess::Seqno(*tree) - 1);
    if (options.compactions) checkTableFiles();
  }

  // Every key by lookup (with and without merge) and a full scan, at every live
  // snapshot and pinned view and at the newest write; plus one scan from a random key. With
  // compactions, also every compaction ended so far and the order of the levels.
  void CheckAll() {
    if (options.compactions) {
      checkCompactions();
      checkLevelOrder();
    }
    for (const auto& snapshot : snapshots) checkView(snapshot, snapshot->seqno);
    for (const auto& view : pinned) checkView(view, view->seqno);
    checkView(nullptr, LSMTreeTestAccess::Seqno(*tree));
  }

  // A tree's rollback waits for the memory tables pinned views hold, and the model
  // forgets what it takes away: views go before it, as iterators do.
  void ReleasePinnedViews() { pinned.clear(); }

  // Compactions ended so far (installed or given up), each checked.
  uint64_t CompactionsChecked() const { return compactionsEnded.load(); }
  // Of those, the ones the writer ran itself inside a write: the write stall.
  uint64_t StallCompactions() const { return stallCompactions.load(); }

 private:
  std::string keyName(uint64_t n) const {
    char name[16];
    std::snprintf(name, sizeof(name), "k%03llu", static_cast<unsigned long long>(n));
    return name;
  }

  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random); }

  void openTree() {
    tree = std::make_unique<LSMTree>(config);
    checkedTree = tree.get();
  }

  // The tree's destructor waits for its background work; a compaction ending meanwhile
  // is still checked against it through checkedTree.
  void closeTree() {
    tree.reset();
    checkedTree = nullptr;
    // A close stops a running purge chain, whose callbacks are then never called; no
    // later pass owes them.
    std::lock_guard<std::mutex> lock(faultMutex);
    for (uint64_t id = 1; id <= purgeCallbacksGiven; ++id) purgeCallbacksCalled.insert(id);
  }

  // The settings every compaction seed shares: tiny tables and levels so that a few
  // hundred writes fill several levels, a level 0 that stalls the writer after four
  // tables, the checking context, and a purge predicate over item counts.
  void configureCompactions() {
    config.MaxSSTableSize = 512;
    config.MaxBottomLevelSSTableSize = 1024;
    config.MaxBaseLevelSize = 1024;
    config.LevelSizeMultiplier = 3;
    config.NumLevels = 5;
    config.MaxNumLevel0Tables = 2;
    config.BlockWritesThresholdRatio = 1.5;
    config.CompactionWaitMicros = 200;
    config.SSTableDataBlockSize = 256;
    config.MaxConcurrentCompactions = options.numWorkers;
    config.OwnCompactionWorkers = options.workers == Workers::Own;
    if (options.workers == Workers::Shared) {
      sharedQueue = std::make_shared<TaskQueue>();
      for (int i = 0; i < options.numWorkers; ++i) {
        sharedWorkers.push_back(std::make_unique<TaskWorker>(sharedQueue.get(), "model-pool"));
        sharedWorkers.back()->Start();
      }
      config.CompactionQueue = sharedQueue;
    }
    config.MakeUserStatsBuilder = [] { return std::make_unique<ItemCountStats>(); };
    config.PurgePredicate = [](const Slice& stats) { return std::stoull(stats.ToString()) % 3 != 0; };
    config.MakeGCContext = [this](bool flush) -> std::unique_ptr<GCContext> {
      if (flush) return nullptr;
      // The compaction beside the writer takes its time.
      const bool slow = std::this_thread::get_id() == besideThread.load();
      return std::make_unique<CompactionEndHook>([this](const Status& s) { compactionEnded(s); },
                                                 std::chrono::microseconds(slow ? 200 : 0));
    };
  }

  // Runs under the tree's mutex at the end of every compaction and purge rewrite.
  void compactionEnded(const Status& s) {
    ++compactionsEnded;
    if (writing && std::this_thread::get_id() == writerThread) ++stallCompactions;
    std::string fault;
    if (!s.IsOK()) fault = "compaction failed: " + s.String();
    if (fault.empty() && !LSMTreeTestAccess::VerifyHeld(*checkedTree)) fault = "verifyTree failed after a compaction";
    if (fault.empty()) return;
    std::lock_guard<std::mutex> lock(faultMutex);
    if (compactionFault.empty()) compactionFault = fault;
  }

  // A whole-level compaction as CompactKVStore runs it, on a thread of its own: it waits
  // for the compactions holding what it would take first and chooses again. It runs
  // beside the writer, the workers and the checks, so that the policy sees compactions
  // of the same levels start and end in every order.
  void compactAllBeside(int level) {
    besideThread = std::this_thread::get_id();
    for (bool othersRunning = true; othersRunning;) {
      Status s = tree->CompactAll(level, othersRunning);
      if (!s.IsOK()) {
        std::lock_guard<std::mutex> lock(faultMutex);
        if (compactionFault.empty()) compactionFault = "CompactAll beside the writer: " + s.String();
        return;
      }
      if (othersRunning) tree->WaitForOtherCompactions();
    }
  }

  void joinBeside() {
    if (beside.valid()) beside.get();
  }

  void checkCompactions() {
    std::lock_guard<std::mutex> lock(faultMutex);
    ASSERT_EQ(compactionFault, "");
  }

  // Shallower tables hold newer versions: every version of a key in a level (in level 0,
  // in a table) is newer than every version of it in the levels (tables) below.
  void checkLevelOrder() {
    std::shared_ptr<TreeSnapshot> picture = LSMTreeTestAccess::Picture(*tree);
    std::map<std::string, uint64_t> newestBelow;
    auto visit = [&](const TableList& group) {
      std::map<std::string, std::pair<uint64_t, uint64_t>> span;  // oldest, newest
      for (const auto& table : group) {
        std::unique_ptr<Iterator> it = table->NewIterator();
        for (it->SeekFirst(); it->Valid(); it->Next()) {
          krill::VersionedKey key = DecodeVersionedKey(it->GetKey());
          auto [entry, added] = span.try_emplace(key.userKey.ToString(), key.seqno, key.seqno);
          if (!added) {
            entry->second.first = std::min(entry->second.first, key.seqno);
            entry->second.second = std::max(entry->second.second, key.seqno);
          }
        }
        ASSERT_TRUE(it->GetStatus().IsOK()) << it->GetStatus();
      }
      for (const auto& [user, range] : span) {
        auto below = newestBelow.find(user);
        if (below != newestBelow.end()) {
          ASSERT_GT(range.first, below->second) << user << " in " << stringifyTableList(group) << "\n"
                                                << picture->String();
        }
        newestBelow[user] = std::max(newestBelow[user], range.second);
      }
    };
    for (int level = picture->NumLevels() - 1; level > 0; --level) {
      visit(picture->GetAllTables(level));
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (const auto& table : picture->GetAllTables(0)) {  // oldest first
      visit({table});
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // After an open, the directory holds exactly the tables that the state files list.
  void checkTableFiles() {
    std::set<uint64_t> listed;
    for (auto& entry : LSMTreeTestAccess::Manager(*tree).GetAll()) {
      const std::shared_ptr<TreeSnapshot>& picture = entry.getState()->snapshot;
      for (int level = 0; level < picture->NumLevels(); ++level) {
        for (const auto& table : picture->GetAllTables(level)) listed.insert(table->GetTableID());
      }
    }
    std::set<uint64_t> files = TableFileIDs(config.Path);
    ASSERT_EQ(files, listed);
  }

  void purge(bool range) {
    uint64_t given = ++purgeCallbacksGiven;
    auto callback = [this, given] {
      std::lock_guard<std::mutex> lock(faultMutex);
      if (!purgeCallbacksCalled.insert(given).second && compactionFault.empty()) {
        compactionFault = "purge callback " + std::to_string(given) + " called twice";
      }
    };
    bool wait = pick(2) == 0;
    if (!range) {
      tree->RunPurger(callback, wait);
      if (!wait) return;
      // A waiting pass returns once its own work is done, and the pass that did it
      // called every callback given so far.
      std::lock_guard<std::mutex> lock(faultMutex);
      ASSERT_EQ(purgeCallbacksCalled.size(), given);
      return;
    }
    std::string low = keyName(pick(static_cast<uint64_t>(options.keys)));
    std::string high = keyName(pick(static_cast<uint64_t>(options.keys)));
    if (high < low) std::swap(low, high);
    tree->PurgeRange(low, high, callback, wait);
  }

  void transaction(bool abort) {
    ASSERT_TRUE(tree->BeginTxn().IsOK());
    struct Write {
      int64_t seqno;
      Operation op;
      std::string key;
      std::string value;
    };
    std::vector<Write> writes;
    uint64_t count = 1 + pick(5);
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t kind = pick(10);
      Operation op = kind < 5 ? Operation::Update : kind < 7 ? Operation::Delete : Operation::Delta;
      std::string key = keyName(pick(static_cast<uint64_t>(options.keys)));
      // The number the write is about to get makes every value tell where it came from.
      std::string value(op == Operation::Delta ? "+" : "v");
      value += std::to_string(LSMTreeTestAccess::Seqno(*tree) + 1);
      writing = true;
      Status s = tree->Do(op, key, value);
      writing = false;
      ASSERT_TRUE(s.IsOK()) << s;
      writes.push_back(Write{LSMTreeTestAccess::Seqno(*tree), op, key, value});
    }
    if (abort) {
      tree->AbortTxn();
      return;
    }
    tree->EndTxn();
    for (const Write& w : writes) model.Apply(w.seqno, w.op, w.key, w.value);
  }

  void checkView(const std::shared_ptr<Snapshot>& snapshot, int64_t readSeqno) {
    SCOPED_TRACE("read at " + std::to_string(readSeqno) + (snapshot ? " (snapshot)" : " (newest)"));
    for (int n = 0; n < options.keys; ++n) {
      std::string key = keyName(static_cast<uint64_t>(n));
      for (bool merge : {false, true}) {
        Slice value;
        bool found = false;
        Status s = tree->Get(key, snapshot, buffer, value, found, merge);
        ASSERT_TRUE(s.IsOK()) << s;
        ModelRead expected = model.Get(key, readSeqno, merge);
        ASSERT_EQ(found, expected.found) << key << " merge " << merge;
        if (found && (merge || !expected.newestIsDelta)) {
          ASSERT_EQ(value.ToString(), expected.value) << key << " merge " << merge;
        }
      }
    }
    auto expected = model.Scan(readSeqno);
    ASSERT_EQ(scan(snapshot, ""), expected);
    std::string from = keyName(pick(static_cast<uint64_t>(options.keys)));
    std::vector<std::pair<std::string, std::string>> tail;
    for (const auto& pair : expected) {
      if (pair.first >= from) tail.push_back(pair);
    }
    ASSERT_EQ(scan(snapshot, from), tail) << "from " << from;
  }

  std::vector<std::pair<std::string, std::string>> scan(const std::shared_ptr<Snapshot>& snapshot,
                                                        const std::string& from) {
    std::vector<std::pair<std::string, std::string>> result;
    std::unique_ptr<SnapshotIterator> it = tree->NewIterator(snapshot);
    if (from.empty()) {
      it->SeekFirst();
    } else {
      it->Seek(from);
    }
    for (; it->Valid(); it->Next()) result.emplace_back(it->GetKey().ToString(), it->GetValue().ToString());
    EXPECT_TRUE(it->GetStatus().IsOK()) << it->GetStatus();
    return result;
  }

  Options options;
  std::mt19937_64 random;
  // A shared compaction pool outlives every tree that queues on it.
  std::shared_ptr<TaskQueue> sharedQueue;
  std::vector<std::unique_ptr<TaskWorker>> sharedWorkers;
  LSMTreeConfig config;
  std::unique_ptr<LSMTree> tree;
  // The tree the compaction check reads; stays set while a tree shuts down.
  LSMTree* checkedTree = nullptr;
  std::atomic<uint64_t> compactionsEnded{0};
  std::atomic<uint64_t> stallCompactions{0};
  // Set by the writer around each write; read by it alone when it compacts in the stall.
  bool writing = false;
  const std::thread::id writerThread = std::this_thread::get_id();
  // Under faultMutex: the first fault a background check found, and the purge callbacks.
  std::mutex faultMutex;
  std::string compactionFault;
  uint64_t purgeCallbacksGiven = 0;
  std::set<uint64_t> purgeCallbacksCalled;
  // The whole-level compaction running on a thread of its own, if any, and its thread.
  std::future<void> beside;
  std::atomic<std::thread::id> besideThread;
  TreeModel model;
  WeightedChooser<Op> chooser;
  std::vector<std::shared_ptr<Snapshot>> snapshots;
  // Views with their own picture (LSMTree::PinSnapshot), read like the snapshots.
  std::vector<std::shared_ptr<Snapshot>> pinned;
  LookupBuffer buffer;
};

}  // namespace krill::test
