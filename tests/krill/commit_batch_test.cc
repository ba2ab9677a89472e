/*
 * Tests the commit-batch API of Krill: a batch is opened on a kvstore, takes Set, Delete, SetLocal
 * and DeleteLocal writes, and is then executed, aborted or dropped. After each of these, the tests
 * check what committed reads, sequence scans, the kvstore's highest sequence number and the
 * write-ahead log show. CommitBatchTest reopens the engine through open() and reads state through
 * helpers: has and maxSeqno for reads, commit for whole batches, and tail for the log's end
 * offset, which shows whether a refused write logged anything. CommitBatchLogFailureTest builds
 * every file through a fault injector limited to log paths, so a log write can be made to fail
 * while a batch is open or being executed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "krill/krill_impl.h"
#include "krill/value.h"
#include "support/fault_file.h"
#include "wal/log_rec.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

using namespace std::string_view_literals;

using test::metaOf;

class CommitBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { open(test::engineConfig(dir.Path())); }
  // The old instance is destroyed before the new one is constructed, so two instances never hold
  // the same directory at once; a failed Open stops only this helper, not the calling test.
  void open(const Krill::Config& config) {
    krill.reset();
    krill = std::make_unique<Krill>(config);
    ASSERT_TRUE(krill->Open().IsOK());
  }
  // Reaches the internal implementation through the test access class; used to read log offsets
  // and to sync the log alone.
  Krill::Impl& impl() { return KrillTestAccess::Impl(*krill); }
  uint64_t maxSeqno(uint16_t id) {
    uint64_t seqno = 0;
    // EXPECT rather than ASSERT, so a failed call is recorded and the test goes on with whatever
    // seqno then holds.
    EXPECT_TRUE(krill->GetMaxSeqno(id, seqno).IsOK());
    return seqno;
  }
  // Whether a committed read finds the key.
  bool has(uint16_t id, std::string_view key) {
    Krill::FetchBuffer keyBuf, seqBuf;
    Slice meta, value;
    bool found = false;
    EXPECT_TRUE(krill->Get(id, key, keyBuf, seqBuf, meta, value, found).IsOK());
    return found;
  }
  // One batch per call, every document given the same value; an ASSERT failure returns from this
  // helper only, and the unexecuted batch is dropped at scope end.
  void commit(uint16_t id, const std::vector<std::pair<std::string, uint64_t>>& docs, const std::string& value = "v") {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(id, batch, 1).IsOK());
    for (const auto& [key, seqno] : docs) ASSERT_TRUE(batch->Set(key, metaOf(seqno), value).IsOK());
    ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  }
  WALOffset tail() {
    WALOffset offset;
    // The offset the log would write next; an unchanged tail across a call means that call
    // appended no record.
    impl().wal->GetTailOffset(offset);
    return offset;
  }

  test::TempDir dir;
  std::unique_ptr<Krill> krill;
};

TEST_F(CommitBatchTest, SequenceNumbersRiseBetweenBatchesInAnyOrderWithin) {
  commit(1, {{"a", 2}});
  // Within this batch the numbers run 5, 3, 4 and are all accepted, since each is above the
  // committed 2; the kvstore's highest becomes 5.
  commit(1, {{"b", 5}, {"c", 3}, {"d", 4}});
  EXPECT_EQ(maxSeqno(1), 5u);
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
  for (const bool isDelete : {false, true}) {
    // The next batch must go above 5, so both a Set and a Delete at 5 are refused, whatever their
    // key.
    const Status refused = isDelete ? batch->Delete("a"sv, metaOf(5)) : batch->Set("e"sv, metaOf(5), "v"sv);
    EXPECT_EQ(refused.ErrorCode(), Status::Invalid);
    // rfind at position 0 tests only that the message starts with this text; what follows the
    // colon is left free.
    EXPECT_EQ(refused.Message().rfind("kvstore-1 Seqno (5) should always increase monotonically between commit "
                                      "batches (5): ",
                                      0),
              0u)
        << refused.Message();
  }
  // Nothing of the refused writes was applied: the batch is still good to execute.
  ASSERT_TRUE(batch->Set("f"sv, metaOf(6), "v"sv).IsOK());
  ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  EXPECT_EQ(maxSeqno(1), 6u);
  for (const char* key : {"a", "b", "c", "d", "f"}) EXPECT_TRUE(has(1, key)) << key;
  // "e" was only written by a refused Set, so it was never applied.
  EXPECT_FALSE(has(1, "e"));
}

// Within a batch any order is taken, as long as every number is above the kvstore's
// committed highest and no earlier write of the batch used it: the sequence index keys
// a document by its number, so a second use would make one document's record stand for
// another's. A refused write changes nothing, logs nothing, and the batch goes on. The
// batches are read back by key and by sequence, executed, replayed from the log alone,
// and from tables, with and without the lookup of each Set.
TEST_F(CommitBatchTest, SequenceNumbersInAnyOrderWithinABatchButNeverTwice) {
  // The whole scenario runs twice, once per setting of EnableUpdateStatusForSet, each pass in a
  // fresh directory so no kvstore carries over between passes.
  for (const bool lookup : {true, false}) {
    SCOPED_TRACE(lookup ? "sets look their key up" : "sets make no lookup");
    test::TempDir passDir;
    Krill::Config config = test::engineConfig(passDir.Path());
    config.EnableUpdateStatusForSet = lookup;
    open(config);
    // Committed marks a number at or below the kvstore's committed highest; Repeated marks a
    // number an earlier accepted write of the same batch used.
    enum class Refusal { None, Committed, Repeated };
    struct Write {
      bool isDelete;
      std::string key;
      uint64_t seqno;
      Refusal refusal = Refusal::None;
    };
    struct Case {
      const char* name;
      std::vector<Write> writes;
    };
    constexpr auto committed = Refusal::Committed;
    constexpr auto repeated = Refusal::Repeated;
    // Each case runs on its own kvstore, whose committed highest number is 2 (document
    // "base"). Values are long enough to be kept in the sequence index.
    const std::vector<Case> cases = {
        {"falling", {{false, "a", 5}, {false, "b", 4}, {true, "base", 3}}},
        {"a set repeating a set", {{false, "a", 10}, {false, "b", 10, repeated}, {false, "b", 11}}},
        {"below an earlier write, unused", {{false, "a", 10}, {false, "b", 5}, {false, "c", 7}}},
        {"a delete repeating a set", {{false, "a", 10}, {true, "base", 10, repeated}, {true, "base", 9}}},
        {"a set repeating a delete", {{true, "base", 10}, {false, "a", 10, repeated}, {false, "a", 9}}},
        {"a delete repeating a delete", {{true, "base", 10}, {true, "a", 10, repeated}, {false, "a", 20}}},
        {"at or below the committed number after writes of the batch",
         {{false, "a", 10}, {false, "b", 2, committed}, {true, "base", 1, committed}, {false, "b", 3}}},
        {"the batch's first write at the committed number",
         {{false, "a", 2, committed}, {true, "base", 2, committed}, {false, "a", 3}}},
        // The second version is current; the first one's record must not pass for it.
        {"a key set twice, the second time lower", {{false, "a", 10}, {false, "b", 8}, {false, "a", 7}}},
        {"a key set, then deleted lower", {{false, "a", 10}, {true, "a", 7}}},
        {"a key deleted, then set lower", {{true, "base", 10}, {false, "base", 7}}},
        // Every earlier version above the last one is superseded, however it was hidden.
        {"a key set twice rising, then lower", {{false, "a", 10}, {false, "a", 12}, {false, "a", 7}}},
        {"a key set, deleted higher, then set lower", {{false, "a", 10}, {true, "a", 12}, {false, "a", 7}}},
        {"a key set, deleted lower, then set lower still", {{false, "a", 10}, {true, "a", 8}, {false, "a", 7}}},
        {"a key set lower, then higher, then between",
         {{false, "a", 20}, {false, "a", 5}, {false, "a", 30}, {false, "b", 25}, {false, "a", 12}}},
        {"repeats among shuffled numbers",
         {{false, "k1", 12},
          {false, "k2", 12, repeated},
          {false, "k0", 5},
          {false, "", 11},
          {false, "k3", 5, repeated},
          {false, "big", 14},
          {false, "k2", 6}}},
    };
    struct Expected {
      uint64_t seqno;
      std::string value;
    };
    // Per case, key to expected document; nullopt means the key's last accepted write was a Delete
    // and reads must miss it.
    std::vector<std::map<std::string, std::optional<Expected>>> expected(cases.size());
    // Running highest accepted number per case, starting at the 2 of "base"; during the open
    // batch, maxSeqno must already equal it.
    std::vector<uint64_t> highest(cases.size());
    // Each value spells its own key and number, padded with '.' to 48 bytes: "base@2" becomes
    // "base@2" plus 42 dots, so a scanned record can be checked against the key and number it was
    // read with.
    auto valueOf = [](const std::string& key, uint64_t seqno) {
      std::string value = key + "@" + std::to_string(seqno);
      value.resize(48, '.');
      return value;
    };
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      // One kvstore per case, case i on kvstore i+1, so cases never see one another's numbers.
      const auto id = static_cast<uint16_t>(i + 1);
      commit(id, {{"base", 2}}, valueOf("base", 2));
      auto& docs = expected[i];
      docs["base"] = Expected{2, valueOf("base", 2)};
      highest[i] = 2;
      std::unique_ptr<Krill::CommitBatch> batch;
      ASSERT_TRUE(krill->NewCommitBatch(id, batch, 1).IsOK());
      for (const Write& write : cases[i].writes) {
        SCOPED_TRACE(write.key + "@" + std::to_string(write.seqno));
        // Taken before each write so a refused write can be shown to have left the log's tail
        // where it was.
        const WALOffset before = tail();
        const std::string value = valueOf(write.key, write.seqno);
        const Status s = write.isDelete ? batch->Delete(write.key, metaOf(write.seqno))
                                        : batch->Set(write.key, metaOf(write.seqno), value);
        if (write.refusal != Refusal::None) {
          EXPECT_EQ(s.ErrorCode(), Status::Invalid) << s.String();
          // The committed refusal quotes the committed 2, not the batch's running highest: in "at
          // or below the committed number after writes of the batch", b@2 comes after a@10 and the
          // message still ends "is not above 2".
          const std::string named =
              "kvstore-" + std::to_string(id) + " Seqno (" + std::to_string(write.seqno) + ") " +
              (write.refusal == Refusal::Committed
                   ? "should always increase monotonically between commit batches (2): the write's sequence number " +
                         std::to_string(write.seqno) + ", read by Config::GetSeqNum from its metadata, is not above 2"
                   : std::string("is already used by an earlier Set or Delete of this commit batch"));
          EXPECT_EQ(s.Message().rfind(named, 0), 0u) << s.Message();
          EXPECT_EQ(tail(), before) << "a refused write was logged";
          // A refused write leaves the highest number as the last accepted write set it.
          EXPECT_EQ(maxSeqno(id), highest[i]);
          continue;
        }
        ASSERT_TRUE(s.IsOK()) << s.String();
        // The highest only rises: in "a key set twice rising, then lower", a@7 after a@12 leaves
        // it at 12.
        highest[i] = std::max(highest[i], write.seqno);
        EXPECT_EQ(maxSeqno(id), highest[i]);
        // The last accepted write of a key decides its expected state, whatever its number, so in
        // that same case "a" is expected at 7 with value "a@7" padded.
        if (write.isDelete) {
          docs[write.key] = std::nullopt;
        } else {
          docs[write.key] = Expected{write.seqno, value};
        }
      }
      ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
    }

    // The same checks run three times: after execution, after a replay of the log alone, and after
    // the tables were synced and reopened.
    auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      Krill::FetchBuffer keyBuf, seqBuf;
      for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto id = static_cast<uint16_t>(i + 1);
        EXPECT_EQ(maxSeqno(id), highest[i]);
        // Number to key for every live document; the sequence scan must produce exactly this map.
        std::map<uint64_t, std::string> bySeqno;
        for (const auto& [key, doc] : expected[i]) {
          Slice meta, value;
          bool found = false;
          const Status s = krill->Get(id, key, keyBuf, seqBuf, meta, value, found);
          ASSERT_TRUE(s.IsOK()) << key << ": " << s.String();
          ASSERT_EQ(found, doc.has_value()) << key;
          if (!doc) continue;
          EXPECT_EQ(meta.ToString(), metaOf(doc->seqno)) << key;
          EXPECT_EQ(value.ToString(), doc->value) << key;
          bySeqno[doc->seqno] = key;
        }
        // Refused keys that no accepted write set stay absent.
        for (const Write& write : cases[i].writes) {
          // Keys in expected, deleted ones included, were already checked above; this covers keys
          // that only refused writes named.
          if (expected[i].contains(write.key)) continue;
          Slice meta, value;
          // Starts true so that the check passes only if Get cleared it.
          bool found = true;
          ASSERT_TRUE(krill->Get(id, write.key, keyBuf, seqBuf, meta, value, found).IsOK());
          EXPECT_FALSE(found) << write.key;
        }
        // By sequence: each live document once, at its own number.
        std::map<uint64_t, std::string> scanned;
        std::unique_ptr<Krill::SeqIterator> it = krill->NewSeqIterator(id);
        ASSERT_NE(it, nullptr);
        for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) {
          Slice key, meta, value;
          uint64_t seqno = 0;
          it->GetRecord(key, meta, value, seqno);
          // A record of a superseded version reached under a current document's number would carry
          // the wrong key or number in its value and fail here.
          EXPECT_EQ(value.ToString(), valueOf(key.ToString(), seqno));
          scanned[seqno] = key.ToString();
        }
        EXPECT_TRUE(it->GetStatus().IsOK()) << it->GetStatus().String();
        // Map equality fails on a missing number, an extra number, or a number scanned under the
        // wrong key.
        EXPECT_EQ(scanned, bySeqno);
      }
    };
    check("executed");
    // Only the log holds the batches: the reopen replays them.
    ASSERT_TRUE(impl().wal->Sync().IsOK());
    open(config);
    check("logged and replayed");
    // A full sync before this reopen puts the state in tables, so the third check reads from them.
    ASSERT_TRUE(krill->Sync().IsOK());
    open(config);
    check("synced and reopened");
    // The instance is destroyed before passDir is removed at the end of the iteration.
    krill.reset();
  }
}

TEST_F(CommitBatchTest, AbortKeepsNothingAndRestoresTheHighestSequenceNumber) {
  commit(1, {{"a", 2}});
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
  ASSERT_TRUE(batch->Set("b"sv, metaOf(9), "v"sv).IsOK());
  // The open batch's write already counts toward the highest number, 9 here; the abort takes it
  // back to the committed 2.
  EXPECT_EQ(maxSeqno(1), 9u);
  ASSERT_TRUE(krill->AbortCommitBatch(std::move(batch), false).IsOK());
  // The abort took ownership, leaving the caller's pointer null.
  EXPECT_EQ(batch, nullptr);
  EXPECT_EQ(maxSeqno(1), 2u);
  Krill::FetchBuffer keyBuf, seqBuf;
  Slice meta, value;
  bool found = true;
  ASSERT_TRUE(krill->Get(1, "b"sv, keyBuf, seqBuf, meta, value, found).IsOK());
  EXPECT_FALSE(found);
  // The host retries the same numbers.
  commit(1, {{"b", 3}});
  EXPECT_EQ(maxSeqno(1), 3u);
}

TEST_F(CommitBatchTest, AbortFromAnotherThreadChangesNothing) {
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
  ASSERT_TRUE(batch->Set("a"sv, metaOf(4), "v"sv).IsOK());
  Status fromOther;
  std::thread other([&] { fromOther = krill->AbortCommitBatch(std::move(batch), false); });
  other.join();
  // Refused on a thread that did not open the batch, the abort leaves the caller's pointer in
  // place and the batch's write counted, so the opening thread can still execute it.
  EXPECT_EQ(fromOther.ErrorCode(), Status::Invalid);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(maxSeqno(1), 4u);
  ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  // Succeeds at 5 only because the executed batch committed 4 and released the commit lock.
  commit(1, {{"b", 5}});
}

TEST_F(CommitBatchTest, ADroppedBatchIsAbortedAndFreesTheCommitLock) {
  test::CapturedLog log;
  Krill::Config config = test::engineConfig(dir.Path());
  // The log is captured so the warning a dropped batch emits can be matched.
  config.ExternalSpdLogger = log.logger;
  open(config);
  commit(1, {{"a", 2}});
  {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
    ASSERT_TRUE(batch->Set("dropped"sv, metaOf(7), "v"sv).IsOK());
    ASSERT_TRUE(batch->SetLocal("local"sv, "v"sv).IsOK());
  }
  EXPECT_NE(log.Text().find("[warning] Krill: commit batch on kvstore 1 dropped while open; aborting it"),
            std::string::npos)
      << log.Text();
  // The dropped Set at 7 no longer counts toward the highest number.
  EXPECT_EQ(maxSeqno(1), 2u);
  EXPECT_FALSE(has(1, "dropped"));
  Krill::FetchBuffer buf;
  Slice meta;
  bool found = true;
  // Both read paths, Get and KeyExists, must miss the dropped key.
  ASSERT_TRUE(krill->KeyExists(1, "dropped"sv, buf, meta, found).IsOK());
  EXPECT_FALSE(found);
  // The next batch gets the lock at once and may reuse the dropped batch's numbers.
  commit(1, {{"b", 7}});
  ASSERT_TRUE(krill->Sync().IsOK());

  // Replay of the log after a reopen does not bring the dropped writes back.
  open(test::engineConfig(dir.Path()));
  EXPECT_FALSE(has(1, "dropped"));
  EXPECT_TRUE(has(1, "b"));
  Krill::FetchBuffer localBuf;
  Slice value;
  // The dropped batch's SetLocal is also absent after replay.
  ASSERT_TRUE(krill->GetLocal(1, "local"sv, localBuf, value, found).IsOK());
  EXPECT_FALSE(found);
  // The 7 comes from "b" alone, the batch that reused the dropped batch's number.
  EXPECT_EQ(maxSeqno(1), 7u);
}

TEST_F(CommitBatchTest, ASecondBatchOnTheSameThreadIsRefusedNotAwaited) {
  std::unique_ptr<Krill::CommitBatch> first;
  ASSERT_TRUE(krill->NewCommitBatch(1, first, 1).IsOK());
  std::unique_ptr<Krill::CommitBatch> second;
  // The calling thread already holds the commit lock through "first", so it is refused at once
  // even for another kvstore; waiting here would never end, since only this thread can release the
  // lock.
  const Status s = krill->NewCommitBatch(2, second, 1);
  EXPECT_EQ(s.ErrorCode(), Status::Invalid);
  EXPECT_EQ(second, nullptr);
  ASSERT_TRUE(first->Set("a"sv, metaOf(1), "v"sv).IsOK());
  ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(first)).IsOK());
  EXPECT_TRUE(has(1, "a"));
}

TEST_F(CommitBatchTest, ABatchHeldPastItsInstanceIsRefusedAndSafeToRelease) {
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
  ASSERT_TRUE(batch->Set("a"sv, metaOf(1), "v"sv).IsOK());
  // The instance is destroyed while the batch is still held by the test.
  krill.reset();
  const Status s = batch->Set("b"sv, metaOf(2), "v"sv);
  EXPECT_EQ(s.ErrorCode(), Status::Invalid);
  // The refusal names the destroyed instance's directory.
  EXPECT_EQ(s.Message(), "Krill is not open: it is being destroyed (the instance of " + dir.Path() + ")");
  batch.reset();
  // Nothing of the batch was committed.
  open(test::engineConfig(dir.Path()));
  EXPECT_FALSE(has(1, "a"));
}

TEST_F(CommitBatchTest, OverlongFieldsAreRefusedBeforeAnythingIsLogged) {
  struct Case {
    const char* name;
    size_t keyLen;
    size_t metaLen;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"longest key", kMaxKeySize, 8, true},
      {"key one byte over", kMaxKeySize + 1, 8, false},
      {"longest metadata", 1, kMaxMetaSize, true},
      {"metadata one byte over", 1, kMaxMetaSize + 1, false},
  };
  // Each case uses two fresh numbers, one for the Set and one for the Delete; every batch is
  // aborted, so none of them is committed.
  uint64_t seqno = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
    const std::string key(c.keyLen, 'k');
    std::string meta = metaOf(seqno++);
    // The metadata is padded with 'm' up to the length the case tests.
    meta.resize(c.metaLen, 'm');
    std::string deletionMeta = metaOf(seqno++);
    deletionMeta.resize(c.metaLen, 'm');
    const WALOffset before = tail();
    Status set = batch->Set(key, meta, "v"sv);
    Status del = batch->Delete(key, deletionMeta);
    EXPECT_EQ(set.IsOK(), c.ok) << set.String();
    EXPECT_EQ(del.IsOK(), c.ok) << del.String();
    if (!c.ok) {
      EXPECT_EQ(set.ErrorCode(), Status::Invalid);
      // A refused field is refused before the log takes any record of it.
      EXPECT_EQ(tail(), before);
    }
    ASSERT_TRUE(krill->AbortCommitBatch(std::move(batch), false).IsOK());
  }
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
  EXPECT_EQ(batch->SetLocal(std::string(kMaxKeySize + 1, 'k'), "v"sv).ErrorCode(), Status::Invalid);
  EXPECT_EQ(batch->DeleteLocal(std::string(kMaxKeySize + 1, 'k')).ErrorCode(), Status::Invalid);
  // A value over the limit is refused before a byte of it is read (nor is anything
  // allocated for it), so a view that only claims the length shows the check without
  // the memory.
  const char byte = 'v';
  const WALOffset before = tail();
  // The message shows kMaxValueSize as 1073741824 bytes; the slice claims one byte more.
  EXPECT_EQ(batch->Set("k"sv, metaOf(seqno), Slice(&byte, kMaxValueSize + 1)).String(),
            "Invalid: value of 1073741825 bytes is longer than the limit of 1073741824 bytes");
  EXPECT_EQ(batch->SetLocal("k"sv, Slice(&byte, kMaxValueSize + 1)).ErrorCode(), Status::Invalid);
  EXPECT_EQ(tail(), before);
  ASSERT_TRUE(krill->AbortCommitBatch(std::move(batch), false).IsOK());
}

TEST_F(CommitBatchTest, ReplaceReportsWhatItFound) {
  commit(1, {{"a", 1}});
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
  bool found = false;
  // The found flag reports whether the key already had a committed document: true for "a",
  // committed at 1, and false for the new "b".
  ASSERT_TRUE(batch->Set("a"sv, metaOf(2), "w"sv, &found, nullptr).IsOK());
  EXPECT_TRUE(found);
  ASSERT_TRUE(batch->Set("b"sv, metaOf(3), "w"sv, &found, nullptr).IsOK());
  EXPECT_FALSE(found);
  ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
}

TEST_F(CommitBatchTest, ReadOnlyInstancesRefuseBatches) {
  commit(1, {{"a", 1}});
  krill.reset();
  Krill::Config config = test::engineConfig(dir.Path());
  config.ReadOnly = true;
  open(config);
  std::unique_ptr<Krill::CommitBatch> batch;
  // A read-only instance refuses to open a batch, leaving the pointer null; the abort of that null
  // batch still returns OK.
  EXPECT_EQ(krill->NewCommitBatch(1, batch, 1).String(), "ReadOnly: No CommitBatches in ReadOnly mode.");
  EXPECT_TRUE(krill->AbortCommitBatch(std::move(batch), false).IsOK());
}

}  // namespace
}  // namespace krill

namespace krill {
namespace {

using namespace std::string_view_literals;

// A log that cannot write: the batch never reaches the trees.
class CommitBatchLogFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Krill::Config config = test::engineConfig(dir.Path());
    // Every file the engine opens is built through the injector, so faults set later reach the
    // files already open.
    config.FileConstructor = test::FaultFileConstructor(injector);
    // A 4096-byte log buffer lets a test decide, by record size, when the log must write out.
    config.WALBufferSize = 4096;
    krill = std::make_unique<Krill>(config);
    ASSERT_TRUE(krill->Open().IsOK());
    ASSERT_TRUE(krill->CreateKVStore(1, 1).IsOK());
    // Restricted last, so opening the engine and creating the kvstore touch only files the
    // injector leaves alone; from here on, faults hit only log files.
    injector->OnlyPaths("/wal/");
  }
  bool keyExists(const std::string& key) {
    Krill::FetchBuffer buf;
    Slice meta;
    bool found = false;
    EXPECT_TRUE(krill->KeyExists(1, key, buf, meta, found).IsOK());
    return found;
  }

  test::TempDir dir;
  // Shared with the file constructor, so faults changed during a test reach the open files.
  std::shared_ptr<test::FaultInjector> injector = std::make_shared<test::FaultInjector>();
  std::unique_ptr<Krill> krill;
};

TEST_F(CommitBatchLogFailureTest, FailedRecordWriteAppliesNothing) {
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
  injector->FailAlways(test::FaultInjector::Op::Write);
  // Larger than the log's buffer: the record has to be written out.
  Status s = batch->Set("big"sv, metaOf(1), std::string(20000, 'b'));
  EXPECT_FALSE(s.IsOK());
  EXPECT_FALSE(keyExists("big"));
  ASSERT_TRUE(krill->AbortCommitBatch(std::move(batch), false).IsOK());
  // Starts at 7, so the 0 read back shows GetMaxSeqno wrote it and that no number of the failed
  // write stayed counted.
  uint64_t seqno = 7;
  ASSERT_TRUE(krill->GetMaxSeqno(1, seqno).IsOK());
  EXPECT_EQ(seqno, 0u);
}


// The log's bytes not yet written out: the tail less where the last write ended.
uint32_t unwrittenLogBytes(Krill& krill) {
  WALOffset tail;
  WALOffset flushed;
  KrillTestAccess::Impl(krill).wal->GetTailOffset(tail);
  KrillTestAccess::Impl(krill).wal->GetFlushOffset(flushed);
  // Offsets subtract only within one segment; tail 3000 with flush 1000 gives 2000 unwritten
  // bytes.
  EXPECT_EQ(tail.SegID, flushed.SegID);
  return tail.SegOffset - flushed.SegOffset;
}

TEST_F(CommitBatchLogFailureTest, FailedEndTxWriteLeavesNoHalfBatch) {
  // The log starts empty of unwritten bytes, so the batch's records alone fill its buffer.
  ASSERT_TRUE(krill->Sync().IsOK());
  ASSERT_EQ(unwrittenLogBytes(*krill), 0u);
  // A baseline for counting writes: none may happen while the records are buffered, and at least
  // one must happen when the batch is executed.
  const int writesBefore = injector->Calls(test::FaultInjector::Op::Write);
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
  ASSERT_TRUE(batch->Set("inline"sv, metaOf(1), "v"sv).IsOK());
  ASSERT_TRUE(batch->Set("separated"sv, metaOf(2), std::string(300, 's')).IsOK());
  ASSERT_TRUE(batch->SetLocal("local"sv, "l"sv).IsOK());
  // A filler document sized so that the EndTx record (commit id "4") no longer fits in
  // the buffer: executing has to write the buffer out, and that write fails.
  const uint32_t before = unwrittenLogBytes(*krill);
  ASSERT_TRUE(batch->Set("fill-a"sv, metaOf(3), ""sv).IsOK());
  // The bytes a record with an empty value takes: everything but the value.
  const uint32_t fillerOverhead = unwrittenLogBytes(*krill) - before;
  Slice commitId("4", 1);
  std::vector<Slice*> pieces{&commitId};
  // The size the EndTx record would take, computed by the log's own sizing for a single piece
  // holding the commit id.
  const uint32_t endTxSize = static_cast<uint32_t>(wal::SizeOfRecord(pieces));
  const uint32_t room = 4096 - unwrittenLogBytes(*krill);
  ASSERT_GT(room, fillerOverhead + endTxSize);
  // fill-b's key is as long as fill-a's, so its record overhead is taken to be the same, and the
  // check below confirms it. With room 3000, overhead 40 and EndTx 20, the value is 2941 bytes and
  // leaves 19 bytes, one short of what EndTx needs.
  ASSERT_TRUE(batch->Set("fill-b"sv, metaOf(4), std::string(room - fillerOverhead - endTxSize + 1, 'f')).IsOK());
  ASSERT_EQ(unwrittenLogBytes(*krill), 4096 - endTxSize + 1);
  ASSERT_EQ(injector->Calls(test::FaultInjector::Op::Write), writesBefore) << "the records were to stay in the buffer";

  injector->FailAlways(test::FaultInjector::Op::Write);
  Status s = krill->ExecuteCommitBatch(std::move(batch));
  // The log's write failure itself, not a later or different one.
  EXPECT_EQ(s.ErrorCode(), Status::IOError) << s.String();
  EXPECT_GT(injector->Calls(test::FaultInjector::Op::Write), writesBefore);

  // Nothing of the batch is visible, and its sequence numbers are free again.
  auto checkAbsent = [](Krill& k) {
    Krill::FetchBuffer keyBuf;
    Krill::FetchBuffer seqBuf;
    for (const char* key : {"inline", "separated", "fill-a", "fill-b"}) {
      Slice meta;
      Slice value;
      bool found = true;
      EXPECT_TRUE(k.Get(1, std::string_view(key), keyBuf, seqBuf, meta, value, found).IsOK()) << key;
      EXPECT_FALSE(found) << key;
    }
    Slice value;
    bool found = true;
    EXPECT_TRUE(k.GetLocal(1, "local"sv, keyBuf, value, found).IsOK());
    EXPECT_FALSE(found);
    std::unique_ptr<Krill::SeqIterator> it = k.NewSeqIterator(1);
    ASSERT_NE(it, nullptr);
    it->Seek(0, UINT64_MAX);
    EXPECT_FALSE(it->Valid()) << "the sequence index holds part of the batch";
    uint64_t seqno = 7;
    EXPECT_TRUE(k.GetMaxSeqno(1, seqno).IsOK());
    // Started at 7, so reading 0 shows the failed batch left no number counted.
    EXPECT_EQ(seqno, 0u);
  };
  checkAbsent(*krill);

  // Nor after a reopen: what the failed write may have left in the log is not replayed
  // as a committed batch.
  injector->Clear();
  krill.reset();
  Krill::Config config = test::engineConfig(dir.Path());
  config.FileConstructor = test::FaultFileConstructor(injector);
  // The reopen uses the same fault-wrapped files and buffer size as SetUp.
  config.WALBufferSize = 4096;
  krill = std::make_unique<Krill>(config);
  ASSERT_TRUE(krill->Open().IsOK());
  checkAbsent(*krill);
}

}  // namespace
}  // namespace krill
