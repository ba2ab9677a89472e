// Random batches of sets, deletes and local writes over several kvstores, some aborted,
// most with their sequence numbers shuffled, some with writes refused for a number not
// above the kvstore's highest or already used in the batch, checked against a model
// after every batch by key, by range and by sequence; restarts without a final
// sync keep exactly the batches the log had made durable, also where a tree persisted
// batches beyond its commit information and replay gives them to it again; rollbacks
// return a kvstore to the model's copy at the commit point and report exactly the
// documents changed after it, right after any call that writes tree states or with
// nothing synced; a rollback right after a commit point, or to a number at or above the
// highest, changes nothing; a commit point is found as soon as it is taken, and again
// after a restart right after it. The first test runs again without the log, where
// every point records the same log offset, and again with large values and marker
// documents, rolling back mostly between a sync cycle's point and the batch after it:
// the kvstore then holds exactly the point GetRollbackPoint named.
//
// CI runs the fixed seeds below. KRILL_MODEL_SEEDS adds further seeds (from 1000 for the
// first test, 2000 for the second, 3000 for the one without the log, 4000 for the one
// with large values) and KRILL_MODEL_STEPS sets the steps per seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "krill/krill_impl.h"
#include "support/model_knobs.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

std::string metaOf(uint64_t seqno) {
  std::string meta(8, '\0');
  for (int i = 7; i >= 0; --i, seqno >>= 8) meta[i] = static_cast<char>(seqno & 0xff);
  return meta;
}

struct Document {
  uint64_t seqno;
  std::string value;
};

// What one kvstore must hold.
struct ModelStore {
  std::map<std::string, Document> documents;
  std::map<std::string, std::string> locals;
  uint64_t maxSeqno = 0;
  // Per key, the sequence number of its last set or delete and the highest of its
  // writes in that batch: a rollback to an earlier commit point reports the key at a
  // number between the two (a deletion below a set of the same batch leaves the set's
  // record to the key index's garbage collection).
  struct Touched {
    uint64_t last = 0;
    uint64_t highest = 0;
  };
  std::map<std::string, Touched> touched;
};

// A kvstore's contents after each executed batch, by the log position after its EndTx.
// The log makes a batch durable once its flush offset reaches that position, and a
// commit point taken at a flush offset holds the last entry at or before it.
class ModelHistory {
 public:
  void Add(const WALOffset& end, const ModelStore& store) { entries.emplace_back(end, store); }
  const ModelStore& At(const WALOffset& offset) const {
    auto after = std::upper_bound(entries.begin(), entries.end(), offset,
                                  [](const WALOffset& at, const auto& entry) { return at < entry.first; });
    EXPECT_NE(after, entries.begin());
    return std::prev(after)->second;
  }
  // Forgets the entries after offset (lost in a restart, or rolled back).
  void CutAfter(const WALOffset& offset) {
    while (!entries.empty() && offset < entries.back().first) entries.pop_back();
  }
  // Without the log a point is known by its commit id alone: with every executed batch
  // raising the kvstore's highest number, one entry has it.
  const ModelStore& AtCommit(uint64_t commitId) const {
    auto at = std::find_if(entries.rbegin(), entries.rend(),
                           [&](const auto& entry) { return entry.second.maxSeqno == commitId; });
    EXPECT_NE(at, entries.rend()) << "commit id " << commitId;
    return at->second;
  }
  void CutAboveCommit(uint64_t commitId) {
    while (!entries.empty() && entries.back().second.maxSeqno > commitId) entries.pop_back();
  }

 private:
  std::vector<std::pair<WALOffset, ModelStore>> entries;
};

class EngineModel {
 public:
  // Without the log a point records no position of its own (see ModelHistory::AtCommit),
  // so batches then write no local documents, which leave the highest number as it is.
  // With large values a quarter of the documents carry up to 60 KB, so that memory
  // tables fill within a batch's reach, and every batch ends with a marker document
  // holding its own sequence number, the batch's highest.
  EngineModel(const Krill::Config& config, uint32_t seed, bool largeValues = false)
      : config(config), random(seed), largeValues(largeValues) {
    Open();
  }

  Krill& Engine() { return *krill; }

  void RunBatch() { RunBatchOn(static_cast<uint16_t>(pick(3))); }

  void RunBatchOn(uint16_t id) {
    if (!history.contains(id)) {
      // Made by its first batch, aborted or not, and kept on disk from then on.
      history[id].Add(WALOffset{0, 0}, ModelStore{});
      stores[id];
    }
    ModelStore next = stores[id];
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(id, batch, 1).IsOK());
    const int ops = 1 + static_cast<int>(pick(8));
    // The batch's sequence numbers, above the kvstore's highest, now and then with gaps,
    // in shuffled order in most batches; the highest becomes the kvstore's.
    const uint64_t start = next.maxSeqno;
    std::vector<uint64_t> seqnos;
    for (uint64_t seqno = start; seqnos.size() < static_cast<size_t>(ops);) {
      seqno += 1 + (pick(4) == 0 ? pick(3) : 0);
      seqnos.push_back(seqno);
    }
    if (pick(4) != 0) std::shuffle(seqnos.begin(), seqnos.end(), random);
    std::vector<uint64_t> used;
    auto take = [&] {
      const uint64_t seqno = seqnos[used.size()];
      used.push_back(seqno);
      next.maxSeqno = std::max(next.maxSeqno, seqno);
      return seqno;
    };
    for (int i = 0; i < ops; ++i) {
      const std::string key = "key" + std::to_string(pick(40));
      if (pick(10) == 0) {
        // A number not above the kvstore's highest when the batch was opened, or one an
        // earlier write of the batch used, is refused, by Set and Delete alike, and
        // leaves the batch as it was.
        const uint64_t seqno = used.empty() || pick(2) == 0 ? pick(start + 1) : used[pick(used.size())];
        const Status refused =
            pick(2) == 0 ? batch->Set(key, metaOf(seqno), "refused") : batch->Delete(key, metaOf(seqno));
        ASSERT_EQ(refused.ErrorCode(), Status::Invalid) << refused.String();
      }
      switch (localWrites() ? pick(5) : 3 * pick(2)) {
        case 0: {
          const uint64_t seqno = take();
          ASSERT_TRUE(batch->Delete(key, metaOf(seqno)).IsOK());
          next.documents.erase(key);
          touch(next, key, seqno);
          break;
        }
        case 1: {
          const std::string value = "local" + std::to_string(pick(1000));
          ASSERT_TRUE(batch->SetLocal(key, value).IsOK());
          next.locals[key] = value;
          break;
        }
        case 2:
          ASSERT_TRUE(batch->DeleteLocal(key).IsOK());
          next.locals.erase(key);
          break;
        default: {
          const uint64_t seqno = take();
          // Around the inline threshold (32 bytes by default), or large.
          const size_t size = largeValues && pick(4) == 0 ? 1 + pick(60000) : 20 + pick(30);
          const std::string value(size, static_cast<char>('a' + pick(26)));
          ASSERT_TRUE(batch->Set(key, metaOf(seqno), value).IsOK());
          next.documents[key] = Document{seqno, value};
          touch(next, key, seqno);
          break;
        }
      }
    }
    if (largeValues) {
      const uint64_t seqno = *std::max_element(seqnos.begin(), seqnos.end()) + 1;
      ASSERT_TRUE(batch->Set(kMarker, metaOf(seqno), std::to_string(seqno)).IsOK());
      next.documents[kMarker] = Document{seqno, std::to_string(seqno)};
      next.maxSeqno = seqno;
      touch(next, kMarker, seqno);
    }
    if (pick(6) == 0) {
      if (pick(2) == 0) {
        ASSERT_TRUE(krill->AbortCommitBatch(std::move(batch), false).IsOK());
      } else {
        // Dropped without a word: its destructor aborts it.
        batch.reset();
      }
    } else {
      ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
      stores[id] = next;
      history[id].Add(Tail(), next);
    }
  }

  // Later batches carry higher numbers: the highest is always of the last write's batch.
  static void touch(ModelStore& store, const std::string& key, uint64_t seqno) {
    ModelStore::Touched& at = store.touched[key];
    at.last = seqno;
    at.highest = std::max(at.highest, seqno);
  }

  // Syncs the log: every executed batch is durable.
  void SyncLog() { ASSERT_TRUE(KrillTestAccess::Impl(*krill).wal->Sync().IsOK()); }

  // Destroys the instance without syncing anything and opens it again: the batches
  // still in the log's buffer are gone, the rest is replayed.
  // Without the log only what the trees hold survives: a restart then syncs first.
  void Restart() {
    if (!config.EnableWAL) {
      ASSERT_TRUE(krill->Sync().IsOK());
    }
    WALOffset flushed;
    KrillTestAccess::Impl(*krill).wal->GetFlushOffset(flushed);
    CountWork();
    krill.reset();
    for (auto& [id, kept] : history) {
      if (!config.EnableWAL) continue;
      kept.CutAfter(flushed);
      stores[id] = kept.At(flushed);
    }
    Open();
  }

  // Rolls a kvstore back, mostly below its highest sequence number, to the commit point
  // the engine finds, and expects the model's copy at that point and a report of
  // exactly the documents changed after it. At or above the highest number nothing
  // changes.
  void RollBack() {
    std::vector<uint16_t> ids;
    for (const auto& [id, store] : stores) {
      if (store.maxSeqno > 0) ids.push_back(id);
    }
    if (ids.empty()) return;
    const uint16_t id = ids[pick(ids.size())];
    // A sync cycle's point whose key-index state may still wait for the deltas of the
    // compaction just before it, then a batch above it; a number between the two then
    // finds an older point, unless the state was written meanwhile.
    uint64_t pointBelow = 0;
    if (largeValues && pick(2) == 0) {
      Status s = krill->CompactKVStore(id, Krill::StoreType::KeyIndex);
      if (s.ErrorCode() == Status::NotFound && s.Message() == "Unable to find compaction candidates") s = Status();
      ASSERT_TRUE(s.IsOK()) << s.String();
      clockMillis += 1;
      ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
      pointBelow = stores[id].maxSeqno;
      RunBatchOn(id);
      if (::testing::Test::HasFatalFailure()) return;
    }
    const uint64_t highest = stores[id].maxSeqno;
    const uint64_t seqno = pick(5) == 0                     ? highest + pick(3)
                           : pointBelow > 0 && pick(4) != 0 ? pointBelow + pick(highest - pointBelow + 1)
                                                            : pick(highest);
    // Right after any of the calls that write states, or with nothing synced: the point
    // found now is the one the rollback returns to, whatever its own sync writes. With
    // large values mostly with nothing synced, where key-index states still wait.
    if (pointBelow == 0 && pick(largeValues ? 4 : 5) >= (largeValues ? 3u : 1u)) SyncOrTakePoint(id);
    if (::testing::Test::HasFatalFailure()) return;
    bool found = false;
    Krill::CommitPoint point;
    ASSERT_TRUE(krill->GetRollbackPoint(id, seqno, found, point).IsOK());
    if (seqno >= highest) {
      ASSERT_TRUE(found);
      EXPECT_EQ(point.meta, std::to_string(highest));
      int reported = 0;
      Status s = krill->Rollback(id, seqno, [&](const Slice&, uint64_t, std::shared_ptr<Snapshot>&,
                                                std::shared_ptr<Snapshot>&) { ++reported; });
      ASSERT_TRUE(s.IsOK()) << s.String();
      EXPECT_EQ(reported, 0);
      ++rollbacks;
      return;
    }

    std::map<std::string, uint64_t> reported;
    // The views show the kvstore as it was before the rollback, and keep showing it
    // while a compaction of its key index runs to its end on another thread.
    const ModelStore& before = stores[id];
    Krill::FetchBuffer keyBuf, seqBuf;
    auto readAtViews = [&](const std::string& key, std::shared_ptr<Snapshot>& keyView,
                           std::shared_ptr<Snapshot>& seqView) {
      Slice meta, value;
      bool found = false;
      ASSERT_TRUE(krill->Get(id, key, keyView, seqView, keyBuf, seqBuf, meta, value, found, nullptr).IsOK());
      auto doc = before.documents.find(key);
      ASSERT_EQ(found, doc != before.documents.end()) << key;
      if (found) {
        EXPECT_EQ(value.ToString(), doc->second.value) << key;
        EXPECT_EQ(meta.ToString(), metaOf(doc->second.seqno)) << key;
      }
    };
    Status s = krill->Rollback(id, seqno, [&](const Slice& key, uint64_t at, std::shared_ptr<Snapshot>& keyView,
                                              std::shared_ptr<Snapshot>& seqView) {
      if (reported.empty()) {
        std::thread compaction([&] { EXPECT_TRUE(krill->CompactKVStore(id, Krill::StoreType::KeyIndex).IsOK()); });
        compaction.join();
      }
      uint64_t& highest = reported[key.ToString()];
      highest = std::max(highest, at);
      readAtViews(key.ToString(), keyView, seqView);
    });
    ++rollbacks;
    if (!found) {
      ASSERT_EQ(s.ErrorCode(), Status::NotFound) << s.String();
      EXPECT_TRUE(reported.empty());
      return;
    }
    if (s.ErrorCode() == Status::NotFound && s.Message() == "Matching persistent snapshot does not exist.") {
      // The rollback's own sync wrote key-index states that waited, and the oldest point
      // of a full tree, the one named, made way for them: nothing changed, and the
      // point found now is another.
      EXPECT_TRUE(reported.empty());
      bool foundNow = false;
      Krill::CommitPoint now;
      ASSERT_TRUE(krill->GetRollbackPoint(id, seqno, foundNow, now).IsOK());
      EXPECT_FALSE(foundNow && now.meta == point.meta && now.offset == point.offset) << point.meta;
      return;
    }
    ASSERT_TRUE(s.IsOK()) << s.String();
    ++rollbacksDone;
    const uint64_t commitId = std::stoull(point.meta);
    ASSERT_LE(commitId, seqno);
    // Exactly the point named: its commit id is the highest number the kvstore holds
    // now, and the newest batch it holds is the one that raised the number to it.
    uint64_t maxSeqno = 0;
    ASSERT_TRUE(krill->GetMaxSeqno(id, maxSeqno).IsOK());
    EXPECT_EQ(maxSeqno, commitId) << "point " << point.meta << " at " << point.offset.String();
    if (largeValues && commitId > 0) {
      Slice meta, value;
      bool found = false;
      ASSERT_TRUE(krill->Get(id, kMarker, keyBuf, seqBuf, meta, value, found).IsOK());
      ASSERT_TRUE(found);
      EXPECT_EQ(value.ToString(), point.meta) << "point at " << point.offset.String();
    }
    const ModelStore atPoint = config.EnableWAL ? history[id].At(point.offset) : history[id].AtCommit(commitId);
    ASSERT_EQ(atPoint.maxSeqno, commitId) << point.offset.String();

    std::map<std::string, ModelStore::Touched> changed;
    for (const auto& [key, at] : stores[id].touched) {
      if (at.highest > commitId) changed[key] = at;
    }
    ASSERT_EQ(reported.size(), changed.size());
    for (const auto& [key, at] : changed) {
      ASSERT_TRUE(reported.contains(key)) << key;
      EXPECT_GE(reported[key], at.last) << key;
      EXPECT_LE(reported[key], at.highest) << key;
    }

    stores[id] = atPoint;
    if (config.EnableWAL) {
      history[id].CutAfter(point.offset);
    } else {
      history[id].CutAboveCommit(commitId);
    }
    history[id].Add(Tail(), atPoint);
  }

  // Takes a commit point of a kvstore, then runs syncs and sync cycles, which may record
  // the point's log offset and commit id again in some trees: the point stays the one
  // found, and a rollback to it or above it changes nothing and reports nothing.
  void RollBackRightAfterCommitPoint() {
    if (stores.empty()) return;
    auto chosen = stores.begin();
    std::advance(chosen, static_cast<std::ptrdiff_t>(pick(stores.size())));
    const uint16_t id = chosen->first;
    const uint64_t commitId = chosen->second.maxSeqno;
    ASSERT_TRUE(krill->NewPersistentSnapshot(id).IsOK());
    ASSERT_TRUE(krill->Sync().IsOK());
    ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
    ASSERT_TRUE(krill->SyncCommitBatches(false).IsOK());
    ASSERT_TRUE(krill->Sync().IsOK());

    for (uint64_t seqno : {commitId, commitId + 1, UINT64_MAX}) {
      SCOPED_TRACE("rollback to " + std::to_string(seqno) + ", commit id " + std::to_string(commitId));
      bool found = false;
      Krill::CommitPoint point;
      ASSERT_TRUE(krill->GetRollbackPoint(id, seqno, found, point).IsOK());
      ASSERT_TRUE(found);
      EXPECT_EQ(point.meta, std::to_string(commitId));

      // Nothing to undo: no rollback is logged either.
      const WALOffset tail = Tail();
      int reported = 0;
      Status s = krill->Rollback(id, seqno, [&](const Slice&, uint64_t, std::shared_ptr<Snapshot>&,
                                                std::shared_ptr<Snapshot>&) { ++reported; });
      ASSERT_TRUE(s.IsOK()) << s.String();
      EXPECT_EQ(reported, 0);
      EXPECT_EQ(Tail(), tail);
      Check();
      if (::testing::Test::HasFatalFailure()) return;
    }
    ++rollbacksDone;
  }

  // Adds the instance's counts of tables written and compactions run to those of the
  // instances before it.
  void CountWork() {
    Krill::KrillStats stats;
    krill->GetStats(stats);
    tablesCreated += stats.keyStats.NTablesCreated;
    compactions += stats.NCompacts;
  }
  uint64_t TablesCreated() const { return tablesCreated; }
  uint64_t Compactions() const { return compactions; }

  int Rollbacks() const { return rollbacks; }
  int RollbacksDone() const { return rollbacksDone; }

  // Writes every kvstore's memory tables out, so that reads meet tables too, as the
  // sync cycle does: the log first, then the trees with the log's flush offset.
  void FlushAll(bool wait) {
    SyncLog();
    Krill::Impl& impl = KrillTestAccess::Impl(*krill);
    WALOffset flushed;
    impl.wal->GetFlushOffset(flushed);
    for (uint16_t id : krill->GetKVStoreList()) {
      impl.getKVStore(id).second->FlushMemTables(flushed, FlushMode::SyncWhenDue, wait);
    }
  }

  // A tree writes a state while it holds batches logged after its last commit
  // information, as the memory-table switch of an aborted batch does when a state falls
  // due (the abort syncs the log first); its tables then move down to the bottom level.
  // A reopen replays those batches into the tree again.
  void PersistBeyondCommitInfo(uint16_t id) {
    if (!stores.contains(id)) return;
    SyncLog();
    std::shared_ptr<KVStore> kvstore = KrillTestAccess::Impl(*krill).getKVStore(id).second;
    ASSERT_NE(kvstore, nullptr);
    const auto type = static_cast<Krill::StoreType>(pick(3));
    LSMTree& tree = type == Krill::StoreType::KeyIndex   ? *kvstore->keyIndex
                    : type == Krill::StoreType::SeqIndex ? *kvstore->seqIndex
                                                         : *kvstore->localIndex;
    Status s = tree.Sync(false);
    ASSERT_TRUE(s.IsOK()) << s.String();
    s = krill->CompactKVStore(id, type);
    if (s.ErrorCode() == Status::NotFound && s.Message() == "Unable to find compaction candidates") s = Status();
    ASSERT_TRUE(s.IsOK()) << s.String();
    s = tree.Sync(false);
    ASSERT_TRUE(s.IsOK()) << s.String();
  }

  // The engine's own background cycle, driven at random: unforced and forced sync
  // cycles (a tiny write budget makes most unforced ones flush), full syncs,
  // compactions of each index and purge passes.
  void Maintain() {
    // A commit point is due in every sync cycle that flushes.
    clockMillis += 1;
    const uint16_t id = static_cast<uint16_t>(pick(3));
    switch (pick(10)) {
      case 0:
        ASSERT_TRUE(krill->Sync().IsOK());
        break;
      case 1:
        ASSERT_TRUE(krill->SyncCommitBatches(true).IsOK());
        break;
      case 2:
        if (stores.contains(id)) {
          Status s = krill->CompactKVStore(id, static_cast<Krill::StoreType>(pick(3)));
          // A level whose oldest table (or whose destination) a background compaction
          // holds has no candidate at this moment.
          if (s.ErrorCode() == Status::NotFound && s.Message() == "Unable to find compaction candidates") s = Status();
          ASSERT_TRUE(s.IsOK()) << s.String();
        }
        break;
      case 3:
        if (stores.contains(id)) {
          ASSERT_TRUE(krill->PurgeKVStore(id, pick(2) == 0).IsOK());
        }
        break;
      case 4:
        TakeCommitPoint(id);
        break;
      case 5:
        PersistBeyondCommitInfo(id);
        break;
      default:
        ASSERT_TRUE(krill->SyncCommitBatches(false).IsOK());
        break;
    }
  }

  // A commit point of one kvstore on request: found at once, with the kvstore's highest
  // number as its commit id.
  bool TakeCommitPoint(uint16_t id) {
    if (!stores.contains(id)) return false;
    const Status s = krill->NewPersistentSnapshot(id);
    EXPECT_TRUE(s.IsOK()) << s.String();
    ExpectPoint(id, stores[id].maxSeqno);
    return true;
  }

  void ExpectPoint(uint16_t id, uint64_t commitId) {
    bool found = false;
    Krill::CommitPoint point;
    ASSERT_TRUE(krill->GetRollbackPoint(id, commitId, found, point).IsOK());
    ASSERT_TRUE(found) << "commit id " << commitId;
    EXPECT_EQ(point.meta, std::to_string(commitId));
  }

  // One of the calls that write tree states, chosen at random. True when it took a
  // commit point of `id`.
  bool SyncOrTakePoint(uint16_t id) {
    switch (pick(4)) {
      case 0:
        EXPECT_TRUE(krill->Sync().IsOK());
        return false;
      case 1:
        EXPECT_TRUE(krill->SyncCommitBatches(true).IsOK());
        return false;
      case 2:
        EXPECT_TRUE(krill->SyncCommitBatches(false).IsOK());
        return false;
      default:
        return TakeCommitPoint(id);
    }
  }

  // A restart right after one of those calls returned keeps what it acknowledged: a
  // commit point is found again after the reopen.
  void RestartRightAfterAStateWrite() {
    const uint16_t id = static_cast<uint16_t>(pick(3));
    const bool tookPoint = SyncOrTakePoint(id);
    if (::testing::Test::HasFatalFailure()) return;
    Restart();
    if (::testing::Test::HasFatalFailure()) return;
    if (tookPoint) ExpectPoint(id, stores[id].maxSeqno);
  }

  void Check() {
    for (const auto& [id, store] : stores) {
      SCOPED_TRACE("kvstore " + std::to_string(id));
      uint64_t maxSeqno = 0;
      ASSERT_TRUE(krill->GetMaxSeqno(id, maxSeqno).IsOK());
      EXPECT_EQ(maxSeqno, store.maxSeqno);

      Krill::FetchBuffer keyBuf, seqBuf;
      for (int k = 0; k <= 40; ++k) {
        const std::string key = k < 40 ? "key" + std::to_string(k) : std::string(kMarker);
        Slice meta, value;
        bool found = false;
        ASSERT_TRUE(krill->Get(id, key, keyBuf, seqBuf, meta, value, found).IsOK());
        auto doc = store.documents.find(key);
        ASSERT_EQ(found, doc != store.documents.end()) << key;
        if (found) {
          EXPECT_EQ(value.ToString(), doc->second.value) << key;
          EXPECT_EQ(meta.ToString(), metaOf(doc->second.seqno)) << key;
        }
        ASSERT_TRUE(krill->GetLocal(id, key, keyBuf, value, found).IsOK());
        auto local = store.locals.find(key);
        ASSERT_EQ(found, local != store.locals.end()) << key;
        if (found) {
          EXPECT_EQ(value.ToString(), local->second);
        }
      }

      std::map<std::string, std::string> ranged;
      ASSERT_TRUE(krill
                      ->GetRange(
                          id, Slice(), Slice(),
                          [&](Slice& key, Slice&, Slice& value) { ranged[key.ToString()] = value.ToString(); }, true, 0)
                      .IsOK());
      ASSERT_EQ(ranged.size(), store.documents.size());
      for (const auto& [key, doc] : store.documents) EXPECT_EQ(ranged[key], doc.value) << key;

      std::map<uint64_t, std::string> bySeqno;
      for (const auto& [key, doc] : store.documents) bySeqno[doc.seqno] = key;
      std::unique_ptr<Krill::SeqIterator> it = krill->NewSeqIterator(id);
      ASSERT_NE(it, nullptr);
      auto expected = bySeqno.begin();
      for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next(), ++expected) {
        ASSERT_NE(expected, bySeqno.end());
        Slice key, meta, value;
        uint64_t seqno = 0;
        it->GetRecord(key, meta, value, seqno);
        EXPECT_EQ(seqno, expected->first);
        EXPECT_EQ(key.ToString(), expected->second);
        EXPECT_EQ(value.ToString(), store.documents.at(expected->second).value);
      }
      EXPECT_TRUE(it->GetStatus().IsOK()) << it->GetStatus().String();
      EXPECT_EQ(expected, bySeqno.end());
    }
  }

 private:
  bool localWrites() const { return config.EnableWAL; }
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random); }

  WALOffset Tail() {
    WALOffset tail;
    KrillTestAccess::Impl(*krill).wal->GetTailOffset(tail);
    return tail;
  }

  void Open() {
    krill = std::make_unique<Krill>(config);
    KrillTestAccess::Impl(*krill).steadyNow = [this] {
      return clockBase + std::chrono::milliseconds(clockMillis.load());
    };
    Status s = krill->Open();
    ASSERT_TRUE(s.IsOK()) << s.String();
  }

  static constexpr const char* kMarker = "marker";

  Krill::Config config;
  std::unique_ptr<Krill> krill;
  std::mt19937 random;
  const bool largeValues;
  std::map<uint16_t, ModelStore> stores;
  std::map<uint16_t, ModelHistory> history;
  // The engine's clock of commit points and purger intervals: moved by the model only.
  const std::chrono::steady_clock::time_point clockBase = std::chrono::steady_clock::now();
  std::atomic<int64_t> clockMillis{0};
  int rollbacks = 0;
  int rollbacksDone = 0;
  uint64_t tablesCreated = 0;
  uint64_t compactions = 0;
};

// A write budget of a few KiB, delta buffers of four entries, a commit point in every
// flush cycle, key-index tables with purge statistics.
Krill::Config maintainedConfig(const std::string& dir, uint32_t seed) {
  Krill::Config config = test::engineConfig(dir);
  // Odd seeds leave superseded versions to the key index's garbage collection, whose
  // deltas reach the sequence index through the delta buffers.
  config.EnableUpdateStatusForSet = seed % 2 == 0;
  // Seeds 3 and 4 (mod 10) read through the block cache, so that blocks a lookup keeps
  // for the next one are pinned cache entries rather than the reader's own copies.
  config.EnableBlockCache = seed % 10 >= 3;
  config.MaxWriteCacheSize = 8 << 10;
  config.MaxKVStoreLSDBufferSize = 64;
  config.CommitPointInterval = std::chrono::milliseconds(0);
  config.MaxPendingCommitPoints = 1;
  config.LSMMaxNumLevel0Tables = 2;
  config.GetExpiryTime = [](const Slice&) { return uint64_t{0}; };
  config.IsTombstone = [](const Slice&) { return false; };
  return config;
}

void runMaintainedModel(const Krill::Config& config, uint32_t seed, bool largeValues = false) {
  EngineModel model(config, seed, largeValues);
  if (::testing::Test::HasFatalFailure()) return;
  const int steps = test::ModelSteps(largeValues ? 120 : 300);
  const int rollbackEvery = largeValues ? 7 : 23;
  for (int i = 0; i < steps; ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    model.RunBatch();
    if (::testing::Test::HasFatalFailure()) return;
    model.Maintain();
    if (::testing::Test::HasFatalFailure()) return;
    // Now and then a rollback, and a restart that keeps what the log made durable
    // (everything up to the last Sync or sync cycle, and whatever filled a buffer).
    if (i % rollbackEvery == rollbackEvery - 1) model.RollBack();
    if (::testing::Test::HasFatalFailure()) return;
    if (i % 29 == 28) model.RollBackRightAfterCommitPoint();
    if (::testing::Test::HasFatalFailure()) return;
    if (i % 37 == 36) model.Restart();
    if (::testing::Test::HasFatalFailure()) return;
    if (i % 41 == 40) model.RestartRightAfterAStateWrite();
    if (::testing::Test::HasFatalFailure()) return;
    model.Check();
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(model.RollbacksDone(), 0);
  // Every kind of background work ran, over all the instances of the run.
  model.CountWork();
  EXPECT_GT(model.TablesCreated(), 0u);
  EXPECT_GT(model.Compactions(), 0u);
}

TEST(EngineModelTest, RandomBatchesAgreeWithTheModel) {
  for (uint32_t seed : test::ModelSeeds<uint32_t>({1, 2, 3, 4}, 1000)) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    test::TempDir dir;
    runMaintainedModel(maintainedConfig(dir.Path(), seed), seed);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(EngineModelTest, RandomBatchesAgreeWithTheModelWithoutTheLog) {
  for (uint32_t seed : test::ModelSeeds<uint32_t>({21, 24}, 3000)) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    test::TempDir dir;
    Krill::Config config = maintainedConfig(dir.Path(), seed);
    config.EnableWAL = false;
    runMaintainedModel(config, seed);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Large values, and sync cycles that take a commit point whenever they flush: a point's
// key-index state may still wait for its sequence deltas when the host asks for a
// point, and the rollback returns to the point named all the same.
TEST(EngineModelTest, RandomBatchesWithLargeValuesRollBackToTheNamedPoint) {
  for (const bool withLog : {true, false}) {
    for (uint32_t seed : test::ModelSeeds<uint32_t>({6, 8}, 4000)) {
      SCOPED_TRACE(std::string(withLog ? "with" : "without") + " the log, seed " + std::to_string(seed));
      test::TempDir dir;
      Krill::Config config = maintainedConfig(dir.Path(), seed);
      config.EnableWAL = withLog;
      // Fewer cycles that flush, so that a waiting key-index state waits longer; every
      // superseded version is retired through garbage collection and its delta writes.
      config.MaxWriteCacheSize = 256 << 10;
      config.EnableUpdateStatusForSet = false;
      runMaintainedModel(config, seed, true);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(EngineModelTest, RestartsKeepTheBatchesTheLogMadeDurable) {
  for (uint32_t seed : test::ModelSeeds<uint32_t>({11, 12, 13}, 2000)) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    test::TempDir dir;
    Krill::Config config = test::engineConfig(dir.Path());
    EngineModel model(config, seed);
    if (::testing::Test::HasFatalFailure()) return;
    const int steps = test::ModelSteps(200);
    for (int i = 0; i < steps; ++i) {
      SCOPED_TRACE("batch " + std::to_string(i));
      model.RunBatch();
      if (::testing::Test::HasFatalFailure()) return;
      switch (i % 25) {
        case 6:
        case 18:
          model.SyncLog();
          break;
        case 12:
          model.FlushAll(i % 50 == 12);
          break;
        case 9:
        case 21:
        case 24:
          // Restarts after a sync, after a flush and with unsynced batches behind them.
          model.Restart();
          break;
        case 3:
        case 14:
          model.TakeCommitPoint(static_cast<uint16_t>(i % 3));
          break;
        case 7:
        case 19:
          model.PersistBeyondCommitInfo(static_cast<uint16_t>(i % 3));
          break;
        case 16:
          model.RollBack();
          break;
        case 20:
          model.RollBackRightAfterCommitPoint();
          break;
        case 23:
          // A rollback, then a restart before anything else is synced.
          model.RollBack();
          if (::testing::Test::HasFatalFailure()) return;
          model.Restart();
          break;
        case 10:
        case 22:
          model.RestartRightAfterAStateWrite();
          break;
        default:
          break;
      }
      if (::testing::Test::HasFatalFailure()) return;
      model.Check();
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(model.RollbacksDone(), 0);
  }
}

}  // namespace
}  // namespace krill
