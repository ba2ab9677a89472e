// Host callbacks that throw: every callback, on every kind of thread it runs on, throwing
// a std::exception, an int or a class of the host's own. Each case runs in a forked
// child under a watchdog, so that a hang or a terminate fails the case rather than the
// run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libkrill/krill.h"
#include "platform/thread.h"
#include "support/crash.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

using test::commitOne;
using test::FailChild;
using test::metaOf;

constexpr unsigned kWatchdogSeconds = 30;

// Where a callback runs: the host's thread, or a worker running a memory-table flush, a
// background compaction or a purge step.
enum class Thread { Host, Flush, Compaction, PurgeStep };

const char* nameOf(Thread thread) {
  switch (thread) {
    case Thread::Host:
      return "host thread";
    case Thread::Flush:
      return "flush";
    case Thread::Compaction:
      return "compaction";
    case Thread::PurgeStep:
      return "purge step";
  }
  return "";
}

// What a callback throws.
enum class Throw { StdException, Int, HostClass };

struct HostFailure {
  int code;
};

// The text the answer carries after "<callback> threw: ".
const char* textOf(Throw what) {
  return what == Throw::StdException ? "boom" : "an exception that is not a std::exception";
}

// Makes every callback it is put in throw, once armed, on threads of one kind only
// (workers are told apart by their names), and counts the throws.
class Thrower {
 public:
  Thrower(Thread where, Throw what) : where(where), what(what) {}

  void Arm() { armed = true; }
  void Disarm() { armed = false; }
  int Thrown() const { return thrown.load(); }

  void Maybe() {
    if (!armed.load() || !onItsThread()) return;
    ++thrown;
    switch (what) {
      case Throw::StdException:
        throw std::runtime_error("boom");
      case Throw::Int:
        throw 7;
      case Throw::HostClass:
        throw HostFailure{7};
    }
  }

 private:
  bool onItsThread() const {
    const std::string name = qx::currentThreadName();
    switch (where) {
      case Thread::Host:
        return name.rfind("kr:", 0) != 0;
      case Thread::Flush:
        return name.rfind("kr:flusher", 0) == 0;
      case Thread::Compaction:
      case Thread::PurgeStep:
        return name.rfind("kr:compactor", 0) == 0;
    }
    return false;
  }

  const Thread where;
  const Throw what;
  std::atomic<bool> armed{false};
  std::atomic<int> thrown{0};
};

class Passing : public Krill::CompactionCallback {
 public:
  explicit Passing(Thrower* thrower) : thrower(thrower) {}
  bool operator()(const Slice&, const Slice&, Slice&) override {
    if (thrower != nullptr) thrower->Maybe();
    return false;
  }

 private:
  Thrower* thrower;
};

// One child's instance: opened on a directory holding 20 documents in two level-0
// tables, with the keys it should hold.
struct Fixture {
  Krill::Config config;
  test::CapturedLog log;
  std::unique_ptr<Krill> krill;
  std::set<std::string> expected;

  void Open() {
    krill = std::make_unique<Krill>(config);
    const Status s = krill->Open();
    if (!s.IsOK()) FailChild("Open", s.String());
  }
  void Commit(const std::string& key, const std::string& value = "v") {
    const Status s = commitOne(*krill, 0, key, value);
    if (!s.IsOK()) FailChild("batch of " + key, s.String());
    expected.insert(key);
  }
  void SyncOK(const char* what) {
    const Status s = krill->Sync();
    if (!s.IsOK()) FailChild(what, s.String());
  }
  // Waits a few seconds at most for the thrower to throw on a worker.
  static void WaitForThrow(const Thrower& thrower) {
    for (int i = 0; i < 500 && thrower.Thrown() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

struct Case {
  const char* callback;  // as the answer names it
  Thread thread;
  // Puts the thrower into the configuration.
  std::function<void(Krill::Config&, Thrower&)> install;
  // Makes the callback run on its thread and returns the answer of the call that
  // depends on it; arms the thrower itself.
  std::function<Status(Fixture&, Thrower&)> trigger;
  // The answer is that Error; otherwise the answer is OK, and the failure is logged.
  bool answered;
};

Status setOne(Fixture& f, const std::string& key, const std::string& value, bool* isTombstone = nullptr) {
  std::unique_ptr<Krill::CommitBatch> batch;
  Status s = f.krill->NewCommitBatch(0, batch, 1);
  uint64_t seqno = 0;
  if (s.IsOK()) s = f.krill->GetMaxSeqno(0, seqno);
  if (!s.IsOK()) FailChild("batch", s.String());
  bool found = false;
  s = batch->Set(key, metaOf(seqno + 1), value, &found, isTombstone);
  if (s.IsOK()) {
    const Status executed = f.krill->ExecuteCommitBatch(std::move(batch));
    if (!executed.IsOK()) FailChild("execute", executed.String());
    f.expected.insert(key);
  } else {
    (void)f.krill->AbortCommitBatch(std::move(batch), false);
  }
  return s;
}

// Flushes on the flusher: a new document and a replaced one, then Sync.
Status flushAndSync(Fixture& f, Thrower& t) {
  f.Commit("a00");
  f.Commit("new");
  t.Arm();
  return f.krill->Sync();
}

// Level-0 tables past the limit of 2, so a background compaction runs; each table
// replaces a document, whose older versions the compaction drops.
Status compactInBackground(Fixture& f, Thrower& t) {
  t.Arm();
  for (int i = 0; i < 3; ++i) {
    std::string key = "b";
    key += std::to_string(i);
    f.Commit(key);
    f.Commit("a01", key);
    const Status s = f.krill->SyncCommitBatches(true);
    if (!s.IsOK()) return s;
  }
  Fixture::WaitForThrow(t);
  return Status();
}

Status purgeStep(Fixture& f, Thrower& t) {
  t.Arm();
  const Status s = f.krill->PurgeKVStore(0, "a", "z", {}, true);
  Fixture::WaitForThrow(t);
  return s;
}

Status compactByHand(Fixture& f, Thrower& t) {
  t.Arm();
  return f.krill->CompactKVStore(0, Krill::StoreType::KeyIndex);
}

void fewLevel0Tables(Krill::Config& config) { config.LSMMaxNumLevel0Tables = 2; }

// Purge passes rewrite tables only for a host that gives both of these.
void purgeable(Krill::Config& config) {
  if (!config.GetExpiryTime) config.GetExpiryTime = [](const Slice&) -> uint64_t { return 0; };
  if (!config.IsTombstone) config.IsTombstone = [](const Slice&) { return false; };
}

auto seqNumThrowing(Thrower& t) {
  return [&t, read = test::engineConfig("").GetSeqNum](const Slice& meta) {
    t.Maybe();
    return read(meta);
  };
}

auto metaCheckThrowing(Thrower& t) {
  return [&t](const Slice&) -> bool {
    t.Maybe();
    return false;
  };
}

auto expiryThrowing(Thrower& t) {
  return [&t](const Slice&) -> uint64_t {
    t.Maybe();
    return 0;
  };
}

std::vector<Case> cases() {
  auto comparator = [](Krill::Config& c, Thrower& t) {
    c.Comparator = [&t](const Slice& a, const Slice& b) {
      t.Maybe();
      return compareSlice(a, b);
    };
  };
  auto maker = [](Krill::Config& c, Thrower& t) {
    c.MakeCompactionCallback = [&t]() -> std::unique_ptr<Krill::CompactionCallback> {
      t.Maybe();
      return std::make_unique<Passing>(nullptr);
    };
  };
  auto compactionCallback = [](Krill::Config& c, Thrower& t) {
    c.MakeCompactionCallback = [&t] { return std::make_unique<Passing>(&t); };
  };
  auto setupHook = [](Krill::Config& c, Thrower& t) { c.TaskSetupHook = [&t] { t.Maybe(); }; };
  auto memoryUsage = [](Krill::Config& c, Thrower& t) {
    c.MemoryUsageCallback = [&t](size_t, bool) { t.Maybe(); };
  };
  auto seqNum = [](Krill::Config& c, Thrower& t) { c.GetSeqNum = seqNumThrowing(t); };
  auto expiry = [](Krill::Config& c, Thrower& t) {
    c.GetExpiryTime = expiryThrowing(t);
    c.IsTombstone = [](const Slice&) { return false; };
  };
  auto tombstone = [](Krill::Config& c, Thrower& t) {
    c.GetExpiryTime = [](const Slice&) -> uint64_t { return 0; };
    c.IsTombstone = metaCheckThrowing(t);
  };
  auto nothing = [](Krill::Config&, Thrower&) {};
  auto purgeWith = [](auto install) {
    return [install](Krill::Config& c, Thrower& t) {
      install(c, t);
      purgeable(c);
    };
  };
  auto compactionWith = [](auto install) {
    return [install](Krill::Config& c, Thrower& t) {
      install(c, t);
      fewLevel0Tables(c);
    };
  };

  return {
      {"Config::Comparator", Thread::Host, comparator,
       [](Fixture& f, Thrower& t) {
         t.Arm();
         return setOne(f, "new", "v");
       },
       true},
      {"Config::Comparator", Thread::Flush, comparator, flushAndSync, true},
      {"Config::Comparator", Thread::Compaction, compactionWith(comparator), compactInBackground, false},
      {"Config::Comparator", Thread::PurgeStep, purgeWith(comparator), purgeStep, false},
      {"Config::MakeCompactionCallback", Thread::Host, maker, compactByHand, true},
      {"Config::MakeCompactionCallback", Thread::Compaction, compactionWith(maker), compactInBackground, false},
      {"Config::MakeCompactionCallback", Thread::PurgeStep, purgeWith(maker), purgeStep, false},
      {"Krill::CompactionCallback", Thread::Host, compactionCallback, compactByHand, true},
      {"Krill::CompactionCallback", Thread::Compaction, compactionWith(compactionCallback), compactInBackground,
       false},
      {"Krill::CompactionCallback", Thread::PurgeStep, purgeWith(compactionCallback), purgeStep, false},
      {"Config::TaskSetupHook", Thread::Host, setupHook,
       [](Fixture& f, Thrower& t) {
         f.krill.reset();
         t.Arm();
         Krill refused(f.config);
         const Status s = refused.Open();
         t.Disarm();
         f.Open();
         return s;
       },
       true},
      {"Config::TaskSetupHook", Thread::Flush, setupHook, flushAndSync, true},
      {"Config::TaskSetupHook", Thread::Compaction, compactionWith(setupHook), compactInBackground, false},
      {"Config::TaskSetupHook", Thread::PurgeStep, purgeWith(setupHook), purgeStep, false},
      {"Config::MemoryUsageCallback", Thread::Host, memoryUsage,
       [](Fixture& f, Thrower& t) {
         t.Arm();
         // Values of many blocks each: the memory tables take new blocks on this thread,
         // and free the old ones (in destructors) as read views move on.
         for (const char* key : {"big0", "big1", "big2", "big3"}) f.Commit(key, std::string(200000, 'x'));
         return Status();
       },
       false},
      {"Config::GetSeqNum", Thread::Host, seqNum,
       [](Fixture& f, Thrower& t) {
         t.Arm();
         return setOne(f, "new", "v");
       },
       true},
      {"Config::GetExpiryTime", Thread::Flush, expiry, flushAndSync, true},
      {"Config::GetExpiryTime", Thread::Compaction, compactionWith(expiry), compactInBackground, false},
      {"Config::GetExpiryTime", Thread::PurgeStep, expiry, purgeStep, false},
      {"Config::IsTombstone", Thread::Host, tombstone,
       [](Fixture& f, Thrower& t) {
         t.Arm();
         bool isTombstone = false;
         return setOne(f, "a01", "v", &isTombstone);
       },
       true},
      {"Config::IsTombstone", Thread::Flush, tombstone, flushAndSync, true},
      {"Config::IsTombstone", Thread::Compaction, compactionWith(tombstone), compactInBackground, false},
      {"Config::IsTombstone", Thread::PurgeStep, tombstone, purgeStep, false},
      {"Config::IsValueSeparable", Thread::Host,
       [](Krill::Config& c, Thrower& t) { c.IsValueSeparable = metaCheckThrowing(t); },
       [](Fixture& f, Thrower& t) {
         t.Arm();
         return setOne(f, "new", std::string(100, 'v'));
       },
       true},
      {"the RollbackCallback", Thread::Host, nothing,
       [](Fixture& f, Thrower& t) {
         uint64_t point = 0;
         Status s = f.krill->NewPersistentSnapshot(0);
         if (s.IsOK()) s = f.krill->GetMaxSeqno(0, point);
         if (!s.IsOK()) FailChild("commit point", s.String());
         f.Commit("gone1");
         f.Commit("gone2");
         t.Arm();
         s = f.krill->Rollback(0, point, [&t](const Slice&, uint64_t, std::shared_ptr<Snapshot>&,
                                               std::shared_ptr<Snapshot>&) { t.Maybe(); });
         // The rollback, logged before the callback, is done all the same.
         f.expected.erase("gone1");
         f.expected.erase("gone2");
         return s;
       },
       true},
      {"the PurgeKVStore done", Thread::PurgeStep, nothing,
       [](Fixture& f, Thrower& t) {
         t.Arm();
         return f.krill->PurgeKVStore(0, "a", "z", [&t] { t.Maybe(); }, true);
       },
       false},
      {"the GetAllLocal callback", Thread::Host, nothing,
       [](Fixture& f, Thrower& t) {
         t.Arm();
         return f.krill->GetAllLocal(0, [&t](Slice&, Slice&) { t.Maybe(); });
       },
       true},
      {"the GetRange callback", Thread::Host, nothing,
       [](Fixture& f, Thrower& t) {
         t.Arm();
         return f.krill->GetRange(0, Slice(), Slice(), [&t](Slice&, Slice&, Slice&) { t.Maybe(); }, true, 0);
       },
       true},
  };
}

void runCase(const Case& c, Throw what, const std::string& path) {
  Thrower thrower(c.thread, what);
  Fixture f;
  f.config = test::engineConfig(path);
  f.config.ExternalSpdLogger = f.log.logger;
  c.install(f.config, thrower);
  f.Open();
  for (int i = 0; i < 20; ++i) {
    std::string key = i < 10 ? "a0" : "a";
    key += std::to_string(i);
    f.Commit(key);
    if (i == 9) f.SyncOK("first Sync");
  }
  {
    std::unique_ptr<Krill::CommitBatch> batch;
    Status s = f.krill->NewCommitBatch(0, batch, 1);
    if (s.IsOK()) s = batch->SetLocal("local", "v");
    if (s.IsOK()) s = f.krill->ExecuteCommitBatch(std::move(batch));
    if (!s.IsOK()) FailChild("local document", s.String());
  }
  f.SyncOK("second Sync");

  const Status answer = c.trigger(f, thrower);
  thrower.Disarm();
  if (thrower.Thrown() == 0) FailChild("trigger", "the callback never ran on its thread");
  const std::string failure = std::string(c.callback) + " threw: " + textOf(what);
  if (c.answered) {
    if (answer.ErrorCode() != Status::Error || answer.Message().find(failure) == std::string::npos) {
      FailChild("answer", "wanted Error naming \"" + failure + "\", got " + answer.String());
    }
  } else {
    if (!answer.IsOK()) FailChild("answer", "wanted OK, got " + answer.String());
    // A worker logs the failure once the throw has come back up its task, a moment after it.
    bool logged = false;
    for (int i = 0; i < 1000 && !logged; ++i) {
      logged = f.log.Text().find(failure) != std::string::npos;
      if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!logged) FailChild("log", "no line names \"" + failure + "\"");
  }

  // The instance goes on, and keeps everything it took.
  f.Commit("after");
  f.SyncOK("Sync afterwards");
  f.krill.reset();
  f.Open();
  test::Documents documents;
  const Status read = test::documentsOf(*f.krill, 0, documents);
  if (!read.IsOK()) FailChild("reading after the reopen", read.String());
  std::set<std::string> keys;
  for (const auto& [key, version] : documents) keys.insert(key);
  if (keys != f.expected) {
    FailChild("after the reopen", std::to_string(keys.size()) + " documents, wanted " +
                                      std::to_string(f.expected.size()));
  }
}

TEST(HostCallbacks, WhateverOneThrowsOnAnyThreadIsAnErrorNamingItAndTheInstanceGoesOn) {
  for (const Case& c : cases()) {
    for (Throw what : {Throw::StdException, Throw::Int, Throw::HostClass}) {
      const std::string name = std::string(c.callback) + " on " + nameOf(c.thread) + " throwing " +
                               (what == Throw::StdException ? "std::runtime_error"
                                : what == Throw::Int        ? "an int"
                                                            : "a host class");
      test::TempDir dir;
      test::ExpectReturnsWithin(kWatchdogSeconds, name, [&] { runCase(c, what, dir.Path()); });
    }
  }
}

}  // namespace
}  // namespace krill
