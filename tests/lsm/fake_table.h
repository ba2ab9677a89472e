#pragma once

// A Table without a file, for tests of the tree's pictures and states: fixed sizes,
// a key range of versioned keys, and optionally items served from memory.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lsm/mvcc.h"
#include "lsm/table.h"
#include "vector_iterator.h"

namespace krill::test {

inline std::string vkey(const std::string& userKey, uint64_t seqno = 1, Operation op = Operation::Update) {
  std::string key;
  AppendVersionedKey(&key, userKey, seqno, op);
  return key;
}

class FakeTable : public Table {
 public:
  // Sizes derive from the id so that every table contributes distinct amounts and a
  // wrong sum cannot hide behind equal ones.
  FakeTable(uint64_t id, const std::string& lowUser, const std::string& highUser)
      : id(id), low(vkey(lowUser)), high(vkey(highUser)) {}

  uint64_t Size() const override { return 1000 * id; }
  uint64_t LogicalSize() const override { return 700 * id; }
  uint64_t BloomFilterSize() const override { return 10 * id; }
  uint64_t IndexBlocksSize() const override { return 3 * id; }
  Slice Low() const override { return Slice(low); }
  Slice High() const override { return Slice(high); }
  uint64_t GetTableID() const override { return id; }
  void EvictMemory() override {}
  State GetState() const override { return state; }
  void SetState(State s) override { state = s; }
  std::unique_ptr<Iterator> NewIterator() override { return std::make_unique<VectorIterator>(items); }
  std::string String() const override {
    // Appended rather than "T" + to_string: g++ 12 reports a false -Wrestrict on that.
    std::string out = "T";
    out += std::to_string(id);
    return out;
  }
  Slice GetUserStats() const override { return Slice(); }
  Status GetCachedStats(uint64_t& cached, uint64_t& total, bool) override {
    cached = id;
    total = Size();
    return Status();
  }
  Status KeyMayExist(const Slice&, bool* mayExist) override {
    *mayExist = true;
    return Status();
  }
  SSTableConfig GetCfg() const override { return SSTableConfig(); }

  uint64_t id;
  std::string low;
  std::string high;
  State state = State::Active;
  VectorIterator::Pairs items;
};

}  // namespace krill::test
