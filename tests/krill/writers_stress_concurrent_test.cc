// Stress run of every writer call from many threads at once, beside readers: batches on
// a kvstore two threads share and on kvstores of their own, some aborted, some dropped on
// another thread; a thread that creates, soft-deletes and deletes kvstores of its own;
// syncs, log syncs and commit points from another; commit points and rollbacks of a
// kvstore of its own from another; readers checking that what they see is whole and never
// goes back; two threads that each hold an iterator or a scan of the other's kvstore while
// they write, delete or roll back their own, so that their waits cross (a call whose
// wait would close a cycle is refused, and counted); a thread that compacts the
// kvstores by hand, the rolled-back one most, beside their background compactions and
// rollbacks, and must always hear OK; a thread that purges every kvstore, full passes and
// ranges, with and without waiting, beside their deletions, rollbacks and compactions,
// while the registry thread starts a range purge just before each deletion. Every
// executed batch goes into a model, and every purge's answer and `done` into a tally: an
// accepted `done` is called exactly once, by the time a waiting call returns, and a
// refused one never. At the end the instance is synced (or only its log), checked
// against the model, destroyed (which calls the `done`s of passes still running),
// reopened and checked again.
//
// Short by default. KRILL_STRESS_SECONDS=n runs the writers for n seconds instead of a
// fixed number of batches; KRILL_STRESS_SEED picks another seed. Each run prints its
// operation counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libkrill/krill.h"
#include "support/model_knobs.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

using test::Documents;
using test::documentsOf;
using test::engineConfig;
using test::metaOf;
using test::seqnoOf;

constexpr int kDefaultBatchesPerWriter = 100;
constexpr uint16_t kSharedKVStore = 1;
// Writers 0 and 1 share kvstore 1; writers 2 and 3 write kvstores 2 and 3.
constexpr int kWriters = 4;
constexpr uint16_t kRollbackKVStore = 20;
constexpr uint16_t kRegistryKVStores[] = {30, 31, 32};
constexpr int kReaders = 3;
constexpr int kKeysPerKVStore = 64;
// Each tangler writes, deletes and rolls back its own kvstore while it holds the other's.
constexpr uint16_t kTanglerKVStores[] = {40, 41};

uint16_t writerKVStore(int writer) { return writer < 2 ? kSharedKVStore : static_cast<uint16_t>(writer); }

std::string keyName(char prefix, int n) {
  std::string key(1, prefix);
  if (n < 10) key.push_back('0');
  return key.append(std::to_string(n));
}

// A value names its key and sequence number, so that a reader can tell a document whole;
// lengths straddle the inline threshold (32).
std::string valueOf(const std::string& key, uint64_t seqno, size_t padding) {
  return std::string(key).append("@").append(std::to_string(seqno)).append("|").append(padding, 'x');
}
bool wholeDocument(const Slice& key, const Slice& meta, const Slice& value) {
  const std::string head = std::string(key.data, key.size).append("@").append(std::to_string(seqnoOf(meta))).append("|");
  return value.size >= head.size() && std::string(value.data, head.size()) == head;
}

// What one kvstore must hold. Writers' kvstores keep the newest version of each key; the
// rolled-back one keeps every version, to return to any commit point.
class StoreModel {
 public:
  explicit StoreModel(bool keepHistory) : keepHistory(keepHistory) {}

  // `value` empty: a deletion. Versions may arrive out of order from two threads; the
  // sequence numbers order them.
  void Apply(const std::string& key, uint64_t seqno, std::optional<std::string> value) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& kept = versions[key];
    kept[seqno] = std::move(value);
    if (!keepHistory) kept.erase(kept.begin(), std::prev(kept.end()));
  }
  void RollBackTo(uint64_t commitId) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [key, kept] : versions) kept.erase(kept.upper_bound(commitId), kept.end());
  }
  Documents Live() const {
    std::lock_guard<std::mutex> lock(mutex);
    Documents live;
    for (const auto& [key, kept] : versions) {
      if (kept.empty() || !kept.rbegin()->second) continue;
      live[key] = {kept.rbegin()->first, *kept.rbegin()->second};
    }
    return live;
  }

 private:
  const bool keepHistory;
  mutable std::mutex mutex;
  std::map<std::string, std::map<uint64_t, std::optional<std::string>>> versions;
};

struct Counts {
  std::atomic<uint64_t> batches{0}, sets{0}, deletes{0}, aborted{0}, dropped{0};
  // Refusals of what would wait on the thread's own batch: a sync beside it, a new batch
  // before the dropper has destroyed the one handed to it.
  std::atomic<uint64_t> refusedSyncs{0}, refusedWhileHanded{0};
  std::atomic<uint64_t> creates{0}, softDeletes{0}, kvstoreDeletes{0};
  std::atomic<uint64_t> syncs{0}, logSyncs{0}, commitPoints{0}, rollbacks{0}, rollbackPointsGone{0};
  std::atomic<uint64_t> gets{0}, ranges{0}, iterators{0}, documentsRead{0};
  // Calls made while holding an iterator or scan of another kvstore, and those refused as
  // closing a cycle of waits.
  std::atomic<uint64_t> tangledCalls{0}, tangledRefused{0};
  std::atomic<uint64_t> handCompactions{0};
  // Purge calls by kind, those answered NotExists (a kvstore deleted meanwhile), and the
  // `done`s called.
  std::atomic<uint64_t> plainPurges{0}, plainPurgeWaits{0}, rangePurges{0}, rangePurgeWaits{0};
  std::atomic<uint64_t> purgesOfNoKVStore{0}, purgeDones{0};

  std::string Line() const {
    auto field = [](const char* name, const std::atomic<uint64_t>& n) {
      return std::string(name).append("=").append(std::to_string(n.load())).append(" ");
    };
    return field("batches", batches) + field("sets", sets) + field("deletes", deletes) + field("aborted", aborted) +
           field("dropped", dropped) + field("refusedSyncs", refusedSyncs) +
           field("refusedWhileHanded", refusedWhileHanded) + field("creates", creates) +
           field("softDeletes", softDeletes) + field("kvstoreDeletes", kvstoreDeletes) + field("syncs", syncs) +
           field("logSyncs", logSyncs) + field("commitPoints", commitPoints) + field("rollbacks", rollbacks) +
           field("rollbackPointsGone", rollbackPointsGone) + field("gets", gets) + field("ranges", ranges) +
           field("iterators", iterators) + field("documentsRead", documentsRead) +
           field("tangledCalls", tangledCalls) + field("tangledRefused", tangledRefused) +
           field("handCompactions", handCompactions) + field("plainPurges", plainPurges) +
           field("plainPurgeWaits", plainPurgeWaits) + field("rangePurges", rangePurges) +
           field("rangePurgeWaits", rangePurgeWaits) + field("purgesOfNoKVStore", purgesOfNoKVStore) +
           field("purgeDones", purgeDones);
  }
};

// Every range purge's `done` and its call's answer. Outlives the instances, whose
// destruction calls the `done`s of passes still running.
class DoneTally {
 public:
  explicit DoneTally(Counts& counts) : counts(counts) {}

  // A `done` for the next call, counted as it runs (it also calls the instance, as a
  // host's may), and the number to report the call's answer under.
  std::pair<size_t, std::function<void()>> Make(Krill* krill, uint16_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    Entry* entry = &entries.emplace_back();
    return {entries.size() - 1, [entry, krill, id, &counts = counts] {
              (void)krill->KVStoreExists(id);
              ++entry->calls;
              ++counts.purgeDones;
            }};
  }
  void Answered(size_t number, bool accepted) {
    std::lock_guard<std::mutex> lock(mutex);
    entries[number].accepted = accepted;
  }
  int Calls(size_t number) {
    std::lock_guard<std::mutex> lock(mutex);
    return entries[number].calls.load();
  }
  // Once every instance is gone: an accepted `done` called other than once, or a
  // refused one called, described; empty when there is none.
  std::string Faults() {
    std::lock_guard<std::mutex> lock(mutex);
    size_t wrong = 0;
    std::string first;
    for (size_t i = 0; i < entries.size(); ++i) {
      const int expected = entries[i].accepted ? 1 : 0;
      if (entries[i].calls == expected) continue;
      if (wrong++ == 0) {
        first = "purge " + std::to_string(i) + (entries[i].accepted ? " (accepted)" : " (refused)") + " called " +
                std::to_string(entries[i].calls.load()) + " times";
      }
    }
    return wrong == 0 ? std::string() : std::to_string(wrong) + " of " + std::to_string(entries.size()) + "; first " + first;
  }

 private:
  struct Entry {
    std::atomic<int> calls{0};
    bool accepted = false;
  };
  Counts& counts;
  std::mutex mutex;
  std::deque<Entry> entries;  // stable addresses for the `done`s
};

// Destroys batches handed to it on its own thread, as a host that drops a batch elsewhere.
class Dropper {
 public:
  Dropper() : thread([this] { Run(); }) {}
  ~Dropper() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    wake.notify_all();
    thread.join();
  }
  // `pending` counts the handing writer's batches not yet dropped.
  void Hand(std::unique_ptr<Krill::CommitBatch> batch, std::atomic<int>& pending) {
    ++pending;
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.emplace_back(std::move(batch), &pending);
    }
    wake.notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return done || !queue.empty(); });
      if (queue.empty()) return;
      auto [batch, pending] = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      batch.reset();
      --*pending;
      lock.lock();
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::deque<std::pair<std::unique_ptr<Krill::CommitBatch>, std::atomic<int>*>> queue;
  std::thread thread;
};

struct StressCase {
  const char* name;
  // Only the log is synced at the end: the reopen replays everything.
  bool logSyncOnly;
  int32_t walBuffers;
};

void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

class WritersStress : public ::testing::TestWithParam<StressCase> {
 protected:
  void SetUp() override {
    config = engineConfig(dir.Path());
    // Readers of the kvstores being deleted warn at every miss.
    config.LogLevel = "critical";
    config.NumWALBuffers = GetParam().walBuffers;
    config.WALBufferSize = 64u << 10;
    config.WALSegmentSize = 1u << 20;
    config.MemoryQuota = 4ull << 20;
    config.LSMMaxSSTableSize = 256u << 10;
    config.MaxCommitPoints = 3;
    // Purge statistics, so that full passes choose tables: a third of the documents have
    // expired (no compaction callback drops them, so purges only rewrite).
    config.GetExpiryTime = [](const Slice& meta) { return seqnoOf(meta) % 3 == 0 ? uint64_t{1} : uint64_t{0}; };
    config.IsTombstone = [](const Slice&) { return false; };
    krill = std::make_unique<Krill>(config);
    ASSERT_TRUE(krill->Open().IsOK());
    seed = static_cast<uint32_t>(test::ModelSettingFromEnvironment("KRILL_STRESS_SEED", 31));
    seconds = test::ModelSettingFromEnvironment("KRILL_STRESS_SECONDS", 0);
    for (int w = 0; w < kWriters; ++w) models.try_emplace(writerKVStore(w), false);
    models.try_emplace(kRollbackKVStore, true);
    // Readers and commit points find them from the start.
    for (const auto& [id, model] : models) ASSERT_TRUE(krill->CreateKVStore(id, 1).IsOK());
  }

  // Records a failure and stops every thread; false for a failure.
  bool ok(const Status& s, const std::string& what) {
    if (s.IsOK()) return true;
    fail(what + ": " + s.String());
    return false;
  }
  void fail(const std::string& what) {
    ADD_FAILURE() << what;
    stop = true;
  }
  bool writersGoOn(int done) const {
    if (stop) return false;
    if (seconds == 0) return done < kDefaultBatchesPerWriter;
    return std::chrono::steady_clock::now() < deadline;
  }

  // Opens a batch, waiting out this thread's batches handed to the dropper: until the
  // dropper destroys it, the handed batch is still this thread's open one.
  Status openBatch(uint16_t id, std::unique_ptr<Krill::CommitBatch>& batch, uint32_t revision,
                   const std::atomic<int>& handed) {
    for (bool counted = false;; std::this_thread::sleep_for(std::chrono::microseconds(200))) {
      const bool mayBeRefused = handed.load() > 0;
      Status s = krill->NewCommitBatch(id, batch, revision);
      if (s.ErrorCode() != Status::Invalid || !mayBeRefused) return s;
      if (!std::exchange(counted, true)) ++counts.refusedWhileHanded;
    }
  }

  void Writer(int writer) {
    const uint16_t id = writerKVStore(writer);
    StoreModel& model = models.at(id);
    std::mt19937 random(seed + static_cast<uint32_t>(writer));
    std::atomic<int>& handed = handedBatches[writer];
    for (int round = 0; writersGoOn(round); ++round) {
      std::unique_ptr<Krill::CommitBatch> batch;
      if (!ok(openBatch(id, batch, 1, handed), "writer NewCommitBatch")) return;
      uint64_t seqno = 0;
      if (!ok(krill->GetMaxSeqno(id, seqno), "writer GetMaxSeqno")) return;
      struct Write {
        std::string key;
        uint64_t seqno;
        std::optional<std::string> value;
      };
      std::vector<Write> writes;
      const int n = 1 + static_cast<int>(random() % 6);
      for (int i = 0; i < n; ++i) {
        Write write{keyName('k', static_cast<int>(random() % kKeysPerKVStore)), ++seqno, std::nullopt};
        if (random() % 5 == 0) {
          if (!ok(batch->Delete(write.key, metaOf(write.seqno)), "writer Delete")) return;
        } else {
          write.value = valueOf(write.key, write.seqno, random() % 80);
          if (!ok(batch->Set(write.key, metaOf(write.seqno), *write.value), "writer Set")) return;
        }
        writes.push_back(std::move(write));
      }
      const uint32_t pick = random() % 20;
      if (pick == 0) {
        dropper->Hand(std::move(batch), handed);
        ++counts.dropped;
        continue;
      }
      if (pick == 1) {
        if (!ok(krill->AbortCommitBatch(std::move(batch), false), "writer AbortCommitBatch")) return;
        ++counts.aborted;
        continue;
      }
      if (pick == 2) {
        // It would wait for this thread's own batch.
        Status s = random() % 2 ? krill->Sync() : krill->SyncCommitBatches(true);
        if (s.ErrorCode() != Status::Invalid) return fail("a sync beside this thread's open batch: " + s.String());
        ++counts.refusedSyncs;
      }
      if (!ok(krill->ExecuteCommitBatch(std::move(batch)), "writer ExecuteCommitBatch")) return;
      ++counts.batches;
      for (Write& write : writes) {
        ++(write.value ? counts.sets : counts.deletes);
        model.Apply(write.key, write.seqno, std::move(write.value));
      }
    }
  }

  void Registry() {
    std::mt19937 random(seed + 100);
    std::map<uint16_t, uint32_t> revisions;
    const std::atomic<int> handed{0};
    for (int cycle = 0; !stop && (cycle < 3 || !writersDone); ++cycle) {
      const uint16_t id = kRegistryKVStores[cycle % std::size(kRegistryKVStores)];
      const uint32_t revision = ++revisions[id];
      if (random() % 2) {
        if (!ok(krill->CreateKVStore(id, revision), "CreateKVStore")) return;
        ++counts.creates;
      }
      // Creates the kvstore when CreateKVStore did not.
      for (int b = 0; b < 2; ++b) {
        std::unique_ptr<Krill::CommitBatch> batch;
        if (!ok(openBatch(id, batch, revision, handed), "registry NewCommitBatch")) return;
        uint64_t seqno = 0;
        if (!ok(krill->GetMaxSeqno(id, seqno), "registry GetMaxSeqno")) return;
        const std::string key = keyName('r', b);
        if (!ok(batch->Set(key, metaOf(seqno + 1), valueOf(key, seqno + 1, 40)), "registry Set")) return;
        if (!ok(krill->ExecuteCommitBatch(std::move(batch)), "registry ExecuteCommitBatch")) return;
      }
      if (random() % 2) {
        auto [s, softDeleted] = krill->SoftDeleteKVStore(id);
        if (!ok(s, "SoftDeleteKVStore")) return;
        if (softDeleted != revision) return fail("SoftDeleteKVStore returned revision " + std::to_string(softDeleted));
        ++counts.softDeletes;
      }
      // A pass the deletion stops still calls its `done`.
      if (random() % 2 && !Purge(id, true, false, random)) return;
      if (!ok(krill->DeleteKVStore(id, revision), "DeleteKVStore")) return;
      ++counts.kvstoreDeletes;
    }
  }

  // One PurgeKVStore of kvstore `id`: a range purge with a counted `done`, or a full
  // pass. Of a kvstore other threads may delete it may answer NotExists; otherwise OK,
  // and a waiting range purge only after its `done` has run.
  bool Purge(uint16_t id, bool range, bool wait, std::mt19937& random) {
    const bool mayBeGone = id >= kRegistryKVStores[0];
    Status s;
    if (range) {
      ++(wait ? counts.rangePurgeWaits : counts.rangePurges);
      const char prefixes[] = {'k', 'b', 'r', 't'};
      const char prefix = prefixes[random() % std::size(prefixes)];
      const int a = static_cast<int>(random() % kKeysPerKVStore), b = static_cast<int>(random() % kKeysPerKVStore);
      auto [number, done] = tally.Make(krill.get(), id);
      s = krill->PurgeKVStore(id, keyName(prefix, std::min(a, b)), keyName(prefix, std::max(a, b)), std::move(done),
                              wait);
      tally.Answered(number, s.IsOK());
      if (s.IsOK() && wait && tally.Calls(number) != 1) {
        fail("a waiting range purge of kvstore " + std::to_string(id) + " returned before its done had run");
        return false;
      }
    } else {
      ++(wait ? counts.plainPurgeWaits : counts.plainPurges);
      s = krill->PurgeKVStore(id, wait);
    }
    if (mayBeGone && s.ErrorCode() == Status::NotExists) {
      ++counts.purgesOfNoKVStore;
      return true;
    }
    return ok(s, "PurgeKVStore(" + std::to_string(id) + (range ? ", range" : "") + (wait ? ", wait)" : ")"));
  }

  // Purges of every kvstore: the writers', the rolled-back one, and those the registry
  // and the tanglers delete and create.
  void Purger() {
    std::mt19937 random(seed + 700);
    std::vector<uint16_t> ids = {kSharedKVStore, 2, 3, kRollbackKVStore, kRollbackKVStore};
    ids.insert(ids.end(), std::begin(kRegistryKVStores), std::end(kRegistryKVStores));
    ids.insert(ids.end(), std::begin(kTanglerKVStores), std::end(kTanglerKVStores));
    for (int i = 0; !stop && (i < 10 || !writersDone); ++i) {
      const uint32_t pick = random() % 4;
      if (!Purge(ids[random() % ids.size()], pick < 2, pick % 2 == 1, random)) return;
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
  }

  void Syncer() {
    std::mt19937 random(seed + 200);
    for (int i = 0; !stop && (i < 3 || !writersDone); ++i) {
      // A whole Sync writes every tree's state: the rarest.
      const uint32_t pick = random() % 20;
      if (pick < 2) {
        if (!ok(krill->Sync(), "Sync")) return;
        ++counts.syncs;
      } else if (pick < 15) {
        if (!ok(krill->SyncCommitBatches(pick < 6), "SyncCommitBatches")) return;
        ++counts.logSyncs;
      } else {
        if (!ok(krill->NewPersistentSnapshot(writerKVStore(static_cast<int>(random() % kWriters))),
                "NewPersistentSnapshot")) {
          return;
        }
        ++counts.commitPoints;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 18000));
    }
  }

  // Kvstore 20: batches, commit points and rollbacks to the newest point, all from this
  // thread; readers leave it alone.
  void RollingBack() {
    std::mt19937 random(seed + 300);
    StoreModel& model = models.at(kRollbackKVStore);
    const std::atomic<int> handed{0};
    uint64_t pointSeqno = 0;
    bool havePoint = false;
    for (int i = 0; !stop && (i < 10 || !writersDone); ++i) {
      std::unique_ptr<Krill::CommitBatch> batch;
      if (!ok(openBatch(kRollbackKVStore, batch, 1, handed), "rollback-thread NewCommitBatch")) return;
      uint64_t seqno = 0;
      if (!ok(krill->GetMaxSeqno(kRollbackKVStore, seqno), "rollback-thread GetMaxSeqno")) return;
      std::vector<std::pair<std::string, std::optional<std::string>>> writes;
      for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) {
        const std::string key = keyName('b', static_cast<int>(random() % 32));
        std::optional<std::string> value;
        if (random() % 5 == 0) {
          if (!ok(batch->Delete(key, metaOf(seqno + writes.size() + 1)), "rollback-thread Delete")) return;
        } else {
          value = valueOf(key, seqno + writes.size() + 1, random() % 80);
          if (!ok(batch->Set(key, metaOf(seqno + writes.size() + 1), *value), "rollback-thread Set")) return;
        }
        writes.emplace_back(key, std::move(value));
      }
      if (!ok(krill->ExecuteCommitBatch(std::move(batch)), "rollback-thread ExecuteCommitBatch")) return;
      ++counts.batches;
      for (auto& [key, value] : writes) model.Apply(key, ++seqno, std::move(value));

      const uint32_t pick = random() % 10;
      if (pick < 2) {
        if (!ok(krill->NewPersistentSnapshot(kRollbackKVStore), "NewPersistentSnapshot(rollback kvstore)")) return;
        ++counts.commitPoints;
        pointSeqno = seqno;
        havePoint = true;
      } else if (pick < 4 && havePoint) {
        uint64_t lowestReported = UINT64_MAX;
        Status s = krill->Rollback(kRollbackKVStore, pointSeqno,
                                   [&](const Slice&, uint64_t at, std::shared_ptr<Snapshot>&,
                                       std::shared_ptr<Snapshot>&) { lowestReported = std::min(lowestReported, at); });
        if (s.ErrorCode() == Status::NotFound) {
          ++counts.rollbackPointsGone;
          havePoint = false;
          continue;
        }
        if (!ok(s, "Rollback")) return;
        // The point's commit id: the kvstore's highest sequence number from now on.
        uint64_t commitId = 0;
        if (!ok(krill->GetMaxSeqno(kRollbackKVStore, commitId), "GetMaxSeqno after Rollback")) return;
        if (commitId > pointSeqno) return fail("rolled back to " + std::to_string(commitId));
        if (lowestReported <= commitId) return fail("the rollback reported a document it kept");
        model.RollBackTo(commitId);
        ++counts.rollbacks;
      }
    }
  }

  // Writes its kvstore, takes commit points of it, and, while it holds an iterator or a
  // scan of the other tangler's kvstore, writes, rolls back or deletes its own. The
  // answers depend on the other thread's timing; a failure of the files never.
  void Tangler(int tangler) {
    std::mt19937 random(seed + 500 + static_cast<uint32_t>(tangler));
    const uint16_t own = kTanglerKVStores[tangler];
    const uint16_t other = kTanglerKVStores[1 - tangler];
    auto allowed = [&](const Status& s, const char* what) {
      if (s.ErrorCode() == Status::Invalid) {
        if (s.Message().find("would wait for ever") == std::string::npos) fail(std::string(what) + ": " + s.String());
        ++counts.tangledRefused;
        return true;
      }
      if (s.IsOK() || s.ErrorCode() == Status::NotExists || s.ErrorCode() == Status::NotFound) return true;
      fail(std::string(what) + ": " + s.String());
      return false;
    };
    auto tangledCall = [&] {
      ++counts.tangledCalls;
      const uint32_t pick = random() % 4;
      if (pick == 0) return allowed(krill->DeleteKVStore(own, 1), "tangled DeleteKVStore");
      if (pick == 1) return allowed(krill->Rollback(own, 1 + random() % 8, {}), "tangled Rollback");
      if (pick == 2) return allowed(krill->Sync(), "tangled Sync");
      return allowed(test::commitOne(*krill, own, keyName('t', static_cast<int>(random() % 8)), "v"),
                     "tangled batch");
    };
    for (int i = 0; !stop && (i < 20 || !writersDone); ++i) {
      const uint32_t pick = random() % 6;
      if (pick < 2) {
        if (!allowed(test::commitOne(*krill, own, keyName('t', static_cast<int>(random() % 8)), "v"), "batch")) return;
      } else if (pick == 2) {
        if (!allowed(krill->NewPersistentSnapshot(own), "NewPersistentSnapshot")) return;
      } else if (pick < 5) {
        std::unique_ptr<Krill::SeqIterator> it = krill->NewSeqIterator(other);
        if (!it) continue;
        it->Seek(0, UINT64_MAX);
        if (!tangledCall()) return;
      } else {
        bool goOn = true;
        bool called = false;
        Status s = krill->GetRange(other, Slice(), Slice(),
                                   [&](Slice&, Slice&, Slice&) {
                                     if (!std::exchange(called, true)) goOn = tangledCall();
                                   },
                                   false, 0);
        if (!goOn || !allowed(s, "tangled GetRange")) return;
      }
    }
  }

  // CompactKVStore of every index, mostly of the kvstore the rollback thread rolls back,
  // while the writers' flushes queue background compactions: a compaction by hand waits
  // for a rollback's restart of the trees and for compactions that hold its tables, and
  // answers OK.
  void Compactor() {
    std::mt19937 random(seed + 600);
    const uint16_t ids[] = {kRollbackKVStore, kRollbackKVStore, kSharedKVStore, 2, 3};
    const Krill::StoreType types[] = {Krill::StoreType::KeyIndex, Krill::StoreType::KeyIndex,
                                      Krill::StoreType::SeqIndex, Krill::StoreType::LocalIndex};
    for (int i = 0; !stop && (i < 10 || !writersDone); ++i) {
      const uint16_t id = ids[random() % std::size(ids)];
      const Krill::StoreType type = types[random() % std::size(types)];
      if (!ok(krill->CompactKVStore(id, type),
              "CompactKVStore(" + std::to_string(id) + ", " + std::to_string(static_cast<int>(type)) + ")")) {
        return;
      }
      ++counts.handCompactions;
      // Back to back, the compactions would rewrite the trees far more often than the
      // writers fill them.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
  }

  void Reader(int reader) {
    std::mt19937 random(seed + 400 + static_cast<uint32_t>(reader));
    Krill::FetchBuffer keyBuf, seqBuf;
    std::map<std::pair<uint16_t, std::string>, uint64_t> seen;
    std::vector<uint16_t> ids = {1, 2, 3};
    ids.insert(ids.end(), std::begin(kRegistryKVStores), std::end(kRegistryKVStores));
    for (int i = 0; !stop && (i < 10 || !writersDone); ++i) {
      const uint16_t id = ids[random() % ids.size()];
      const bool registry = id >= kRegistryKVStores[0];
      const uint32_t pick = random() % 10;
      if (pick < 6) {
        const std::string key = keyName(registry ? 'r' : 'k', static_cast<int>(random() % kKeysPerKVStore));
        Slice meta, value;
        bool found = false;
        Status s = krill->Get(id, key, keyBuf, seqBuf, meta, value, found);
        if (registry && s.ErrorCode() == Status::NotExists) continue;
        if (!ok(s, "Get")) return;
        ++counts.gets;
        if (!found) continue;
        if (!wholeDocument(Slice(key), meta, value)) return fail("Get of " + key + " read " + value.ToString());
        ++counts.documentsRead;
        if (registry) continue;
        uint64_t& last = seen[{id, key}];
        if (seqnoOf(meta) < last) {
          return fail("Get of " + key + " went back from " + std::to_string(last) + " to " +
                      std::to_string(seqnoOf(meta)));
        }
        last = seqnoOf(meta);
      } else if (pick < 8) {
        std::string previous;
        bool whole = true;
        bool ordered = true;
        Status s = krill->GetRange(
            id, Slice(), Slice(),
            [&](Slice& key, Slice& meta, Slice& value) {
              whole = whole && wholeDocument(key, meta, value);
              ordered = ordered && (previous.empty() || previous < key.ToString());
              previous = key.ToString();
              ++counts.documentsRead;
            },
            true, 20);
        if (registry && s.ErrorCode() == Status::NotExists) continue;
        if (!ok(s, "GetRange")) return;
        if (!whole || !ordered) return fail("GetRange read a torn document or keys out of order");
        ++counts.ranges;
      } else {
        std::unique_ptr<Krill::SeqIterator> it = krill->NewSeqIterator(id);
        if (!it) {
          if (registry) continue;
          return fail("NewSeqIterator of a writer's kvstore");
        }
        uint64_t previous = 0;
        int n = 0;
        for (it->Seek(0, UINT64_MAX); it->Valid() && n < 20; it->Next(), ++n) {
          Slice key, meta, value;
          uint64_t seqno = 0;
          it->GetRecord(key, meta, value, seqno);
          if (seqno <= previous || seqno != seqnoOf(meta) || !wholeDocument(key, meta, value)) {
            return fail("SeqIterator read " + key.ToString() + " at " + std::to_string(seqno));
          }
          previous = seqno;
          ++counts.documentsRead;
        }
        if (!ok(it->GetStatus(), "SeqIterator")) return;
        ++counts.iterators;
      }
    }
  }

  void ExpectModel(const char* when) {
    SCOPED_TRACE(when);
    for (const auto& [id, model] : models) {
      Documents documents;
      ASSERT_TRUE(documentsOf(*krill, id, documents).IsOK()) << "kvstore " << id;
      const Documents expected = model.Live();
      size_t missing = 0, extra = 0, wrong = 0;
      std::string first;
      for (const auto& [key, document] : expected) {
        auto at = documents.find(key);
        if (at == documents.end()) {
          ++missing;
        } else if (at->second != document) {
          ++wrong;
        } else {
          continue;
        }
        if (first.empty()) first = key + " (seqno " + std::to_string(document.first) + ")";
      }
      for (const auto& [key, document] : documents) extra += expected.contains(key) ? 0 : 1;
      EXPECT_TRUE(missing == 0 && extra == 0 && wrong == 0)
          << "kvstore " << id << ": " << expected.size() << " documents expected, " << missing << " missing, " << wrong
          << " different, " << extra << " not expected; first " << first;
    }
    for (uint16_t id : kRegistryKVStores) EXPECT_FALSE(krill->KVStoreExists(id)) << "kvstore " << id;
  }

  test::TempDir dir;
  Krill::Config config;
  Counts counts;
  DoneTally tally{counts};
  std::unique_ptr<Krill> krill;
  std::unique_ptr<Dropper> dropper;
  std::map<uint16_t, StoreModel> models;
  uint32_t seed = 0;
  uint64_t seconds = 0;
  std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> stop{false};
  std::atomic<bool> writersDone{false};
  // Per writer, its batches handed to the dropper and not yet destroyed.
  std::atomic<int> handedBatches[kWriters] = {};
};

TEST_P(WritersStress, EveryAcknowledgedDocumentSurvives) {
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  dropper = std::make_unique<Dropper>();
  std::vector<std::function<void()>> bodies = {[this] { Registry(); }, [this] { Syncer(); },
                                               [this] { RollingBack(); }, [this] { Compactor(); },
                                               [this] { Purger(); }};
  for (int r = 0; r < kReaders; ++r) bodies.emplace_back([this, r] { Reader(r); });
  for (int t = 0; t < 2; ++t) bodies.emplace_back([this, t] { Tangler(t); });
  std::vector<std::thread> others;
  for (auto& body : bodies) others.emplace_back(body);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back([this, w] { Writer(w); });
  for (std::thread& writer : writers) writer.join();
  writersDone = true;
  for (std::thread& other : others) other.join();
  dropper.reset();
  std::cout << "[ stress   ] " << GetParam().name << " seed=" << seed << ": " << counts.Line() << std::endl;
  ASSERT_FALSE(HasFailure());

  Status synced = GetParam().logSyncOnly ? krill->SyncCommitBatches(true) : krill->Sync();
  ASSERT_TRUE(synced.IsOK()) << synced.String();
  ExpectModel("before the reopen");
  krill.reset();
  const std::string dones = tally.Faults();
  EXPECT_TRUE(dones.empty()) << "purge dones not called exactly once: " << dones;
  krill = std::make_unique<Krill>(config);
  Status opened = krill->Open();
  ASSERT_TRUE(opened.IsOK()) << opened.String();
  ExpectModel("after the reopen");
}

INSTANTIATE_TEST_SUITE_P(Endings, WritersStress,
                         ::testing::Values(StressCase{"SyncThenReopen", false, 1},
                                           StressCase{"LogSyncThenReopen", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krill
