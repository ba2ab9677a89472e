#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "krill/thread_pool.h"

namespace krill {
namespace {

// Instances of two groups come and go on several threads at once, so a group's last
// release races with the next Create of that group (a fresh pool is registered while
// the old one is still shutting down). Every task queued on a held pool runs, and once
// all are gone no worker is left counted.
TEST(ThreadPoolConcurrentTest, InstancesJoinAndLeaveGroupsConcurrently) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  const size_t base = ThreadPool::NumThreads();
  std::atomic<int> queued{0};
  std::atomic<int> ran{0};
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        std::shared_ptr<ThreadPool> pool;
        Status s = ThreadPool::Create((t + round) % 2 == 0 ? "churn-even" : "churn-odd", 2, 1, &pool);
        ASSERT_TRUE(s.IsOK()) << s;
        // Each instance waits for its own work through its fronts before letting go.
        TaskQueue flushFront(pool->GetFlusherQueue());
        TaskQueue compactFront(pool->GetCompactorQueue());
        for (int i = 0; i < 5; ++i) {
          flushFront.Enqueue(Task{{}, [&ran] { ran++; }});
          compactFront.Enqueue(Task{{}, [&ran] { ran++; }});
          queued += 2;
        }
        flushFront.Close();
        compactFront.Close();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ran.load(), queued.load());
  EXPECT_EQ(ThreadPool::NumThreads(), base);
}

}  // namespace
}  // namespace krill
