/*
 * Checks how KVReader gathers the consecutive versions of one user key from a VectorIterator. The
 * key-only comparator groups pairs by user key, and the optional stop predicate ends a run at the
 * first full value. In the constructor form the stopping pair is included and the source moves
 * past it. In the lookup form (SetIterator, Reset, Init) the reader stays on the stopping pair,
 * and later reads from other sources append to the same run. A source that is empty or holds
 * another user key yields nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lsm/kv_reader.h"
#include "lsm/mvcc.h"
#include "vector_iterator.h"

namespace krill {
namespace {

using test::VectorIterator;

std::string vkey(const std::string& user, uint64_t seqno, Operation op = Operation::Update) {
  std::string key;
  AppendVersionedKey(&key, Slice(user), seqno, op);
  return key;
}

KVReader::StopPredicate stopOnFullValue() {
  // A run ends at the first version that is not a delta; that version is still included in the
  // run.
  return [](const Slice& key) { return MVCCExtractOp(key) != Operation::Delta; };
}

// Values are copied out as strings, since the gathered slices point into the reader's own buffer.
std::vector<std::string> values(KVReader& reader) {
  std::vector<std::string> out;
  for (auto& [key, value] : reader.GetKVs()) out.push_back(value.ToString());
  return out;
}

// "a" has three versions: a delta, a full value, and an older full value; then "b".
VectorIterator::Pairs versions() {
  return {{vkey("a", 9, Operation::Delta), "a9"},
          {vkey("a", 8), "a8"},
          {vkey("a", 7), "a7"},
          {vkey("b", 3), "b3"}};
}

TEST(KVReaderTest, GathersOneUserKeyPerRead) {
  VectorIterator source(versions());
  KVReader reader(&source, KeyOnlyCompare(compareSlice), nullptr);
  source.SeekFirst();
  ASSERT_TRUE(reader.ReadKVs());
  EXPECT_EQ(values(reader), (std::vector<std::string>{"a9", "a8", "a7"}));
  ASSERT_TRUE(reader.ReadKVs());
  EXPECT_EQ(values(reader), (std::vector<std::string>{"b3"}));
  EXPECT_FALSE(reader.ReadKVs());
  EXPECT_TRUE(reader.GetKVs().empty());
}

TEST(KVReaderTest, StopPredicateEndsTheRun) {
  // Constructor mode: the stop pair is consumed.
  VectorIterator source(versions());
  KVReader reader(&source, KeyOnlyCompare(compareSlice), stopOnFullValue());
  source.SeekFirst();
  ASSERT_TRUE(reader.ReadKVs());
  EXPECT_EQ(values(reader), (std::vector<std::string>{"a9", "a8"}));
  EXPECT_EQ(source.GetValue().ToString(), "a7");

  // Point-lookup mode: stays on the stop pair.
  VectorIterator lookupSource(versions());
  KVReader lookup(KeyOnlyCompare(compareSlice), stopOnFullValue());
  lookup.SetIterator(&lookupSource);
  // The search key names user key "a" at seqno 100, above every stored version, so the run starts
  // at a9.
  std::string search = vkey("a", 100, Operation::Seek);
  lookup.Reset();
  lookup.Init(Slice(search));
  lookupSource.SeekFirst();
  ASSERT_TRUE(lookup.ReadKVs());
  EXPECT_EQ(values(lookup), (std::vector<std::string>{"a9", "a8"}));
  EXPECT_EQ(lookupSource.GetValue().ToString(), "a8");
}

TEST(KVReaderTest, InitReadsAppendAcrossSourcesAndGetKVsListsEachPairOnce) {
  std::string big(50000, 'x');  // forces the byte buffer to move between reads
  VectorIterator newer(VectorIterator::Pairs{{vkey("a", 9, Operation::Delta), "d9"}});
  VectorIterator older(VectorIterator::Pairs{{vkey("a", 5, Operation::Delta), big},
                                             {vkey("a", 4), "a4"}});
  KVReader reader(KeyOnlyCompare(compareSlice), stopOnFullValue());
  std::string search = vkey("a", 10, Operation::Seek);
  reader.Reset();
  reader.Init(Slice(search));
  newer.SeekFirst();
  reader.SetIterator(&newer);
  ASSERT_TRUE(reader.ReadKVs());
  EXPECT_EQ(values(reader), (std::vector<std::string>{"d9"}));
  older.SeekFirst();
  reader.SetIterator(&older);
  ASSERT_TRUE(reader.ReadKVs());
  // The second read appends to the first read's pair, and each pair is listed once even after the
  // large value moved the buffer.
  EXPECT_EQ(values(reader), (std::vector<std::string>{"d9", big, "a4"}));
}

TEST(KVReaderTest, InitOnAnotherUserKeyReadsNothing) {
  VectorIterator source(VectorIterator::Pairs{{vkey("b", 3), "b3"}});
  KVReader reader(&source, KeyOnlyCompare(compareSlice), stopOnFullValue());
  std::string search = vkey("a", 10, Operation::Seek);
  reader.Init(Slice(search));
  source.SeekFirst();
  // The source holds only "b", so the read for "a" finds nothing and leaves the source on b3
  // instead of consuming it.
  EXPECT_FALSE(reader.ReadKVs());
  ASSERT_TRUE(source.Valid());
  EXPECT_EQ(source.GetValue().ToString(), "b3");
}

TEST(KVReaderTest, InvalidSourceReadsNothing) {
  VectorIterator source(VectorIterator::Pairs{});
  KVReader reader(&source, KeyOnlyCompare(compareSlice), nullptr);
  source.SeekFirst();
  EXPECT_FALSE(reader.ReadKVs());
  EXPECT_TRUE(reader.GetKVs().empty());
}

}  // namespace
}  // namespace krill
