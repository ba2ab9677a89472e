#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "krill/sync_manager.h"

namespace krill {
namespace {

// Flusher threads issue tokens and finish them in scrambled order, some only after a
// failed first write; a syncing thread brackets state writes and a third thread takes
// readiness tests, all at once. No sync and no readiness test may ever pass a token
// whose entries are not written, and syncs come in issue order.
TEST(SyncManagerConcurrentTest, FlushersSyncerAndReadinessTestsAgree) {
  constexpr int kFlushers = 2;
  constexpr int kTokensPerFlusher = 20000;
  constexpr int64_t kTotal = int64_t{kFlushers} * kTokensPerFlusher;
  auto manager = std::make_shared<SyncManager>();
  // Indexed by token: set before the token's CompleteFlush.
  std::vector<std::atomic<bool>> written(kTotal + 1);
  std::atomic<int64_t> highestIssued{0};
  std::atomic<int> flushersLeft{kFlushers};
  std::latch go(kFlushers + 2);

  // Each checker keeps its own watermark of tokens seen written; the tokens it asks about
  // never go down, so the whole run stays linear.
  auto allWrittenUpTo = [&written](int64_t& watermark, int64_t token) {
    while (watermark < token && written[watermark + 1].load()) ++watermark;
    return watermark >= token;
  };

  std::vector<std::thread> threads;
  for (int f = 0; f < kFlushers; ++f) {
    threads.emplace_back([&, f] {
      std::minstd_rand random(static_cast<uint32_t>(f + 1));
      std::vector<int64_t> inFlight;
      std::vector<int64_t> failed;
      auto finishOne = [&](std::vector<int64_t>& from) {
        size_t pick = random() % from.size();
        int64_t token = from[pick];
        from.erase(from.begin() + static_cast<long>(pick));
        written[token].store(true);
        manager->CompleteFlush(token);
      };
      go.arrive_and_wait();
      for (int i = 0; i < kTokensPerFlusher; ++i) {
        int64_t token = manager->BeginFlush();
        int64_t seen = highestIssued.load();
        while (seen < token && !highestIssued.compare_exchange_weak(seen, token)) {
        }
        inFlight.push_back(token);
        if (inFlight.size() > 4) {
          // One write in eight fails and is retried a while later.
          if (random() % 8 == 0) {
            size_t pick = random() % inFlight.size();
            failed.push_back(inFlight[pick]);
            manager->FailFlush(inFlight[pick]);
            inFlight.erase(inFlight.begin() + static_cast<long>(pick));
          } else {
            finishOne(inFlight);
          }
        }
        if (failed.size() > 3) finishOne(failed);
      }
      while (!inFlight.empty()) finishOne(inFlight);
      while (!failed.empty()) finishOne(failed);
      flushersLeft--;
    });
  }

  threads.emplace_back([&] {
    go.arrive_and_wait();
    int64_t lastSynced = 0;
    int64_t watermark = 0;
    for (;;) {
      bool flushersDone = flushersLeft.load() == 0;
      int64_t token = manager->BeginSync();
      if (token != -1) {
        EXPECT_GT(token, lastSynced);
        EXPECT_TRUE(allWrittenUpTo(watermark, token)) << "sync requested past an unwritten token " << token;
        lastSynced = token;
      }
      manager->CompleteSync(token);
      if (flushersDone && manager->Size() == 0) break;
      std::this_thread::yield();
    }
  });

  threads.emplace_back([&] {
    go.arrive_and_wait();
    int64_t watermark = 0;
    while (flushersLeft.load() != 0) {
      int64_t issued = highestIssued.load();
      auto ready = manager->GetSyncable();
      if (ready()) {
        EXPECT_TRUE(allWrittenUpTo(watermark, issued)) << "ready before token " << issued << " was written";
      }
      std::this_thread::yield();
    }
  });

  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(manager->GetSyncable()());
  EXPECT_EQ(manager->String(), "flushToken:" + std::to_string(kTotal) + " maxSyncedToken:" + std::to_string(kTotal) +
                                   "\nFlushQueue:\nSyncQueue:");
}

// A reset waits for a flush and a state write that are still running, so their
// completions never land on the fresh numbering (where they would throw, or mark a
// token of another flush as written).
TEST(SyncManagerConcurrentTest, ResetWaitsForTokensInFlight) {
  for (int round = 0; round < 200; ++round) {
    auto manager = std::make_shared<SyncManager>();
    int64_t flushed = manager->BeginFlush();
    manager->CompleteFlush(flushed);
    int64_t syncing = manager->BeginSync();
    int64_t flushing = manager->BeginFlush();
    int64_t failed = manager->BeginFlush();
    manager->FailFlush(failed);

    std::latch go(2);
    std::thread worker([&] {
      go.arrive_and_wait();
      manager->CompleteSync(syncing);
      manager->CompleteFlush(flushing);
    });
    go.arrive_and_wait();
    manager->Reset();
    worker.join();
    ASSERT_EQ(manager->String(), "flushToken:0 maxSyncedToken:0\nFlushQueue:\nSyncQueue:");
  }
}

}  // namespace
}  // namespace krill
