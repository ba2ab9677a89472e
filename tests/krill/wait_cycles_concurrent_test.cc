// Cycles of waits between threads. Each thread of a case holds something (an open
// batch, a positioned iterator, a GetRange still in its callback, a rollback still in
// its callback, or nothing) and then makes a call that waits for what another thread of
// the case holds. The threads call one after the other, in both orders of arrival;
// when their waits form a cycle, exactly one call is refused with Invalid (the one
// whose wait would close it) and every other call returns OK. Each case runs in a forked
// child under a watchdog; afterwards the instance is synced, reopened, and every
// kvstore holds what it held before the close.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libkrill/krill.h"
#include "support/crash.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

using test::commitOne;
using test::Documents;
using test::documentsOf;
using test::engineConfig;
using test::ExpectReturnsWithin;
using test::metaOf;

constexpr unsigned kWatchdogSeconds = 30;
// Long enough for a thread just told to call to reach its wait. Only makes the intended
// order likely: the checks hold whichever thread ends up closing the cycle.
constexpr auto kSettle = std::chrono::milliseconds(60);

void check(bool ok, const std::string& what) {
  if (!ok) test::FailChild("check", what);
}
void checkOK(const Status& s, const std::string& what) { check(s.IsOK(), what + ": " + s.String()); }

// Of `answers`, exactly one is the refusal of a wait that would never end; every other
// one is OK.
void checkOneRefused(const std::vector<Status>& answers, const std::string& what) {
  int refused = 0;
  std::string said;
  for (const Status& s : answers) {
    said.append(" ").append(s.String()).append(";");
    if (s.ErrorCode() == Status::Invalid && s.Message().find("would wait for ever") != std::string::npos) {
      ++refused;
    } else {
      checkOK(s, what);
    }
  }
  check(refused == 1, what + ": " + std::to_string(refused) + " calls refused:" + said);
}

// HandedIterator: made on a thread that has ended, then taken over by the participant,
// which announces it by calling one of its operations.
enum class Hold { None, Batch, Iterator, HandedIterator, Scan, RollbackCallback };

struct Participant {
  Hold hold;
  uint16_t on;  // the kvstore held
  const char* call;
};

struct Case {
  const char* name;
  std::vector<Participant> threads;
  // Calls refused when the threads call in their listed order, and in the reverse
  // order: 1 where the waits close a cycle, 0 where a wait ends first.
  size_t refusedForward;
  size_t refusedBackward;
};

// Kvstores 0 to 4 hold "a" at a commit point and "b" after it; kvstore 5 has revision 1
// soft-deleted and revision 2 live.
void prepare(Krill& krill) {
  for (uint16_t id = 0; id <= 4; ++id) {
    checkOK(commitOne(krill, id, "a", "v"), "write a");
    checkOK(krill.NewPersistentSnapshot(id), "NewPersistentSnapshot");
    checkOK(commitOne(krill, id, "b", "v"), "write b");
  }
  checkOK(commitOne(krill, 5, "old", "v", 1), "write (5, 1)");
  checkOK(krill.SoftDeleteKVStore(5).first, "SoftDeleteKVStore(5)");
  checkOK(commitOne(krill, 5, "new", "v", 2), "write (5, 2)");
  checkOK(krill.Sync(), "Sync");
}

Status runCall(Krill& krill, const std::string& call) {
  if (call == "NewCommitBatch(4)") return commitOne(krill, 4, "call", "v");
  if (call == "Sync") return krill.Sync();
  if (call == "SyncCommitBatches") return krill.SyncCommitBatches(true);
  if (call == "NewPersistentSnapshot(4)") return krill.NewPersistentSnapshot(4);
  if (call == "CreateKVStore(6)") return krill.CreateKVStore(6, 1);
  if (call == "Rollback(0)") return krill.Rollback(0, 1, {});
  if (call == "Rollback(2)") return krill.Rollback(2, 1, {});
  if (call == "DeleteKVStore(0)") return krill.DeleteKVStore(0, 1);
  if (call == "DeleteKVStore(1)") return krill.DeleteKVStore(1, 1);
  if (call == "DeleteKVStore(2)") return krill.DeleteKVStore(2, 1);
  if (call == "DeleteKVStore(3)") return krill.DeleteKVStore(3, 1);
  if (call == "DeleteKVStore(5, 2)") return krill.DeleteKVStore(5, 2);
  test::FailChild("runCall", "no call " + call);
}

// One thread of a case: takes its hold, says so, makes its call when told to, then
// releases the hold.
void participate(Krill& krill, const Participant& p, std::promise<void>& held, std::shared_future<void> go,
                 Status& answer) {
  auto callNow = [&] {
    go.wait();
    answer = runCall(krill, p.call);
  };
  switch (p.hold) {
    case Hold::None:
      held.set_value();
      callNow();
      return;
    case Hold::Batch: {
      std::unique_ptr<Krill::CommitBatch> batch;
      checkOK(krill.NewCommitBatch(p.on, batch, 1), "holder NewCommitBatch");
      uint64_t seqno = 0;
      checkOK(krill.GetMaxSeqno(p.on, seqno), "GetMaxSeqno");
      checkOK(batch->Set("held", metaOf(seqno + 1), "v"), "holder Set");
      held.set_value();
      callNow();
      checkOK(krill.ExecuteCommitBatch(std::move(batch)), "holder ExecuteCommitBatch");
      return;
    }
    case Hold::Iterator: {
      std::unique_ptr<Krill::SeqIterator> it = krill.NewSeqIterator(p.on);
      check(it != nullptr, "NewSeqIterator");
      it->Seek(0, UINT64_MAX);
      check(it->Valid(), "the iterator is positioned");
      held.set_value();
      callNow();
      return;
    }
    case Hold::HandedIterator: {
      std::unique_ptr<Krill::SeqIterator> it;
      std::thread([&] { it = krill.NewSeqIterator(p.on); }).join();
      check(it != nullptr, "NewSeqIterator");
      checkOK(it->GetStatus(), "taking the iterator over");
      held.set_value();
      callNow();
      return;
    }
    case Hold::Scan: {
      bool called = false;
      checkOK(krill.GetRange(p.on, Slice(), Slice(),
                             [&](Slice&, Slice&, Slice&) {
                               if (std::exchange(called, true)) return;
                               held.set_value();
                               callNow();
                             },
                             false, 0),
              "holder GetRange");
      return;
    }
    case Hold::RollbackCallback: {
      bool called = false;
      checkOK(krill.Rollback(p.on, 1,
                             [&](const Slice&, uint64_t, std::shared_ptr<Snapshot>&, std::shared_ptr<Snapshot>&) {
                               if (std::exchange(called, true)) return;
                               held.set_value();
                               callNow();
                             }),
              "holder Rollback");
      return;
    }
  }
}

// Every live kvstore's documents, by id.
std::map<uint16_t, Documents> contents(Krill& krill) {
  std::map<uint16_t, Documents> all;
  for (uint16_t id : krill.GetKVStoreList()) checkOK(documentsOf(krill, id, all[id]), "GetRange");
  return all;
}

void runCase(const Case& c, const std::vector<size_t>& order, size_t expectRefused, const std::string& path) {
  const Krill::Config config = engineConfig(path);
  auto krill = std::make_unique<Krill>(config);
  checkOK(krill->Open(), "Open");
  prepare(*krill);

  const size_t n = c.threads.size();
  std::vector<std::promise<void>> held(n);
  std::vector<std::promise<void>> go(n);
  std::vector<Status> answers(n);
  std::vector<std::thread> threads;
  // Each thread takes its hold before the next starts: a rollback's callback holds the
  // commit lock, which the next thread's batch would otherwise wait for.
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { participate(*krill, c.threads[i], held[i], go[i].get_future().share(), answers[i]); });
    held[i].get_future().wait();
  }
  for (size_t i : order) {
    go[i].set_value();
    std::this_thread::sleep_for(kSettle);
  }
  for (std::thread& t : threads) t.join();

  size_t refused = 0;
  std::string said;
  for (size_t i = 0; i < n; ++i) {
    said += std::string(" ") + c.threads[i].call + ": " + answers[i].String() + ";";
    if (answers[i].ErrorCode() == Status::Invalid) {
      ++refused;
      check(answers[i].Message().find("would wait for ever") != std::string::npos,
            "the refusal names the wait: " + answers[i].String());
    } else {
      checkOK(answers[i], c.threads[i].call);
    }
  }
  check(refused == expectRefused, std::to_string(refused) + " calls refused:" + said);

  checkOK(krill->Sync(), "Sync afterwards");
  checkOK(commitOne(*krill, 4, "after", "v"), "a batch afterwards");
  checkOK(krill->Sync(), "Sync after the batch");
  const std::map<uint16_t, Documents> before = contents(*krill);
  krill.reset();
  krill = std::make_unique<Krill>(config);
  checkOK(krill->Open(), "reopen");
  std::map<uint16_t, Documents> after = contents(*krill);
  // Deleting (5, 2) brings the soft-deleted (5, 1) back at the reopen, with its own data.
  if (!before.contains(5) && after.contains(5)) {
    check(after[5].size() == 1 && after[5].contains("old"), "kvstore 5 came back with other data");
    after.erase(5);
  }
  check(after == before, "the kvstores after the reopen differ from before the close");
}

TEST(WaitCycles, ExactlyTheThreadThatWouldCloseACycleIsRefused) {
  const std::vector<Case> cases = {
      // An open batch's thread deletes a kvstore whose iterator (or scan) holder deletes
      // the batch's kvstore.
      {"batch and iterator delete each other's kvstore",
       {{Hold::Batch, 1, "DeleteKVStore(2)"}, {Hold::Iterator, 2, "DeleteKVStore(1)"}},
       1, 1},
      {"batch and scan delete each other's kvstore",
       {{Hold::Batch, 1, "DeleteKVStore(2)"}, {Hold::Scan, 2, "DeleteKVStore(1)"}},
       1, 1},
      {"rollback callback and iterator delete each other's kvstore",
       {{Hold::RollbackCallback, 1, "DeleteKVStore(2)"}, {Hold::Iterator, 2, "DeleteKVStore(1)"}},
       1, 1},
      {"rollback callback and scan delete each other's kvstore",
       {{Hold::RollbackCallback, 1, "DeleteKVStore(2)"}, {Hold::Scan, 2, "DeleteKVStore(1)"}},
       1, 1},
      // The iterator or scan holder waits for the commit lock in every writer call.
      {"batch deletes, iterator holder opens a batch",
       {{Hold::Batch, 1, "DeleteKVStore(2)"}, {Hold::Iterator, 2, "NewCommitBatch(4)"}},
       1, 1},
      {"batch deletes, iterator holder syncs", {{Hold::Batch, 1, "DeleteKVStore(2)"}, {Hold::Iterator, 2, "Sync"}},
       1, 1},
      {"batch deletes, scan holder syncs the batches",
       {{Hold::Batch, 1, "DeleteKVStore(2)"}, {Hold::Scan, 2, "SyncCommitBatches"}},
       1, 1},
      {"batch deletes, iterator holder takes a commit point",
       {{Hold::Batch, 1, "DeleteKVStore(2)"}, {Hold::Iterator, 2, "NewPersistentSnapshot(4)"}},
       1, 1},
      {"batch deletes, scan holder creates a kvstore",
       {{Hold::Batch, 1, "DeleteKVStore(2)"}, {Hold::Scan, 2, "CreateKVStore(6)"}},
       1, 1},
      {"batch deletes, iterator holder rolls back another kvstore",
       {{Hold::Batch, 1, "DeleteKVStore(2)"}, {Hold::Iterator, 2, "Rollback(0)"}},
       1, 1},
      {"batch deletes, the holder of a handed iterator opens a batch",
       {{Hold::Batch, 1, "DeleteKVStore(2)"}, {Hold::HandedIterator, 2, "NewCommitBatch(4)"}},
       1, 1},
      {"rollback callback deletes, iterator holder opens a batch",
       {{Hold::RollbackCallback, 1, "DeleteKVStore(2)"}, {Hold::Iterator, 2, "NewCommitBatch(4)"}},
       1, 1},
      // A deletion with a lower revision still soft-deleted fences it under the commit
      // lock its own batch holds.
      {"batch deletes a revision with a lower one, iterator holder opens a batch",
       {{Hold::Batch, 1, "DeleteKVStore(5, 2)"}, {Hold::Iterator, 5, "NewCommitBatch(4)"}},
       1, 1},
      // A rollback that holds the commit lock waits for the kvstore's iterators and scans.
      {"rollback beside an iterator holder that opens a batch",
       {{Hold::None, 0, "Rollback(2)"}, {Hold::Iterator, 2, "NewCommitBatch(4)"}},
       1, 0},
      {"rollback beside a scan holder that syncs", {{Hold::None, 0, "Rollback(2)"}, {Hold::Scan, 2, "Sync"}}, 1, 0},
      // Chains of three threads.
      {"batch, iterator, iterator",
       {{Hold::Batch, 1, "DeleteKVStore(2)"},
        {Hold::Iterator, 2, "DeleteKVStore(3)"},
        {Hold::Iterator, 3, "NewCommitBatch(4)"}},
       1, 1},
      {"batch, scan, scan",
       {{Hold::Batch, 1, "DeleteKVStore(2)"}, {Hold::Scan, 2, "DeleteKVStore(3)"}, {Hold::Scan, 3, "Sync"}},
       1, 1},
      {"rollback callback, iterator, scan",
       {{Hold::RollbackCallback, 1, "DeleteKVStore(2)"},
        {Hold::Iterator, 2, "DeleteKVStore(3)"},
        {Hold::Scan, 3, "NewPersistentSnapshot(4)"}},
       1, 1},
      // No cycle: every call waits its turn and succeeds.
      {"iterator holder deletes the batch's kvstore",
       {{Hold::Batch, 1, "DeleteKVStore(3)"}, {Hold::Iterator, 2, "DeleteKVStore(1)"}},
       0, 0},
      {"batch deletes a kvstore nobody waits on",
       {{Hold::Batch, 1, "DeleteKVStore(3)"}, {Hold::Iterator, 2, "NewCommitBatch(4)"}},
       0, 0},
      {"a chain that ends at a thread that waits for nothing",
       {{Hold::Batch, 1, "DeleteKVStore(2)"}, {Hold::Iterator, 2, "DeleteKVStore(3)"}, {Hold::Iterator, 3, "DeleteKVStore(0)"}},
       0, 0},
  };
  for (const Case& c : cases) {
    std::vector<size_t> forward(c.threads.size());
    for (size_t i = 0; i < forward.size(); ++i) forward[i] = i;
    std::vector<size_t> backward(forward.rbegin(), forward.rend());
    struct Arrival {
      const char* name;
      std::vector<size_t> order;
      size_t refused;
    };
    for (const Arrival& arrival : {Arrival{"forward", forward, c.refusedForward},
                                   Arrival{"backward", backward, c.refusedBackward}}) {
      test::TempDir dir;
      ExpectReturnsWithin(kWatchdogSeconds, std::string(c.name) + " (" + arrival.name + ")",
                          [&] { runCase(c, arrival.order, arrival.refused, dir.Path()); });
    }
  }
}

// A compaction callback that makes one call into the instance from the thread that
// runs CompactKVStore.
class CallingBack : public Krill::CompactionCallback {
 public:
  explicit CallingBack(std::function<void()> call) : call(std::move(call)) {}
  bool operator()(const Slice&, const Slice&, Slice&) override {
    call();
    return false;
  }

 private:
  std::function<void()> call;
};

// Host callbacks that run inside a compaction or a purge pass call the instance back:
// a Sync or a commit point from CompactKVStore's CompactionCallback would wait for that
// very compaction and is refused; a purge pass's `done` reads and writes the kvstore
// being purged, and the PurgeKVStore that waits for it returns.
TEST(WaitCycles, CompactionAndPurgeCallbacksMayCallTheInstance) {
  struct Case {
    const char* name;
    bool compaction;  // otherwise a purge
    std::function<Status(Krill&)> call;
    int expected;
  };
  const std::vector<Case> cases = {
      {"Sync from a CompactionCallback", true, [](Krill& k) { return k.Sync(); }, Status::Invalid},
      {"a commit point from a CompactionCallback", true, [](Krill& k) { return k.NewPersistentSnapshot(0); },
       Status::Invalid},
      {"a read from a CompactionCallback", true,
       [](Krill& k) {
         Krill::FetchBuffer keyBuf, seqBuf;
         Slice meta, value;
         bool found = false;
         return k.Get(0, "k0", keyBuf, seqBuf, meta, value, found);
       },
       0},
      {"a read and a batch from a purge's done", false,
       [](Krill& k) {
         Krill::FetchBuffer keyBuf, seqBuf;
         Slice meta, value;
         bool found = false;
         Status s = k.Get(0, "k0", keyBuf, seqBuf, meta, value, found);
         return s.IsOK() ? commitOne(k, 0, "from done", "v") : s;
       },
       0},
      {"a sync from a purge's done", false, [](Krill& k) { return k.Sync(); }, 0},
      // This very compaction holds the oldest tables of level 0, with a newer one beside
      // them: that level is left to it, the others are compacted.
      {"CompactKVStore of the same key index from a CompactionCallback", true,
       [](Krill& k) {
         Status s = commitOne(k, 0, "k-new", "v");
         if (s.IsOK()) s = k.SyncCommitBatches(true);
         return s.IsOK() ? k.CompactKVStore(0, Krill::StoreType::KeyIndex) : s;
       },
       0},
      {"CompactKVStore of the sequence index from a CompactionCallback", true,
       [](Krill& k) { return k.CompactKVStore(0, Krill::StoreType::SeqIndex); }, 0},
      {"CompactKVStore from a purge's done", false,
       [](Krill& k) { return k.CompactKVStore(0, Krill::StoreType::KeyIndex); }, 0},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    ExpectReturnsWithin(kWatchdogSeconds, c.name, [&] {
      Krill::Config config = engineConfig(dir.Path());
      Krill* instance = nullptr;
      const std::thread::id caller = std::this_thread::get_id();
      std::vector<Status> answers;
      config.MakeCompactionCallback = [&]() -> std::unique_ptr<Krill::CompactionCallback> {
        return std::make_unique<CallingBack>([&] {
          // Only the compaction CompactKVStore runs here, once.
          if (std::this_thread::get_id() == caller && answers.empty()) answers.push_back(c.call(*instance));
        });
      };
      auto krill = std::make_unique<Krill>(config);
      instance = krill.get();
      checkOK(krill->Open(), "Open");
      for (int table = 0; table < 3; ++table) {
        checkOK(commitOne(*krill, 0, "k" + std::to_string(table), "v"), "write");
        checkOK(krill->Sync(), "Sync");
      }
      if (c.compaction) {
        checkOK(krill->CompactKVStore(0, Krill::StoreType::KeyIndex), "CompactKVStore");
      } else {
        Status fromDone;
        bool done = false;
        checkOK(krill->PurgeKVStore(0, "a", "z",
                                    [&] {
                                      fromDone = c.call(*instance);
                                      done = true;
                                    },
                                    true),
                "PurgeKVStore");
        check(done, "PurgeKVStore returned before its done did");
        answers.push_back(fromDone);
      }
      check(answers.size() == 1, "the callback was called " + std::to_string(answers.size()) + " times");
      check(answers[0].ErrorCode() == c.expected, std::string(c.name) + " answered " + answers[0].String());
      if (c.expected == Status::Invalid) {
        check(answers[0].Message().find("would wait for ever") != std::string::npos,
              "the refusal names the wait: " + answers[0].String());
      }
      checkOK(commitOne(*krill, 0, "after", "v"), "a batch afterwards");
      checkOK(krill->Sync(), "Sync afterwards");
    });
  }
}

// CompactKVStore's compaction merges while a Rollback of the same kvstore restarts its
// trees: the rollback's callback starts the compaction and lets it reach its merge, and
// the merge then holds off until the rollback has returned (or a while has passed).
// Both answer OK, and the kvstore holds the point's documents, also after a reopen.
TEST(WaitCycles, CompactKVStoreBesideARollbackOfItsKVStore) {
  constexpr auto kHoldOff = std::chrono::milliseconds(500);
  constexpr auto kBound = std::chrono::seconds(20);
  test::TempDir dir;
  ExpectReturnsWithin(kWatchdogSeconds, "CompactKVStore beside Rollback", [&] {
    Krill::Config config = engineConfig(dir.Path());
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id compactor;
    bool merging = false;
    bool rolledBack = false;
    config.MakeCompactionCallback = [&]() -> std::unique_ptr<Krill::CompactionCallback> {
      return std::make_unique<CallingBack>([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (std::this_thread::get_id() != compactor || merging) return;
        merging = true;
        changed.notify_all();
        changed.wait_for(lock, kHoldOff, [&] { return rolledBack; });
      });
    };
    auto krill = std::make_unique<Krill>(config);
    checkOK(krill->Open(), "Open");
    for (int table = 0; table < 3; ++table) {
      checkOK(commitOne(*krill, 0, "a" + std::to_string(table), "v"), "write");
      checkOK(krill->Sync(), "Sync");
    }
    checkOK(krill->NewPersistentSnapshot(0), "NewPersistentSnapshot");
    uint64_t point = 0;
    checkOK(krill->GetMaxSeqno(0, point), "GetMaxSeqno");
    const std::map<uint16_t, Documents> atPoint = contents(*krill);
    checkOK(commitOne(*krill, 0, "b", "v"), "write b");
    checkOK(krill->Sync(), "Sync");

    Status compacted;
    std::thread compacting;
    const Status rolled =
        krill->Rollback(0, point, [&](const Slice&, uint64_t, std::shared_ptr<Snapshot>&, std::shared_ptr<Snapshot>&) {
          if (compacting.joinable()) return;
          compacting = std::thread([&] {
            {
              std::lock_guard<std::mutex> lock(mutex);
              compactor = std::this_thread::get_id();
            }
            compacted = krill->CompactKVStore(0, Krill::StoreType::KeyIndex);
          });
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait_for(lock, kBound, [&] { return merging; });
        });
    {
      std::lock_guard<std::mutex> lock(mutex);
      rolledBack = true;
    }
    changed.notify_all();
    check(compacting.joinable(), "the rollback called its callback");
    compacting.join();
    check(merging, "CompactKVStore merged tables");
    checkOK(rolled, "Rollback");
    checkOK(compacted, "CompactKVStore");
    check(contents(*krill) == atPoint, "the kvstore does not hold the point's documents");
    krill.reset();
    krill = std::make_unique<Krill>(config);
    checkOK(krill->Open(), "reopen");
    check(contents(*krill) == atPoint, "after the reopen the kvstore does not hold the point's documents");
  });
}

// A compaction hook that makes one call when it first sees a document of kvstore 0
// (whose keys begin with 'k') on a thread other than `host`.
class OnWorker : public Krill::CompactionCallback {
 public:
  OnWorker(std::thread::id host, std::function<void()> call) : host(host), call(std::move(call)) {}
  bool operator()(const Slice& key, const Slice&, Slice&) override {
    if (key.size > 0 && key.data[0] == 'k' && std::this_thread::get_id() != host) call();
    return false;
  }

 private:
  const std::thread::id host;
  std::function<void()> call;
};

// An instance with `workers` compaction workers whose key-index tables are all worth a
// purge (a table of fewer than four documents always is), kvstore 0 with three tables
// of documents "k<n>", and kvstores 1 to `kvstores` - 1 with "a" at a commit point and
// "b" after it.
std::unique_ptr<Krill> openPurgeable(Krill::Config& config, int workers, int kvstores) {
  config.NumCompactors = workers;
  config.GetExpiryTime = [](const Slice&) -> uint64_t { return 0; };
  config.IsTombstone = [](const Slice&) { return false; };
  auto krill = std::make_unique<Krill>(config);
  checkOK(krill->Open(), "Open");
  for (int table = 0; table < 3; ++table) {
    checkOK(commitOne(*krill, 0, "k" + std::to_string(table), "v"), "write kvstore 0");
    checkOK(krill->Sync(), "Sync");
  }
  for (uint16_t id = 1; id < kvstores; ++id) {
    checkOK(commitOne(*krill, id, "a", "v"), "write a");
    checkOK(krill->NewPersistentSnapshot(id), "NewPersistentSnapshot");
    checkOK(commitOne(*krill, id, "b", "v"), "write b");
  }
  checkOK(krill->Sync(), "Sync");
  return krill;
}

// A host callback on a compaction worker (the CompactionCallback of a purge step, or a
// purge's done) calls what waits for background work queued for the compaction workers:
// a purge pass with `wait`, or a deletion or rollback of a kvstore whose purge pass is
// queued. The work runs only on a free worker: with one worker (this one) the call is
// refused, with more it returns. A deletion or rollback of a kvstore with nothing
// queued waits for no worker and returns with any number. Either way the instance goes
// on.
TEST(WaitCycles, ACallbackOnACompactionWorkerIsRefusedWhatWaitsForWorkQueuedBehindIt) {
  constexpr auto kBound = std::chrono::seconds(25);
  struct Call {
    const char* name;
    std::function<Status(Krill&)> call;
    // Whether the call waits for work queued for the workers.
    bool waitsForQueuedWork;
  };
  const std::vector<Call> calls = {
      {"PurgeKVStore(1, wait)", [](Krill& k) { return k.PurgeKVStore(1, true); }, true},
      {"PurgeKVStore(1, range, wait)", [](Krill& k) { return k.PurgeKVStore(1, "a", "z", {}, true); }, true},
      {"DeleteKVStore(1) with a pass of it queued",
       [](Krill& k) {
         Status s = k.PurgeKVStore(1, false);
         return s.IsOK() ? k.DeleteKVStore(1, 1) : s;
       },
       true},
      {"Rollback(1) with a pass of it queued",
       [](Krill& k) {
         Status s = k.PurgeKVStore(1, false);
         return s.IsOK() ? k.Rollback(1, 1, {}) : s;
       },
       true},
      {"DeleteKVStore(1) with nothing of it queued", [](Krill& k) { return k.DeleteKVStore(1, 1); }, false},
      {"Rollback(1) with nothing of it queued", [](Krill& k) { return k.Rollback(1, 1, {}); }, false},
  };
  for (const int workers : {1, 2, 4}) {
    for (const bool hook : {true, false}) {
      for (const Call& c : calls) {
        // With a free worker nothing sets those apart.
        if (!c.waitsForQueuedWork && workers > 1) continue;
        const std::string name = std::string(hook ? "a purge step's CompactionCallback" : "a purge's done") +
                                 " calls " + c.name + " with " + std::to_string(workers) + " worker(s)";
        test::TempDir dir;
        ExpectReturnsWithin(kWatchdogSeconds, name, [&] {
          Krill::Config config = engineConfig(dir.Path());
          Krill* instance = nullptr;
          std::mutex mutex;
          std::condition_variable answered;
          std::optional<Status> answer;
          std::atomic<bool> called{false};
          auto callOnce = [&] {
            if (called.exchange(true)) return;
            Status s = c.call(*instance);
            std::lock_guard<std::mutex> lock(mutex);
            answer = s;
            answered.notify_all();
          };
          const std::thread::id host = std::this_thread::get_id();
          if (hook) {
            config.MakeCompactionCallback = [&]() -> std::unique_ptr<Krill::CompactionCallback> {
              return std::make_unique<OnWorker>(host, callOnce);
            };
          }
          std::unique_ptr<Krill> krill = openPurgeable(config, workers, 2);
          instance = krill.get();
          if (hook) {
            checkOK(krill->PurgeKVStore(0, false), "PurgeKVStore(0)");
          } else {
            checkOK(krill->PurgeKVStore(0, "a", "z",
                                        [&] {
                                          check(std::this_thread::get_id() != host, "done ran on a worker");
                                          callOnce();
                                        },
                                        false),
                    "PurgeKVStore(0, range)");
          }
          {
            std::unique_lock<std::mutex> lock(mutex);
            check(answered.wait_for(lock, kBound, [&] { return answer.has_value(); }), "the callback never returned");
          }
          if (workers == 1 && c.waitsForQueuedWork) {
            check(answer->ErrorCode() == Status::Invalid &&
                      answer->Message().find("would wait for ever") != std::string::npos,
                  "with the only worker busy: " + answer->String());
          } else {
            checkOK(*answer, c.waitsForQueuedWork ? "with a free worker" : "with nothing queued");
          }
          checkOK(commitOne(*krill, 0, "k-after", "v"), "a batch afterwards");
          checkOK(krill->Sync(), "Sync afterwards");
          checkOK(krill->PurgeKVStore(0, true), "PurgeKVStore(0, wait) afterwards");
        });
      }
    }
  }
}

// Every compaction worker runs a purge's done at once, and each done calls a waiting
// PurgeKVStore of a kvstore of its own: every pass they wait for is queued behind them.
// Exactly one call is refused, the last to start its wait; once its worker is free the
// others' passes run and their calls return.
TEST(WaitCycles, OfWorkersThatAllWaitForQueuedWorkTheLastIsRefused) {
  constexpr auto kBound = std::chrono::seconds(25);
  for (const int workers : {1, 2, 4}) {
    test::TempDir dir;
    ExpectReturnsWithin(kWatchdogSeconds, std::to_string(workers) + " worker(s)", [&] {
      Krill::Config config = engineConfig(dir.Path());
      std::unique_ptr<Krill> krill = openPurgeable(config, workers, 2 * workers);
      std::mutex mutex;
      std::condition_variable changed;
      int arrived = 0;
      int finished = 0;
      std::vector<Status> answers(static_cast<size_t>(workers));
      for (int k = 0; k < workers; ++k) {
        checkOK(krill->PurgeKVStore(static_cast<uint16_t>(k), "a", "z",
                                    [&, k] {
                                      std::unique_lock<std::mutex> lock(mutex);
                                      ++arrived;
                                      changed.notify_all();
                                      check(changed.wait_for(lock, kBound, [&] { return arrived == workers; }),
                                            "the dones never ran side by side");
                                      lock.unlock();
                                      const Status s = krill->PurgeKVStore(static_cast<uint16_t>(workers + k), true);
                                      lock.lock();
                                      answers[static_cast<size_t>(k)] = s;
                                      ++finished;
                                      changed.notify_all();
                                    },
                                    false),
                "PurgeKVStore with done");
      }
      {
        std::unique_lock<std::mutex> lock(mutex);
        check(changed.wait_for(lock, kBound, [&] { return finished == workers; }), "a done never returned");
      }
      checkOneRefused(answers, "a done's PurgeKVStore");
      checkOK(krill->PurgeKVStore(0, true), "PurgeKVStore(0, wait) afterwards");
    });
  }
}

// Two instances on different directories share one pool of compaction workers (one
// GroupName). Every worker runs a purge's done at once, of either instance, and each
// done then calls what waits for work queued for the workers: a waiting PurgeKVStore, or
// a DeleteKVStore of a kvstore whose pass it has just queued, of its own instance or of
// the other one. A worker stuck in one instance's callback is free for neither, so of
// the calls exactly one is refused, the last to start its wait; the others return once
// its worker is free. The dones of one instance come first, then one of the other's.
TEST(WaitCycles, InstancesSharingAPoolJudgeTheirWaitsForItsWorkersTogether) {
  constexpr auto kBound = std::chrono::seconds(25);
  struct Call {
    const char* name;
    std::function<Status(Krill&, uint16_t)> call;
  };
  const std::vector<Call> calls = {
      {"PurgeKVStore(wait)", [](Krill& k, uint16_t id) { return k.PurgeKVStore(id, true); }},
      {"DeleteKVStore with a pass of it queued",
       [](Krill& k, uint16_t id) {
         Status s = k.PurgeKVStore(id, false);
         return s.IsOK() ? k.DeleteKVStore(id, 1) : s;
       }},
  };
  for (const int workers : {1, 2, 4}) {
    test::TempDir dirA;
    test::TempDir dirB;
    // The cases of one pool size run one after the other on the same two instances.
    ExpectReturnsWithin(kWatchdogSeconds, std::to_string(workers) + " worker(s)", [&] {
      std::vector<std::unique_ptr<Krill>> krills;
      for (test::TempDir* dir : {&dirA, &dirB}) {
        Krill::Config config = engineConfig(dir->Path());
        config.GroupName = "shared";
        config.NumCompactors = workers;
        krills.push_back(std::make_unique<Krill>(config));
        checkOK(krills.back()->Open(), "Open");
      }
      // Kvstores 0 to workers - 1 of each instance are purged with a done; each case's
      // dones call on kvstores of their own, made for it.
      for (auto& krill : krills) {
        for (int id = 0; id < workers; ++id) checkOK(commitOne(*krill, static_cast<uint16_t>(id), "a", "v"), "write");
      }
      uint16_t nextTarget = static_cast<uint16_t>(workers);
      for (const bool firstIsA : {true, false}) {
        for (const bool ofTheOther : {false, true}) {
          for (const Call& c : calls) {
            const std::string name = std::string(firstIsA ? "A" : "B") + "'s dones first, each calls " + c.name +
                                     (ofTheOther ? " of the other instance" : "");
            std::mutex mutex;
            std::condition_variable changed;
            int arrived = 0;
            int finished = 0;
            std::vector<Status> answers(static_cast<size_t>(workers));
            std::vector<std::pair<size_t, uint16_t>> targets;
            for (int k = 0; k < workers; ++k) {
              // The first workers - 1 dones are of one instance, the last of the other.
              const size_t owner = (k < workers - 1) == firstIsA ? 0 : 1;
              targets.emplace_back(ofTheOther ? 1 - owner : owner, nextTarget++);
              checkOK(commitOne(*krills[targets.back().first], targets.back().second, "a", "v"), "write the target");
            }
            for (int k = 0; k < workers; ++k) {
              const size_t owner = (k < workers - 1) == firstIsA ? 0 : 1;
              Krill& called = *krills[targets[static_cast<size_t>(k)].first];
              const uint16_t target = targets[static_cast<size_t>(k)].second;
              checkOK(krills[owner]->PurgeKVStore(
                          static_cast<uint16_t>(k), "a", "z",
                          [&, k, target] {
                            std::unique_lock<std::mutex> lock(mutex);
                            ++arrived;
                            changed.notify_all();
                            check(changed.wait_for(lock, kBound, [&] { return arrived == workers; }),
                                  name + ": the dones never ran side by side");
                            lock.unlock();
                            // Makes the listed order of the waits likely.
                            std::this_thread::sleep_for(k * kSettle);
                            const Status s = c.call(called, target);
                            lock.lock();
                            answers[static_cast<size_t>(k)] = s;
                            ++finished;
                            changed.notify_all();
                          },
                          false),
                      name + ": PurgeKVStore with done");
            }
            {
              std::unique_lock<std::mutex> lock(mutex);
              check(changed.wait_for(lock, kBound, [&] { return finished == workers; }),
                    name + ": a done never returned");
            }
            checkOneRefused(answers, name + ": a done's call");
          }
        }
      }
      for (auto& krill : krills) {
        checkOK(commitOne(*krill, 0, "after", "v"), "a batch afterwards");
        checkOK(krill->PurgeKVStore(0, true), "PurgeKVStore(0, wait) afterwards");
      }
    });
  }
}

}  // namespace
}  // namespace krill

namespace krill {
namespace {

// Deletions of two revisions of one id and a purge's done wait for one another: the
// done runs on a worker, holding revision 1; T8 deletes revision 1 and waits, closing
// its trees, for that done; revision 2 is created and T9 deletes it, which first waits,
// under the commit lock, for revision 1's deletion to end; then the done calls what
// waits for the commit lock. The last wait of the cycle (the done's) is refused, once;
// then both deletions complete, with any number of workers.
TEST(WaitCycles, TwoDeletionsAndADoneThatWaitsForTheirCommitLock) {
  constexpr auto kBound = std::chrono::seconds(25);
  for (const int workers : {1, 2, 4}) {
    test::TempDir dir;
    ExpectReturnsWithin(kWatchdogSeconds, std::to_string(workers) + " worker(s)", [&] {
      Krill::Config config = engineConfig(dir.Path());
      std::unique_ptr<Krill> krill = openPurgeable(config, workers, 2);
      std::mutex mutex;
      std::condition_variable changed;
      bool running = false;
      bool go = false;
      std::optional<Status> fromDone;
      checkOK(krill->PurgeKVStore(1, "a", "z",
                                  [&] {
                                    std::unique_lock<std::mutex> lock(mutex);
                                    running = true;
                                    changed.notify_all();
                                    check(changed.wait_for(lock, kBound, [&] { return go; }), "never told to call");
                                    lock.unlock();
                                    const Status s = krill->SyncCommitBatches(false);
                                    lock.lock();
                                    fromDone = s;
                                    changed.notify_all();
                                  },
                                  false),
              "PurgeKVStore(1) with done");
      {
        std::unique_lock<std::mutex> lock(mutex);
        check(changed.wait_for(lock, kBound, [&] { return running; }), "the done never ran");
      }
      Status t8;
      Status t9;
      std::thread deleteOld([&] { t8 = krill->DeleteKVStore(1, 1); });
      std::this_thread::sleep_for(kSettle);
      checkOK(krill->CreateKVStore(1, 2), "CreateKVStore(1, 2)");
      std::thread deleteNew([&] { t9 = krill->DeleteKVStore(1, 2); });
      std::this_thread::sleep_for(kSettle);
      {
        std::unique_lock<std::mutex> lock(mutex);
        go = true;
        changed.notify_all();
        check(changed.wait_for(lock, kBound, [&] { return fromDone.has_value(); }), "the done's call never returned");
      }
      deleteOld.join();
      deleteNew.join();
      checkOneRefused({t8, t9, *fromDone}, "DeleteKVStore(1, 1), DeleteKVStore(1, 2) and the done's call");
      check(!krill->KVStoreExists(1), "kvstore 1 is still live");
      checkOK(commitOne(*krill, 0, "after", "v"), "a batch afterwards");
      checkOK(krill->Sync(), "Sync afterwards");
      krill.reset();
      krill = std::make_unique<Krill>(config);
      checkOK(krill->Open(), "reopen");
      // Both revisions were deleted, unless the refused one was a deletion.
      if (t8.IsOK() && t9.IsOK()) check(!krill->KVStoreExists(1), "a deleted revision came back");
    });
  }
}

// Two instances on two pools (two GroupNames), each of 1 or 2 workers. A done of each
// calls a waiting PurgeKVStore of the other: each waits for the other's done, which
// holds its purge pass and its worker. The waits cross the pools and are judged
// together: the last is refused, the other returns once its pass has run, and both
// instances are destroyed.
TEST(WaitCycles, AWaitCycleThroughTwoPoolsIsRefusedOnce) {
  constexpr auto kBound = std::chrono::seconds(25);
  for (const int workers : {1, 2}) {
    {
      test::TempDir dirA;
      test::TempDir dirD;
      ExpectReturnsWithin(kWatchdogSeconds, std::to_string(workers) + " worker(s) per pool", [&] {
        std::vector<std::unique_ptr<Krill>> krills;
        int pool = 0;
        for (test::TempDir* dir : {&dirA, &dirD}) {
          Krill::Config config = engineConfig(dir->Path());
          config.GroupName = "pool-" + std::to_string(pool++);
          krills.push_back(openPurgeable(config, workers, 2));
        }
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;
        std::vector<std::optional<Status>> answers(2);
        for (size_t own = 0; own < 2; ++own) {
          Krill& other = *krills[1 - own];
          checkOK(krills[own]->PurgeKVStore(0, "a", "z",
                                            [&, own] {
                                              std::unique_lock<std::mutex> lock(mutex);
                                              ++arrived;
                                              changed.notify_all();
                                              check(changed.wait_for(lock, kBound, [&] { return arrived == 2; }),
                                                    "the dones never ran side by side");
                                              lock.unlock();
                                              if (own == 1) std::this_thread::sleep_for(kSettle);
                                              const Status s = other.PurgeKVStore(0, true);
                                              lock.lock();
                                              answers[own] = s;
                                              changed.notify_all();
                                            },
                                            false),
                  "PurgeKVStore with done");
        }
        {
          std::unique_lock<std::mutex> lock(mutex);
          check(changed.wait_for(lock, kBound, [&] { return answers[0] && answers[1]; }), "a done never returned");
        }
        checkOneRefused({*answers[0], *answers[1]}, "each done's PurgeKVStore of the other instance");
        check(answers[1]->ErrorCode() == Status::Invalid, "the last to wait was not the one refused");
        for (auto& krill : krills) checkOK(krill->PurgeKVStore(0, true), "PurgeKVStore(0, wait) afterwards");
        krills.clear();
      });
    }
  }
}

}  // namespace
}  // namespace krill
