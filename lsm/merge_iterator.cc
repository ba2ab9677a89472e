#include "lsm/merge_iterator.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace krill {

namespace {

void addReads(ReaderStats& sum, const ReaderStats& part) {
  sum.NBytesOutgoing += part.NBytesOutgoing;
  sum.NReadBytes += part.NReadBytes;
  sum.NReadIOs += part.NReadIOs;
  sum.NDataBlockReads += part.NDataBlockReads;
  sum.NIndexBlockReads += part.NIndexBlockReads;
}

}  // namespace

MergeIterator::MergeIterator(Comparator comparator)
    : order{&children, std::move(comparator)} {}

void MergeIterator::AddIterator(std::unique_ptr<Iterator> child) {
  children.push_back(std::move(child));
}

void MergeIterator::pushIfValid(int32_t index) {
  if (!children[index]->Valid()) return;
  heap.push_back(index);
  // By reference: the heap algorithms take their ordering by value, and a copy of the
  // comparator's std::function is a heap allocation for every key merged.
  std::push_heap(heap.begin(), heap.end(), std::cref(order));
}

void MergeIterator::SeekFirst() {
  heap.clear();
  for (size_t i = 0; i < children.size(); i++) {
    children[i]->SeekFirst();
    pushIfValid(static_cast<int32_t>(i));
  }
}

void MergeIterator::Seek(const Slice& key) {
  heap.clear();
  for (size_t i = 0; i < children.size(); i++) {
    children[i]->Seek(key);
    pushIfValid(static_cast<int32_t>(i));
  }
}

void MergeIterator::Next() {
  if (heap.empty()) return;
  std::pop_heap(heap.begin(), heap.end(), std::cref(order));
  int32_t top = heap.back();
  heap.pop_back();
  children[top]->Next();
  pushIfValid(top);
}

Status MergeIterator::GetStatus() {
  for (auto& child : children) {
    Status s = child->GetStatus();
    if (!s.IsOK()) return s;
  }
  return Status();
}

ReaderStats MergeIterator::GetStats() {
  ReaderStats total;
  for (auto& child : children) addReads(total, child->Stats);
  // Children only ever add to their counters, so the difference is never negative.
  ReaderStats delta;
  delta.NBytesOutgoing = total.NBytesOutgoing - Stats.NBytesOutgoing;
  delta.NReadBytes = total.NReadBytes - Stats.NReadBytes;
  delta.NReadIOs = total.NReadIOs - Stats.NReadIOs;
  delta.NDataBlockReads = total.NDataBlockReads - Stats.NDataBlockReads;
  delta.NIndexBlockReads = total.NIndexBlockReads - Stats.NIndexBlockReads;
  Stats = total;
  return delta;
}

}  // namespace krill
