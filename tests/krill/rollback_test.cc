// Commit points and rollback through the facade: the point chosen, the data afterwards,
// the documents reported to the host, the logged rollback and its replay, the
// refusals, and a rollback that fails after it was logged.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "krill/batch_iterator.h"
#include "krill/krill_impl.h"
#include "krill/sync_manager.h"
#include "krill/value.h"
#include "krill/wal_records.h"
#include "support/fault_file.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

std::string metaOf(uint64_t seqno) {
  std::string meta(8, '\0');
  for (int i = 7; i >= 0; --i, seqno >>= 8) meta[i] = static_cast<char>(seqno & 0xff);
  return meta;
}

// Values long enough to live in the sequence index, so that a retired sequence record
// shows in Get.
std::string valueOf(const std::string& name) { return name + std::string(40, '.'); }

std::string numbered(const char* name, uint64_t n) {
  std::string out(name);
  out += std::to_string(n);
  return out;
}

struct Write {
  enum Kind { Set, Delete, SetLocal } kind;
  std::string key;
  uint64_t seqno = 0;
  std::string value;
};
Write set(std::string key, uint64_t seqno) {
  std::string value = valueOf(key + std::to_string(seqno));
  return {Write::Set, std::move(key), seqno, std::move(value)};
}
Write del(std::string key, uint64_t seqno) { return {Write::Delete, std::move(key), seqno, ""}; }
Write setLocal(std::string key, std::string value) { return {Write::SetLocal, std::move(key), 0, std::move(value)}; }

class RollbackTest : public ::testing::Test {
 protected:
  Krill::Config Config() {
    Krill::Config config = test::engineConfig(dir->Path());
    config.ExternalSpdLogger = log.logger;
    config.FileConstructor = test::FaultFileConstructor(injector);
    return config;
  }
  void Open(const Krill::Config& config) {
    krill.reset();
    krill = std::make_unique<Krill>(config);
    Status s = krill->Open();
    ASSERT_TRUE(s.IsOK()) << s.String();
  }
  void Open() { Open(Config()); }

  Krill::Impl& Impl() { return KrillTestAccess::Impl(*krill); }
  std::shared_ptr<KVStore> Store(uint16_t id = 0) { return Impl().getKVStore(id).second; }

  void Commit(const std::vector<Write>& writes, uint16_t id = 0) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(id, batch, 1).IsOK());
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
      }
    }
    ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  }

  std::optional<std::string> Doc(const std::string& key, uint16_t id = 0) {
    Krill::FetchBuffer keyBuf, seqBuf;
    Slice meta, value;
    bool found = false;
    Status s = krill->Get(id, key, keyBuf, seqBuf, meta, value, found);
    EXPECT_TRUE(s.IsOK()) << s.String();
    if (!found) return std::nullopt;
    return value.ToString();
  }
  std::optional<std::string> Local(const std::string& key, uint16_t id = 0) {
    Krill::FetchBuffer buf;
    Slice value;
    bool found = false;
    EXPECT_TRUE(krill->GetLocal(id, key, buf, value, found).IsOK());
    if (!found) return std::nullopt;
    return value.ToString();
  }
  // Documents by sequence number through the by-sequence scan.
  std::map<uint64_t, std::string> BySeqno(uint16_t id = 0) {
    std::map<uint64_t, std::string> out;
    std::unique_ptr<Krill::SeqIterator> it = krill->NewSeqIterator(id);
    for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) {
      Slice key, meta, value;
      uint64_t seqno = 0;
      it->GetRecord(key, meta, value, seqno);
      out[seqno] = key.ToString();
    }
    EXPECT_TRUE(it->GetStatus().IsOK());
    return out;
  }
  uint64_t MaxSeqno(uint16_t id = 0) {
    uint64_t seqno = 0;
    EXPECT_TRUE(krill->GetMaxSeqno(id, seqno).IsOK());
    return seqno;
  }

  // Two commit points: P1 "2" after {a:1, b:2, l=one}, P2 "5" after {a:3, c:4, e:5,
  // l=two}; then {e:6 (the document at P2's commit id, changed), d:7, a deleted at 8}.
  void WriteHistory() {
    Commit({set("a", 1), set("b", 2), setLocal("l", "one")});
    ASSERT_TRUE(krill->NewPersistentSnapshot(0).IsOK());
    Commit({set("a", 3), set("c", 4), set("e", 5), setLocal("l", "two")});
    ASSERT_TRUE(krill->NewPersistentSnapshot(0).IsOK());
    Commit({set("e", 6), set("d", 7), del("a", 8)});
  }

  // Rolls back to the point found for seqno; returns, per reported key, the highest
  // sequence number reported (a key may come more than once when an older version of
  // it has not been retired yet) and checks every report lies above the commit id.
  std::map<std::string, uint64_t> RollBack(uint64_t seqno, uint64_t commitId, uint16_t id = 0) {
    std::map<std::string, uint64_t> reported;
    Status s = krill->Rollback(id, seqno, [&](const Slice& key, uint64_t at, std::shared_ptr<Snapshot>& keySnapshot,
                                              std::shared_ptr<Snapshot>& seqSnapshot) {
      EXPECT_GT(at, commitId) << key.ToString();
      EXPECT_NE(keySnapshot, nullptr);
      EXPECT_NE(seqSnapshot, nullptr);
      uint64_t& highest = reported[key.ToString()];
      highest = std::max(highest, at);
    });
    EXPECT_TRUE(s.IsOK()) << s.String();
    return reported;
  }

  void FreshDirectory() {
    krill.reset();
    dir = std::make_unique<test::TempDir>();
  }

  std::unique_ptr<test::TempDir> dir = std::make_unique<test::TempDir>();
  test::CapturedLog log;
  std::shared_ptr<test::FaultInjector> injector = std::make_shared<test::FaultInjector>();
  std::unique_ptr<Krill> krill;
};

TEST_F(RollbackTest, RollbackToTheNewestAndToAnOlderPoint) {
  struct Case {
    const char* name;
    uint64_t seqno;
    uint64_t commitId;
    std::map<std::string, std::string> documents;
    std::string local;
    std::map<std::string, uint64_t> reported;
  };
  const std::vector<Case> cases = {
      {"newest point",
       7,
       5,
       {{"a", valueOf("a3")}, {"b", valueOf("b2")}, {"c", valueOf("c4")}, {"e", valueOf("e5")}},
       "two",
       {{"e", 6}, {"d", 7}, {"a", 8}}},
      {"older point",
       4,
       2,
       {{"a", valueOf("a1")}, {"b", valueOf("b2")}},
       "one",
       {{"a", 8}, {"c", 4}, {"e", 6}, {"d", 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDirectory();
    Open();
    WriteHistory();
    if (HasFatalFailure()) return;

    bool found = false;
    Krill::CommitPoint point;
    ASSERT_TRUE(krill->GetRollbackPoint(0, c.seqno, found, point).IsOK());
    ASSERT_TRUE(found);
    EXPECT_EQ(point.meta, std::to_string(c.commitId));

    EXPECT_EQ(RollBack(c.seqno, c.commitId), c.reported);
    for (const std::string key : {"a", "b", "c", "d", "e"}) {
      auto expected = c.documents.find(key);
      EXPECT_EQ(Doc(key), expected == c.documents.end() ? std::nullopt : std::optional(expected->second)) << key;
    }
    EXPECT_EQ(Local("l"), c.local);
    std::map<uint64_t, std::string> bySeqno;
    for (const auto& [key, value] : c.documents) bySeqno[std::stoull(value.substr(1, value.find('.') - 1))] = key;
    EXPECT_EQ(BySeqno(), bySeqno);
    EXPECT_EQ(MaxSeqno(), c.commitId);

    // The next batch must go above the commit id; numbers the rolled-back history used
    // are free again.
    {
      std::unique_ptr<Krill::CommitBatch> batch;
      ASSERT_TRUE(krill->NewCommitBatch(0, batch, 1).IsOK());
      EXPECT_EQ(batch->Set(std::string("x"), metaOf(c.commitId), std::string("v")).ErrorCode(), Status::Invalid);
      ASSERT_TRUE(krill->AbortCommitBatch(std::move(batch), false).IsOK());
    }
    Commit({set("x", c.commitId + 1)});
    EXPECT_EQ(Doc("x"), valueOf("x" + std::to_string(c.commitId + 1)));

    // The rollback and the batch after it survive a restart without a sync.
    ASSERT_TRUE(KrillTestAccess::Impl(*krill).wal->Sync().IsOK());
    Open();
    for (const std::string key : {"a", "b", "c", "d", "e"}) {
      auto expected = c.documents.find(key);
      EXPECT_EQ(Doc(key), expected == c.documents.end() ? std::nullopt : std::optional(expected->second)) << key;
    }
    EXPECT_EQ(Doc("x"), valueOf("x" + std::to_string(c.commitId + 1)));
    EXPECT_EQ(MaxSeqno(), c.commitId + 1);
  }
}

TEST_F(RollbackTest, RollbackIsLoggedAsItsOwnTransaction) {
  for (const bool enableWAL : {true, false}) {
    SCOPED_TRACE(enableWAL ? "with the log" : "without the log");
    FreshDirectory();
    Krill::Config config = Config();
    config.EnableWAL = enableWAL;
    Open(config);
    WriteHistory();
    if (HasFatalFailure()) return;
    bool found = false;
    Krill::CommitPoint point;
    ASSERT_TRUE(krill->GetRollbackPoint(0, 5, found, point).IsOK());
    ASSERT_TRUE(found);
    ASSERT_TRUE(krill->Rollback(0, 5, nullptr).IsOK());
    EXPECT_EQ(Doc("d"), std::nullopt);

    std::vector<std::vector<KrillBatchIterator::Operation>> rollbacks;
    KrillBatchIterator batches(Impl().wal, WALOffset{}, Impl().logger);
    for (; batches.Valid(); batches.Next()) {
      uint16_t id = 1;
      std::vector<KrillBatchIterator::Operation> batch;
      WALOffset end;
      batches.GetBatch(id, batch, end);
      EXPECT_EQ(id, 0);
      if (batch.size() == 3 && batch[1].type == WAL::Rollback) rollbacks.push_back(batch);
    }
    if (!enableWAL) {
      EXPECT_TRUE(rollbacks.empty());
      continue;
    }
    ASSERT_EQ(rollbacks.size(), 1u);
    EXPECT_EQ(rollbacks[0][0].type, WAL::BeginTx);
    EXPECT_EQ(rollbacks[0][1].key.ToString(), "5");
    EXPECT_EQ(rollbacks[0][1].value.ToString(), encodeRollbackOffset(point.offset));
    EXPECT_EQ(rollbacks[0][1].value.ToString(), "{\"SegID\":" + std::to_string(point.offset.SegID) +
                                                    ",\"SegOffset\":" + std::to_string(point.offset.SegOffset) + "}");
    EXPECT_EQ(rollbacks[0][2].type, WAL::EndTx);
  }
}

TEST_F(RollbackTest, PointsNotHeldByAllThreeTreesOrAboveTheNumberAreNotFound) {
  Open();
  Commit({set("a", 1)});
  ASSERT_TRUE(krill->NewPersistentSnapshot(0).IsOK());
  Commit({set("a", 2)});
  // A commit point of the key and sequence index only.
  ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
  std::shared_ptr<KVStore> kvstore = Store();
  ASSERT_TRUE(kvstore->keyIndex->NewPersistentSnapshot().IsOK());
  ASSERT_TRUE(kvstore->seqIndex->NewPersistentSnapshot().IsOK());
  kvstore.reset();
  // Above the highest number the current state would be the point.
  Commit({set("c", 3)});

  bool found = true;
  Krill::CommitPoint point{"x", WALOffset{7, 7}};
  ASSERT_TRUE(krill->GetRollbackPoint(0, 0, found, point).IsOK());
  EXPECT_FALSE(found);
  EXPECT_EQ(point.meta, "0");
  EXPECT_EQ(point.offset, (WALOffset{0, 0}));
  ASSERT_TRUE(krill->GetRollbackPoint(0, 2, found, point).IsOK());
  EXPECT_TRUE(found);
  EXPECT_EQ(point.meta, "1");

  Status s = krill->Rollback(0, 0, nullptr);
  EXPECT_EQ(s.ErrorCode(), Status::NotFound);
  EXPECT_EQ(s.Message(), "Rollback point not found, please reset kvstore");
  EXPECT_EQ(Doc("a"), valueOf("a2"));
  EXPECT_EQ(MaxSeqno(), 3u);
  EXPECT_EQ(krill->Rollback(9, 2, nullptr).ErrorCode(), Status::NotExists);
  EXPECT_EQ(krill->NewPersistentSnapshot(9).ErrorCode(), Status::NotExists);
  EXPECT_EQ(krill->GetRollbackPoint(9, 2, found, point).ErrorCode(), Status::NotExists);
  // Still writable: nothing was logged.
  Commit({set("b", 4)});
}

// A point GetRollbackPoint reports is one Rollback returns to exactly. The state a sync
// leaves in every tree is a checkpoint the next sync replaces (a rollback syncs first),
// not a commit point.
TEST_F(RollbackTest, AReportedPointIsTheOneTheRollbackReturnsTo) {
  struct Case {
    const char* name;
    bool fullSync;
  };
  for (const Case& c : {Case{"after Sync", true}, Case{"after a forced sync cycle", false}}) {
    SCOPED_TRACE(c.name);
    FreshDirectory();
    Open();
    for (uint64_t n = 1; n <= 5; ++n) Commit({set(numbered("a", n), n)});
    ASSERT_TRUE(krill->NewPersistentSnapshot(0).IsOK());
    for (uint64_t n = 6; n <= 10; ++n) Commit({set(numbered("b", n), n)});
    ASSERT_TRUE((c.fullSync ? krill->Sync() : krill->SyncCommitBatches(true)).IsOK());
    for (uint64_t n = 11; n <= 15; ++n) Commit({set(numbered("c", n), n)});
    ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());

    bool found = false;
    Krill::CommitPoint point;
    ASSERT_TRUE(krill->GetRollbackPoint(0, 10, found, point).IsOK());
    ASSERT_TRUE(found);
    EXPECT_EQ(point.meta, "5");
    const uint64_t commitId = std::stoull(point.meta);
    RollBack(10, commitId);
    EXPECT_EQ(MaxSeqno(), commitId);
    std::map<uint64_t, std::string> expected;
    for (uint64_t n = 1; n <= commitId; ++n) expected[n] = numbered("a", n);
    EXPECT_EQ(BySeqno(), expected);
  }
}

// A sync cycle's point whose key-index state still waits for a delta write is no point
// yet: GetRollbackPoint names the one before it. The rollback's own sync writes the
// waiting state, completing the newer point, and must still return to the named one.
TEST_F(RollbackTest, ARollbackReturnsToTheNamedPointWhileANewerOneWaitsForItsDeltas) {
  for (const bool withLog : {true, false}) {
    SCOPED_TRACE(withLog ? "with the log" : "without the log");
    FreshDirectory();
    Krill::Config config = Config();
    config.EnableWAL = withLog;
    config.CommitPointInterval = std::chrono::milliseconds(0);
    krill = std::make_unique<Krill>(config);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> millis{0};
    Impl().steadyNow = [&] { return start + std::chrono::milliseconds(millis.load()); };
    ASSERT_TRUE(krill->Open().IsOK());
    for (uint64_t n = 1; n <= 5; ++n) Commit({set(numbered("a", n), n)});
    ASSERT_TRUE(krill->NewPersistentSnapshot(0).IsOK());
    for (uint64_t n = 6; n <= 10; ++n) Commit({set(numbered("b", n), n)});

    // A delta write under way: the key-index state of the cycle's point waits for it,
    // the other two trees write theirs.
    SyncManager& tokens = *Store()->syncManager;
    const int64_t token = tokens.BeginFlush();
    millis = 1;
    ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
    ASSERT_EQ(Store()->keyIndex->GetNumPendingPersistentSnapshots(), 1u);
    tokens.CompleteFlush(token);
    for (uint64_t n = 11; n <= 15; ++n) Commit({set(numbered("c", n), n)});

    bool found = false;
    Krill::CommitPoint point;
    ASSERT_TRUE(krill->GetRollbackPoint(0, 12, found, point).IsOK());
    ASSERT_TRUE(found);
    ASSERT_EQ(point.meta, "5");

    EXPECT_EQ(RollBack(12, 5).size(), 10u);
    EXPECT_EQ(MaxSeqno(), 5u);
    std::map<uint64_t, std::string> expected;
    for (uint64_t n = 1; n <= 5; ++n) expected[n] = numbered("a", n);
    EXPECT_EQ(BySeqno(), expected);
    EXPECT_EQ(Doc("b10"), std::nullopt);
    EXPECT_EQ(Doc("a5"), valueOf("a55"));
  }
}

// The rollback's own sync cycle takes no commit point, even when one is due: with every
// point kept in use, it would evict the oldest, the one asked for.
TEST_F(RollbackTest, TheRollbacksOwnSyncEvictsNoPoint) {
  Krill::Config config = Config();
  config.MaxCommitPoints = 2;
  config.CommitPointInterval = std::chrono::milliseconds(0);
  krill = std::make_unique<Krill>(config);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> millis{0};
  Impl().steadyNow = [&] { return start + std::chrono::milliseconds(millis.load()); };
  ASSERT_TRUE(krill->Open().IsOK());
  Commit({set("a", 1)});
  ASSERT_TRUE(krill->NewPersistentSnapshot(0).IsOK());
  Commit({set("a", 2)});
  ASSERT_TRUE(krill->NewPersistentSnapshot(0).IsOK());
  Commit({set("a", 3)});
  millis = 1;

  bool found = false;
  Krill::CommitPoint point;
  ASSERT_TRUE(krill->GetRollbackPoint(0, 1, found, point).IsOK());
  ASSERT_TRUE(found);
  EXPECT_EQ(point.meta, "1");
  EXPECT_EQ(RollBack(1, 1), (std::map<std::string, uint64_t>{{"a", 3}}));
  EXPECT_EQ(Doc("a"), valueOf("a1"));
  EXPECT_EQ(MaxSeqno(), 1u);
}

// Once NewPersistentSnapshot returns, its point is found, and a kill cannot take it: the
// key index's state, which waits for the deltas of the versions its flushes retire, is
// written before the call returns. Superseded versions are left to garbage collection,
// so every flush of the key index retires some.
TEST_F(RollbackTest, AnAcknowledgedPointIsFoundAtOnceAndAfterAReopen) {
  Krill::Config config = Config();
  config.EnableUpdateStatusForSet = false;
  config.MaxKVStoreLSDBufferSize = 64;
  config.MaxPendingCommitPoints = 100;
  Open(config);
  uint64_t seqno = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Write> writes;
    for (int k = 0; k < 4; ++k) writes.push_back(set(numbered("k", (round + k) % 6), ++seqno));
    Commit(writes);
    if (round % 4 == 1) {
      ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
    }
    if (round % 3 != 2) continue;
    ASSERT_TRUE(krill->NewPersistentSnapshot(0).IsOK());
    bool found = false;
    Krill::CommitPoint point;
    ASSERT_TRUE(krill->GetRollbackPoint(0, seqno, found, point).IsOK());
    ASSERT_TRUE(found);
    ASSERT_EQ(point.meta, std::to_string(seqno));
    if (round % 15 != 14) continue;
    // A reopen without a sync finds the same point.
    krill.reset();
    Open(config);
    ASSERT_TRUE(krill->GetRollbackPoint(0, seqno, found, point).IsOK());
    ASSERT_TRUE(found);
    ASSERT_EQ(point.meta, std::to_string(seqno));
  }
}

TEST_F(RollbackTest, ReadOnlyInstancesRefuse) {
  Open();
  WriteHistory();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(krill->Sync().IsOK());
  krill.reset();
  Krill::Config config = Config();
  config.ReadOnly = true;
  Open(config);
  Status s = krill->NewPersistentSnapshot(0);
  EXPECT_EQ(s.ErrorCode(), Status::ReadOnly);
  EXPECT_EQ(s.Message(), "No NewPersistentSnapshot in ReadOnly mode.");
  s = krill->Rollback(0, 5, nullptr);
  EXPECT_EQ(s.ErrorCode(), Status::ReadOnly);
  EXPECT_EQ(s.Message(), "No Rollback in ReadOnly mode.");
  s = Impl().writeRollbackRecord(0, Krill::CommitPoint{"5", WALOffset{}});
  EXPECT_EQ(s.ErrorCode(), Status::ReadOnly);
  EXPECT_EQ(s.Message(), "No writeRollbackRecord in ReadOnly mode.");
  // The listing is a read.
  bool found = false;
  Krill::CommitPoint point;
  ASSERT_TRUE(krill->GetRollbackPoint(0, 5, found, point).IsOK());
  EXPECT_TRUE(found);
  EXPECT_EQ(Doc("d"), valueOf("d7"));
}

// Deltas buffered while a rollback runs describe the history it removes: written into
// the restored sequence index, one would retire a record that is live again.
TEST_F(RollbackTest, DeltasOfTheRemovedHistoryAreDropped) {
  for (const bool syncQueue : {true, false}) {
    SCOPED_TRACE(syncQueue ? "sync queue on" : "sync queue off");
    FreshDirectory();
    Krill::Config config = Config();
    config.EnableLSDSyncQueue = syncQueue;
    Open(config);
    WriteHistory();
    if (HasFatalFailure()) return;
    std::shared_ptr<KVStore> kvstore = Store();
    bool added = false;
    Status s = krill->Rollback(0, 5, [&](const Slice&, uint64_t, std::shared_ptr<Snapshot>&, std::shared_ptr<Snapshot>&) {
      if (added) return;
      added = true;
      // a@3 is live at the point; garbage collection of the newer history retires it.
      auto chunk = std::make_unique<std::vector<DocSequence>>();
      chunk->push_back(DocSequence{3, static_cast<uint32_t>(valueOf("a3").size())});
      kvstore->docSeqManager->Add(std::move(chunk));
    });
    ASSERT_TRUE(s.IsOK()) << s.String();
    EXPECT_EQ(kvstore->docSeqManager->BufferedEntries(), 0u);
    if (kvstore->syncManager) {
      EXPECT_EQ(kvstore->syncManager->Size(), 0u);
    }
    kvstore.reset();
    ASSERT_TRUE(krill->Sync().IsOK());
    EXPECT_EQ(Doc("a"), valueOf("a3"));
    EXPECT_EQ(BySeqno(), (std::map<uint64_t, std::string>{{2, "b"}, {3, "a"}, {4, "c"}, {5, "e"}}));
    // The delta manager writes again after the rollback.
    Commit({set("a", 6)});
    ASSERT_TRUE(krill->Sync().IsOK());
    EXPECT_EQ(Doc("a"), valueOf("a6"));
  }
}

// The local index's rollback state cannot be written: the key and sequence indexes are
// rolled back, the local index is not, and the record is in the log.
TEST_F(RollbackTest, RollbackFailingAfterItWasLoggedClosesTheKVStoreUntilAReopen) {
  Open();
  WriteHistory();
  if (HasFatalFailure()) return;
  Commit({set("z", 9)}, 1);
  Status s = krill->Rollback(0, 5, [&](const Slice&, uint64_t, std::shared_ptr<Snapshot>&, std::shared_ptr<Snapshot>&) {
    // Everything is synced and logged by now: only the trees' rollback remains.
    injector->OnlyPaths("kvstore-0/rev-000000001/localIndex/state.");
    injector->FailAlways(test::FaultInjector::Op::Write);
  });
  EXPECT_FALSE(s.IsOK());
  injector->Clear();

  // Readers find read snapshots.
  {
    std::shared_ptr<KVStore> kvstore = Store();
    std::lock_guard<std::mutex> lock(kvstore->snapshotMutex);
    EXPECT_NE(kvstore->keySnapshot, nullptr);
    EXPECT_NE(kvstore->seqSnapshot, nullptr);
    EXPECT_NE(kvstore->localSnapshot, nullptr);
  }
  EXPECT_EQ(Doc("d"), std::nullopt);
  EXPECT_EQ(BySeqno(), (std::map<uint64_t, std::string>{{2, "b"}, {3, "a"}, {4, "c"}, {5, "e"}}));
  int ranged = 0;
  ASSERT_TRUE(krill->GetRange(0, Slice(), Slice(), [&](Slice&, Slice&, Slice&) { ++ranged; }, true, 0).IsOK());
  EXPECT_EQ(ranged, 4);

  // Writers are refused until a reopen; other kvstores go on.
  std::unique_ptr<Krill::CommitBatch> batch;
  s = krill->NewCommitBatch(0, batch, 1);
  EXPECT_FALSE(s.IsOK());
  EXPECT_NE(s.Message().find("reopen the instance to complete the rollback"), std::string::npos) << s.String();
  EXPECT_EQ(batch, nullptr);
  EXPECT_FALSE(krill->NewPersistentSnapshot(0).IsOK());
  EXPECT_FALSE(krill->Rollback(0, 2, nullptr).IsOK());
  Commit({set("z", 10)}, 1);
  ASSERT_TRUE(krill->Sync().IsOK());
  ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());

  // The reopen replays the rollback into the local index.
  Open();
  EXPECT_EQ(Local("l"), "two");
  EXPECT_EQ(Doc("a"), valueOf("a3"));
  EXPECT_EQ(Doc("d"), std::nullopt);
  EXPECT_EQ(Doc("z", 1), valueOf("z10"));
  EXPECT_EQ(MaxSeqno(), 5u);
  Commit({set("d", 6)});
  EXPECT_EQ(Doc("d"), valueOf("d6"));
}

// At or above the kvstore's highest number the current state is the point, whatever
// the host synced before and whether the log is on: the rollback keeps every document,
// and local ones written after the last commit point.
TEST_F(RollbackTest, ARollbackAtOrAboveTheHighestNumberChangesNothing) {
  enum class Before { Nothing, SyncCycle, Sync };
  for (const bool enableWAL : {true, false}) {
    for (const Before before : {Before::Nothing, Before::SyncCycle, Before::Sync}) {
      SCOPED_TRACE(std::string(enableWAL ? "log on, " : "log off, ") + "before: " +
                   (before == Before::Nothing ? "nothing" : before == Before::Sync ? "Sync" : "sync cycle"));
      FreshDirectory();
      Krill::Config config = Config();
      config.EnableWAL = enableWAL;
      Open(config);
      for (uint64_t n = 1; n <= 5; ++n) Commit({set(numbered("a", n), n)});
      ASSERT_TRUE(krill->NewPersistentSnapshot(0).IsOK());
      for (uint64_t n = 6; n <= 10; ++n) Commit({set(numbered("b", n), n)});
      Commit({setLocal("l", "after the point")});
      if (before == Before::SyncCycle) {
        ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
      }
      if (before == Before::Sync) {
        ASSERT_TRUE(krill->Sync().IsOK());
      }

      std::map<uint64_t, std::string> all;
      for (uint64_t n = 1; n <= 10; ++n) all[n] = numbered(n <= 5 ? "a" : "b", n);
      for (const uint64_t seqno : {uint64_t{10}, uint64_t{1000}}) {
        SCOPED_TRACE("rollback to " + std::to_string(seqno));
        bool found = false;
        Krill::CommitPoint point;
        ASSERT_TRUE(krill->GetRollbackPoint(0, seqno, found, point).IsOK());
        ASSERT_TRUE(found);
        EXPECT_EQ(point.meta, "10");
        EXPECT_TRUE(RollBack(seqno, 10).empty());
        EXPECT_EQ(MaxSeqno(), 10u);
        EXPECT_EQ(BySeqno(), all);
        EXPECT_EQ(Local("l"), "after the point");
      }
      // Below the highest number the point at 5 still serves.
      bool found = false;
      Krill::CommitPoint point;
      ASSERT_TRUE(krill->GetRollbackPoint(0, 9, found, point).IsOK());
      ASSERT_TRUE(found);
      EXPECT_EQ(point.meta, "5");
      ASSERT_TRUE(krill->Sync().IsOK());
      Open(config);
      EXPECT_EQ(BySeqno(), all);
    }
  }
}

// Without the log every point records the same log offset; each is still found, and a
// rollback to it keeps what it holds, also after a reopen.
TEST_F(RollbackTest, PointsAreToldApartWithoutTheLog) {
  Krill::Config config = Config();
  config.EnableWAL = false;
  Open(config);
  for (uint64_t n = 1; n <= 3; ++n) {
    Commit({set(numbered("k", n), n)});
    ASSERT_TRUE(krill->NewPersistentSnapshot(0).IsOK());
  }
  Commit({set("k4", 4)});
  ASSERT_TRUE(krill->Sync().IsOK());
  Open(config);
  for (uint64_t n = 1; n <= 4; ++n) {
    bool found = false;
    Krill::CommitPoint point;
    ASSERT_TRUE(krill->GetRollbackPoint(0, n, found, point).IsOK());
    ASSERT_TRUE(found) << n;
    EXPECT_EQ(point.meta, std::to_string(n));
  }
  for (uint64_t n = 3; n >= 1; --n) {
    SCOPED_TRACE("rollback to " + std::to_string(n));
    EXPECT_EQ(RollBack(n, n), (std::map<std::string, uint64_t>{{numbered("k", n + 1), n + 1}}));
    std::map<uint64_t, std::string> expected;
    for (uint64_t k = 1; k <= n; ++k) expected[k] = numbered("k", k);
    EXPECT_EQ(BySeqno(), expected);
    EXPECT_EQ(MaxSeqno(), n);
  }
}

// With commit points disabled none is kept: NewPersistentSnapshot is refused by name,
// due sync cycles take none, and the trees' state files do not grow in number.
TEST_F(RollbackTest, DisabledCommitPointsKeepNothing) {
  for (const int32_t maxCommitPoints : {0, -1}) {
    SCOPED_TRACE("MaxCommitPoints " + std::to_string(maxCommitPoints));
    FreshDirectory();
    Krill::Config config = Config();
    config.MaxCommitPoints = maxCommitPoints;
    config.CommitPointInterval = std::chrono::milliseconds(0);
    Open(config);
    auto stateFiles = [&] {
      size_t count = 0;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir->Path())) {
        if (entry.path().filename().string().rfind("state.", 0) == 0) ++count;
      }
      return count;
    };
    for (uint64_t n = 1; n <= 30; ++n) {
      Commit({set(numbered("k", n % 4), n)});
      Status s = krill->NewPersistentSnapshot(0);
      ASSERT_EQ(s.ErrorCode(), Status::Invalid) << s.String();
      EXPECT_NE(s.Message().find("MaxCommitPoints"), std::string::npos) << s.Message();
      ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
      ASSERT_LE(stateFiles(), 3u) << "round " << n;
    }
    bool found = true;
    Krill::CommitPoint point;
    ASSERT_TRUE(krill->GetRollbackPoint(0, 29, found, point).IsOK());
    EXPECT_FALSE(found);
    EXPECT_EQ(krill->Rollback(0, 29, nullptr).ErrorCode(), Status::NotFound);
    // The current state is still the point at the highest number.
    ASSERT_TRUE(krill->GetRollbackPoint(0, 30, found, point).IsOK());
    EXPECT_TRUE(found);
    EXPECT_EQ(point.meta, "30");
    EXPECT_TRUE(RollBack(30, 30).empty());
    EXPECT_EQ(MaxSeqno(), 30u);
    EXPECT_EQ(BySeqno().size(), 4u);
  }
}


// The read views a RollbackCallback is handed answer the same for as long as they are
// held: whatever the host's CompactionCallback drops, whichever index is compacted or
// purged on another thread meanwhile.
class RollbackViewTest : public RollbackTest {
 protected:
  // Metadata: the sequence number, then the expiry time (seconds since the epoch, 0 for
  // never), both 8 bytes big-endian.
  static std::string expiringMeta(uint64_t seqno, uint64_t expiry) {
    std::string meta = metaOf(seqno);
    meta += metaOf(expiry);
    return meta;
  }
  static uint64_t expiryOf(const Slice& meta) {
    return meta.size < 16 ? 0 : test::seqnoOf(Slice(meta.data + 8, 8));
  }
  static uint64_t nowSeconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }

  // Drops every document whose expiry time has passed.
  class DropExpired : public Krill::CompactionCallback {
   public:
    bool operator()(const Slice&, const Slice& meta, Slice&) override {
      const uint64_t expiry = expiryOf(meta);
      return expiry != 0 && expiry <= nowSeconds();
    }
  };

  Krill::Config ViewConfig(bool dropExpired) {
    Krill::Config config = Config();
    config.GetExpiryTime = [](const Slice& meta) { return expiryOf(meta); };
    config.IsTombstone = [](const Slice&) { return false; };
    if (dropExpired) config.MakeCompactionCallback = [] { return std::make_unique<DropExpired>(); };
    return config;
  }

  struct Document {
    std::string key;
    uint64_t seqno;
    bool expired;
    std::string value;
  };
  // k1..k4 up to the commit point 100; k5..k8 after it; k2, k5 and k6 expired a minute
  // ago. Small values stay in the key index, long ones live in the sequence index.
  std::vector<Document> History() {
    const std::string longValue(60, 'v');
    return {{"k1", 97, false, "value1"},         {"k2", 98, true, "value2" + longValue},
            {"k3", 99, false, "value3" + longValue}, {"k4", 100, false, "value4"},
            {"k5", 106, true, "value5"},         {"k6", 107, true, "value6" + longValue},
            {"k7", 108, false, "value7" + longValue}, {"k8", 110, false, "value8"}};
  }

  void WriteDocuments(const std::vector<Document>& documents, uint64_t from, uint64_t to) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
    const uint64_t expired = nowSeconds() - 60;
    for (const Document& d : documents) {
      if (d.seqno < from || d.seqno > to) continue;
      ASSERT_TRUE(batch->Set(d.key, expiringMeta(d.seqno, d.expired ? expired : 0), d.value).IsOK());
      ASSERT_TRUE(batch->SetLocal("local-" + d.key, d.value).IsOK());
    }
    ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  }

  // What the views answer for every key: "seqno value", or "not found", or the failure.
  std::map<std::string, std::string> ReadAt(const std::vector<Document>& documents,
                                            const std::shared_ptr<Snapshot>& keySnapshot,
                                            const std::shared_ptr<Snapshot>& seqSnapshot) {
    std::map<std::string, std::string> answers;
    Krill::FetchBuffer keyBuf, seqBuf;
    for (const Document& d : documents) {
      Slice meta, value;
      bool found = false;
      Status s = krill->Get(1, d.key, keySnapshot, seqSnapshot, keyBuf, seqBuf, meta, value, found, nullptr);
      if (!s.IsOK()) {
        answers[d.key] = s.String();
      } else if (!found) {
        answers[d.key] = "not found";
      } else {
        answers[d.key] = std::to_string(test::seqnoOf(meta)) + " " + value.ToString();
      }
    }
    return answers;
  }
};

TEST_F(RollbackViewTest, ViewsAnswerTheSameWhileCompactionsAndPurgesRunToTheirEnd) {
  struct Case {
    const char* name;
    bool dropExpired;
    std::function<void(Krill&)> work;
  };
  auto compact = [](Krill::StoreType type) {
    return [type](Krill& krill) {
      Status s = krill.CompactKVStore(1, type);
      EXPECT_TRUE(s.IsOK()) << s.String();
    };
  };
  // A range purge of every key-index table, waited for through its `done`.
  auto purge = [](Krill& krill) {
    std::promise<void> finished;
    Status s = krill.PurgeKVStore(1, Slice("k"), Slice("k"), [&finished] { finished.set_value(); }, false);
    ASSERT_TRUE(s.IsOK()) << s.String();
    EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  };
  const std::vector<Case> cases = {
      {"key index, host drops expired", true, compact(Krill::StoreType::KeyIndex)},
      {"sequence index, host drops expired", true, compact(Krill::StoreType::SeqIndex)},
      {"local index, host drops expired", true, compact(Krill::StoreType::LocalIndex)},
      {"key-index purge, host drops expired", true, purge},
      {"key index, no host callback", false, compact(Krill::StoreType::KeyIndex)},
      {"sequence index, no host callback", false, compact(Krill::StoreType::SeqIndex)},
      {"key-index purge, no host callback", false, purge},
  };
  const std::vector<Document> documents = History();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDirectory();
    Open(ViewConfig(c.dropExpired));
    WriteDocuments(documents, 0, 100);
    ASSERT_TRUE(krill->NewPersistentSnapshot(1).IsOK());
    WriteDocuments(documents, 101, 108);
    // A later batch, so that k5 and k6 lie below the garbage-collection watermark.
    WriteDocuments(documents, 109, UINT64_MAX);
    if (HasFatalFailure()) return;

    std::vector<uint64_t> reported;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
    Status s = krill->Rollback(1, 100, [&](const Slice&, uint64_t seqno, std::shared_ptr<Snapshot>& keySnapshot,
                                           std::shared_ptr<Snapshot>& seqSnapshot) {
      reported.push_back(seqno);
      if (reported.size() > 1) {
        // Later documents read the same views.
        EXPECT_EQ(ReadAt(documents, keySnapshot, seqSnapshot), before);
        return;
      }
      before = ReadAt(documents, keySnapshot, seqSnapshot);
      // Everything was synced: a copy the host keeps holds up no tree's restart.
      EXPECT_TRUE(keySnapshot->memtables.empty());
      EXPECT_TRUE(seqSnapshot->memtables.empty());
      std::thread other([&] { c.work(*krill); });
      other.join();
      after = ReadAt(documents, keySnapshot, seqSnapshot);
    });
    ASSERT_TRUE(s.IsOK()) << s.String();
    EXPECT_EQ(reported, (std::vector<uint64_t>{106, 107, 108, 110}));
    // The views show the kvstore as it was before the rollback, expired documents too.
    for (const Document& d : documents) {
      EXPECT_EQ(before[d.key], std::to_string(d.seqno) + " " + d.value) << d.key;
    }
    EXPECT_EQ(after, before);
  }
}

// The sibling on the by-sequence scan: a scan returns what the kvstore held at its Seek,
// also when a compaction on another thread drops expired documents before the scan
// reaches them.
TEST_F(RollbackViewTest, ASequenceScanReturnsWhatItsSeekSaw) {
  Open(ViewConfig(true));
  const std::vector<Document> documents = History();
  WriteDocuments(documents, 0, 100);
  WriteDocuments(documents, 101, 108);
  WriteDocuments(documents, 109, UINT64_MAX);
  ASSERT_TRUE(krill->Sync().IsOK());
  if (HasFatalFailure()) return;

  std::unique_ptr<Krill::SeqIterator> it = krill->NewSeqIterator(1);
  ASSERT_NE(it, nullptr);
  std::vector<uint64_t> seen;
  it->Seek(0, UINT64_MAX);
  ASSERT_TRUE(it->Valid());
  {
    std::thread other([&] { EXPECT_TRUE(krill->CompactKVStore(1, Krill::StoreType::KeyIndex).IsOK()); });
    other.join();
  }
  for (; it->Valid(); it->Next()) {
    Slice key, meta, value;
    uint64_t seqno = 0;
    it->GetRecord(key, meta, value, seqno);
    seen.push_back(seqno);
  }
  EXPECT_TRUE(it->GetStatus().IsOK()) << it->GetStatus().String();
  EXPECT_EQ(seen, (std::vector<uint64_t>{97, 98, 99, 100, 106, 107, 108, 110}));
  it.reset();
  // A scan sought afterwards no longer sees what the host's callback dropped.
  seen.clear();
  it = krill->NewSeqIterator(1);
  for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) {
    Slice key, meta, value;
    uint64_t seqno = 0;
    it->GetRecord(key, meta, value, seqno);
    seen.push_back(seqno);
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{97, 99, 100, 108, 110}));
}

}  // namespace
}  // namespace krill
