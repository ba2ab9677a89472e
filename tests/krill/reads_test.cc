/*
 * Single-threaded checks of the read paths on kvstore 1: lookups by key, key existence, range
 * scans with their bounds and limit, scans by sequence number, and the Corruption reported when a
 * document's sequence-index record holds another key. The fixture opens a fresh instance per test.
 * Its helpers commit one-write batches and collect the results of range or sequence scans.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "krill/krill_impl.h"
#include "krill/value.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

using namespace std::string_view_literals;

using test::metaOf;

class ReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krill = std::make_unique<Krill>(test::engineConfig(dir.Path()));
    ASSERT_TRUE(krill->Open().IsOK());
  }
  // Each call commits its own batch, so the write is visible to Get as soon as the helper returns.
  void set(const std::string& key, uint64_t seqno, const std::string& value) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
    ASSERT_TRUE(batch->Set(key, metaOf(seqno), value).IsOK());
    ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  }
  void del(const std::string& key, uint64_t seqno) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
    ASSERT_TRUE(batch->Delete(key, metaOf(seqno)).IsOK());
    ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  }
  // A count of 0 sets no limit; the callback keeps only the keys, in the order GetRange delivers
  // them.
  std::vector<std::string> range(const std::string& start, const std::string& end, uint64_t count = 0) {
    std::vector<std::string> keys;
    Status s = krill->GetRange(
        1, start, end, [&](Slice& key, Slice&, Slice&) { keys.push_back(key.ToString()); }, true, count);
    EXPECT_TRUE(s.IsOK()) << s.String();
    return keys;
  }
  std::vector<uint64_t> bySequence(uint64_t start, uint64_t end) {
    std::vector<uint64_t> seqnos;
    std::unique_ptr<Krill::SeqIterator> it = krill->NewSeqIterator(1);
    EXPECT_NE(it, nullptr);
    // The end bound is inclusive, as bySequence(0, 3) returning seqno 3 shows.
    for (it->Seek(start, end); it->Valid(); it->Next()) {
      Slice key, meta, value;
      uint64_t seqno = 0;
      it->GetRecord(key, meta, value, seqno);
      seqnos.push_back(seqno);
    }
    EXPECT_TRUE(it->GetStatus().IsOK());
    return seqnos;
  }

  test::TempDir dir;
  std::unique_ptr<Krill> krill;
};

TEST_F(ReadsTest, GetFindsInlineAndSeparatedValues) {
  const std::string small(10, 's');
  const std::string large(100, 'l');
  set("small", 1, small);
  set("large", 2, large);
  Krill::FetchBuffer keyBuf, seqBuf;
  Slice meta, value;
  bool found = false;
  ASSERT_TRUE(krill->Get(1, "small"sv, keyBuf, seqBuf, meta, value, found).IsOK());
  EXPECT_TRUE(found);
  EXPECT_EQ(value.ToString(), small);
  ASSERT_TRUE(krill->Get(1, "large"sv, keyBuf, seqBuf, meta, value, found).IsOK());
  EXPECT_TRUE(found);
  EXPECT_EQ(value.ToString(), large);
  EXPECT_EQ(meta.ToString(), metaOf(2));
  // A delete at a newer seqno hides the document: Get returns OK with found false, not an error.
  del("large", 3);
  ASSERT_TRUE(krill->Get(1, "large"sv, keyBuf, seqBuf, meta, value, found).IsOK());
  EXPECT_FALSE(found);
}

TEST_F(ReadsTest, KeyExistsSeesAnOpenBatchAndGetDoesNot) {
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
  ASSERT_TRUE(batch->Set("k"sv, metaOf(1), "v"sv).IsOK());
  Krill::FetchBuffer keyBuf, seqBuf;
  Slice meta, value;
  bool found = false;
  // KeyExists sees the Set while its batch is still open; Get sees it only after
  // ExecuteCommitBatch.
  ASSERT_TRUE(krill->KeyExists(1, "k"sv, keyBuf, meta, found).IsOK());
  EXPECT_TRUE(found);
  ASSERT_TRUE(krill->Get(1, "k"sv, keyBuf, seqBuf, meta, value, found).IsOK());
  EXPECT_FALSE(found);
  ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  ASSERT_TRUE(krill->Get(1, "k"sv, keyBuf, seqBuf, meta, value, found).IsOK());
  EXPECT_TRUE(found);
}

TEST_F(ReadsTest, RangeBounds) {
  uint64_t seqno = 1;
  for (const char* key : {"a", "ab", "abc", "b", "bb", "c", "d", "da"}) set(key, seqno++, "v");
  struct Case {
    const char* start;
    const char* end;
    std::vector<std::string> keys;
  };
  // An empty bound leaves that side open. With end "d", neither "d" nor "da" is returned, yet
  // start and end both "ab" return "ab" and "abc".
  const std::vector<Case> cases = {
      {"", "", {"a", "ab", "abc", "b", "bb", "c", "d", "da"}},
      {"b", "d", {"b", "bb", "c"}},
      {"ab", "ab", {"ab", "abc"}},
      // A key that is a prefix of the end key is inside the range.
      {"a", "bc", {"a", "ab", "abc", "b", "bb"}},
      {"", "b", {"a", "ab", "abc"}},
      {"c", "", {"c", "d", "da"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + ".." + c.end);
    EXPECT_EQ(range(c.start, c.end), c.keys);
  }
  // A count of 2 stops the scan after the first two keys from "a".
  EXPECT_EQ(range("a", "", 2), (std::vector<std::string>{"a", "ab"}));
  // A start after the end is rejected as Invalid, checked here by its exact text.
  EXPECT_EQ(krill->GetRange(1, "d"sv, "b"sv, [](Slice&, Slice&, Slice&) {}, true, 0).String(),
            "Invalid: Krill::GetRange start key > end key");
}

TEST_F(ReadsTest, BySequenceScanSkipsSupersededVersions) {
  set("one", 1, "v1");
  set("two", 2, std::string(100, '2'));
  set("three", 3, "v3");
  set("two", 4, "v4");
  // "two" was rewritten at 4, so its version at 2 is dropped and the scan returns 1, 3, 4.
  EXPECT_EQ(bySequence(0, UINT64_MAX), (std::vector<uint64_t>{1, 3, 4}));
  EXPECT_EQ(bySequence(0, 3), (std::vector<uint64_t>{1, 3}));
  EXPECT_TRUE(bySequence(10, 20).empty());
  del("one", 5);
  // Deleting "one" at 5 removes seqno 1 from the scan, and the delete itself adds no entry.
  EXPECT_EQ(bySequence(0, UINT64_MAX), (std::vector<uint64_t>{3, 4}));
  // Kvstore 2 was never written in this test, so no iterator is returned.
  EXPECT_EQ(krill->NewSeqIterator(2), nullptr);
}

// The sequence-index record a document points to belongs to another document.
TEST_F(ReadsTest, ForeignSequenceRecordIsCorruption) {
  set("a", 1, std::string(100, 'a'));
  set("b", 2, std::string(100, 'b'));
  std::shared_ptr<KVStore> kvstore = KrillTestAccess::Impl(*krill).getKVStore(1).second;
  std::string record;
  // A record claiming key "b" with a 100-byte value is written over the entry for seqno 1, the
  // entry that key "a" points to.
  encodeSeqIndexDocument(record, Slice("b"sv), Slice(std::string(100, 'x')));
  char key[kSeqnoKeySize];
  ASSERT_TRUE(kvstore->BeginTxn().IsOK());
  // The update goes straight into the sequence index inside the kvstore's own transaction, so the
  // key index is left unchanged.
  ASSERT_TRUE(kvstore->seqIndex->Do(Operation::Update, encodeSeqno(1, key), Slice(record)).IsOK());
  kvstore->EndTxn();
  kvstore->CreateSnapshot();
  Krill::FetchBuffer keyBuf, seqBuf;
  Slice meta, value;
  bool found = false;
  Status s = krill->Get(1, "a"sv, keyBuf, seqBuf, meta, value, found);
  EXPECT_EQ(s.ErrorCode(), Status::Corruption);
  // The error names the kvstore's directory.
  EXPECT_NE(s.Message().find("kvstore-1/rev-000000001"), std::string::npos) << s.String();
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace krill
