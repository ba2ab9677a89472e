// Destroying an instance while host callbacks on its workers call it. A purge's `done`
// runs on a compaction worker and may call the instance; the host may destroy the
// instance at any moment meanwhile. The destructor must return, call every accepted
// `done` exactly once, refuse every call made once it has begun, and touch nothing a
// call still running uses (ThreadSanitizer runs these tests).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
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

constexpr unsigned kWatchdogSeconds = 60;
// Kvstores the purges run on, and those the calls work on.
constexpr uint16_t kPurged = 4;
constexpr uint16_t kCalled = 8;

void check(bool ok, const std::string& what) {
  if (!ok) test::FailChild("check", what);
}
void checkOK(const Status& s, const std::string& what) { check(s.IsOK(), what + ": " + s.String()); }

// The answer every call gets once the destructor has begun.
bool refusedAsDestroyed(const Status& s) {
  return s.ErrorCode() == Status::Invalid && s.Message().find("destroyed") != std::string::npos;
}

// One kind of call a `done` makes, given the done's number.
struct Call {
  const char* name;
  std::function<Status(Krill&, int)> call;
};

const std::vector<Call>& calls() {
  static const std::vector<Call> all = {
      {"GetMaxSeqno",
       [](Krill& k, int n) {
         uint64_t seqno = 0;
         return k.GetMaxSeqno(static_cast<uint16_t>(n % kPurged), seqno);
       }},
      {"SyncCommitBatches", [](Krill& k, int) { return k.SyncCommitBatches(false); }},
      {"a batch", [](Krill& k, int n) { return commitOne(k, static_cast<uint16_t>(kCalled + n % 2), "d", "v"); }},
      {"PurgeKVStore(wait)", [](Krill& k, int n) { return k.PurgeKVStore(static_cast<uint16_t>(n % kPurged), true); }},
      {"PurgeKVStore(range)",
       [](Krill& k, int n) { return k.PurgeKVStore(static_cast<uint16_t>(n % kPurged), "a", "z", {}, false); }},
      {"CreateKVStore and DeleteKVStore",
       [](Krill& k, int n) {
         const uint16_t id = static_cast<uint16_t>(kCalled + 2 + n % 2);
         Status s = k.CreateKVStore(id, 1);
         return refusedAsDestroyed(s) ? s : k.DeleteKVStore(id, 1);
       }},
      {"Rollback", [](Krill& k, int n) { return k.Rollback(static_cast<uint16_t>(n % kPurged), 1, {}); }},
      {"Sync", [](Krill& k, int) { return k.Sync(); }},
      {"GetStats",
       [](Krill& k, int) {
         Krill::KrillStats stats;
         k.GetStats(stats);
         return k.GetKVStoreList().empty() ? Status(Status::Invalid, "Krill is not open: it is being destroyed")
                                           : Status();
       }},
  };
  return all;
}

// An instance with `workers` compaction workers whose key-index tables are all worth a
// purge (a table of fewer than four documents always is): kvstores 0 to kPurged - 1
// hold three tables each and a commit point after the first.
std::unique_ptr<Krill> openPurgeable(Krill::Config& config, int workers) {
  config.NumCompactors = workers;
  config.GetExpiryTime = [](const Slice&) -> uint64_t { return 0; };
  config.IsTombstone = [](const Slice&) { return false; };
  auto krill = std::make_unique<Krill>(config);
  checkOK(krill->Open(), "Open");
  for (uint16_t id = 0; id < kPurged; ++id) {
    for (const char* key : {"k0", "k1", "k2"}) {
      checkOK(commitOne(*krill, id, key, "v"), "write");
      checkOK(krill->Sync(), "Sync");
      if (key[1] == '0') checkOK(krill->NewPersistentSnapshot(id), "NewPersistentSnapshot");
    }
  }
  return krill;
}

// The record of one accepted `done`.
struct Done {
  std::atomic<int> calls{0};
  std::atomic<bool> refused{false};
};

// Purges with `done`s that call the instance (done n makes call n % kinds, over and
// over, until it is refused because the instance is being destroyed); destroys the
// instance once `running` of them run. Every done is then called exactly once and
// ends with that refusal.
void destroyWhileDonesCall(int workers, int purges, int running, const std::string& path) {
  Krill::Config config = engineConfig(path);
  config.LogLevel = "off";
  std::unique_ptr<Krill> krill = openPurgeable(config, workers);
  Krill* instance = krill.get();
  std::vector<Done> dones(static_cast<size_t>(purges));
  std::atomic<int> started{0};
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(kWatchdogSeconds / 2);
  for (int n = 0; n < purges; ++n) {
    const Call& c = calls()[static_cast<size_t>(n) % calls().size()];
    Done& record = dones[static_cast<size_t>(n)];
    checkOK(krill->PurgeKVStore(static_cast<uint16_t>(n % kPurged), "a", "z",
                                [&, n] {
                                  ++record.calls;
                                  ++started;
                                  // A non-std exception thrown by a done stays on its worker.
                                  if (n == 1) throw 42;
                                  while (std::chrono::steady_clock::now() < bound) {
                                    if (refusedAsDestroyed(c.call(*instance, n))) {
                                      record.refused = true;
                                      return;
                                    }
                                  }
                                },
                                false),
            "PurgeKVStore with done");
  }
  while (started.load() < running && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  check(started.load() >= running, "the dones never ran");
  krill.reset();
  for (int n = 0; n < purges; ++n) {
    const Done& record = dones[static_cast<size_t>(n)];
    std::string which = "done ";
    which.append(std::to_string(n)).append(" (").append(calls()[static_cast<size_t>(n) % calls().size()].name);
    which.append(")");
    check(record.calls.load() == 1, which + " was called " + std::to_string(record.calls.load()) + " times");
    if (n != 1) check(record.refused.load(), which + " was never refused");
  }
}

TEST(KrillDestroy, WhileDonesOnBusyWorkersCallTheInstance) {
  for (const int workers : {1, 2, 4}) {
    test::TempDir dir;
    ExpectReturnsWithin(kWatchdogSeconds, std::to_string(workers) + " worker(s)",
                        [&] { destroyWhileDonesCall(workers, 12, workers, dir.Path()); });
  }
}

// A CompactionCallback that throws something other than a std::exception.
class Throwing : public Krill::CompactionCallback {
 public:
  bool operator()(const Slice&, const Slice&, Slice&) override { throw 7; }
};

// Host callbacks on the workers that throw anything at all (here an int): a purge
// step's CompactionCallback and a purge's done. The throw stays on the worker: the
// passes end, every done is called once, the instance goes on and is destroyed.
TEST(KrillDestroy, WhateverAHostCallbackThrowsStaysOnTheWorker) {
  for (const int workers : {1, 2}) {
    test::TempDir dir;
    ExpectReturnsWithin(kWatchdogSeconds, std::to_string(workers) + " worker(s)", [&] {
      Krill::Config config = engineConfig(dir.Path());
      config.LogLevel = "off";
      config.MakeCompactionCallback = [] { return std::make_unique<Throwing>(); };
      std::unique_ptr<Krill> krill = openPurgeable(config, workers);
      std::atomic<int> called{0};
      for (uint16_t id = 0; id < kPurged; ++id) {
        checkOK(krill->PurgeKVStore(id, "a", "z",
                                    [&] {
                                      ++called;
                                      throw 42;
                                    },
                                    id % 2 == 0),
                "PurgeKVStore with a throwing done");
      }
      checkOK(krill->PurgeKVStore(0, true), "PurgeKVStore(wait) after the throws");
      checkOK(commitOne(*krill, 0, "after", "v"), "a batch afterwards");
      checkOK(krill->Sync(), "Sync afterwards");
      krill.reset();
      check(called.load() == kPurged, "the dones were called " + std::to_string(called.load()) + " times");
    });
  }
}

// Several host threads purge (full and range, with and without `wait`), delete, create
// and roll back kvstores, write batches and sync, while the `done`s call the instance;
// every few hundred milliseconds the host stops its threads and destroys the instance
// with purges in flight, then opens it again. Every done is called once; nothing
// hangs. KRILL_DESTROY_SOAK_SECONDS sets the length per pool size (1 s by default).
TEST(KrillDestroy, SoakOfCallbacksCallingInWhileTheInstanceIsDestroyed) {
  const char* knob = std::getenv("KRILL_DESTROY_SOAK_SECONDS");
  const int seconds = knob != nullptr ? std::max(1, std::atoi(knob)) : 1;
  for (const int workers : {1, 2, 4}) {
    test::TempDir dir;
    ExpectReturnsWithin(static_cast<unsigned>(seconds) + kWatchdogSeconds, std::to_string(workers) + " worker(s)", [&] {
      Krill::Config config = engineConfig(dir.Path());
      config.LogLevel = "off";
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      int round = 0;
      while (std::chrono::steady_clock::now() < end) {
        std::unique_ptr<Krill> krill = openPurgeable(config, workers);
        Krill* instance = krill.get();
        std::mutex mutex;
        std::vector<std::unique_ptr<Done>> dones;
        auto purge = [&](uint16_t id, bool wait, int kind) {
          auto record = std::make_unique<Done>();
          Done* raw = record.get();
          {
            std::lock_guard<std::mutex> lock(mutex);
            dones.push_back(std::move(record));
          }
          const Call& c = calls()[static_cast<size_t>(kind) % calls().size()];
          const Status s = instance->PurgeKVStore(
              id, "a", "z",
              [raw, &c, instance, kind] {
                ++raw->calls;
                (void)c.call(*instance, kind);
              },
              wait);
          // A done of a call that did not answer OK is never called.
          if (!s.IsOK()) raw->calls = 1;
        };
        std::atomic<bool> stop{false};
        std::vector<std::thread> hosts;
        for (int t = 0; t < 3; ++t) {
          hosts.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(round * 7 + t));
            while (!stop.load()) {
              const uint16_t id = static_cast<uint16_t>(random() % kPurged);
              switch (random() % 8) {
                case 0:
                  (void)instance->PurgeKVStore(id, random() % 2 == 0);
                  break;
                case 1:
                case 2:
                  purge(id, random() % 4 == 0, static_cast<int>(random()));
                  break;
                case 3:
                  (void)instance->DeleteKVStore(static_cast<uint16_t>(kCalled + 4), 1);
                  break;
                case 4:
                  (void)instance->CreateKVStore(static_cast<uint16_t>(kCalled + 4), 1);
                  break;
                case 5:
                  (void)instance->Rollback(id, 1, {});
                  break;
                case 6:
                  (void)commitOne(*instance, static_cast<uint16_t>(kCalled + 5 + t), "h", "v");
                  break;
                default:
                  (void)instance->SyncCommitBatches(random() % 2 == 0);
                  break;
              }
            }
          });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
        for (std::thread& host : hosts) host.join();
        // The host's threads have stopped; purges of its own are still in flight.
        for (int n = 0; n < 12; ++n) purge(static_cast<uint16_t>(n % kPurged), false, n);
        krill.reset();
        for (size_t n = 0; n < dones.size(); ++n) {
          std::string what = "round ";
          what.append(std::to_string(round)).append(": a done was called ");
          what.append(std::to_string(dones[n]->calls.load())).append(" times");
          check(dones[n]->calls.load() == 1, what);
        }
        ++round;
      }
    });
  }
}

}  // namespace
}  // namespace krill
