// Writers on several threads at once. Batches from any number of threads serialize on
// the commit lock beside the other writer calls; a kvstore created inside NewCommitBatch
// leaves another thread's open batch whole in the log; no order of holders and waiters
// (an open batch, a waiting NewCommitBatch, a deletion, an iterator, a scan callback)
// closes a cycle of waits; calls back into the engine from a rollback's callback are
// refused; and a thread is refused only for what it holds itself, whatever thread ran
// before it. Each case runs in a forked child under a watchdog, so that a deadlock or a
// crash fails that case instead of the whole program.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "krill/commit_lock.h"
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

// Generous: the ThreadSanitizer build on two cores is slow, and a case that passes
// takes well under a second.
constexpr unsigned kWatchdogSeconds = 30;
// For the cases that run thousands of batches.
constexpr unsigned kLongWatchdogSeconds = 240;

// Enough batches for the plain build to meet an overlap of two executes; the
// ThreadSanitizer build sees a race in far fewer.
#if defined(__SANITIZE_THREAD__)
constexpr int kRoundsPerThread = 400;
#else
constexpr int kRoundsPerThread = 3000;
#endif

// A pause long enough for a thread just started to reach the wait the case is about. The
// cases hold whatever the timing: it only makes the fault show.
constexpr auto kSettle = std::chrono::milliseconds(100);

// Checks inside a forked child, which must not use gtest assertions.
void check(bool ok, const std::string& what) {
  if (!ok) test::FailChild("check", what);
}
void checkOK(const Status& s, const std::string& what) { check(s.IsOK(), what + ": " + s.String()); }

// A prefix and a number; built by append, which g++ 12 does not misread as an overlapping copy.
std::string numbered(const char* prefix, int n) { return std::string(prefix).append(std::to_string(n)); }

std::unique_ptr<Krill> openKrill(const Krill::Config& config) {
  auto krill = std::make_unique<Krill>(config);
  checkOK(krill->Open(), "Open");
  return krill;
}

std::string codeName(int code) {
  switch (code) {
    case Status::Invalid:
      return "Invalid";
    case Status::NotExists:
      return "NotExists";
    case Status::Exists:
      return "Exists";
    case Status::NotFound:
      return "NotFound";
    default:
      return code == 0 ? "OK" : "code " + std::to_string(code);
  }
}

void checkAnswer(const Status& s, const std::set<int>& allowed, const std::string& what) {
  if (allowed.contains(s.ErrorCode())) return;
  std::string expected;
  for (int code : allowed) {
    if (!expected.empty()) expected.append(" or ");
    expected.append(codeName(code));
  }
  test::FailChild(what, "answered " + s.String() + ", expected " + expected);
}

// ---- Batches from several threads -------------------------------------------------------

// Four threads write batches, each to a kvstore of its own, while another thread runs one
// of the other writer calls in a loop: every batch and every call succeeds, and every
// document is there afterwards.
TEST(WriterThreads, BatchesFromSeveralThreadsSerializeBesideTheOtherWriterCalls) {
  struct Case {
    const char* beside;
    std::function<Status(Krill&)> call;
  };
  const std::vector<Case> cases = {
      {"nothing", nullptr},
      {"Sync", [](Krill& krill) { return krill.Sync(); }},
      {"SyncCommitBatches(false)", [](Krill& krill) { return krill.SyncCommitBatches(false); }},
      {"SyncCommitBatches(true)", [](Krill& krill) { return krill.SyncCommitBatches(true); }},
      {"NewPersistentSnapshot", [](Krill& krill) { return krill.NewPersistentSnapshot(0); }},
  };
  constexpr int kThreads = 4;
  for (const Case& c : cases) {
    test::TempDir dir;
    ExpectReturnsWithin(kLongWatchdogSeconds, std::string("batches beside ") + c.beside, [&] {
      std::unique_ptr<Krill> krill = openKrill(engineConfig(dir.Path()));
      // The other call may come before any batch.
      for (uint16_t id = 0; id < kThreads; ++id) checkOK(krill->CreateKVStore(id, 1), "CreateKVStore");
      std::vector<std::thread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
          const auto id = static_cast<uint16_t>(t);
          for (int round = 0; round < kRoundsPerThread; ++round) {
            checkOK(commitOne(*krill, id, numbered("k", round), "v"), "batch on kvstore " + std::to_string(id));
          }
        });
      }
      std::atomic<int> running{kThreads};
      std::thread other;
      if (c.call) {
        other = std::thread([&] {
          while (running.load() > 0) checkOK(c.call(*krill), c.beside);
        });
      }
      for (std::thread& writer : writers) {
        writer.join();
        --running;
      }
      if (other.joinable()) other.join();
      checkOK(krill->Sync(), "Sync");
      for (uint16_t id = 0; id < kThreads; ++id) {
        Documents documents;
        checkOK(documentsOf(*krill, id, documents), "GetRange");
        check(documents.size() == kRoundsPerThread,
              "kvstore " + std::to_string(id) + " holds " + std::to_string(documents.size()) + " documents");
      }
    });
  }
}

// A kvstore made by NewCommitBatch on one thread while another thread's batch is open and
// writing: after a log sync and an exit without Sync, the log reads back whole and every
// acknowledged document is there.
TEST(WriterThreads, AKVStoreCreatedBesideAnOpenBatchKeepsEveryLogSyncedDocument) {
  test::TempDir dir;
  Krill::Config config = engineConfig(dir.Path());
  // Small buffers, so that the writes switch buffers often beside the creations.
  config.WALBufferSize = 16u << 10;
  constexpr int kBatches = 150;
  constexpr int kSetsPerBatch = 8;
  constexpr uint16_t kFirstCreated = 10;
  constexpr int kCreated = 60;
  ExpectReturnsWithin(kLongWatchdogSeconds, "creation beside an open batch", [&] {
    std::unique_ptr<Krill> krill = openKrill(config);
    std::thread writer([&] {
      uint64_t seqno = 0;
      for (int b = 0; b < kBatches; ++b) {
        std::unique_ptr<Krill::CommitBatch> batch;
        checkOK(krill->NewCommitBatch(1, batch, 1), "NewCommitBatch(1)");
        for (int i = 0; i < kSetsPerBatch; ++i) {
          const std::string key = numbered("w", b).append(numbered("-", i));
          checkOK(batch->Set(key, metaOf(++seqno), std::string(200, 'v')), "Set");
        }
        checkOK(krill->ExecuteCommitBatch(std::move(batch)), "ExecuteCommitBatch");
      }
    });
    for (int i = 0; i < kCreated; ++i) {
      const auto id = static_cast<uint16_t>(kFirstCreated + i);
      checkOK(commitOne(*krill, id, "created", std::string(100, 'c')), "batch creating kvstore " + std::to_string(id));
    }
    writer.join();
    checkOK(krill->SyncCommitBatches(true), "SyncCommitBatches(true)");
    // Ends the process here, as a kill would: nothing more reaches the disk.
    (void)krill.release();
  });
  if (HasFailure()) return;

  Krill krill(config);
  Status opened = krill.Open();
  ASSERT_TRUE(opened.IsOK()) << opened.String();
  Documents documents;
  ASSERT_TRUE(documentsOf(krill, 1, documents).IsOK());
  EXPECT_EQ(documents.size(), static_cast<size_t>(kBatches * kSetsPerBatch));
  for (int i = 0; i < kCreated; ++i) {
    const auto id = static_cast<uint16_t>(kFirstCreated + i);
    SCOPED_TRACE("kvstore " + std::to_string(id));
    ASSERT_TRUE(krill.KVStoreExists(id));
    ASSERT_TRUE(documentsOf(krill, id, documents).IsOK());
    EXPECT_EQ(documents.size(), 1u);
  }
}

// ---- Orders of holders and waiters --------------------------------------------------------

// What the holder thread holds while the call is made: an open batch on kvstore 1, a
// positioned iterator of kvstore 0, or a GetRange of kvstore 0 still in its callback.
enum class Hold { Batch, Iterator, ScanCallback };

// A thread started once the holder holds: it waits on what the holder holds.
enum class Waiter {
  None,
  NewCommitBatchOn0,  // a batch on kvstore 0, waiting for the commit lock
  DeleteOf0,          // DeleteKVStore(0, 1), waiting for the iterator or the scan
  DeleteOf5Rev2,      // DeleteKVStore(5, 2) while (5, 1) is soft-deleted: it fences (5, 1)
};

enum class Caller { Holder, Other };

struct Order {
  const char* name;
  Hold hold;
  Waiter waiter;
  Caller caller;
  const char* call;
  std::set<int> allowed;
};

std::function<Status(Krill&)> callNamed(const std::string& name) {
  if (name == "DeleteKVStore(0, 1)") return [](Krill& k) { return k.DeleteKVStore(0, 1); };
  if (name == "DeleteKVStore(2, 1)") return [](Krill& k) { return k.DeleteKVStore(2, 1); };
  if (name == "SoftDeleteKVStore(0)") return [](Krill& k) { return k.SoftDeleteKVStore(0).first; };
  if (name == "CreateKVStore(3, 1)") return [](Krill& k) { return k.CreateKVStore(3, 1); };
  if (name == "Sync") return [](Krill& k) { return k.Sync(); };
  if (name == "NewPersistentSnapshot(0)") return [](Krill& k) { return k.NewPersistentSnapshot(0); };
  if (name == "Rollback(0, 1)") return [](Krill& k) { return k.Rollback(0, 1, {}); };
  if (name == "a batch on 0") return [](Krill& k) { return commitOne(k, 0, "call", "v"); };
  test::FailChild("callNamed", "no call " + name);
}

// Kvstore 0 holds "a" (1) at a commit point and "b" (2) after it; kvstores 1 and 2 hold
// one document each; kvstore 5 has revision 1 soft-deleted and revision 2 live.
void prepare(Krill& krill) {
  checkOK(commitOne(krill, 0, "a", "v"), "write a");
  checkOK(krill.NewPersistentSnapshot(0), "NewPersistentSnapshot(0)");
  checkOK(commitOne(krill, 0, "b", "v"), "write b");
  checkOK(commitOne(krill, 1, "one", "v"), "write kvstore 1");
  checkOK(commitOne(krill, 2, "two", "v"), "write kvstore 2");
  checkOK(commitOne(krill, 5, "old", "v", 1), "write (5, 1)");
  checkOK(krill.SoftDeleteKVStore(5).first, "SoftDeleteKVStore(5)");
  checkOK(commitOne(krill, 5, "new", "v", 2), "write (5, 2)");
  checkOK(krill.Sync(), "Sync");
}

// The holder's thread: takes its hold, says so, lets `whileHeld` run (the call, when the
// holder makes it), then releases once `release` is ready.
void holderThread(Krill& krill, Hold hold, std::promise<void>& held, const std::function<void()>& whileHeld,
                  std::shared_future<void> release) {
  auto wait = [&] {
    held.set_value();
    whileHeld();
    release.wait();
  };
  switch (hold) {
    case Hold::Batch: {
      std::unique_ptr<Krill::CommitBatch> batch;
      checkOK(krill.NewCommitBatch(1, batch, 1), "holder NewCommitBatch(1)");
      uint64_t seqno = 0;
      checkOK(krill.GetMaxSeqno(1, seqno), "GetMaxSeqno(1)");
      checkOK(batch->Set("held", metaOf(seqno + 1), "v"), "holder Set");
      wait();
      checkOK(krill.ExecuteCommitBatch(std::move(batch)), "holder ExecuteCommitBatch");
      return;
    }
    case Hold::Iterator: {
      std::unique_ptr<Krill::SeqIterator> it = krill.NewSeqIterator(0);
      check(it != nullptr, "NewSeqIterator(0)");
      it->Seek(0, UINT64_MAX);
      check(it->Valid(), "the iterator is positioned");
      wait();
      return;
    }
    case Hold::ScanCallback: {
      bool waited = false;
      checkOK(krill.GetRange(0, Slice(), Slice(),
                             [&](Slice&, Slice&, Slice&) {
                               if (!std::exchange(waited, true)) wait();
                             },
                             false, 0),
              "holder GetRange(0)");
      return;
    }
  }
}

Status runWaiter(Krill& krill, Waiter waiter) {
  switch (waiter) {
    case Waiter::None:
      return Status();
    case Waiter::NewCommitBatchOn0:
      return commitOne(krill, 0, "waiter", "v");
    case Waiter::DeleteOf0:
      return krill.DeleteKVStore(0, 1);
    case Waiter::DeleteOf5Rev2:
      return krill.DeleteKVStore(5, 2);
  }
  return Status();
}

void runOrder(const Order& order, const std::string& path) {
  std::unique_ptr<Krill> krill = openKrill(engineConfig(path));
  prepare(*krill);
  const std::function<Status(Krill&)> call = callNamed(order.call);

  std::promise<void> held;
  std::promise<void> callNow;
  std::promise<void> called;
  std::promise<void> release;
  std::shared_future<void> callSignal = callNow.get_future().share();
  Status answer;
  std::thread holder([&] {
    holderThread(*krill, order.hold, held,
                 [&] {
                   if (order.caller != Caller::Holder) return;
                   callSignal.wait();
                   answer = call(*krill);
                   called.set_value();
                 },
                 release.get_future().share());
  });
  held.get_future().wait();

  Status waited;
  std::thread waiter;
  if (order.waiter != Waiter::None) {
    waiter = std::thread([&] { waited = runWaiter(*krill, order.waiter); });
    std::this_thread::sleep_for(kSettle);
  }
  std::thread other;
  if (order.caller == Caller::Holder) {
    callNow.set_value();
    called.get_future().wait();
  } else {
    other = std::thread([&] { answer = call(*krill); });
    std::this_thread::sleep_for(kSettle);
  }
  release.set_value();
  holder.join();
  if (waiter.joinable()) waiter.join();
  if (other.joinable()) other.join();

  checkAnswer(answer, order.allowed, order.call);
  // The waiter's answer depends on what the call did to its kvstore; it must not be a
  // failure of the files.
  checkAnswer(waited, {0, Status::Invalid, Status::NotExists, Status::Exists}, "the waiter");
  checkOK(krill->Sync(), "Sync afterwards");
  checkOK(commitOne(*krill, 1, "after", "v"), "a batch afterwards");
}

// Two- and three-thread orders: every call returns, and a call that would wait on what
// its own thread holds is refused instead.
TEST(WriterThreads, NoOrderOfHoldersAndWaitersDeadlocks) {
  constexpr int OK = 0;
  constexpr int Invalid = Status::Invalid;
  const std::vector<Order> orders = {
      // The batch's own thread deletes the kvstore that a waiting NewCommitBatch holds.
      {"holder deletes the kvstore a waiting batch is on", Hold::Batch, Waiter::NewCommitBatchOn0, Caller::Holder,
       "DeleteKVStore(0, 1)", {OK, Invalid}},
      // The batch's own thread deletes while another deletion fences an older revision.
      {"holder deletes beside a fencing deletion", Hold::Batch, Waiter::DeleteOf5Rev2, Caller::Holder,
       "DeleteKVStore(2, 1)", {OK, Invalid}},
      {"holder soft-deletes the kvstore a waiting batch is on", Hold::Batch, Waiter::NewCommitBatchOn0,
       Caller::Holder, "SoftDeleteKVStore(0)", {OK}},
      {"holder creates a kvstore while a batch waits", Hold::Batch, Waiter::NewCommitBatchOn0, Caller::Holder,
       "CreateKVStore(3, 1)", {OK}},
      {"holder syncs", Hold::Batch, Waiter::NewCommitBatchOn0, Caller::Holder, "Sync", {Invalid}},
      {"holder takes a commit point", Hold::Batch, Waiter::NewCommitBatchOn0, Caller::Holder,
       "NewPersistentSnapshot(0)", {Invalid}},
      {"holder rolls back", Hold::Batch, Waiter::NewCommitBatchOn0, Caller::Holder, "Rollback(0, 1)", {Invalid}},
      {"another thread deletes the kvstore a waiting batch is on", Hold::Batch, Waiter::NewCommitBatchOn0,
       Caller::Other, "DeleteKVStore(0, 1)", {OK}},
      {"another thread creates a kvstore", Hold::Batch, Waiter::NewCommitBatchOn0, Caller::Other,
       "CreateKVStore(3, 1)", {OK}},
      {"another thread syncs", Hold::Batch, Waiter::None, Caller::Other, "Sync", {OK}},
      {"another thread takes a commit point", Hold::Batch, Waiter::None, Caller::Other, "NewPersistentSnapshot(0)",
       {OK}},
      {"another thread rolls back", Hold::Batch, Waiter::None, Caller::Other, "Rollback(0, 1)", {OK}},
      {"iterator holder opens a batch on the kvstore being deleted", Hold::Iterator, Waiter::DeleteOf0,
       Caller::Holder, "a batch on 0", {Invalid, Status::NotExists, Status::Exists}},
      {"iterator holder syncs while its kvstore is being deleted", Hold::Iterator, Waiter::DeleteOf0, Caller::Holder,
       "Sync", {OK}},
      {"iterator holder deletes", Hold::Iterator, Waiter::None, Caller::Holder, "DeleteKVStore(0, 1)", {Invalid}},
      {"iterator holder rolls back", Hold::Iterator, Waiter::None, Caller::Holder, "Rollback(0, 1)", {Invalid}},
      {"another thread rolls back beside an iterator", Hold::Iterator, Waiter::None, Caller::Other, "Rollback(0, 1)",
       {OK}},
      {"scan callback deletes", Hold::ScanCallback, Waiter::None, Caller::Holder, "DeleteKVStore(0, 1)", {Invalid}},
      {"scan callback rolls back", Hold::ScanCallback, Waiter::None, Caller::Holder, "Rollback(0, 1)", {Invalid}},
      {"scan callback syncs", Hold::ScanCallback, Waiter::None, Caller::Holder, "Sync", {OK, Invalid}},
      {"scan callback takes a commit point", Hold::ScanCallback, Waiter::None, Caller::Holder,
       "NewPersistentSnapshot(0)", {OK, Invalid}},
      {"scan callback writes its kvstore", Hold::ScanCallback, Waiter::None, Caller::Holder, "a batch on 0",
       {OK, Invalid}},
      {"scan callback syncs while its kvstore is being deleted", Hold::ScanCallback, Waiter::DeleteOf0,
       Caller::Holder, "Sync", {OK, Invalid}},
  };
  for (const Order& order : orders) {
    test::TempDir dir;
    ExpectReturnsWithin(kWatchdogSeconds, order.name, [&] { runOrder(order, dir.Path()); });
  }
}

// ---- A wait for a kvstore held by a thread that waits for the commit lock ---------------------

// Thread T holds an iterator of kvstore 0 and then waits for the commit lock in a batch
// of its own. A DeleteKVStore or Rollback of kvstore 0 that holds the lock while it
// waits for the iterator would never end: the deletion by the batch's own thread is
// refused and leaves the kvstore live; a rollback that gets the lock before T is
// refused, one that gets it after T's batch waits for T's iterator, which T releases.
TEST(WriterThreads, AWaitForAKVStoreHeldByAThreadWaitingForTheCommitLockIsRefused) {
  enum class By { TheBatchHolder, AThirdThread };
  struct Case {
    const char* name;
    By by;
    const char* call;
    std::set<int> allowed;
  };
  const std::vector<Case> cases = {
      {"the batch's thread deletes the kvstore", By::TheBatchHolder, "DeleteKVStore(0, 1)", {Status::Invalid}},
      {"a third thread rolls the kvstore back", By::AThirdThread, "Rollback(0, 1)", {0, Status::Invalid}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    ExpectReturnsWithin(kWatchdogSeconds, c.name, [&] {
      std::unique_ptr<Krill> krill = openKrill(engineConfig(dir.Path()));
      prepare(*krill);
      CommitLock& commitLock = KrillTestAccess::Impl(*krill).commitLock;
      auto waitForWaiters = [&](size_t count) {
        while (commitLock.Waiters().size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };

      std::unique_ptr<Krill::CommitBatch> batch;
      checkOK(krill->NewCommitBatch(1, batch, 1), "NewCommitBatch(1)");
      Status waited;
      std::thread iteratorHolder([&] {
        std::unique_ptr<Krill::SeqIterator> it = krill->NewSeqIterator(0);
        check(it != nullptr, "NewSeqIterator(0)");
        it->Seek(0, UINT64_MAX);
        waited = commitOne(*krill, 2, "waiter", "v");
      });
      waitForWaiters(1);
      const std::function<Status(Krill&)> call = callNamed(c.call);
      Status answer;
      std::thread third;
      if (c.by == By::TheBatchHolder) {
        answer = call(*krill);
      } else {
        third = std::thread([&] { answer = call(*krill); });
        waitForWaiters(2);
      }
      checkOK(krill->ExecuteCommitBatch(std::move(batch)), "ExecuteCommitBatch");
      iteratorHolder.join();
      if (third.joinable()) third.join();
      checkAnswer(answer, c.allowed, c.call);
      checkOK(waited, "the iterator holder's batch");
      if (c.by == By::TheBatchHolder) {
        check(answer.Message().find("waits for the commit lock") != std::string::npos,
              "the refusal names the wait: " + answer.String());
        check(krill->KVStoreExists(0), "kvstore 0 stays live: the deletion is refused before it changes anything");
        checkOK(krill->DeleteKVStore(0, 1), "DeleteKVStore(0, 1) once the iterator is gone");
      }
      checkOK(commitOne(*krill, 1, "after", "v"), "a batch afterwards");
    });
  }
}

// ---- Calls from a rollback's callback ----------------------------------------------------------

// From the callback of a rollback of kvstore 0, a deletion or a rollback of that kvstore
// and a batch on it are refused, naming the rollback; the rollback completes, and what
// was acknowledged before it and kept by it is there after a reopen.
TEST(WriterThreads, CallsIntoTheKVStoreFromItsRollbackCallbackAreRefused) {
  struct Case {
    const char* call;
    std::function<Status(Krill&)> run;
  };
  const std::vector<Case> cases = {
      {"DeleteKVStore", [](Krill& k) { return k.DeleteKVStore(0, 1); }},
      {"Rollback", [](Krill& k) { return k.Rollback(0, 1, {}); }},
      {"NewCommitBatch", [](Krill& k) { return commitOne(k, 0, "from the callback", "v"); }},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const Krill::Config config = engineConfig(dir.Path());
    ExpectReturnsWithin(kWatchdogSeconds, std::string(c.call) + " from a rollback callback", [&] {
      std::unique_ptr<Krill> krill = openKrill(config);
      checkOK(commitOne(*krill, 0, "kept", "v"), "write kept");
      checkOK(krill->NewPersistentSnapshot(0), "NewPersistentSnapshot(0)");
      checkOK(commitOne(*krill, 0, "undone", "v"), "write undone");
      checkOK(krill->Sync(), "Sync");

      Status answer;
      int reported = 0;
      Status rolledBack = krill->Rollback(
          0, 1, [&](const Slice&, uint64_t, std::shared_ptr<Snapshot>&, std::shared_ptr<Snapshot>&) {
            if (reported++ == 0) answer = c.run(*krill);
          });
      checkOK(rolledBack, "Rollback");
      check(reported == 1, "the rollback reported " + std::to_string(reported) + " documents");
      check(answer.ErrorCode() == Status::Invalid, std::string(c.call) + " answered " + answer.String());
      std::string message = answer.Message();
      std::transform(message.begin(), message.end(), message.begin(), [](unsigned char ch) { return std::tolower(ch); });
      check(message.find("rollback") != std::string::npos,
            std::string(c.call) + ": the refusal does not name the rollback: " + answer.String());

      checkOK(krill->Sync(), "Sync");
      krill.reset();
      krill = openKrill(config);
      check(krill->KVStoreExists(0), "kvstore 0 is gone");
      Documents documents;
      checkOK(documentsOf(*krill, 0, documents), "GetRange");
      check(documents.size() == 1 && documents.contains("kept"),
            "kvstore 0 holds " + std::to_string(documents.size()) + " documents after the reopen");
      checkOK(commitOne(*krill, 0, "later", "v"), "a batch after the reopen");
    });
  }
}

// ---- Holds of threads that have ended --------------------------------------------------------

// A worker makes an iterator or opens a batch, hands it to the main thread and ends. A
// new thread, which holds nothing, deletes that kvstore or syncs: it waits for the main
// thread to release what it holds and succeeds. Its writes to the handed batch are
// refused: the batch belongs to the thread that opened it.
TEST(WriterThreads, AThreadIsRefusedOnlyForWhatItHoldsItself) {
  enum class Handed { Iterator, Batch };
  struct Case {
    const char* name;
    Handed handed;
    const char* call;
  };
  const std::vector<Case> cases = {
      {"iterator handed over, new thread deletes", Handed::Iterator, "DeleteKVStore(0, 1)"},
      {"iterator handed over, new thread syncs", Handed::Iterator, "Sync"},
      {"batch handed over, new thread deletes", Handed::Batch, "DeleteKVStore(0, 1)"},
      {"batch handed over, new thread syncs", Handed::Batch, "Sync"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    ExpectReturnsWithin(kWatchdogSeconds, c.name, [&] {
      std::unique_ptr<Krill> krill = openKrill(engineConfig(dir.Path()));
      checkOK(commitOne(*krill, 0, "a", "v"), "write");
      std::unique_ptr<Krill::SeqIterator> iterator;
      std::unique_ptr<Krill::CommitBatch> batch;
      std::thread([&] {
        if (c.handed == Handed::Iterator) {
          iterator = krill->NewSeqIterator(0);
          check(iterator != nullptr, "NewSeqIterator(0)");
          iterator->Seek(0, UINT64_MAX);
        } else {
          checkOK(krill->NewCommitBatch(0, batch, 1), "NewCommitBatch(0)");
        }
      }).join();

      Status written;
      Status answer;
      std::promise<void> triedTheBatch;
      std::thread fresh([&, handedBatch = batch.get()] {
        if (handedBatch) written = handedBatch->Set("b", metaOf(2), "v");
        triedTheBatch.set_value();
        answer = callNamed(c.call)(*krill);
      });
      triedTheBatch.get_future().wait();
      std::this_thread::sleep_for(kSettle);
      iterator.reset();
      batch.reset();
      fresh.join();

      checkOK(answer, c.call);
      if (c.handed == Handed::Batch) {
        check(written.ErrorCode() == Status::Invalid, "Set on the handed batch answered " + written.String());
      }
      checkOK(commitOne(*krill, 1, "after", "v"), "a batch afterwards");
    });
  }
}

}  // namespace
}  // namespace krill
