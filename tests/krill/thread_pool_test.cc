#include "krill/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace krill {
namespace {

std::shared_ptr<ThreadPool> mustCreate(const std::string& group, size_t flushers, size_t compactors) {
  std::shared_ptr<ThreadPool> pool;
  Status s = ThreadPool::Create(group, flushers, compactors, &pool);
  EXPECT_TRUE(s.IsOK()) << s;
  EXPECT_NE(pool, nullptr);
  return pool;
}

// The names of all `count` workers of a queue: each task holds its worker until all
// `count` tasks run at once, so every worker takes exactly one.
std::vector<std::string> workerNames(TaskQueue* queue, size_t count) {
  std::latch together(static_cast<std::ptrdiff_t>(count));
  std::mutex mutex;
  std::vector<std::string> names;
  std::latch done(static_cast<std::ptrdiff_t>(count));
  for (size_t i = 0; i < count; ++i) {
    queue->Enqueue(Task{{}, [&] {
                          {
                            std::lock_guard<std::mutex> lock(mutex);
                            names.push_back(qx::currentThreadName());
                          }
                          together.arrive_and_wait();
                          done.count_down();
                        }});
  }
  done.wait();
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> numbered(const std::string& prefix, size_t count, const std::string& suffix) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) names.push_back((prefix + std::to_string(i) + suffix).substr(0, 15));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ThreadPoolTest, WorkersAreNamedByRoleIndexAndGroupCutTo15Characters) {
  struct Case {
    std::string group;
    size_t flushers;
    size_t compactors;
  };
  const Case cases[] = {{"default", 4, 4}, {"g", 2, 12}, {"", 1, 1}};
  for (const auto& c : cases) {
    auto pool = mustCreate(c.group, c.flushers, c.compactors);
    EXPECT_EQ(workerNames(pool->GetFlusherQueue(), c.flushers), numbered("kr:flusher:", c.flushers, ":" + c.group))
        << "group '" << c.group << "'";
    EXPECT_EQ(workerNames(pool->GetCompactorQueue(), c.compactors),
              numbered("kr:compactor:", c.compactors, ":" + c.group))
        << "group '" << c.group << "'";
  }
  // Spelled out once, for the group the engine uses by default.
  auto pool = mustCreate("default", 1, 11);
  auto names = workerNames(pool->GetCompactorQueue(), 11);
  EXPECT_EQ(names.front(), "kr:compactor:0:");
  EXPECT_EQ(names.back(), "kr:compactor:9:");
  EXPECT_NE(std::find(names.begin(), names.end(), "kr:compactor:10"), names.end());
  EXPECT_EQ(workerNames(pool->GetFlusherQueue(), 1), std::vector<std::string>{"kr:flusher:0:de"});
}

TEST(ThreadPoolTest, InstancesOfOneGroupShareThePoolUntilTheLastLetsGo) {
  const size_t base = ThreadPool::NumThreads();
  auto first = mustCreate("shared-group", 2, 3);
  auto second = mustCreate("shared-group", 7, 9);  // joins: its counts are ignored
  EXPECT_EQ(first, second);
  EXPECT_EQ(ThreadPool::NumThreads(), base + 5);

  auto other = mustCreate("other-group", 1, 2);
  EXPECT_NE(other, first);
  EXPECT_EQ(ThreadPool::NumThreads(), base + 8);

  std::weak_ptr<ThreadPool> watch = first;
  first.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(ThreadPool::NumThreads(), base + 8);
  second.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(ThreadPool::NumThreads(), base + 3);

  // The group's next pool is a fresh one, sized by its own creator.
  auto fresh = mustCreate("shared-group", 1, 1);
  EXPECT_EQ(ThreadPool::NumThreads(), base + 5);
  EXPECT_EQ(workerNames(fresh->GetCompactorQueue(), 1), std::vector<std::string>{"kr:compactor:0:"});
  fresh.reset();
  other.reset();
  EXPECT_EQ(ThreadPool::NumThreads(), base);
}

TEST(ThreadPoolTest, ZeroWorkersAreRefusedNamingTheSetting) {
  struct Case {
    size_t flushers;
    size_t compactors;
    const char* text;
  };
  const Case cases[] = {
      {0, 2, "NumFlushers must be at least 1, got 0"},
      {2, 0, "NumCompactors must be at least 1, got 0"},
      {0, 0, "NumFlushers must be at least 1, got 0"},
  };
  const size_t base = ThreadPool::NumThreads();
  auto live = mustCreate("refusing-group", 1, 1);
  for (const auto& c : cases) {
    // Refused for a new group and when joining a live one alike.
    for (const char* group : {"never-made", "refusing-group"}) {
      std::shared_ptr<ThreadPool> pool;
      Status s = ThreadPool::Create(group, c.flushers, c.compactors, &pool);
      EXPECT_EQ(s.ErrorCode(), Status::Invalid) << group;
      EXPECT_EQ(s.Message(), c.text) << group;
      EXPECT_EQ(pool, nullptr);
    }
  }
  EXPECT_EQ(ThreadPool::NumThreads(), base + 2);
}

TEST(ThreadPoolTest, WorkQueuedWhenTheLastReferenceGoesStillRuns) {
  auto pool = mustCreate("draining-group", 1, 1);
  std::latch running(1);
  std::latch release(1);
  std::atomic<int> ran{0};
  pool->GetFlusherQueue()->Enqueue(Task{{}, [&] {
                                          running.count_down();
                                          release.wait();
                                          ran++;
                                        }});
  running.wait();
  // The only flusher is busy, so these stay queued while the pool goes away.
  for (int i = 0; i < 3; ++i) pool->GetFlusherQueue()->Enqueue(Task{{}, [&ran] { ran++; }});
  for (int i = 0; i < 3; ++i) pool->GetCompactorQueue()->Enqueue(Task{{}, [&ran] { ran++; }});
  std::thread releaser([&pool] { pool.reset(); });
  release.count_down();
  releaser.join();
  EXPECT_EQ(ran.load(), 7);
}

// Two instances share a group; one shuts down while its task is still held on the
// shared flusher. Its front's Close waits for that task, so freeing its state after
// Close is safe, and the other instance keeps working on the same pool.
TEST(ThreadPoolTest, AnOwnerWaitsForItsQueuedWorkWhileTheOtherKeepsWorking) {
  auto poolA = mustCreate("two-instances", 1, 1);
  auto poolB = mustCreate("two-instances", 1, 1);
  ASSERT_EQ(poolA, poolB);

  struct Instance {
    explicit Instance(ThreadPool& pool) : flushFront(pool.GetFlusherQueue()) {}
    std::vector<int> touchedByTasks;
    TaskQueue flushFront;
  };
  auto a = std::make_unique<Instance>(*poolA);
  Instance b(*poolB);

  std::latch running(1);
  std::latch release(1);
  Instance* aRaw = a.get();
  a->flushFront.Enqueue(Task{[&running] { running.count_down(); },
                             [aRaw, &release] {
                               release.wait();
                               aRaw->touchedByTasks.push_back(1);
                             }});
  running.wait();
  a->flushFront.Enqueue(Task{{}, [aRaw] { aRaw->touchedByTasks.push_back(2); }});

  std::thread shutdownA([&a, &poolA] {
    a->flushFront.Close();
    a.reset();  // frees what A's tasks touched
    poolA.reset();
  });
  // Let the held task go only once A is inside Close.
  for (;;) {
    try {
      a->flushFront.Enqueue(Task{{}, [] {}});
    } catch (const std::runtime_error&) {
      break;
    }
    std::this_thread::yield();
  }
  release.count_down();
  shutdownA.join();

  std::atomic<bool> bRan{false};
  b.flushFront.Enqueue(Task{{}, [&bRan] { bRan = true; }});
  b.flushFront.Close();
  EXPECT_TRUE(bRan);
  EXPECT_EQ(poolB.use_count(), 1);
}

}  // namespace
}  // namespace krill
