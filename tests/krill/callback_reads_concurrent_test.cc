// Reads from inside host callbacks. Every callback that may call the instance runs with
// no lock of the engine held, so a read it makes of the very kvstore whose work called
// it (a compaction, a purge step, a flush, a rollback, a scan) answers. Each case is one
// callback and one way of making the engine call it (on the host's thread or on a
// worker), which makes every read in turn, with a pool of one and of two compaction
// workers, in a forked child under a watchdog: a read that waits for a lock its own
// thread holds fails the case instead of hanging the test. Afterwards the instance still
// takes a batch and syncs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libkrill/krill.h"
#include "support/crash.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

using test::commitOne;
using test::engineConfig;
using test::ExpectReturnsWithin;

constexpr unsigned kWatchdogSeconds = 30;
constexpr uint16_t kStore = 0;

void check(bool ok, const std::string& what) {
  if (!ok) test::FailChild("check", what);
}
void checkOK(const Status& s, const std::string& what) { check(s.IsOK(), what + ": " + s.String()); }

// One read a callback makes, of the kvstore whose work called it.
struct Read {
  const char* name;
  std::function<Status(Krill&)> read;
};

const std::vector<Read>& reads() {
  static const std::vector<Read> all = {
      {"Get",
       [](Krill& k) {
         Krill::FetchBuffer keyBuf, seqBuf;
         Slice meta, value;
         bool found = false;
         return k.Get(kStore, "k0", keyBuf, seqBuf, meta, value, found);
       }},
      {"KeyExists",
       [](Krill& k) {
         Krill::FetchBuffer buf;
         Slice meta;
         bool found = false;
         return k.KeyExists(kStore, "k1", buf, meta, found);
       }},
      {"GetRange",
       [](Krill& k) { return k.GetRange(kStore, Slice(), Slice(), [](Slice&, Slice&, Slice&) {}, true, 0); }},
      {"GetMaxSeqno",
       [](Krill& k) {
         uint64_t seqno = 0;
         return k.GetMaxSeqno(kStore, seqno);
       }},
      {"a SeqIterator",
       [](Krill& k) {
         std::unique_ptr<Krill::SeqIterator> it = k.NewSeqIterator(kStore);
         if (!it) return Status(Status::Error, "NewSeqIterator gave no iterator");
         Slice key, meta, value;
         uint64_t seqno = 0;
         for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) it->GetRecord(key, meta, value, seqno);
         return it->GetStatus();
       }},
      {"GetStats",
       [](Krill& k) {
         Krill::KrillStats stats;
         k.GetStats(stats);
         return Status();
       }},
  };
  return all;
}

// The host callback that makes the read.
enum class Hook {
  Maker,           // Config::MakeCompactionCallback
  Call,            // Krill::CompactionCallback::operator()
  End,             // the CompactionCallback's destructor, as its compaction ends
  IsTombstone,     // Config::IsTombstone
  GetExpiryTime,   // Config::GetExpiryTime
  Done,            // a range purge's done
  RollbackReport,  // the RollbackCallback
  RangeScan,       // the GetRange callback
  LocalScan,       // the GetAllLocal callback
};

// What makes the engine call it.
enum class Trigger {
  CompactKVStore,  // a key-index compaction on the host's thread
  PurgeStep,       // table rewrites of a range purge on a compaction worker
  Flush,           // a memory-table flush on the flusher
  Rollback,
  GetRange,
  GetAllLocal,
};

struct Case {
  const char* name;
  Hook hook;
  Trigger trigger;
};

const std::vector<Case> kCases = {
    {"MakeCompactionCallback in CompactKVStore", Hook::Maker, Trigger::CompactKVStore},
    {"MakeCompactionCallback in a purge step", Hook::Maker, Trigger::PurgeStep},
    {"CompactionCallback in CompactKVStore", Hook::Call, Trigger::CompactKVStore},
    {"CompactionCallback in a purge step", Hook::Call, Trigger::PurgeStep},
    {"CompactionCallback's destructor in CompactKVStore", Hook::End, Trigger::CompactKVStore},
    {"CompactionCallback's destructor in a purge step", Hook::End, Trigger::PurgeStep},
    {"IsTombstone in a flush", Hook::IsTombstone, Trigger::Flush},
    {"IsTombstone in CompactKVStore", Hook::IsTombstone, Trigger::CompactKVStore},
    {"IsTombstone in a purge step", Hook::IsTombstone, Trigger::PurgeStep},
    {"GetExpiryTime in a flush", Hook::GetExpiryTime, Trigger::Flush},
    {"GetExpiryTime in CompactKVStore", Hook::GetExpiryTime, Trigger::CompactKVStore},
    {"GetExpiryTime in a purge step", Hook::GetExpiryTime, Trigger::PurgeStep},
    {"a purge's done", Hook::Done, Trigger::PurgeStep},
    {"RollbackCallback", Hook::RollbackReport, Trigger::Rollback},
    {"the GetRange callback", Hook::RangeScan, Trigger::GetRange},
    {"the GetAllLocal callback", Hook::LocalScan, Trigger::GetAllLocal},
};

// Makes every read once, from the first call of the hook after it is armed; the answer
// is the first read that failed, named, or OK.
class Probe {
 public:
  void Arm(Krill& krill) { instance.store(&krill); }
  void OnCall() {
    Krill* krill = instance.exchange(nullptr);
    if (!krill) return;
    Status s;
    for (const Read& read : reads()) {
      s = read.read(*krill);
      if (!s.IsOK()) {
        s = Status(static_cast<Status::Code>(s.ErrorCode()), std::string(read.name) + ": " + s.Message());
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    answer = s;
  }
  std::optional<Status> Answer() {
    std::lock_guard<std::mutex> lock(mutex);
    return answer;
  }

 private:
  std::atomic<Krill*> instance{nullptr};
  std::mutex mutex;
  std::optional<Status> answer;
};

class Probing : public Krill::CompactionCallback {
 public:
  Probing(Probe* onCall, Probe* onEnd) : onCall(onCall), onEnd(onEnd) {}
  ~Probing() override {
    if (onEnd) onEnd->OnCall();
  }
  bool operator()(const Slice&, const Slice&, Slice&) override {
    if (onCall) onCall->OnCall();
    return false;
  }

 private:
  Probe* onCall;
  Probe* onEnd;
};

// The sequence number of the commit point the directory of writeKVStore holds.
constexpr uint64_t kPoint = 1;

// The kvstore every case starts from, written once and copied: two key-index tables (a
// level-0 compaction of two tables always merges them), a local document, and a commit
// point (the first table) for the rollback to return to.
void writeKVStore(const std::string& path) {
  Krill krill(engineConfig(path));
  checkOK(krill.Open(), "Open");
  std::unique_ptr<Krill::CommitBatch> batch;
  checkOK(krill.NewCommitBatch(kStore, batch, 1), "NewCommitBatch");
  checkOK(batch->SetLocal("local", "v"), "SetLocal");
  checkOK(krill.ExecuteCommitBatch(std::move(batch)), "ExecuteCommitBatch");
  checkOK(commitOne(krill, kStore, "k0", "v"), "write k0");
  checkOK(krill.NewPersistentSnapshot(kStore), "NewPersistentSnapshot");
  uint64_t point = 0;
  checkOK(krill.GetMaxSeqno(kStore, point), "GetMaxSeqno");
  check(point == kPoint, "the commit point is at " + std::to_string(point));
  checkOK(commitOne(krill, kStore, "k1", "v"), "write k1");
  checkOK(commitOne(krill, kStore, "k2", "v"), "write k2");
  checkOK(krill.Sync(), "Sync");
}

void runCase(const Case& c, int workers, const std::string& path) {
  Probe probe;
  Krill::Config config = engineConfig(path);
  config.NumCompactors = workers;
  config.IsTombstone = [&probe, &c](const Slice&) {
    if (c.hook == Hook::IsTombstone) probe.OnCall();
    return false;
  };
  config.GetExpiryTime = [&probe, &c](const Slice&) -> uint64_t {
    if (c.hook == Hook::GetExpiryTime) probe.OnCall();
    return 0;
  };
  config.MakeCompactionCallback = [&probe, &c]() -> std::unique_ptr<Krill::CompactionCallback> {
    if (c.hook == Hook::Maker) probe.OnCall();
    return std::make_unique<Probing>(c.hook == Hook::Call ? &probe : nullptr, c.hook == Hook::End ? &probe : nullptr);
  };
  Krill krill(config);
  checkOK(krill.Open(), "Open");

  probe.Arm(krill);
  switch (c.trigger) {
    case Trigger::CompactKVStore:
      checkOK(krill.CompactKVStore(kStore, Krill::StoreType::KeyIndex), "CompactKVStore");
      break;
    case Trigger::PurgeStep: {
      std::function<void()> done;
      if (c.hook == Hook::Done) done = [&probe] { probe.OnCall(); };
      checkOK(krill.PurgeKVStore(kStore, "a", "z", done, true), "PurgeKVStore");
      break;
    }
    case Trigger::Flush:
      checkOK(commitOne(krill, kStore, "k3", "v"), "write k3");
      checkOK(krill.SyncCommitBatches(true), "SyncCommitBatches");
      break;
    case Trigger::Rollback:
      checkOK(krill.Rollback(kStore, kPoint,
                             [&probe](const Slice&, uint64_t, std::shared_ptr<Snapshot>&, std::shared_ptr<Snapshot>&) {
                               probe.OnCall();
                             }),
              "Rollback");
      break;
    case Trigger::GetRange:
      checkOK(krill.GetRange(kStore, Slice(), Slice(), [&probe](Slice&, Slice&, Slice&) { probe.OnCall(); }, true, 0),
              "GetRange");
      break;
    case Trigger::GetAllLocal:
      checkOK(krill.GetAllLocal(kStore, [&probe](Slice&, Slice&) { probe.OnCall(); }), "GetAllLocal");
      break;
  }
  const std::optional<Status> answer = probe.Answer();
  check(answer.has_value(), "the callback was never called");
  checkOK(*answer, std::string("a read from ") + c.name);
  // The tree the callback read is free again.
  checkOK(commitOne(krill, kStore, "after", "v"), "a batch afterwards");
  checkOK(krill.SyncCommitBatches(true), "SyncCommitBatches afterwards");
}

TEST(CallbackReads, EveryCallbackThatMayCallInReadsTheKVStoreItsWorkIsOn) {
  test::TempDir start;
  ExpectReturnsWithin(kWatchdogSeconds, "writing the kvstore", [&] { writeKVStore(start.Path()); });
  const auto copyAll = std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing;
  for (const int workers : {1, 2}) {
    for (const Case& c : kCases) {
      test::TempDir dir;
      std::filesystem::copy(start.Path(), dir.Path(), copyAll);
      const std::string name = std::string("reads from ") + c.name + ", " + std::to_string(workers) + " worker(s)";
      ExpectReturnsWithin(kWatchdogSeconds, name, [&] { runCase(c, workers, dir.Path()); });
    }
  }
}

}  // namespace
}  // namespace krill
