#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lsm/comparator.h"
#include "lsm/iterator.h"

namespace krill::test {

// An iterator over sorted in-memory pairs that counts one read per pair it lands on,
// and can be told to fail once it reaches a given position (as a table iterator does
// when a block read fails): it then stops being valid and reports the error.
class VectorIterator : public Iterator {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  explicit VectorIterator(Pairs pairs, size_t failAt = SIZE_MAX)
      : pairs(std::move(pairs)), failAt(failAt) {}

  void SeekFirst() override { land(0); }
  void Seek(const Slice& key) override {
    size_t i = 0;
    while (i < pairs.size() && compareSlice(Slice(pairs[i].first), key) < 0) i++;
    land(i);
  }
  bool Valid() override { return status.IsOK() && pos < pairs.size(); }
  void Next() override {
    if (Valid()) land(pos + 1);
  }
  Slice GetKey() override { return Slice(pairs[pos].first); }
  Slice GetValue() override { return Slice(pairs[pos].second); }
  Status GetStatus() override { return status; }

 private:
  void land(size_t i) {
    pos = i;
    if (pos >= failAt) {
      status = Status(Status::IOError, "read of pair " + std::to_string(pos) + " failed");
      return;
    }
    if (pos < pairs.size()) {
      Stats.NReadIOs += 1;
      Stats.NDataBlockReads += 1;
      Stats.NReadBytes += pairs[pos].first.size() + pairs[pos].second.size();
    }
  }

  Pairs pairs;
  size_t failAt;
  size_t pos = 0;
  Status status;
};

}  // namespace krill::test
