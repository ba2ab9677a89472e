#pragma once

// What a tree should answer, computed from first principles: every committed version of
// every user key with its sequence number, read the way the tree's reads are defined
// (the newest version at or below the read number decides; deltas merge down to the
// first update or delete). The randomized test drives a tree and this model side by
// side; other tests extend it with their own operations (compactions, persistent
// snapshots, rollbacks) through the weighted operation chooser below.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lsm/gc_filter.h"
#include "lsm/lsm_tree.h"
#include "lsm/mvcc.h"
#include "lsm_tree_test_util.h"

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
    Flush,               // random mode, with or without wait
    Reopen,              // close and open again; unflushed or unsynced writes are lost
  };

  struct Options {
    uint64_t seed = 1;
    // Flushes run on the tree's own worker rather than on the writer's thread.
    bool flushWorker = false;
    int keys = 40;
    size_t maxSnapshots = 4;
    // Changes the tree configuration before every open.
    std::function<void(LSMTreeConfig&)> configure;
  };

  ModelWorkload(const std::string& dir, Options options) : options(std::move(options)), random(this->options.seed) {
    config = TestTreeConfig(dir);
    config.MergeOperator = ConcatMergeOperator();
    config.OwnFlushWorker = this->options.flushWorker;
    if (this->options.configure) this->options.configure(config);
    tree = std::make_unique<LSMTree>(config);
    chooser.Add(Op::Transaction, 40);
    chooser.Add(Op::AbortedTransaction, 8);
    chooser.Add(Op::TakeSnapshot, 8);
    chooser.Add(Op::ReleaseSnapshot, 6);
    chooser.Add(Op::Flush, 10);
    chooser.Add(Op::Reopen, 2);
  }

  ~ModelWorkload() {
    // Snapshots point at the tree's watermark: they go first.
    snapshots.clear();
    tree.reset();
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
      case Op::Flush:
        tree->Flush(static_cast<FlushMode>(pick(3)), pick(2) == 0, nullptr);
        break;
      case Op::Reopen:
        Reopen();
        break;
    }
  }

  // Close and open again. The tree comes back at its newest state file; the model
  // forgets what that state does not cover.
  void Reopen() {
    snapshots.clear();
    tree.reset();
    tree = std::make_unique<LSMTree>(config);
    model.TruncateAbove(LSMTreeTestAccess::Seqno(*tree) - 1);
  }

  // Every key by lookup (with and without merge) and a full scan, at every live
  // snapshot and at the newest write; plus one scan from a random key.
  void CheckAll() {
    for (const auto& snapshot : snapshots) checkView(snapshot, snapshot->seqno);
    checkView(nullptr, LSMTreeTestAccess::Seqno(*tree));
  }

 private:
  std::string keyName(uint64_t n) const {
    char name[16];
    std::snprintf(name, sizeof(name), "k%03llu", static_cast<unsigned long long>(n));
    return name;
  }

  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random); }

  void transaction(bool abort) {
    ASSERT_TRUE(tree->BeginTxn().IsOK());
    struct Write {
      int64_t seqno;
      Operation op;
      std::string key;
      std::string value;
    };
    std::vector<Write> writes;
    std::map<std::string, Operation> newestInTxn;
    uint64_t count = 1 + pick(5);
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t kind = pick(10);
      Operation op = kind < 5 ? Operation::Update : kind < 7 ? Operation::Delete : Operation::Delta;
      std::string key = keyName(pick(static_cast<uint64_t>(options.keys)));
      // No delta right above a delete: a flush that collapses the delta drops the delete
      // below it (the version filter's rule), after which an older update would become
      // the chain's base. The engine's merge operator cannot tell the two apart; a
      // model can.
      auto staged = newestInTxn.find(key);
      std::optional<Operation> newest = staged != newestInTxn.end() ? staged->second : model.Newest(key);
      if (op == Operation::Delta && newest == Operation::Delete) op = Operation::Update;
      newestInTxn[key] = op;
      // The number the write is about to get makes every value tell where it came from.
      std::string value(op == Operation::Delta ? "+" : "v");
      value += std::to_string(LSMTreeTestAccess::Seqno(*tree) + 1);
      ASSERT_TRUE(tree->Do(op, key, value).IsOK());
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
  LSMTreeConfig config;
  std::unique_ptr<LSMTree> tree;
  TreeModel model;
  WeightedChooser<Op> chooser;
  std::vector<std::shared_ptr<Snapshot>> snapshots;
  LookupBuffer buffer;
};

}  // namespace krill::test
