#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lsm/comparator.h"
#include "lsm/iterator.h"

namespace krill {

// Merges several ordered children into one ascending stream. The heap holds the indexes
// of the children that are currently valid, with the child whose key is smallest on
// top; keys are fetched from the children for each comparison, never copied. Pairs with
// equal keys in several children are all produced, in no promised order.
//
// A child that meets an error stops being valid and so leaves the stream; the merge goes
// on with the others and GetStatus reports the first child error, so a user checks it
// when the merge ends.
//
// Used by one thread at a time, together with its children.
class MergeIterator : public Iterator {
 public:
  explicit MergeIterator(Comparator comparator);

  // Takes ownership of the child. REQUIRES: no positioning has happened yet.
  void AddIterator(std::unique_ptr<Iterator> child);

  void SeekFirst() override;
  void Seek(const Slice& key) override;
  bool Valid() override { return !heap.empty(); }
  void Next() override;
  Slice GetKey() override { return children[heap.front()]->GetKey(); }
  Slice GetValue() override { return children[heap.front()]->GetValue(); }
  Status GetStatus() override;

  // The children's reads since the previous call (all of them on the first call).
  // Callers add the result to running totals, so each read is reported exactly once;
  // Iterator::Stats of the merge iterator holds everything reported so far.
  ReaderStats GetStats();

 private:
  // Heap ordering: true when child a's current key sorts after child b's, which makes
  // the standard max-heap keep the smallest key on top.
  struct greaterThan {
    const std::vector<std::unique_ptr<Iterator>>* children;
    Comparator comparator;
    bool operator()(int32_t a, int32_t b) const {
      return comparator((*children)[a]->GetKey(), (*children)[b]->GetKey()) > 0;
    }
  };

  void pushIfValid(int32_t index);

  std::vector<std::unique_ptr<Iterator>> children;
  std::vector<int32_t> heap;
  greaterThan order;
};

}  // namespace krill
