#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lsm/merge_iterator.h"
#include "vector_iterator.h"

namespace krill {
namespace {

using test::VectorIterator;

std::vector<std::string> drain(Iterator& it) {
  std::vector<std::string> out;
  for (; it.Valid(); it.Next()) out.push_back(it.GetKey().ToString() + "=" + it.GetValue().ToString());
  return out;
}

// Three children with interleaved keys, a key held by two of them, and a third child
// whose read of its third pair fails.
std::unique_ptr<MergeIterator> threeChildren() {
  auto merge = std::make_unique<MergeIterator>(compareSlice);
  merge->AddIterator(std::make_unique<VectorIterator>(
      VectorIterator::Pairs{{"a", "0"}, {"d", "0"}, {"g", "0"}, {"j", "0"}}));
  merge->AddIterator(
      std::make_unique<VectorIterator>(VectorIterator::Pairs{{"b", "1"}, {"d", "1"}, {"h", "1"}}));
  merge->AddIterator(std::make_unique<VectorIterator>(
      VectorIterator::Pairs{{"c", "2"}, {"e", "2"}, {"f", "2"}, {"i", "2"}}, 2));
  return merge;
}

TEST(MergeIteratorTest, FailingChildLeavesTheStreamAndStatusSaysWhy) {
  auto merge = threeChildren();
  merge->SeekFirst();
  std::vector<std::string> got = drain(*merge);
  // Both copies of d are produced; the failing child contributes c and e, then drops out
  // while the others carry on.
  std::vector<std::string> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(got, sorted);
  EXPECT_EQ(got, (std::vector<std::string>{"a=0", "b=1", "c=2", "d=0", "d=1", "e=2", "g=0", "h=1",
                                           "j=0"}));
  Status s = merge->GetStatus();
  EXPECT_EQ(s.ErrorCode(), Status::IOError);
  EXPECT_EQ(s.Message(), "read of pair 2 failed");
}

TEST(MergeIteratorTest, ReseekYieldsEachPairOnce) {
  auto merge = std::make_unique<MergeIterator>(compareSlice);
  merge->AddIterator(
      std::make_unique<VectorIterator>(VectorIterator::Pairs{{"a", "0"}, {"c", "0"}, {"e", "0"}}));
  merge->AddIterator(std::make_unique<VectorIterator>(VectorIterator::Pairs{{"b", "1"}, {"c", "1"}}));
  merge->AddIterator(std::make_unique<VectorIterator>(VectorIterator::Pairs{}));
  const std::vector<std::string> all{"a=0", "b=1", "c=0", "c=1", "e=0"};

  merge->SeekFirst();
  merge->Next();
  merge->SeekFirst();
  EXPECT_EQ(drain(*merge), all);
  merge->SeekFirst();
  EXPECT_EQ(drain(*merge), all);

  merge->Seek(Slice("c", 1));
  EXPECT_EQ(drain(*merge), (std::vector<std::string>{"c=0", "c=1", "e=0"}));
  merge->Seek(Slice("bb", 2));
  EXPECT_EQ(drain(*merge), (std::vector<std::string>{"c=0", "c=1", "e=0"}));
  merge->Seek(Slice("f", 1));
  EXPECT_FALSE(merge->Valid());
  EXPECT_TRUE(merge->GetStatus().IsOK());
}

TEST(MergeIteratorTest, EmptyMergesAreNotValid) {
  MergeIterator none(compareSlice);
  none.SeekFirst();
  EXPECT_FALSE(none.Valid());
  none.Next();
  none.Seek(Slice("a", 1));
  EXPECT_FALSE(none.Valid());

  MergeIterator empties(compareSlice);
  empties.AddIterator(std::make_unique<VectorIterator>(VectorIterator::Pairs{}));
  empties.AddIterator(std::make_unique<VectorIterator>(VectorIterator::Pairs{}));
  empties.SeekFirst();
  EXPECT_FALSE(empties.Valid());
  empties.Next();
  EXPECT_FALSE(empties.Valid());
  EXPECT_TRUE(empties.GetStatus().IsOK());
}

TEST(MergeIteratorTest, GetStatsReportsEachReadOnce) {
  auto merge = threeChildren();
  EXPECT_EQ(merge->GetStats().NReadIOs, 0u);

  merge->SeekFirst();  // lands on a, b, c
  ReaderStats first = merge->GetStats();
  EXPECT_EQ(first.NReadIOs, 3u);
  EXPECT_EQ(first.NDataBlockReads, 3u);
  EXPECT_EQ(first.NReadBytes, 6u);

  ReaderStats again = merge->GetStats();
  EXPECT_EQ(again.NReadIOs, 0u);
  EXPECT_EQ(again.NReadBytes, 0u);

  drain(*merge);  // six more pairs land: d, d, e, g, h, j (the failed read counts nothing)
  ReaderStats rest = merge->GetStats();
  EXPECT_EQ(rest.NReadIOs, 6u);
  EXPECT_EQ(rest.NReadBytes, 12u);
  EXPECT_EQ(merge->GetStats().NReadIOs, 0u);
  // The merge iterator's own record holds everything reported so far.
  EXPECT_EQ(merge->Stats.NReadIOs, 9u);
}

}  // namespace
}  // namespace krill
