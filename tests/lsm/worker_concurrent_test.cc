#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lsm/worker.h"

namespace krill {
namespace {

constexpr int kProducers = 4;
constexpr int kWorkers = 4;
constexpr int kMaxPerProducer = 20000;
constexpr int64_t kCloseAfter = 2000;

// Producers enqueue until the queue refuses; every task that was accepted must run
// exactly once, and none after the last worker has stopped.
TEST(TaskQueueConcurrentTest, ProducersAndWorkersWhileTheQueueCloses) {
  TaskQueue queue;
  std::vector<std::unique_ptr<TaskWorker>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<TaskWorker>(&queue, "krill-worker"));
    workers.back()->Start();
  }
  std::atomic<int64_t> accepted{0};
  std::atomic<int64_t> ran{0};
  std::latch producing(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      producing.count_down();
      for (int i = 0; i < kMaxPerProducer; ++i) {
        try {
          queue.Enqueue(Task{{}, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); }});
        } catch (const std::runtime_error&) {
          return;
        }
        accepted.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  producing.wait();
  // Close while the producers are in full flow.
  while (accepted.load() < kCloseAfter) std::this_thread::yield();
  queue.Close();
  for (auto& worker : workers) worker->Shutdown();
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(ran.load(), accepted.load());
}

// Several owners' fronts on one shared queue, each closing while its producers still
// push: when an owner's Close returns, every task it accepted has finished.
TEST(TaskQueueConcurrentTest, OwnersCloseTheirFrontsWhileOthersKeepProducing) {
  constexpr int kOwners = 3;
  TaskQueue shared;
  std::vector<std::unique_ptr<TaskWorker>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<TaskWorker>(&shared, "kr:compactor:0:"));
    workers.back()->Start();
  }
  struct Owner {
    TaskQueue front;
    std::atomic<int64_t> accepted{0};
    std::atomic<int64_t> finished{0};
    explicit Owner(TaskQueue* shared) : front(shared) {}
  };
  std::vector<std::unique_ptr<Owner>> owners;
  for (int o = 0; o < kOwners; ++o) owners.push_back(std::make_unique<Owner>(&shared));

  std::latch producing(kOwners * 2);
  std::vector<std::thread> threads;
  for (auto& ownerPtr : owners) {
    Owner* owner = ownerPtr.get();
    for (int p = 0; p < 2; ++p) {
      threads.emplace_back([owner, &producing] {
        producing.count_down();
        for (int i = 0; i < kMaxPerProducer; ++i) {
          try {
            owner->front.Enqueue(Task{{}, [owner] { owner->finished.fetch_add(1); }});
          } catch (const std::runtime_error&) {
            return;
          }
          owner->accepted.fetch_add(1);
        }
      });
    }
  }
  producing.wait();
  for (auto& owner : owners) {
    while (owner->accepted.load() < kCloseAfter) std::this_thread::yield();
  }
  std::vector<int64_t> finishedAtClose(kOwners);
  std::vector<std::thread> closers;
  for (int o = 0; o < kOwners; ++o) {
    closers.emplace_back([&, o] {
      owners[o]->front.Close();
      finishedAtClose[o] = owners[o]->finished.load();
    });
  }
  for (auto& closer : closers) closer.join();
  for (auto& thread : threads) thread.join();
  for (int o = 0; o < kOwners; ++o) {
    EXPECT_EQ(finishedAtClose[o], owners[o]->accepted.load()) << "owner " << o;
  }
  // Each owner's state may now be freed while the shared queue keeps running.
  owners.clear();
  std::atomic<bool> later{false};
  shared.Enqueue(Task{{}, [&later] { later = true; }});
  shared.Close();
  for (auto& worker : workers) worker->Shutdown();
  EXPECT_TRUE(later);
}

}  // namespace
}  // namespace krill
