#pragma once

// What a tree should answer, computed from first principles: every committed version of
// every user key with its sequence number, read the way the tree's reads are defined
// (the newest version at or below the read number decides; deltas merge down to the
// first update or delete). The randomized test drives a tree and this model side by
// side; other tests extend it with their own operations (compactions, persistent
// snapshots, rollbacks) through the weighted operation chooser below.

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lsm/gc_filter.h"
#include "lsm/mvcc.h"

namespace krill::test {

// The merge operator of the tests: the base (empty without one) followed by the deltas
// from oldest to newest. Always a complete value, never "no value", so a lookup with
// merge and a scan resolve a delta chain alike.
inline MergeOperator ConcatMergeOperator() {
  return [](const std::vector<Slice>& operands, const Slice* base, std::string& buf, Slice* out,
            bool* stillDelta) {
    buf.clear();
    if (base) buf.append(base->data, base->size);
    for (auto it = operands.rbegin(); it != operands.rend(); ++it) buf.append(it->data, it->size);
    *out = Slice(buf);
    *stillDelta = false;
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
    for (auto it = newest; it != list.rend(); ++it) {
      if (it->op == Operation::Delta) {
        deltas.push_back(&it->value);
        continue;
      }
      if (it->op == Operation::Update) base = it->value;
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
      if (read.found) result.emplace_back(key, read.value);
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

}  // namespace krill::test
