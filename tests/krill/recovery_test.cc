// Reopening an instance: the offset and commit-id checks, replay of the log tail into
// each tree that has not persisted it, the closing AbortTx, and the failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "krill/batch_iterator.h"
#include "krill/krill_impl.h"
#include "krill/value.h"
#include "krill/wal_records.h"
#include "platform/io.h"
#include "support/directory_image.h"
#include "support/fault_file.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"
#include "util/rw_file.h"
#include "wal/iterator.h"

namespace krill {
namespace {

using test::metaOf;

std::string keyOf(uint64_t i) {
  std::string key = "k";
  key += std::to_string(i);
  return key;
}

// One write of a batch made through the engine.
struct Write {
  enum Kind { Set, Delete, SetLocal, DeleteLocal } kind;
  std::string key;
  uint64_t seqno = 0;
  std::string value;
};

Write set(std::string key, uint64_t seqno, std::string value = "v") {
  return {Write::Set, std::move(key), seqno, std::move(value)};
}
Write del(std::string key, uint64_t seqno) { return {Write::Delete, std::move(key), seqno, ""}; }
Write setLocal(std::string key, std::string value) { return {Write::SetLocal, std::move(key), 0, std::move(value)}; }

// A log record written straight into the log, its pieces owned.
struct Record {
  WAL::walRecType type;
  std::vector<std::string> pieces;
};

Record insertRecord(const std::string& key, uint64_t seqno, const std::string& value) {
  return {WAL::Insert, {key, metaOf(seqno), value}};
}
Record localInsertRecord(const std::string& key, const std::string& value) {
  return {WAL::LocalInsert, {key, value}};
}
Record rollbackRecord(const std::string& commitId, const std::string& offsetJson) {
  return {WAL::Rollback, {commitId, offsetJson}};
}

class RecoveryTest : public ::testing::Test {
 protected:
  Krill::Config Config() {
    Krill::Config config = test::engineConfig(dir->Path());
    config.ExternalSpdLogger = log.logger;
    return config;
  }

  // Opens an instance that must open.
  std::unique_ptr<Krill> Open(const Krill::Config& config) {
    auto krill = std::make_unique<Krill>(config);
    Status s = krill->Open();
    EXPECT_TRUE(s.IsOK()) << s.String();
    return krill;
  }
  std::unique_ptr<Krill> Open() { return Open(Config()); }

  static Krill::Impl& Impl(Krill& krill) { return KrillTestAccess::Impl(krill); }
  static std::shared_ptr<KVStore> Store(Krill& krill, uint16_t id) { return Impl(krill).getKVStore(id).second; }

  static void Commit(Krill& krill, uint16_t id, const std::vector<Write>& writes) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill.NewCommitBatch(id, batch, 1).IsOK());
    for (const Write& w : writes) {
      switch (w.kind) {
        case Write::Set:
          ASSERT_TRUE(batch->Set(w.key, metaOf(w.seqno), w.value).IsOK());
          break;
        case Write::Delete:
          ASSERT_TRUE(batch->Delete(w.key, metaOf(w.seqno)).IsOK());
          break;
        case Write::SetLocal:
          ASSERT_TRUE(batch->SetLocal(w.key, w.value).IsOK());
          break;
        case Write::DeleteLocal:
          ASSERT_TRUE(batch->DeleteLocal(w.key).IsOK());
          break;
      }
    }
    ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
  }

  // What a crash keeps: the log up to here; the trees keep only their written states.
  static void SyncLog(Krill& krill) { ASSERT_TRUE(Impl(krill).wal->Sync().IsOK()); }
  // SyncLog, then where the synced log ends.
  static WALOffset SyncLogEnd(Krill& krill) {
    SyncLog(krill);
    WALOffset flushed;
    Impl(krill).wal->GetFlushOffset(flushed);
    return flushed;
  }

  // Logs records straight into the log, leaving the trees alone, as a batch the trees
  // lost in a crash. Returns the position of its EndTx (or where it would have gone).
  static WALOffset LogBatch(Krill& krill, uint16_t id, const std::vector<Record>& records, uint64_t commitId,
                            bool terminated = true) {
    WAL& wal = *Impl(krill).wal;
    char idBytes[2];
    EXPECT_TRUE(wal.BeginTxn(encodeKVStoreID(id, idBytes)).IsOK());
    for (const Record& record : records) AddRecord(wal, record);
    WALOffset end;
    wal.GetTailOffset(end);
    if (terminated) {
      EXPECT_TRUE(wal.EndTxn(encodeCommitId(commitId)).IsOK());
    }
    EXPECT_TRUE(wal.Sync().IsOK());
    return end;
  }
  // Returns the record's position.
  static WALOffset AddRecord(WAL& wal, const Record& record) {
    std::vector<Slice> slices(record.pieces.begin(), record.pieces.end());
    std::vector<Slice*> pieces;
    for (Slice& piece : slices) pieces.push_back(&piece);
    WALOffset at;
    EXPECT_TRUE(wal.AddRecord(record.type, pieces, at).IsOK());
    return at;
  }

  // The tree writes a state recording `offset` and `meta`, as the sync cycle makes it.
  static void PersistAt(LSMTree& tree, WALOffset offset, const std::string& meta) {
    ASSERT_TRUE(tree.UpdateCommitInfo(meta, offset).IsOK());
    Status s = tree.Sync(false);
    ASSERT_TRUE(s.IsOK()) << s.String();
  }

  static std::optional<std::string> Doc(Krill& krill, uint16_t id, const std::string& key) {
    Krill::FetchBuffer keyBuf, seqBuf;
    Slice meta, value;
    bool found = false;
    Status s = krill.Get(id, key, keyBuf, seqBuf, meta, value, found);
    EXPECT_TRUE(s.IsOK()) << s.String();
    if (!found) return std::nullopt;
    return value.ToString();
  }
  static std::optional<std::string> Local(Krill& krill, uint16_t id, const std::string& key) {
    Krill::FetchBuffer buf;
    Slice value;
    bool found = false;
    EXPECT_TRUE(krill.GetLocal(id, key, buf, value, found).IsOK());
    if (!found) return std::nullopt;
    return value.ToString();
  }
  static bool InKeyIndex(KVStore& kvstore, const std::string& key) {
    LookupBuffer buf;
    Slice record;
    bool found = false;
    EXPECT_TRUE(kvstore.keyIndex->Get(key, nullptr, buf, record, found, false).IsOK());
    return found;
  }
  static bool InSeqIndex(KVStore& kvstore, uint64_t seqno) {
    LookupBuffer buf;
    Slice record;
    bool found = false;
    char key[kSeqnoKeySize];
    EXPECT_TRUE(kvstore.seqIndex->Get(encodeSeqno(seqno, key), nullptr, buf, record, found, true).IsOK());
    return found;
  }
  // Kvstore 0 holds exactly `kept` (key to sequence number and value), read by key and
  // in sequence order.
  static void ExpectDocuments(Krill& krill, const std::map<std::string, std::pair<uint64_t, std::string>>& kept) {
    std::map<uint64_t, std::pair<std::string, std::string>> expected, scanned;
    for (const auto& [key, doc] : kept) {
      EXPECT_EQ(Doc(krill, 0, key), doc.second) << key;
      expected[doc.first] = {key, doc.second};
    }
    std::unique_ptr<Krill::SeqIterator> it = krill.NewSeqIterator(0);
    ASSERT_TRUE(it);
    for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) {
      Slice key, meta, value;
      uint64_t seqno = 0;
      it->GetRecord(key, meta, value, seqno);
      scanned[seqno] = {key.ToString(), value.ToString()};
    }
    EXPECT_TRUE(it->GetStatus().IsOK()) << it->GetStatus().String();
    EXPECT_EQ(scanned, expected);
  }
  static uint64_t MaxSeqno(Krill& krill, uint16_t id) {
    uint64_t seqno = 0;
    EXPECT_TRUE(krill.GetMaxSeqno(id, seqno).IsOK());
    return seqno;
  }
  // The record types of the whole log, in order.
  static std::vector<WAL::walRecType> LogTypes(Krill& krill) {
    SyncLog(krill);
    std::vector<WAL::walRecType> types;
    WALIterator it(Impl(krill).wal, WALOffset{});
    std::vector<Slice> pieces;
    for (; it.Valid(); it.Next()) {
      WAL::walRecType type;
      it.GetRecord(type, pieces);
      types.push_back(type);
    }
    EXPECT_TRUE(it.GetStatus().IsOK());
    return types;
  }

  // A fresh data directory for the next case of a table.
  void FreshDirectory() { dir = std::make_unique<test::TempDir>(); }

  std::unique_ptr<test::TempDir> dir = std::make_unique<test::TempDir>();
  test::CapturedLog log;
};

// ---- Log shapes ------------------------------------------------------------------------

struct ShapeCase {
  const char* name;
  // Writes before the simulated crash (the log is synced, the trees write no state).
  std::function<void(Krill&)> before;
  // Checks after the reopen.
  std::function<void(Krill&)> after;
};

TEST_F(RecoveryTest, ReplaysEveryCompleteBatchOfTheLog) {
  // After a committed 1, a batch of 5, 3 and 4: every document reads back, and the
  // highest number, not the last, is the kvstore's, so a next batch must not reuse 5.
  const std::function<void(Krill&)> outOfOrderBatchReadsBack = [](Krill& k) {
    EXPECT_EQ(Doc(k, 0, "a"), "v");
    EXPECT_EQ(Doc(k, 0, "b"), std::string(100, 'b'));
    EXPECT_EQ(Doc(k, 0, "c"), std::nullopt);
    EXPECT_EQ(MaxSeqno(k, 0), 5u);
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(k.NewCommitBatch(0, batch, 1).IsOK());
    EXPECT_EQ(batch->Set("again", metaOf(5), "v").ErrorCode(), Status::Invalid);
    ASSERT_TRUE(k.AbortCommitBatch(std::move(batch), false).IsOK());
  };
  const std::vector<ShapeCase> cases = {
      {"batches of one kvstore",
       [](Krill& k) {
         Commit(k, 0, {set("a", 1, "one"), set("b", 2), setLocal("l", "local")});
         Commit(k, 0, {set("a", 3, "three"), del("b", 4)});
       },
       [](Krill& k) {
         EXPECT_EQ(Doc(k, 0, "a"), "three");
         EXPECT_EQ(Doc(k, 0, "b"), std::nullopt);
         EXPECT_EQ(Local(k, 0, "l"), "local");
         EXPECT_EQ(MaxSeqno(k, 0), 4u);
       }},
      {"batches of several kvstores interleaved",
       [](Krill& k) {
         Commit(k, 0, {set("a", 1, "zero")});
         Commit(k, 2, {set("a", 7, "two"), setLocal("l", "x")});
         Commit(k, 1, {set("a", 5, "one")});
         Commit(k, 0, {set("c", 2, "zero-c")});
         Commit(k, 2, {{Write::DeleteLocal, "l", 0, ""}});
       },
       [](Krill& k) {
         EXPECT_EQ(Doc(k, 0, "a"), "zero");
         EXPECT_EQ(Doc(k, 0, "c"), "zero-c");
         EXPECT_EQ(Doc(k, 1, "a"), "one");
         EXPECT_EQ(Doc(k, 2, "a"), "two");
         EXPECT_EQ(Local(k, 2, "l"), std::nullopt);
         EXPECT_EQ(MaxSeqno(k, 0), 2u);
         EXPECT_EQ(MaxSeqno(k, 1), 5u);
         EXPECT_EQ(MaxSeqno(k, 2), 7u);
       }},
      {"sequence numbers out of order within a batch",
       [](Krill& k) {
         Commit(k, 0, {set("c", 1)});
         Commit(k, 0, {set("a", 5), set("b", 3, std::string(100, 'b')), del("c", 4)});
       },
       outOfOrderBatchReadsBack},
      {"a batch out of order in the log alone, never given to the trees",
       [](Krill& k) {
         Commit(k, 0, {set("c", 1)});
         LogBatch(k, 0,
                  {insertRecord("a", 5, "v"), insertRecord("b", 3, std::string(100, 'b')),
                   {WAL::Delete, {"c", metaOf(4)}}},
                  5);
       },
       outOfOrderBatchReadsBack},
      {"values kept inline and in the sequence index",
       [](Krill& k) { Commit(k, 0, {set("small", 1, "tiny"), set("big", 2, std::string(100, 'b'))}); },
       [](Krill& k) {
         EXPECT_EQ(Doc(k, 0, "small"), "tiny");
         EXPECT_EQ(Doc(k, 0, "big"), std::string(100, 'b'));
       }},
      {"an aborted batch is not replayed",
       [](Krill& k) {
         Commit(k, 0, {set("a", 1)});
         std::unique_ptr<Krill::CommitBatch> batch;
         ASSERT_TRUE(k.NewCommitBatch(0, batch, 1).IsOK());
         ASSERT_TRUE(batch->Set(std::string("aborted"), metaOf(2), std::string("x")).IsOK());
         ASSERT_TRUE(k.AbortCommitBatch(std::move(batch), false).IsOK());
         Commit(k, 0, {set("b", 3)});
       },
       [](Krill& k) {
         EXPECT_TRUE(Doc(k, 0, "a"));
         EXPECT_EQ(Doc(k, 0, "aborted"), std::nullopt);
         EXPECT_TRUE(Doc(k, 0, "b"));
         EXPECT_EQ(MaxSeqno(k, 0), 3u);
       }},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDirectory();
    Krill::Config config = Config();
    {
      std::unique_ptr<Krill> krill = Open(config);
      c.before(*krill);
      if (HasFatalFailure()) return;
      SyncLog(*krill);
    }
    std::unique_ptr<Krill> krill = Open(config);
    c.after(*krill);
    // A second reopen finds the same.
    krill.reset();
    krill = Open(config);
    c.after(*krill);
  }
}

TEST_F(RecoveryTest, EachTreeTakesOnlyTheBatchesBeyondItsOwnOffset) {
  WALOffset endA, endB;
  {
    std::unique_ptr<Krill> krill = Open();
    Commit(*krill, 0, {set("seed", 1)});
    std::shared_ptr<KVStore> kvstore = Store(*krill, 0);
    // Batches the trees never received: only replay can put them there.
    endA = LogBatch(*krill, 0,
                    {insertRecord("a", 2, "va"), localInsertRecord("la", "x")}, 2);
    endB = LogBatch(*krill, 0,
                    {insertRecord("b", 3, "vb"), localInsertRecord("lb", "y")}, 3);
    // The key index persisted exactly at A's EndTx: it holds A (by its offset) and
    // must not receive it again; the local index persisted after B.
    PersistAt(*kvstore->keyIndex, endA, "2");
    WALOffset afterB;
    Impl(*krill).wal->GetTailOffset(afterB);
    PersistAt(*kvstore->localIndex, afterB, "3");
    kvstore.reset();
    SyncLog(*krill);
  }
  std::unique_ptr<Krill> krill = Open();
  std::shared_ptr<KVStore> kvstore = Store(*krill, 0);
  EXPECT_FALSE(InKeyIndex(*kvstore, "a"));  // EndTx at the key index's offset
  EXPECT_TRUE(InKeyIndex(*kvstore, "b"));
  EXPECT_TRUE(InSeqIndex(*kvstore, 2));     // the sequence index was behind both
  EXPECT_TRUE(InSeqIndex(*kvstore, 3));
  EXPECT_EQ(Local(*krill, 0, "la"), std::nullopt);
  EXPECT_EQ(Local(*krill, 0, "lb"), std::nullopt);
  EXPECT_EQ(MaxSeqno(*krill, 0), 3u);
}

// A tree state may hold more than its log offset says: a memory table switched out by
// an aborted batch carries the last commit information, older than the batches in it,
// and a state written when one falls due lists its table. Replay then gives the
// sequence index those batches again, while the table holding them has since moved to
// the bottom level; every reopen must still read them and sync.
TEST_F(RecoveryTest, ReplayOfBatchesTheSequenceIndexHoldsAtItsBottomLevel) {
  const std::string big(200, 'b');
  Krill::Config config = Config();
  {
    std::unique_ptr<Krill> krill = Open(config);
    WALOffset before;
    Impl(*krill).wal->GetTailOffset(before);
    Commit(*krill, 0, {set("k0", 5, big), set("k1", 10, big), del("gone", 11), set("big", 14, big)});
    SyncLog(*krill);
    std::shared_ptr<KVStore> kvstore = Store(*krill, 0);
    PersistAt(*kvstore->seqIndex, before, "0");
    ASSERT_TRUE(krill->CompactKVStore(0, Krill::StoreType::SeqIndex).IsOK());
    PersistAt(*kvstore->seqIndex, before, "0");
    LSMTreeStats stats = kvstore->seqIndex->GetStats();
    ASSERT_EQ(stats.LevelStats.front().NumTables, 0u);
    ASSERT_EQ(stats.LevelStats.back().NumTables, 1u) << "the batch's table is to be at the bottom level";
    // Closed without a sync: the key index and the log still hold the batch.
  }
  for (uint64_t round = 0; round < 3; ++round) {
    SCOPED_TRACE("reopen " + std::to_string(round));
    std::unique_ptr<Krill> krill = Open(config);
    for (const char* key : {"k0", "k1", "big"}) EXPECT_EQ(Doc(*krill, 0, key), big) << key;
    EXPECT_EQ(Doc(*krill, 0, "gone"), std::nullopt);
    EXPECT_EQ(MaxSeqno(*krill, 0), round == 0 ? 14u : 20 + round - 1);
    Status s = krill->Sync();
    ASSERT_TRUE(s.IsOK()) << s.String();
    Commit(*krill, 0, {set("next", 20 + round, big)});
    s = krill->Sync();
    ASSERT_TRUE(s.IsOK()) << s.String();
    EXPECT_EQ(Doc(*krill, 0, "next"), big);
  }
}

TEST_F(RecoveryTest, ReplayStartingInsideATransactionSkipsToTheNextBeginTx) {
  {
    std::unique_ptr<Krill> krill = Open();
    Commit(*krill, 0, {set("seed", 1)});
    std::shared_ptr<KVStore> kvstore = Store(*krill, 0);
    WAL& wal = *Impl(*krill).wal;
    char idBytes[2];
    ASSERT_TRUE(wal.BeginTxn(encodeKVStoreID(0, idBytes)).IsOK());
    const WALOffset inside = AddRecord(wal, insertRecord("a", 2, "va"));
    ASSERT_TRUE(wal.EndTxn(encodeCommitId(2)).IsOK());
    LogBatch(*krill, 0, {insertRecord("b", 3, "vb")}, 3);
    for (LSMTree* tree : {kvstore->keyIndex.get(), kvstore->seqIndex.get(), kvstore->localIndex.get()}) {
      PersistAt(*tree, inside, "1");
    }
    kvstore.reset();
    SyncLog(*krill);
  }
  std::unique_ptr<Krill> krill = Open();
  EXPECT_EQ(Doc(*krill, 0, "a"), std::nullopt);
  EXPECT_EQ(Doc(*krill, 0, "b"), "vb");
  const std::string text = log.Text();
  // The Insert and the EndTx before the next BeginTx.
  size_t warnings = 0;
  for (size_t at = text.find("Not starting on BeginTx boundary."); at != std::string::npos;
       at = text.find("Not starting on BeginTx boundary.", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u);
}

TEST_F(RecoveryTest, UnterminatedTransactionAtTheEndIsClosedByAnAbortTx) {
  {
    std::unique_ptr<Krill> krill = Open();
    Commit(*krill, 0, {set("a", 1)});
    LogBatch(*krill, 0, {insertRecord("lost", 2, "x")}, 2, /*terminated=*/false);
  }
  {
    std::unique_ptr<Krill> krill = Open();
    EXPECT_TRUE(Doc(*krill, 0, "a"));
    EXPECT_EQ(Doc(*krill, 0, "lost"), std::nullopt);
    EXPECT_EQ(MaxSeqno(*krill, 0), 1u);
    std::vector<WAL::walRecType> types = LogTypes(*krill);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[types.size() - 3], WAL::BeginTx);
    EXPECT_EQ(types[types.size() - 2], WAL::Insert);
    EXPECT_EQ(types.back(), WAL::AbortTx);
    Commit(*krill, 0, {set("b", 3)});
    SyncLog(*krill);
  }
  std::unique_ptr<Krill> krill = Open();
  EXPECT_EQ(Doc(*krill, 0, "lost"), std::nullopt);
  EXPECT_TRUE(Doc(*krill, 0, "b"));
}

TEST_F(RecoveryTest, NothingAfterTheTreesOffsetsMeansNoAbortTx) {
  {
    std::unique_ptr<Krill> krill = Open();
    Commit(*krill, 0, {set("a", 1)});
    const WALOffset flushed = SyncLogEnd(*krill);
    std::shared_ptr<KVStore> kvstore = Store(*krill, 0);
    for (LSMTree* tree : {kvstore->keyIndex.get(), kvstore->seqIndex.get(), kvstore->localIndex.get()}) {
      PersistAt(*tree, flushed, "1");
    }
  }
  std::unique_ptr<Krill> krill = Open();
  EXPECT_TRUE(Doc(*krill, 0, "a"));
  std::vector<WAL::walRecType> types = LogTypes(*krill);
  EXPECT_EQ(types.back(), WAL::EndTx);
}

TEST_F(RecoveryTest, TornLogTailKeepsTheBatchesBeforeIt) {
  std::string segment;
  uint64_t imageStart = 0;
  {
    std::unique_ptr<Krill> krill = Open();
    Commit(*krill, 0, {set("a", 1)});
    const WALOffset flushed = SyncLogEnd(*krill);
    imageStart = flushed.SegOffset;
    segment = dir->Path() + "/wal/wal." + std::to_string(flushed.SegID);
    Commit(*krill, 0, {set("b", 2, std::string(3000, 'b'))});
    SyncLog(*krill);
  }
  // The crash cut the last image's write short.
  const uint64_t size = std::filesystem::file_size(segment);
  ASSERT_GT(size, imageStart);
  std::filesystem::resize_file(segment, imageStart + (size - imageStart) / 2);

  std::unique_ptr<Krill> krill = Open();
  EXPECT_TRUE(Doc(*krill, 0, "a"));
  EXPECT_EQ(Doc(*krill, 0, "b"), std::nullopt);
  EXPECT_EQ(MaxSeqno(*krill, 0), 1u);
  Commit(*krill, 0, {set("c", 2)});
  SyncLog(*krill);
  krill.reset();
  krill = Open();
  EXPECT_TRUE(Doc(*krill, 0, "c"));
}

// ---- Rollback records --------------------------------------------------------------------

class RollbackReplayTest : public RecoveryTest {
 protected:
  // A commit point of all three trees after {a:1}; then {b:2} and a logged rollback to
  // the point; `persisted` says which trees had rolled back before the crash.
  void Prepare(const KVStore::TreeSelection& persisted) {
    std::unique_ptr<Krill> krill = Open();
    Commit(*krill, 0, {set("a", 1, "old"), setLocal("l", "old")});
    SyncLog(*krill);
    std::shared_ptr<KVStore> kvstore = Store(*krill, 0);
    Krill::CommitPoint point{"1", {}};
    Impl(*krill).wal->GetFlushOffset(point.offset);
    for (LSMTree* tree : {kvstore->keyIndex.get(), kvstore->seqIndex.get(), kvstore->localIndex.get()}) {
      ASSERT_TRUE(tree->UpdateCommitInfo(point.meta, point.offset).IsOK());
      ASSERT_TRUE(tree->NewPersistentSnapshot().IsOK());
    }
    Commit(*krill, 0, {set("a", 2, "new"), set("b", 3), setLocal("l", "new")});
    const std::string json = encodeRollbackOffset(point.offset);
    const WALOffset end = LogBatch(*krill, 0, {rollbackRecord(point.meta, json)}, 1);
    if (persisted != KVStore::TreeSelection{false, false, false}) {
      KVStore::RollbackSnapshots snapshots;
      ASSERT_TRUE(kvstore->GetRollbackSnapshots(point, persisted, snapshots).IsOK());
      ASSERT_TRUE(kvstore->BeginTxn().IsOK());
      ASSERT_TRUE(kvstore->RollbackTrees(snapshots, end).IsOK());
      kvstore->EndTxn();
    }
    kvstore.reset();
    SyncLog(*krill);
  }
};

TEST_F(RollbackReplayTest, ReplayRollsBackEachTreeThatHadNotPersistedIt) {
  const std::vector<KVStore::TreeSelection> persisted = {
      {false, false, false}, {true, false, false}, {true, true, false}, {true, true, true}};
  for (const KVStore::TreeSelection& trees : persisted) {
    SCOPED_TRACE(testing::Message() << "persisted " << trees[0] << trees[1] << trees[2]);
    FreshDirectory();
    Prepare(trees);
    if (HasFatalFailure()) return;
    std::unique_ptr<Krill> krill = Open();
    EXPECT_EQ(Doc(*krill, 0, "a"), "old");
    EXPECT_EQ(Doc(*krill, 0, "b"), std::nullopt);
    EXPECT_EQ(Local(*krill, 0, "l"), "old");
    std::shared_ptr<KVStore> kvstore = Store(*krill, 0);
    EXPECT_TRUE(InSeqIndex(*kvstore, 1));
    EXPECT_FALSE(InSeqIndex(*kvstore, 2));
    EXPECT_FALSE(InSeqIndex(*kvstore, 3));
    // Set to the point's commit id, below the numbers written after it.
    EXPECT_EQ(MaxSeqno(*krill, 0), 1u);
    kvstore.reset();
    Commit(*krill, 0, {set("c", 2, "after")});
    SyncLog(*krill);
    krill.reset();
    krill = Open();
    EXPECT_EQ(Doc(*krill, 0, "c"), "after");
    EXPECT_EQ(Doc(*krill, 0, "a"), "old");
  }
}

// ---- Persisted commit ids -----------------------------------------------------------------

TEST_F(RecoveryTest, IndexesWithDifferentCommitIdsOpenAtTheLarger) {
  struct Case {
    const char* name;
    const char* keyMeta;
    const char* seqMeta;
  };
  for (const Case& c : {Case{"key index ahead", "10", "9"}, Case{"sequence index ahead", "9", "10"}}) {
    SCOPED_TRACE(c.name);
    FreshDirectory();
    {
      std::unique_ptr<Krill> krill = Open();
      Commit(*krill, 0, {set("a", 1)});
      const WALOffset flushed = SyncLogEnd(*krill);
      std::shared_ptr<KVStore> kvstore = Store(*krill, 0);
      PersistAt(*kvstore->keyIndex, flushed, c.keyMeta);
      PersistAt(*kvstore->seqIndex, flushed, c.seqMeta);
      PersistAt(*kvstore->localIndex, flushed, "10");
    }
    std::unique_ptr<Krill> krill = Open();
    EXPECT_EQ(MaxSeqno(*krill, 0), 10u);
    EXPECT_NE(log.Text().find("keyIndex recovered to seqno " + std::string(c.keyMeta) + " and seqIndex to seqno " +
                              std::string(c.seqMeta)),
              std::string::npos);
  }
}

TEST_F(RecoveryTest, CommitIdThatIsNotADecimalNumberFailsTheOpen) {
  for (const char* meta : {"x1", "-1", " 7", "99999999999999999999"}) {
    SCOPED_TRACE(meta);
    FreshDirectory();
    {
      std::unique_ptr<Krill> krill = Open();
      Commit(*krill, 0, {set("a", 1)});
      const WALOffset flushed = SyncLogEnd(*krill);
      PersistAt(*Store(*krill, 0)->keyIndex, flushed, meta);
    }
    Krill krill(Config());
    Status s;
    ASSERT_NO_THROW(s = krill.Open());
    EXPECT_EQ(s.ErrorCode(), Status::Corruption) << s.String();
    EXPECT_NE(s.Message().find("Krill::recovery failed: "), std::string::npos) << s.String();
  }
}

// ---- Kvstores that are not opened ---------------------------------------------------------

TEST_F(RecoveryTest, KVStoresThatCannotOpenAreSkipped) {
  {
    std::unique_ptr<Krill> krill = Open();
    Commit(*krill, 0, {set("a", 1)});
    Commit(*krill, 1, {set("a", 2)});
    SyncLog(*krill);
  }
  // Kvstore 1's directory is gone; kvstore 2000 is beyond MaxKVStores.
  std::filesystem::remove_all(dir->Path() + "/kvstore-1");
  std::filesystem::create_directories(dir->Path() + "/kvstore-2000/rev-000000001");

  std::unique_ptr<Krill> krill = Open();
  EXPECT_EQ(Doc(*krill, 0, "a"), "v");
  EXPECT_FALSE(krill->KVStoreExists(1));
  EXPECT_NE(log.Text().find("[critical] Krill::recovery CreateKVStore(2000) failed - Invalid: "), std::string::npos);
}

// A kvstore whose files cannot be read is skipped, and its writes that only the log
// holds stay in the log until the kvstore can be opened again.
TEST_F(RecoveryTest, AKVStoreThatCannotOpenHoldsTheLogBack) {
  Krill::Config config = Config();
  config.WALSegmentSize = 64u << 10;
  config.WALBufferSize = 16u << 10;
  const std::string treeConfig = dir->Path() + "/kvstore-1/rev-000000001/keyIndex/config.json";
  {
    std::unique_ptr<Krill> krill = Open(config);
    Commit(*krill, 0, {set("a", 1)});
    Commit(*krill, 1, {set("b", 2)});
    SyncLog(*krill);
  }
  std::filesystem::rename(treeConfig, treeConfig + ".saved");
  std::filesystem::create_directory(treeConfig);  // unreadable as a file
  {
    std::unique_ptr<Krill> krill = Open(config);
    EXPECT_FALSE(krill->KVStoreExists(1));
    EXPECT_NE(log.Text().find("[critical] Krill::recovery CreateKVStore(1) failed - "), std::string::npos);
    // Enough synced writes to fill several log segments.
    for (uint64_t i = 0; i < 40; ++i) {
      Commit(*krill, 0, {set(keyOf(i), 10 + i, std::string(8000, 'x'))});
      ASSERT_TRUE(krill->Sync().IsOK());
    }
    EXPECT_NE(log.Text().find("the log is not trimmed while 1 kvstore directories that could not be opened remain"),
              std::string::npos);
  }
  std::filesystem::remove(treeConfig);
  std::filesystem::rename(treeConfig + ".saved", treeConfig);
  {
    std::unique_ptr<Krill> krill = Open(config);
    EXPECT_EQ(Doc(*krill, 1, "b"), "v");
    EXPECT_EQ(Doc(*krill, 0, keyOf(39)), std::string(8000, 'x'));
    EXPECT_TRUE(Impl(*krill).unopenedKVStores.empty());
  }

  // Deleting the kvstore that cannot be opened lets the log go.
  std::filesystem::remove(treeConfig);
  std::filesystem::create_directory(treeConfig);
  std::unique_ptr<Krill> krill = Open(config);
  EXPECT_EQ(Impl(*krill).unopenedKVStores.size(), 1u);
  EXPECT_EQ(krill->DeleteKVStore(1, 1).ErrorCode(), Status::NotExists);
  EXPECT_TRUE(Impl(*krill).unopenedKVStores.empty());
  EXPECT_FALSE(std::filesystem::exists(dir->Path() + "/kvstore-1/rev-000000001"));
}

// A kvstore whose files cannot be read is not shown as empty or absent: every read of
// its id, in a writable and in a read-only instance, answers with the Corruption that
// names its directory, while the other kvstores read as usual.
TEST_F(RecoveryTest, ReadsOfAKVStoreThatCannotOpenAnswerItsFailure) {
  {
    std::unique_ptr<Krill> krill = Open();
    Commit(*krill, 0, {set("a", 1)});
    Commit(*krill, 1, {set("b", 2, std::string(100, 'x')), setLocal("l", "v")});
    ASSERT_TRUE(krill->Sync().IsOK());
  }
  const std::string treeConfig = dir->Path() + "/kvstore-1/rev-000000001/seqIndex/config.json";
  auto [readStatus, text] = ReadFile(DefaultFileConstructor, treeConfig, true);
  ASSERT_TRUE(readStatus.IsOK()) << readStatus;
  nlohmann::json stored = nlohmann::json::parse(text);
  stored["NumLevels"] = "five";
  ASSERT_TRUE(WriteFile(DefaultFileConstructor, treeConfig, stored.dump(4), true,
                        File::OpenFlag::Create | File::OpenFlag::ReadWrite)
                  .IsOK());

  using Read = std::function<Status(Krill&)>;
  const std::vector<std::pair<const char*, Read>> reads = {
      {"Get",
       [](Krill& k) {
         Krill::FetchBuffer keyBuf, seqBuf;
         Slice meta, value;
         bool found = false;
         return k.Get(1, "b", keyBuf, seqBuf, meta, value, found);
       }},
      {"KeyExists",
       [](Krill& k) {
         Krill::FetchBuffer buf;
         Slice meta;
         bool found = false;
         return k.KeyExists(1, "b", buf, meta, found);
       }},
      {"GetLocal",
       [](Krill& k) {
         Krill::FetchBuffer buf;
         Slice value;
         bool found = false;
         return k.GetLocal(1, "l", buf, value, found);
       }},
      {"GetAllLocal", [](Krill& k) { return k.GetAllLocal(1, [](Slice&, Slice&) {}); }},
      {"GetRange", [](Krill& k) { return k.GetRange(1, Slice(), Slice(), [](Slice&, Slice&, Slice&) {}, true, 0); }},
      {"GetMaxSeqno",
       [](Krill& k) {
         uint64_t seqno = 0;
         return k.GetMaxSeqno(1, seqno);
       }},
  };
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    Krill::Config config = Config();
    config.ReadOnly = readOnly;
    std::unique_ptr<Krill> krill = Open(config);
    EXPECT_EQ(Doc(*krill, 0, "a"), "v");
    for (const auto& [name, read] : reads) {
      Status s = read(*krill);
      EXPECT_EQ(s.ErrorCode(), Status::Corruption) << name << ": " << s.String();
      EXPECT_NE(s.Message().find("KVStore kvstore-1/rev-000000001 could not be opened at Open"), std::string::npos)
          << name << ": " << s.String();
    }
    EXPECT_EQ(krill->NewSeqIterator(1), nullptr);
    // An id that never had a directory is still simply absent.
    Krill::FetchBuffer keyBuf, seqBuf;
    Slice meta, value;
    bool found = false;
    EXPECT_EQ(krill->Get(2, "b", keyBuf, seqBuf, meta, value, found).ErrorCode(), Status::NotExists);
  }
}

// The system refusing a file of a tree (descriptors exhausted, an I/O error) is no
// damage: Open fails with IOError, skips no kvstore and changes none of its files, the
// newest tree state included; the next open finds every document.
TEST_F(RecoveryTest, ASystemFailureWhileATreeOpensFailsOpen) {
  using Op = test::FaultInjector::Op;
  struct Case {
    const char* name;
    const char* path;
    Op op;
    Status::Code code;
  };
  const Case cases[] = {
      {"descriptors exhausted at a state", "kvstore-1/rev-000000001/keyIndex/state.", Op::Open,
       Status::TooManyOpenFiles},
      {"a state unreadable", "kvstore-1/rev-000000001/seqIndex/state.", Op::Read, Status::IOError},
      {"a table refused", "kvstore-1/rev-000000001/keyIndex/sstable.", Op::Open, Status::IOError},
      {"a tree configuration refused", "kvstore-1/rev-000000001/localIndex/config.json", Op::Open, Status::IOError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDirectory();
    {
      std::unique_ptr<Krill> krill = Open();
      Commit(*krill, 0, {set("a", 1)});
      Commit(*krill, 1, {set("a", 2), setLocal("l", "local")});
      ASSERT_TRUE(krill->Sync().IsOK());
      Commit(*krill, 1, {set("b", 3)});
      SyncLog(*krill);
    }
    const auto before = test::DirectoryImage(dir->File("kvstore-1"));
    {
      auto injector = std::make_shared<test::FaultInjector>();
      injector->OnlyPaths(c.path);
      injector->FailAlways(c.op, Status(c.code, "injected fault"));
      Krill::Config config = Config();
      config.FileConstructor = test::FaultFileConstructor(injector);
      Krill krill(config);
      Status s = krill.Open();
      EXPECT_EQ(s.ErrorCode(), Status::IOError) << s.String();
      EXPECT_NE(s.Message().find("Krill::recovery cannot open kvstore-1/rev-000000001: "), std::string::npos)
          << s.String();
      EXPECT_GT(injector->Calls(c.op), 0);
    }
    EXPECT_EQ(test::ImageDifference(before, test::DirectoryImage(dir->File("kvstore-1"))), "");
    std::unique_ptr<Krill> krill = Open();
    EXPECT_EQ(Doc(*krill, 1, "a"), "v");
    EXPECT_EQ(Doc(*krill, 1, "b"), "v");
    EXPECT_EQ(MaxSeqno(*krill, 1), 3u);
  }
}

// A read-only open cannot tell a file that stays missing from one a writer removed
// while it read: it tries again and then fails, never answering without the kvstore.
// A writable open, which has no writer beside it, takes it for damage.
TEST_F(RecoveryTest, AReadOnlyOpenFailsWhenATreeKeepsListingAMissingFile) {
  {
    std::unique_ptr<Krill> krill = Open();
    Commit(*krill, 0, {set("a", 1)});
    Commit(*krill, 1, {set("a", 2)});
    ASSERT_TRUE(krill->Sync().IsOK());
  }
  const std::string keyIndex = dir->File("kvstore-1/rev-000000001/keyIndex");
  for (const std::string& table : qx::io::findFilesWithPrefix(keyIndex, "sstable.")) {
    std::filesystem::remove(table);
  }
  Krill::Config config = Config();
  config.ReadOnly = true;
  {
    Krill krill(config);
    Status s = krill.Open();
    EXPECT_EQ(s.ErrorCode(), Status::IOError) << s.String();
    EXPECT_NE(s.Message().find("keyIndex: files its state lists vanished on each of 8 reads; the last time: "),
              std::string::npos)
        << s.String();
  }
  std::unique_ptr<Krill> krill = Open();
  EXPECT_FALSE(krill->KVStoreExists(1));
  EXPECT_EQ(Doc(*krill, 0, "a"), "v");
}

TEST_F(RecoveryTest, ReadOnlyOpenChecksButDoesNotReplay) {
  {
    std::unique_ptr<Krill> krill = Open();
    Commit(*krill, 0, {set("a", 7)});
    SyncLog(*krill);
  }
  Krill::Config config = Config();
  config.ReadOnly = true;
  {
    std::unique_ptr<Krill> krill = Open(config);
    EXPECT_EQ(Doc(*krill, 0, "a"), std::nullopt);
    EXPECT_EQ(MaxSeqno(*krill, 0), 0u);
  }
  std::unique_ptr<Krill> krill = Open();
  EXPECT_TRUE(Doc(*krill, 0, "a"));
}

// ---- What an open removes ------------------------------------------------------------------

// An instance left by a crash: kvstore 0, and kvstore 1 at revision 2 with revision 1
// soft-deleted, all synced; a batch of each kvstore in the log past their states; what
// earlier crashes left for an open to remove: the older revision, the directory of an
// interrupted deletion, an empty kvstore directory, temporaries of configuration
// writes, a table no state lists (one of them a stray at the largest table id), a
// superseded state, a state dropped by a rollback and a torn newest state; and two
// kvstores whose creation a crash cut short, for an open to finish: kvstore 4 with its
// sequence index alone, kvstore 5 also with the temporary of its key index's first
// "config.json".
class OpenLeftoversTest : public RecoveryTest {
 protected:
  static constexpr char kRevision2[] = "kvstore-1/rev-000000002/";
  static constexpr char kStrayTable[] = "kvstore-0/rev-000000001/keyIndex/sstable.18446744073709551615.data";
  const std::string kHalfMade4 = "kvstore-4/rev-000000001/";
  const std::string kHalfMade5 = "kvstore-5/rev-000000001/";

  void Prepare() {
    {
      std::unique_ptr<Krill> krill = Open();
      Commit(*krill, 0, {set("a", 1, "zero")});
      Commit(*krill, 1, {set("a", 2, "revision 1")});
      ASSERT_TRUE(krill->Sync().IsOK());
      ASSERT_TRUE(krill->SoftDeleteKVStore(1).first.IsOK());
      ASSERT_TRUE(krill->CreateKVStore(1, 2).IsOK());
      Commit(*krill, 1, {set("b", 3, "revision 2")});
      ASSERT_TRUE(krill->Sync().IsOK());
      WALOffset replayStart;
      ASSERT_TRUE(Impl(*krill).getRestartWALOffset(Store(*krill, 0), replayStart).IsOK());
      Commit(*krill, 0, {set("c", 4, "replayed")});
      Commit(*krill, 1, {set("c", 5, "replayed")});
      SyncLog(*krill);
      WALIterator first(Impl(*krill).wal, replayStart);
      ASSERT_TRUE(first.Valid());
      firstReplayed = first.GetOffset();
      ASSERT_TRUE(krill->CreateKVStore(4, 1).IsOK());
      ASSERT_TRUE(krill->CreateKVStore(5, 1).IsOK());
    }
    // The sequence index is made first; a crash came before the other two.
    for (const std::string& tree : {kHalfMade4 + "keyIndex", kHalfMade4 + "localIndex", kHalfMade5 + "localIndex"}) {
      std::filesystem::remove_all(dir->File(tree));
    }
    const std::string keyConfig = dir->File(kHalfMade5 + "keyIndex/config.json");
    test::WriteRawFile(keyConfig + ".tmp", test::ReadRawFile(keyConfig).substr(0, 40));
    std::filesystem::remove(keyConfig);
    // A tree's first state comes after its "config.json".
    for (const std::string& state : qx::io::findFilesWithPrefix(dir->File(kHalfMade5 + "keyIndex"), "state.")) {
      std::filesystem::remove(state);
    }
    const std::string key = std::string(kRevision2) + "keyIndex/";
    const std::string seq = std::string(kRevision2) + "seqIndex/";
    const uint64_t keyState = NewestState(dir->File(key));
    const uint64_t seqState = NewestState(dir->File(seq));
    // The key index: its state written again by a rollback to it, then a torn state.
    RewriteState(dir->File(key), keyState, keyState + 1, [&](nlohmann::json& j) { j["parent"] = keyState; });
    test::WriteRawFile(dir->File(key + "state." + std::to_string(keyState + 2)), "{\"levels\":[");
    // The sequence index: a newer state of the same commit point supersedes its state.
    RewriteState(dir->File(seq), seqState, seqState + 1, [&](nlohmann::json& j) { j["parent"] = seqState + 1; });
    test::WriteRawFile(dir->File("kvstore-0/rev-000000001/keyIndex/sstable.900.data"), "written, never installed");
    test::WriteRawFile(dir->File(kStrayTable), "stray");
    test::WriteRawFile(dir->File(std::string(kRevision2) + "localIndex/config.json.tmp"), "{\"Path\": ");
    test::WriteRawFile(dir->File("config.json.tmp"), "{\"Path\": ");
    std::filesystem::create_directories(dir->File("kvstore-1/deleted-000000007/keyIndex"));
    std::filesystem::create_directories(dir->File("kvstore-3"));

    leftovers = {"kvstore-1/rev-000000001/",
                 "kvstore-1/deleted-000000007/",
                 "kvstore-3/",
                 "config.json.tmp",
                 "kvstore-0/rev-000000001/keyIndex/sstable.900.data",
                 kStrayTable,
                 kHalfMade5 + "keyIndex/config.json.tmp",
                 std::string(kRevision2) + "localIndex/config.json.tmp",
                 key + "state." + std::to_string(keyState),
                 key + "state." + std::to_string(keyState + 2),
                 seq + "state." + std::to_string(seqState)};
    kept = {key + "state." + std::to_string(keyState + 1), seq + "state." + std::to_string(seqState + 1)};
    for (const std::string& halfMade : {kHalfMade4, kHalfMade5}) {
      for (const char* tree : {"keyIndex", "seqIndex", "localIndex"}) {
        made.push_back(halfMade + tree + "/config.json");
      }
    }
    laidOut = test::DirectoryImage(dir->Path());
    for (const std::string& path : leftovers) ASSERT_TRUE(laidOut.contains(path)) << path;
  }

  static uint64_t NewestState(const std::string& treeDir) {
    uint64_t newest = 0;
    for (const std::string& path : qx::io::findFilesWithPrefix(treeDir, "state.")) {
      newest = std::max<uint64_t>(newest, std::stoull(qx::io::basename(path).substr(6)));
    }
    return newest;
  }
  // Writes the JSON of a checksummed file again under `to`, changed by `edit`.
  static void RewriteJSON(const std::string& from, const std::string& to, const std::function<void(nlohmann::json&)>& edit) {
    auto [readStatus, text] = ReadFile(DefaultFileConstructor, from, true);
    ASSERT_TRUE(readStatus.IsOK()) << readStatus;
    nlohmann::json j = nlohmann::json::parse(text);
    edit(j);
    ASSERT_TRUE(WriteFile(DefaultFileConstructor, to, j.dump(), true, File::OpenFlag::Create | File::OpenFlag::ReadWrite)
                    .IsOK());
  }
  static void RewriteState(const std::string& treeDir, uint64_t from, uint64_t to,
                           const std::function<void(nlohmann::json&)>& edit) {
    RewriteJSON(JoinPath({treeDir, "state." + std::to_string(from)}), JoinPath({treeDir, "state." + std::to_string(to)}),
                edit);
  }

  // Every document the instance holds after a successful open.
  void CheckDocuments(Krill& krill) {
    EXPECT_EQ(Doc(krill, 0, "a"), "zero");
    EXPECT_EQ(Doc(krill, 0, "c"), "replayed");
    EXPECT_EQ(Doc(krill, 1, "a"), std::nullopt);
    EXPECT_EQ(Doc(krill, 1, "b"), "revision 2");
    EXPECT_EQ(Doc(krill, 1, "c"), "replayed");
    EXPECT_TRUE(krill.KVStoreExists(4));
    EXPECT_TRUE(krill.KVStoreExists(5));
  }

  WALOffset firstReplayed;
  std::vector<std::string> leftovers;
  std::vector<std::string> kept;
  // What an Open that succeeds adds: the half-made kvstores' missing trees.
  std::vector<std::string> made;
  std::map<std::string, std::string> laidOut;
};

// A refused Open changes nothing on disk: it neither removes a leftover nor finishes a
// half-made kvstore. A kvstore that cannot be opened keeps every file of its revision,
// while the Open, which succeeds, removes the rest. Once the damage is mended the next
// Open succeeds, removes what was left over, finishes the half-made kvstores, and the
// trees write on past the files it found.
TEST_F(OpenLeftoversTest, ARefusedOpenRemovesNothingAndTheNextOneCleansUp) {
  using Op = test::FaultInjector::Op;
  struct Case {
    const char* name;
    // The damage: returns the file it changed (relative), or "" for a setting.
    std::function<std::string(Krill::Config&)> damage;
    // Else the Open succeeds without kvstore 1.
    bool refused;
    // In the refusal, or in the line that says why kvstore 1 was not opened.
    const char* why;
  };
  auto flip = [this](const std::string& relative, uint64_t at) {
    std::string bytes = test::ReadRawFile(dir->File(relative));
    EXPECT_LT(at, bytes.size());
    bytes[at] ^= 0x20;
    test::WriteRawFile(dir->File(relative), bytes);
    return relative;
  };
  auto truncate = [this](const std::string& relative) {
    std::string bytes = test::ReadRawFile(dir->File(relative));
    test::WriteRawFile(dir->File(relative), bytes.substr(0, bytes.size() / 2));
    return relative;
  };
  auto kvstore1 = [](const std::string& relative) { return std::string(kRevision2) + relative; };
  const std::vector<Case> cases = {
      {"a byte of the first replayed record flipped",
       [&](Krill::Config&) {
         // Inside the BeginTx record's payload, after its header and piece offset.
         return flip("wal/wal." + std::to_string(firstReplayed.SegID), firstReplayed.SegOffset + 17);
       },
       true, "Damaged log record at "},
      {"a tree's configuration refused by the system",
       [](Krill::Config& config) {
         auto injector = std::make_shared<test::FaultInjector>();
         injector->OnlyPaths(std::string(kRevision2) + "localIndex/config.json");
         injector->FailAlways(Op::Open, Status(Status::IOError, "injected fault"));
         config.FileConstructor = test::FaultFileConstructor(injector);
         return std::string();
       },
       true, "injected fault"},
      {"a persisted commit id that is not a number",
       [&](Krill::Config&) {
         const std::string relative = kept.front();
         RewriteJSON(dir->File(relative), dir->File(relative), [](nlohmann::json& j) { j["meta"] = "x1"; });
         return relative;
       },
       true, "persisted commit id 'x1' is not a decimal number"},
      {"the instance's layout settings differ",
       [](Krill::Config& config) {
         config.UseCompression = !config.UseCompression;
         return std::string();
       },
       true, "Krill Config Validation: UseCompression"},
      {"a table of the kvstore torn",
       [&](Krill::Config&) {
         const auto tables = qx::io::findFilesWithPrefix(dir->File(kvstore1("keyIndex")), "sstable.");
         EXPECT_FALSE(tables.empty());
         return truncate(kvstore1("keyIndex/" + qx::io::basename(tables.front())));
       },
       false, "keyIndex Invalid sstable: "},
      {"a tree's stored configuration differs",
       [&](Krill::Config&) {
         const std::string relative = kvstore1("localIndex/config.json");
         RewriteJSON(dir->File(relative), dir->File(relative),
                     [](nlohmann::json& j) { j["UseCompression"] = !j["UseCompression"].get<bool>(); });
         return relative;
       },
       false, "localIndex Config verification failed: Expected UseCompression"},
      {"an older state of the kvstore damaged",
       [&](Krill::Config&) { return truncate(leftovers.back()); }, false, "seqIndex Invalid state file found: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDirectory();
    Prepare();
    if (HasFatalFailure()) return;
    Krill::Config config = Config();
    const std::string damaged = c.damage(config);
    const auto before = test::DirectoryImage(dir->Path());
    const size_t logBefore = log.Text().size();
    {
      Krill krill(config);
      Status s = krill.Open();
      if (c.refused) {
        EXPECT_NE(s.String().find(c.why), std::string::npos) << s.String();
        EXPECT_EQ(test::ImageDifference(before, test::DirectoryImage(dir->Path())), "");
      } else {
        ASSERT_TRUE(s.IsOK()) << s.String();
        EXPECT_FALSE(krill.KVStoreExists(1));
        EXPECT_NE(log.Text().find(c.why, logBefore), std::string::npos) << log.Text().substr(logBefore);
        // Every file of the revision stays as it was, its trees' leftovers among them.
        auto revision = [&](const std::map<std::string, std::string>& image) {
          std::map<std::string, std::string> files;
          for (const auto& [name, bytes] : image) {
            if (name.starts_with(kRevision2)) files.emplace(name, bytes);
          }
          return files;
        };
        EXPECT_EQ(test::ImageDifference(revision(before), revision(test::DirectoryImage(dir->Path()))), "");
        EXPECT_FALSE(std::filesystem::exists(dir->File("kvstore-1/rev-000000001")));
        EXPECT_FALSE(std::filesystem::exists(dir->File("kvstore-0/rev-000000001/keyIndex/sstable.900.data")));
      }
    }

    if (!damaged.empty()) test::WriteRawFile(dir->File(damaged), laidOut.at(damaged));
    {
      std::unique_ptr<Krill> krill = Open();
      CheckDocuments(*krill);
      const auto image = test::DirectoryImage(dir->Path());
      for (const std::string& path : leftovers) EXPECT_FALSE(image.contains(path)) << path;
      for (const std::string& path : kept) EXPECT_TRUE(image.contains(path)) << path;
      for (const std::string& path : made) EXPECT_TRUE(image.contains(path)) << path;
      // Twice: a table id numbered past the stray table would wrap onto a live one.
      for (uint64_t seqno : {6, 7}) {
        const std::string value = "after " + std::to_string(seqno);
        for (uint16_t id : {0, 1, 4, 5}) Commit(*krill, id, {set("d", seqno, value)});
        Status s = krill->Sync();
        EXPECT_TRUE(s.IsOK()) << s.String();
      }
    }
    std::unique_ptr<Krill> krill = Open();
    CheckDocuments(*krill);
    for (uint16_t id : {0, 1, 4, 5}) EXPECT_EQ(Doc(*krill, id, "d"), "after 7") << id;
  }
}

// ---- Damaged log records -----------------------------------------------------------------

// A log of four batches, an image each: every tree has persisted the first three, the
// fourth is in the log alone. Each record in turn gets a flipped byte in its header and
// in its payload. Damage before the replay start is never read: the writable open keeps
// every document, names the damaged record in a warn line and writes on after the log's
// end; a later trim removes the segment. Damage from the replay start on is refused,
// naming the segment file, and changes nothing.
TEST_F(RecoveryTest, DamagedLogRecordsBeforeTheReplayStartAreNotNeeded) {
  Krill::Config config = Config();
  // Five pages: the four images fit, a few more writes move on to a new segment.
  config.WALSegmentSize = 20u << 10;
  config.WALBufferSize = 4096;
  std::map<std::string, std::string> documents;
  uint64_t seqno = 1;
  auto commit = [&](Krill& krill, const std::string& prefix) {
    std::vector<Write> writes;
    for (int i = 0; i < 4; ++i, ++seqno) {
      const std::string key = prefix + "-" + std::to_string(i);
      const std::string value = "value " + std::to_string(seqno) + std::string(40, 'v');
      writes.push_back(set(key, seqno, value));
      documents[key] = value;
    }
    Commit(krill, 0, writes);
    SyncLog(krill);
  };
  struct LoggedRecord {
    WALOffset at;
    uint32_t size;
  };
  std::vector<LoggedRecord> records;
  WALOffset replayStart;
  std::string segment;
  {
    std::unique_ptr<Krill> krill = Open(config);
    for (const char* batch : {"a", "b", "c"}) commit(*krill, batch);
    ASSERT_TRUE(krill->Sync().IsOK());
    ASSERT_TRUE(Impl(*krill).getRestartWALOffset(Store(*krill, 0), replayStart).IsOK());
    commit(*krill, "d");

    WAL& wal = *Impl(*krill).wal;
    WALOffset first;
    wal.GetStartOffset(first);
    segment = dir->Path() + "/wal/wal." + std::to_string(first.SegID);
    WALIterator it(&wal, first);
    std::vector<Slice> pieces;
    for (; it.Valid(); it.Next()) {
      WAL::walRecType type;
      it.GetRecord(type, pieces);
      auto size = static_cast<uint32_t>(13 + 4 * it.GetNPieces());
      for (int i = 0; i < it.GetNPieces(); ++i) size += static_cast<uint32_t>(pieces[static_cast<size_t>(i)].size);
      records.push_back({it.GetOffset(), size});
    }
    ASSERT_TRUE(it.GetStatus().IsOK());
  }
  ASSERT_EQ(records.size(), 4u * 6u);
  ASSERT_EQ(records.back().at.SegID, replayStart.SegID) << "the log spans one segment";
  const std::string pristine = test::ReadRawFile(segment);
  const std::string baseDir = dir->Path();

  for (const LoggedRecord& record : records) {
    const bool beforeStart = record.at < replayStart;
    // A damaged header in the final image is refused too, also that of the record that
    // closes the image: its sectors were written.
    for (uint32_t byte : {5u, record.size - 1}) {
      SCOPED_TRACE("record at " + record.at.String() + ", byte " + std::to_string(byte));
      test::TempDir caseDir;
      std::filesystem::copy(baseDir, caseDir.Path(), std::filesystem::copy_options::recursive |
                                                         std::filesystem::copy_options::overwrite_existing);
      const std::string caseSegment = caseDir.Path() + "/wal/" + std::filesystem::path(segment).filename().string();
      std::string bytes = pristine;
      bytes[record.at.SegOffset + byte] ^= 0x20;
      test::WriteRawFile(caseSegment, bytes);

      test::CapturedLog caseLog;
      Krill::Config caseConfig = config;
      caseConfig.Path = caseDir.Path();
      caseConfig.ExternalSpdLogger = caseLog.logger;
      std::map<std::string, std::string> expected = documents;
      {
        Krill krill(caseConfig);
        Status s = krill.Open();
        if (!beforeStart) {
          EXPECT_EQ(s.ErrorCode(), Status::Corruption) << s.String();
          EXPECT_NE(s.Message().find("Damaged log record at " + record.at.String()), std::string::npos) << s.String();
          EXPECT_NE(s.Message().find(caseSegment), std::string::npos) << s.String();
          EXPECT_EQ(test::ReadRawFile(caseSegment), bytes) << "a refused open changed the log";
          continue;
        }
        ASSERT_TRUE(s.IsOK()) << s.String();
        const std::string warn =
            "[warning] WAL::Open damaged log record at " + record.at.String() + " lies before " + replayStart.String();
        EXPECT_NE(caseLog.Text().find(warn), std::string::npos) << caseLog.Text();
        for (const auto& [key, value] : documents) EXPECT_EQ(Doc(krill, 0, key), value) << key;
        // Writing goes on after the end of the log, until the damaged segment is trimmed.
        for (int batch = 0; batch < 4; ++batch) {
          Commit(krill, 0, {set("later" + std::to_string(batch), 100 + static_cast<uint64_t>(batch), "w")});
          expected["later" + std::to_string(batch)] = "w";
          SyncLog(krill);
        }
        // The first Sync writes the trees' states past the segment, the second trims it.
        ASSERT_TRUE(krill.Sync().IsOK());
        ASSERT_TRUE(krill.Sync().IsOK());
      }
      EXPECT_FALSE(std::filesystem::exists(caseSegment)) << "the damaged segment was not trimmed";
      Krill krill(caseConfig);
      ASSERT_TRUE(krill.Open().IsOK());
      for (const auto& [key, value] : expected) EXPECT_EQ(Doc(krill, 0, key), value) << key;
      EXPECT_EQ(MaxSeqno(krill, 0), 103u);
    }
  }
}

// A crash tore the first image written after the replay start, and the image before it
// has a damaged record, left in place: the tear is cut as in a log without the damage.
// Each record of that image (BeginTx, Insert, EndTx) is damaged in turn, in its header
// or its payload, and each is met with each tear: a page that reads as zeros, at the
// end of the file or followed by the rest of the image, too few bytes for a record, or
// part of the image.
TEST_F(RecoveryTest, ATornImageRightAfterDamagedLogIsCut) {
  Krill::Config config = Config();
  // c's batch makes one image of several pages, its first record on the replay start.
  config.WALBufferSize = 16384;
  WALOffset replayStart;
  WALOffset damagedImage;
  std::string segment;
  {
    std::unique_ptr<Krill> krill = Open(config);
    Commit(*krill, 0, {set("a", 1)});
    damagedImage = SyncLogEnd(*krill);
    Commit(*krill, 0, {set("b", 2, std::string(200, 'b'))});
    ASSERT_TRUE(krill->Sync().IsOK());
    ASSERT_TRUE(Impl(*krill).getRestartWALOffset(Store(*krill, 0), replayStart).IsOK());
    segment = "/wal/wal." + std::to_string(replayStart.SegID);
    Commit(*krill, 0, {set("c", 3, std::string(12000, 'c'))});
    SyncLog(*krill);
  }
  ASSERT_EQ(replayStart.SegOffset % 4096, 0u);
  ASSERT_EQ(damagedImage.SegID, replayStart.SegID);
  ASSERT_LT(damagedImage.SegOffset, replayStart.SegOffset);
  const std::string pristine = test::ReadRawFile(dir->Path() + segment);
  ASSERT_GT(pristine.size(), replayStart.SegOffset + 8192);

  // b's image: its BeginTx, its Insert (the value's 200 bytes at its end), its EndTx.
  struct LoggedRecord {
    const char* name;
    uint32_t at;
    uint32_t size;
  };
  std::vector<LoggedRecord> records;
  for (uint32_t at = damagedImage.SegOffset; const char* name : {"BeginTx", "Insert", "EndTx"}) {
    uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = size << 8 | uint8_t(pristine[at + 8 + uint32_t(i)]);
    records.push_back({name, at, size});
    at += size;
  }
  ASSERT_EQ(pristine.substr(records[1].at + records[1].size - 200, 200), std::string(200, 'b'));
  ASSERT_EQ(uint8_t(pristine[records[2].at + 12]) & 0x10, 0x10) << "EndTx closes b's image";
  struct Tear {
    const char* name;
    std::function<void(std::string&)> tear;
  };
  const uint32_t tornAt = replayStart.SegOffset;
  const std::vector<Tear> tears = {
      {"ZeroPage", [&](std::string& f) { f.replace(tornAt, std::string::npos, std::string(4096, '\0')); }},
      {"FirstPageLost", [&](std::string& f) { std::fill_n(f.begin() + tornAt, 4096, '\0'); }},
      {"OneByte", [&](std::string& f) { f.resize(tornAt + 1); }},
      {"EighteenBytes", [&](std::string& f) { f.resize(tornAt + 18); }},
      {"PartOfTheImage", [&](std::string& f) { f.resize(tornAt + 6000); }},
  };

  for (const LoggedRecord& record : records) {
    for (const bool header : {true, false}) {
      for (const Tear& tear : tears) {
        SCOPED_TRACE(std::string(record.name) + (header ? " header, " : " payload, ") + tear.name);
        test::TempDir caseDir;
        std::filesystem::copy(dir->Path(), caseDir.Path(), std::filesystem::copy_options::recursive |
                                                               std::filesystem::copy_options::overwrite_existing);
        std::string bytes = pristine;
        bytes[record.at + (header ? 5 : record.size - 1)] ^= 0x01;
        tear.tear(bytes);
        test::WriteRawFile(caseDir.Path() + segment, bytes);

        test::CapturedLog caseLog;
        Krill::Config caseConfig = config;
        caseConfig.Path = caseDir.Path();
        caseConfig.ExternalSpdLogger = caseLog.logger;
        {
          Krill krill(caseConfig);
          Status s = krill.Open();
          if (!s.IsOK()) {
            ADD_FAILURE() << s.String();
            continue;
          }
          EXPECT_EQ(Doc(krill, 0, "a"), "v");
          EXPECT_EQ(Doc(krill, 0, "b"), std::string(200, 'b'));
          EXPECT_EQ(Doc(krill, 0, "c"), std::nullopt);
          EXPECT_NE(caseLog.Text().find("[warning] WAL::Open cutting torn tail of " +
                                        std::to_string(bytes.size() - tornAt) + " bytes at " + replayStart.String()),
                    std::string::npos)
              << caseLog.Text();
          EXPECT_NE(caseLog.Text().find("lies before " + replayStart.String()), std::string::npos);
          Commit(krill, 0, {set("d", 4)});
          SyncLog(krill);
        }
        Krill krill(caseConfig);
        Status s = krill.Open();
        if (!s.IsOK()) {
          ADD_FAILURE() << "reopen: " << s.String();
          continue;
        }
        EXPECT_EQ(Doc(krill, 0, "b"), std::string(200, 'b'));
        EXPECT_EQ(Doc(krill, 0, "c"), std::nullopt);
        EXPECT_EQ(Doc(krill, 0, "d"), "v");
        EXPECT_EQ(MaxSeqno(krill, 0), 4u);
      }
    }
  }
}

// The final image of the log (twenty batches logged by one sync), damaged after a
// crash, against where the trees have persisted the log. A power cut during that write
// loses whole 512-byte sectors of it (they read as zeros) or the file's end: a tear,
// cut only where no tree has persisted past it: past a tree's offset the image had been
// written whole, so a cut would leave that tree holding batches the others lose. A
// flipped byte in a record that was written is damage, wherever it lies in the image
// and whatever runs of zeros the values hold; so is a log that ends cleanly before a
// tree's offset. Each case is refused with Corruption naming the segment and changing
// nothing, or opens with the documents it keeps readable by key and in sequence order,
// and takes writes after the reopen: all of them, or, where a tear is cut, those before
// the image.
TEST_F(RecoveryTest, TheFinalImageIsCutOnlyWhereNoTreePersistedPastIt) {
  // Where the trees' states stand against the final image [start, end).
  enum class Trees { NoState, AtImageStart, SequenceIndexPast, KeyIndexPast, PastImage };
  struct Position {
    const char* name;
    Trees trees;
  };
  enum class Outcome { Refused, Cut, Whole };
  // The final image's records, by offset and size, as its headers give them.
  struct Image {
    uint32_t start, end;
    std::vector<std::pair<uint32_t, uint32_t>> records;
  };
  enum class Kind {
    // What a write cut short leaves: lost sectors, or a file that ends inside the image.
    Tear,
    // A byte flipped in a record that was written.
    Flip,
    // The whole image gone: the log ends cleanly at its start.
    Lost,
  };
  struct Damage {
    const char* name;
    std::function<void(std::string&, const Image&)> apply;
    Kind kind;
    // The file ends before the image's end.
    bool shortens = false;
  };
  const std::vector<Position> positions = {{"NoTreeState", Trees::NoState},
                                           {"TreesAtImageStart", Trees::AtImageStart},
                                           {"SequenceIndexPastImage", Trees::SequenceIndexPast},
                                           {"KeyIndexPastImage", Trees::KeyIndexPast},
                                           {"TreesPastImage", Trees::PastImage}};
  // Batches 4, 10 and 16 hold one document whose value has two pages of zeros (so a
  // whole aligned page), in the second pass. Batch 7 holds one whose value spans
  // sectors, so that a sector can be lost inside it.
  const auto holdsZeroPages = [](int batch, int document) { return batch % 6 == 4 && document == 3; };
  const auto holdsLongValue = [](int batch, int document) { return batch == 7 && document == 5; };
  // Each batch is a BeginTx, ten Inserts and an EndTx.
  const auto record = [](const Image& image, int batch, int index) { return image.records[size_t(batch * 12 + index)]; };
  const auto middle = [](const Image& image) { return image.records[image.records.size() / 2]; };
  const auto sectorOf = [](uint32_t at) { return at / 512 * 512; };
  const auto zero = [](std::string& f, uint32_t from, uint32_t to) { std::fill(f.begin() + from, f.begin() + to, '\0'); };
  const std::vector<Damage> damages = {
      {"LastByteLost", [](std::string& f, const Image& image) { f.resize(image.end - 1); }, Kind::Tear, true},
      {"CutInsideTheImage", [&](std::string& f, const Image& image) { f.resize(middle(image).first + 7); }, Kind::Tear,
       true},
      {"LastPageZeroed", [&](std::string& f, const Image& image) { zero(f, image.end - 4096, image.end); }, Kind::Tear},
      {"FirstSectorLost", [&](std::string& f, const Image& image) { zero(f, image.start, image.start + 512); },
       Kind::Tear},
      {"MiddleHeaderSectorLost",
       [&](std::string& f, const Image& image) {
         const uint32_t sector = sectorOf(middle(image).first + 5);
         zero(f, sector, sector + 512);
       },
       Kind::Tear},
      {"LastRecordSectorLost",
       [&](std::string& f, const Image& image) {
         const uint32_t sector = sectorOf(image.records.back().first);
         zero(f, sector, sector + 512);
       },
       Kind::Tear},
      {"SectorInsideAValueLost",
       [&](std::string& f, const Image& image) {
         const uint32_t sector = sectorOf(record(image, 7, 6).first) + 1024;
         zero(f, sector, sector + 512);
       },
       Kind::Tear},
      {"PrefixSectorsLost", [&](std::string& f, const Image& image) { zero(f, image.start, image.start + 3 * 512); },
       Kind::Tear},
      {"SuffixSectorsLost",
       [&](std::string& f, const Image& image) { zero(f, sectorOf(middle(image).first + 5), image.end); }, Kind::Tear},
      {"SectorsLostAtRandom",
       [&](std::string& f, const Image& image) {
         std::mt19937 rng(7);
         std::bernoulli_distribution lost(0.2);
         for (uint32_t sector = image.start; sector < image.end; sector += 512) {
           if (lost(rng)) zero(f, sector, sector + 512);
         }
         // A header's sector, so that records are lost whatever the draw.
         zero(f, sectorOf(record(image, 3, 5).first), sectorOf(record(image, 3, 5).first) + 512);
       },
       Kind::Tear},
      // Bytes 10 and 20 of the image: the first record's size, the second's checksum.
      {"HeadSizeFlipped", [](std::string& f, const Image& image) { f[image.start + 10] ^= 0x20; }, Kind::Flip},
      {"SecondHeaderFlipped", [](std::string& f, const Image& image) { f[image.start + 20] ^= 0x20; }, Kind::Flip},
      {"MiddleSizeFlipped", [&](std::string& f, const Image& image) { f[middle(image).first + 10] ^= 0x20; },
       Kind::Flip},
      {"MiddlePayloadFlipped",
       [&](std::string& f, const Image& image) { f[middle(image).first + middle(image).second - 1] ^= 0x20; },
       Kind::Flip},
      // The header of the image's last record (an EndTx), and of a record whose value
      // holds a page of zeros (in the first pass, a plain one).
      {"LastHeaderFlipped", [](std::string& f, const Image& image) { f[image.records.back().first + 5] ^= 0x01; },
       Kind::Flip},
      {"ZeroPageHeaderFlipped", [&](std::string& f, const Image& image) { f[record(image, 10, 4).first + 9] ^= 0x04; },
       Kind::Flip},
      {"ImageLost", [](std::string& f, const Image& image) { f.resize(image.start); }, Kind::Lost, true},
  };
  const auto outcome = [](Trees trees, const Damage& damage) {
    switch (trees) {
      case Trees::NoState:
      case Trees::AtImageStart:
        return damage.kind == Kind::Flip ? Outcome::Refused : Outcome::Cut;
      case Trees::SequenceIndexPast:
      case Trees::KeyIndexPast:
        return Outcome::Refused;
      case Trees::PastImage:
        // No tree reads the image again; a log cut short of the trees' offset is not.
        return damage.shortens ? Outcome::Refused : Outcome::Whole;
    }
    return Outcome::Refused;
  };

  using Kept = std::map<std::string, std::pair<uint64_t, std::string>>;
  for (const bool zeroPages : {false, true}) {
    for (const Position& position : positions) {
      SCOPED_TRACE(std::string(position.name) + (zeroPages ? ", values with zero pages" : ""));
      FreshDirectory();
      Kept before, all;
      uint64_t seqno = 0;
      uint32_t start = 0, end = 0;
      const std::string segment = dir->Path() + "/wal/wal.1";
      {
        std::unique_ptr<Krill> krill = Open();
        auto commit = [&](const std::string& prefix, int batch, Kept& kept) {
          std::vector<Write> writes;
          for (int i = 0; i < 10; ++i) {
            const std::string key = prefix + std::to_string(i);
            std::string value = "value of " + key + std::string(40, 'v');
            if (zeroPages && batch >= 0 && holdsZeroPages(batch, i)) value += std::string(8192, '\0') + "end";
            if (holdsLongValue(batch, i)) value += std::string(3000, 'l');
            writes.push_back(set(key, ++seqno, value));
            kept[key] = {seqno, value};
          }
          Commit(*krill, 0, writes);
        };
        if (position.trees != Trees::NoState) {
          for (int batch = 0; batch < 3; ++batch) {
            commit("early" + std::to_string(batch) + "-", -1, before);
            SyncLog(*krill);
          }
          if (position.trees != Trees::PastImage) {
            ASSERT_TRUE(krill->Sync().IsOK());
          }
        }
        all = before;
        start = SyncLogEnd(*krill).SegOffset;
        for (int batch = 0; batch < 20; ++batch) commit("final" + std::to_string(batch) + "-", batch, all);
        end = SyncLogEnd(*krill).SegOffset;
        // One tree writes its state at the log's end, as its flush does when its state is
        // due before the other's.
        std::shared_ptr<KVStore> kvstore = Store(*krill, 0);
        const WALOffset endOffset{1, end};
        if (position.trees == Trees::SequenceIndexPast) PersistAt(*kvstore->seqIndex, endOffset, std::to_string(seqno));
        if (position.trees == Trees::KeyIndexPast) PersistAt(*kvstore->keyIndex, endOffset, std::to_string(seqno));
        if (position.trees == Trees::PastImage) {
          ASSERT_TRUE(krill->Sync().IsOK());
        }
        const bool keyPast = position.trees == Trees::KeyIndexPast || position.trees == Trees::PastImage;
        const bool seqPast = position.trees == Trees::SequenceIndexPast || position.trees == Trees::PastImage;
        EXPECT_EQ(kvstore->keyIndex->GetPersistedWALOffset(), (WALOffset{1, keyPast ? end : start}));
        EXPECT_EQ(kvstore->seqIndex->GetPersistedWALOffset(), (WALOffset{1, seqPast ? end : start}));
      }
      ASSERT_GT(end - start, 3u * 4096) << "the final image spans several pages";
      const std::string pristine = test::ReadRawFile(segment);
      ASSERT_EQ(pristine.size(), end) << "the final image ends the log";
      Image image{start, end, {}};
      for (uint32_t at = start;;) {
        uint32_t size = 0;
        for (int i = 3; i >= 0; --i) size = size << 8 | uint8_t(pristine[at + 8 + uint32_t(i)]);
        image.records.push_back({at, size});
        if (uint8_t(pristine[at + 12]) & 0x10) break;
        at += size;
      }
      ASSERT_EQ(image.records.size(), 20u * 12u);
      ASSERT_GT(record(image, 7, 6).second, 3000u);
      if (zeroPages) {
        const uint32_t page = (record(image, 10, 4).first + 4095) / 4096 * 4096;
        ASSERT_EQ(pristine.substr(page, 4096), std::string(4096, '\0'));
        ASSERT_LT(page + 4096, record(image, 10, 5).first) << "the record whose header is flipped holds a zero page";
      }

      for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        test::TempDir caseDir;
        std::filesystem::copy(dir->Path(), caseDir.Path(), std::filesystem::copy_options::recursive |
                                                               std::filesystem::copy_options::overwrite_existing);
        const std::string caseSegment = caseDir.Path() + "/wal/wal.1";
        std::string bytes = pristine;
        damage.apply(bytes, image);
        ASSERT_NE(bytes, pristine);
        test::WriteRawFile(caseSegment, bytes);
        const auto onDisk = test::DirectoryImage(caseDir.Path());

        test::CapturedLog caseLog;
        Krill::Config config = Config();
        config.Path = caseDir.Path();
        config.ExternalSpdLogger = caseLog.logger;
        const Outcome expected = outcome(position.trees, damage);
        const Kept& kept = expected == Outcome::Cut ? before : all;
        {
          Krill krill(config);
          Status s = krill.Open();
          if (expected == Outcome::Refused) {
            EXPECT_EQ(s.ErrorCode(), Status::Corruption) << s.String();
            if (position.trees == Trees::PastImage && damage.kind == Kind::Lost) {
              // The log ends below every tree's offset, which is refused before any is read.
              EXPECT_EQ(s.Message().rfind("WAL tail offset - ", 0), 0u) << s.String();
            } else {
              EXPECT_NE(s.Message().find(caseSegment), std::string::npos) << s.String();
            }
            EXPECT_EQ(test::ImageDifference(onDisk, test::DirectoryImage(caseDir.Path())), "");
            continue;
          }
          if (!s.IsOK()) {
            ADD_FAILURE() << s.String();
            continue;
          }
          EXPECT_EQ(test::ReadRawFile(caseSegment).size(), expected == Outcome::Cut ? start : bytes.size());
          ExpectDocuments(krill, kept);
          Commit(krill, 0, {set("after", seqno + 1, "w")});
          SyncLog(krill);
        }
        Krill krill(config);
        Status s = krill.Open();
        if (!s.IsOK()) {
          ADD_FAILURE() << "reopen: " << s.String();
          continue;
        }
        Kept afterReopen = kept;
        afterReopen["after"] = {seqno + 1, "w"};
        ExpectDocuments(krill, afterReopen);
      }
    }
  }
}

// ---- Failures -------------------------------------------------------------------------------

TEST_F(RecoveryTest, EachFailureHasItsText) {
  struct Case {
    const char* name;
    // Damages the instance before the reopen; returns the expected status text.
    std::function<std::string(Krill&, KVStore&)> damage;
    std::function<void(Krill::Config&)> configure;
  };
  const std::vector<Case> cases = {
      {"a tree persisted an offset before the log's start",
       [this](Krill&, KVStore& kvstore) {
         PersistAt(*kvstore.seqIndex, WALOffset{0, 5}, "1");
         // The message names the kvstore's directory and the log's first segment.
         return "Corruption: KVStore-0 corrupted. It recovered to offset 0:5 but start WALOffset is 1:0 (" +
                dir->File("kvstore-0/rev-000000001") + ", log starts at " + dir->File("wal/wal.1") + ")";
       },
       nullptr},
      {"the log's tail lies before the trees' offsets",
       [this](Krill& krill, KVStore& kvstore) {
         for (LSMTree* tree : {kvstore.keyIndex.get(), kvstore.seqIndex.get(), kvstore.localIndex.get()}) {
           PersistAt(*tree, WALOffset{1, 999999936}, "1");
         }
         WALOffset tail;
         Impl(krill).wal->GetTailOffset(tail);
         tail.SegOffset = static_cast<uint32_t>((tail.SegOffset + 4095) / 4096 * 4096);
         return "Corruption: WAL tail offset - " + tail.String() +
                " behind kvstore start offset - 1:999999936 (log ends in " + dir->File("wal/wal.1") + ", " +
                dir->File("kvstore-0/rev-000000001") + " needs it from 1:999999936)";
       },
       nullptr},
      {"the log cannot be mapped",
       [](Krill&, KVStore&) {
         return std::string("Failed to initialize wal iterator :IOError: WALIterator:Error mmap(IOError: injected fault)");
       },
       [](Krill::Config& config) {
         auto injector = std::make_shared<test::FaultInjector>();
         injector->OnlyPaths("/wal/");
         // The log's one segment is mapped once by its open, then by the iterator.
         injector->FailNth(test::FaultInjector::Op::Mmap, 2);
         config.FileConstructor = test::FaultFileConstructor(injector);
       }},
      {"the first batch's payload is malformed",
       [](Krill& krill, KVStore& kvstore) {
         const WALOffset at = AddRecord(*Impl(krill).wal, Record{WAL::BeginTx, {"abc"}});
         for (LSMTree* tree : {kvstore.keyIndex.get(), kvstore.seqIndex.get(), kvstore.localIndex.get()}) {
           PersistAt(*tree, at, "1");
         }
         return "Failed to initialize wal iterator :Corruption: log record at " + at.String() +
                ": log record BeginTx: kvstore id of 3 bytes";
       },
       nullptr},
      {"a later batch's payload is malformed",
       [](Krill& krill, KVStore&) {
         Commit(krill, 0, {set("b", 2)});
         WAL& wal = *Impl(krill).wal;
         char idBytes[2];
         EXPECT_TRUE(wal.BeginTxn(encodeKVStoreID(0, idBytes)).IsOK());
         // An Insert has three pieces.
         const WALOffset at = AddRecord(wal, Record{WAL::Insert, {"k", "m"}});
         return "Corruption: log record at " + at.String() + ": log record Insert: 2 pieces, expected 3";
       },
       nullptr},
      {"the rolled-back-to commit point does not exist",
       [](Krill& krill, KVStore&) {
         LogBatch(krill, 0, {rollbackRecord("1", encodeRollbackOffset(WALOffset{1, 0}))}, 1);
         return std::string("NotFound: Matching persistent snapshot does not exist.");
       },
       nullptr},
      {"a rollback offset that is not a log offset",
       [](Krill& krill, KVStore&) {
         LogBatch(krill, 0, {rollbackRecord("1", "{\"SegID\":-1}")}, 1);
         return std::string("Corruption: rollback offset '{\"SegID\":-1}' is not a log offset");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDirectory();
    std::string expected;
    {
      std::unique_ptr<Krill> krill = Open();
      Commit(*krill, 0, {set("a", 1)});
      std::shared_ptr<KVStore> kvstore = Store(*krill, 0);
      expected = c.damage(*krill, *kvstore);
      kvstore.reset();
      SyncLog(*krill);
    }
    Krill::Config config = Config();
    if (c.configure) c.configure(config);
    Krill krill(config);
    EXPECT_EQ(krill.Open().String(), expected);
  }
}

// Replay fails after the log's verdict: the torn tail behind the failing batch is still
// in the file, as is everything else.
TEST_F(RecoveryTest, AnOpenRefusedDuringReplayLeavesTheTornTailInPlace) {
  std::string segment;
  {
    std::unique_ptr<Krill> krill = Open();
    Commit(*krill, 0, {set("a", 1)});
    LogBatch(*krill, 0, {rollbackRecord("1", encodeRollbackOffset(WALOffset{1, 0}))}, 1);
    const WALOffset flushed = SyncLogEnd(*krill);
    segment = dir->Path() + "/wal/wal." + std::to_string(flushed.SegID);
    Commit(*krill, 0, {set("b", 2, std::string(3000, 'b'))});
    SyncLog(*krill);
    const uint64_t size = std::filesystem::file_size(segment);
    ASSERT_GT(size, flushed.SegOffset);
    // The crash cut the last image's write short.
    std::filesystem::resize_file(segment, flushed.SegOffset + (size - flushed.SegOffset) / 2);
  }
  const auto before = test::DirectoryImage(dir->Path());
  Krill krill(Config());
  EXPECT_EQ(krill.Open().String(), "NotFound: Matching persistent snapshot does not exist.");
  EXPECT_EQ(test::ImageDifference(before, test::DirectoryImage(dir->Path())), "");
}

TEST_F(RecoveryTest, FailedBeginTxnDuringReplayIsReported) {
  {
    std::unique_ptr<Krill> krill = Open();
    for (uint64_t i = 1; i <= 3; ++i) Commit(*krill, 0, {set(keyOf(i), i, std::string(2000, 'x'))});
    SyncLog(*krill);
  }
  // Every replayed batch fills the write budget, so the flush rule flushes after the
  // first; that flush fails and the next BeginTxn retries it and fails too.
  Krill::Config config = Config();
  config.MaxWriteCacheSize = 1;
  // With one memory table per tree a flush request waits for the flush before it
  // returns, so the failure is there when the next batch begins.
  config.LSMNumMemtables = 1;
  auto injector = std::make_shared<test::FaultInjector>();
  injector->OnlyPaths("sstable");
  injector->FailAlways(test::FaultInjector::Op::Write);
  config.FileConstructor = test::FaultFileConstructor(injector);
  Krill krill(config);
  Status s = krill.Open();
  EXPECT_FALSE(s.IsOK());
  EXPECT_NE(log.Text().find("[critical] Krill::recovery kvid:0 BeginTxn failed - "), std::string::npos) << s.String();
}

// ---- Flushes during replay -------------------------------------------------------------------

TEST_F(RecoveryTest, ReplayFlushesAKVStoreWhoseMemoryTablesFillTheWriteBudget) {
  Krill::Config config = Config();
  config.MaxWriteCacheSize = 64 << 10;
  {
    std::unique_ptr<Krill> krill = Open(config);
    for (uint64_t i = 1; i <= 40; ++i) Commit(*krill, 0, {set(keyOf(i), i, std::string(8000, 'x'))});
    SyncLog(*krill);
  }
  std::unique_ptr<Krill> krill = Open(config);
  std::shared_ptr<KVStore> kvstore = Store(*krill, 0);
  // Waiting for this flush waits for every one queued before it.
  kvstore->seqIndex->Flush(FlushMode::SyncWhenDue, true, nullptr);
  // Replay's own flushes, then the one at the end of recovery.
  EXPECT_GE(kvstore->seqIndex->GetStats().NTablesCreated, 3u);
  for (uint64_t i = 1; i <= 40; ++i) EXPECT_EQ(Doc(*krill, 0, keyOf(i)), std::string(8000, 'x'));
  EXPECT_EQ(MaxSeqno(*krill, 0), 40u);
}

}  // namespace
}  // namespace krill

namespace krill {
namespace {

using namespace std::string_view_literals;
using test::metaOf;

// A value of tens of MiB, far past any buffer or block size, with bytes that differ
// along its length so that a shifted or cut copy shows.
std::string largeValue(size_t size, uint32_t seed) {
  std::string value(size, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    value[i] = static_cast<char>(x >> 24);
  }
  return value;
}

// The whole road of a large value: logged, put into the memory tables, then either
// replayed from the log at the next open or written into a table and read from it; as a
// separated value and as an inline one, beside small documents of the same batches.
TEST(LargeValueTest, RoundTripsThroughReplayAndThroughATable) {
  struct Case {
    const char* name;
    bool syncTables;  // false: only the log is synced, so the reopen replays it
    bool separable;
  };
  const Case cases[] = {
      {"replayed, separated", false, true},
      {"replayed, inline", false, false},
      {"from a table, separated", true, true},
      {"from a table, inline", true, false},
  };
  const size_t size = 24u << 20;
  const std::string first = largeValue(size, 1);
  const std::string second = largeValue(size + 4097, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Krill::Config config = test::engineConfig(dir.Path());
    if (!c.separable) config.IsValueSeparable = [](const Slice&) { return false; };
    {
      Krill krill(config);
      ASSERT_TRUE(krill.Open().IsOK());
      uint64_t seqno = 0;
      for (const std::string* value : {&first, &second}) {
        std::unique_ptr<Krill::CommitBatch> batch;
        ASSERT_TRUE(krill.NewCommitBatch(1, batch, 1).IsOK());
        ASSERT_TRUE(batch->Set("a"sv, metaOf(++seqno), "small before"sv).IsOK());
        ASSERT_TRUE(batch->Set("big"sv, metaOf(++seqno), Slice(*value)).IsOK());
        ASSERT_TRUE(batch->Set("c"sv, metaOf(++seqno), "small after"sv).IsOK());
        ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
      }
      ASSERT_TRUE((c.syncTables ? krill.Sync() : krill.SyncCommitBatches(true)).IsOK());
    }
    Krill krill(config);
    ASSERT_TRUE(krill.Open().IsOK());
    Krill::FetchBuffer keyBuf, seqBuf;
    Slice meta, value;
    bool found = false;
    ASSERT_TRUE(krill.Get(1, "big"sv, keyBuf, seqBuf, meta, value, found).IsOK());
    ASSERT_TRUE(found);
    EXPECT_EQ(meta.View(), metaOf(5));
    ASSERT_EQ(value.size, second.size());
    EXPECT_TRUE(value.View() == second) << "the large value read back differs";
    for (auto [key, expected] : {std::pair{"a"sv, "small before"sv}, std::pair{"c"sv, "small after"sv}}) {
      ASSERT_TRUE(krill.Get(1, key, keyBuf, seqBuf, meta, value, found).IsOK());
      ASSERT_TRUE(found);
      EXPECT_EQ(value.View(), expected);
    }
    uint64_t maxSeqno = 0;
    ASSERT_TRUE(krill.GetMaxSeqno(1, maxSeqno).IsOK());
    EXPECT_EQ(maxSeqno, 6u);
  }
}

}  // namespace
}  // namespace krill
