#include "lsm/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "platform/thread.h"

namespace krill {
namespace {

// A record of what ran, in order, from any thread.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> entries;
};

Task recordTask(Journal& journal, std::string entry) {
  return Task{{}, [&journal, entry] { journal.Add(entry); }};
}

void expectRuntimeError(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "expected std::runtime_error \"" << text << "\"";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(TaskQueueTest, CloseDrainsQueuedTasksInOrderThenRefusesNewOnes) {
  Journal journal;
  TaskQueue queue;
  // Queued before any worker exists: the closed queue must still hand them all out.
  for (const char* name : {"a", "b", "c", "d"}) queue.Enqueue(recordTask(journal, name));
  TaskWorker worker(&queue, "krill-worker");
  worker.Start();
  queue.Close();
  expectRuntimeError([&] { queue.Enqueue(recordTask(journal, "late")); }, "Queue already closed");
  // Close returns once the tasks are taken; the join waits for the last to finish.
  worker.Shutdown();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(TaskQueueTest, SeveralWorkersRunEachTaskExactlyOnce) {
  constexpr int kTasks = 2000;
  constexpr int kWorkers = 4;
  std::vector<std::atomic<int>> runs(kTasks);
  TaskQueue queue;
  std::vector<std::unique_ptr<TaskWorker>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<TaskWorker>(&queue, "krill-worker"));
    workers.back()->Start();
  }
  for (int i = 0; i < kTasks; ++i) queue.Enqueue(Task{{}, [&runs, i] { runs[i]++; }});
  queue.Close();
  for (auto& worker : workers) worker->Shutdown();
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
}

TEST(TaskQueueTest, SetupRunsImmediatelyBeforeWorkOnTheWorkerThread) {
  Journal journal;
  TaskQueue queue;
  for (int i = 0; i < 3; ++i) {
    std::string n = std::to_string(i);
    queue.Enqueue(Task{[&journal, n] { journal.Add("setup" + n + "@" + qx::currentThreadName()); },
                       [&journal, n] { journal.Add("work" + n + "@" + qx::currentThreadName()); }});
  }
  // A task without setup just runs its work.
  queue.Enqueue(recordTask(journal, "plain"));
  TaskWorker worker(&queue, "kr:flusher:0:de");
  worker.Start();
  queue.Close();
  worker.Shutdown();
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"setup0@kr:flusher:0:de", "work0@kr:flusher:0:de",
                                      "setup1@kr:flusher:0:de", "work1@kr:flusher:0:de",
                                      "setup2@kr:flusher:0:de", "work2@kr:flusher:0:de", "plain"}));
}

// Used to hang: the worker slept in dequeue on the open queue and never saw the stop.
TEST(TaskWorkerTest, StoppingAnIdleWorkerOnAnOpenQueueReturns) {
  TaskQueue queue;
  {
    TaskWorker worker(&queue, "krill-worker");
    worker.Start();
    worker.Shutdown();
    worker.Shutdown();  // joined once; the second call returns quietly
  }
  {
    TaskWorker worker(&queue, "krill-worker");
    worker.Start();
  }  // the destructor stops and joins it the same way
  // The queue is still open and usable by a later worker.
  std::atomic<bool> ran{false};
  queue.Enqueue(Task{{}, [&ran] { ran = true; }});
  TaskWorker worker(&queue, "krill-worker");
  worker.Start();
  queue.Close();
  worker.Shutdown();
  EXPECT_TRUE(ran);
}

TEST(TaskWorkerTest, ShutdownBeforeStartThrowsAndAnUnstartedWorkerIsFreed) {
  TaskQueue queue;
  TaskWorker worker(&queue, "krill-worker");
  expectRuntimeError([&] { worker.Shutdown(); }, "worker was never started");
}

TEST(TaskWorkerTest, StoppedWorkerLeavesQueuedTasksForOthers) {
  TaskQueue queue;
  std::latch running(1);
  std::latch release(1);
  std::atomic<int> runs{0};
  queue.Enqueue(Task{{}, [&] {
                       running.count_down();
                       release.wait();
                       runs++;
                     }});
  auto first = std::make_unique<TaskWorker>(&queue, "krill-worker");
  first->Start();
  running.wait();
  queue.Enqueue(Task{{}, [&runs] { runs++; }});
  // Stop the first worker while its task runs: it finishes that task and takes no other.
  std::thread stopper([&] { first->Shutdown(); });
  // The stopper may or may not have set the flag before the task ends; either way the
  // second task runs exactly once, on whichever worker takes it.
  release.count_down();
  stopper.join();
  TaskWorker second(&queue, "krill-worker");
  second.Start();
  queue.Close();
  second.Shutdown();
  EXPECT_EQ(runs.load(), 2);
}

// A logger that keeps its lines, for checking what the worker reports.
struct CapturedLogger {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  std::shared_ptr<spdlog::logger> spd = std::make_shared<spdlog::logger>("worker-test", sink);
  ExternalLogger logger{spd.get()};
  CapturedLogger() { spd->set_pattern("[%l] %v"); }
};

TEST(TaskWorkerTest, ExceptionInSetupOrWorkIsLoggedAndTheWorkerGoesOn) {
  CapturedLogger captured;
  TaskQueue queue;
  std::atomic<int> survivors{0};
  auto survivor = Task{{}, [&survivors] { survivors++; }};
  queue.Enqueue(Task{{}, [] { throw std::runtime_error("work broke"); }});
  queue.Enqueue(survivor);
  queue.Enqueue(Task{[] { throw std::logic_error("setup broke"); }, [&survivors] { survivors += 100; }});
  queue.Enqueue(survivor);
  queue.Enqueue(Task{{}, [] { throw 42; }});
  queue.Enqueue(Task{});  // empty work: std::bad_function_call
  queue.Enqueue(survivor);
  TaskWorker worker(&queue, "kr:compactor:0:", &captured.logger);
  worker.Start();
  queue.Close();
  worker.Shutdown();
  // The work of a task whose setup threw is skipped.
  EXPECT_EQ(survivors.load(), 3);
  auto lines = captured.sink->last_formatted();
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> causes = {"work broke", "setup broke", "unknown exception",
                                           "bad_function_call"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("[critical] TaskWorker kr:compactor:0: task failed: ", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(causes[i]), std::string::npos) << lines[i];
  }
}

TEST(TaskWorkerTest, WithoutALoggerAFailingTaskStillLeavesTheWorkerRunning) {
  TaskQueue queue;
  std::atomic<bool> ran{false};
  queue.Enqueue(Task{{}, [] { throw std::runtime_error("no logger given"); }});
  queue.Enqueue(Task{{}, [&ran] { ran = true; }});
  TaskWorker worker(&queue, "krill-worker");
  worker.Start();
  queue.Close();
  worker.Shutdown();
  EXPECT_TRUE(ran);
}

// An owner's front on a shared queue: its Close waits for its own tasks to finish,
// while the shared queue and other owners carry on.
class FrontQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker = std::make_unique<TaskWorker>(&shared, "kr:flusher:0:de");
    worker->Start();
  }
  void TearDown() override {
    shared.Close();
    worker->Shutdown();
  }

  TaskQueue shared;
  std::unique_ptr<TaskWorker> worker;
};

TEST_F(FrontQueueTest, CloseWaitsUntilTheOwnersTasksHaveFinished) {
  std::latch running(1);
  std::latch release(1);
  std::atomic<bool> finished{false};
  auto front = std::make_unique<TaskQueue>(&shared);
  front->Enqueue(Task{[&running] { running.count_down(); },
                      [&] {
                        release.wait();
                        finished = true;
                      }});
  running.wait();
  std::atomic<bool> sawFinished{false};
  std::thread closer([&] {
    front->Close();
    sawFinished = finished.load();
  });
  // Wait until the closer is inside Close (the front refuses tasks), then let the task end.
  for (;;) {
    try {
      front->Enqueue(Task{{}, [] {}});
    } catch (const std::runtime_error&) {
      break;
    }
    std::this_thread::yield();
  }
  release.count_down();
  closer.join();
  EXPECT_TRUE(sawFinished);
}

TEST_F(FrontQueueTest, OwnersShareTheQueueAndOneClosingLeavesTheOtherWorking) {
  Journal journal;
  TaskQueue first(&shared);
  TaskQueue second(&shared);
  std::weak_ptr<int> heldByTask;
  {
    auto held = std::make_shared<int>(7);
    heldByTask = held;
    first.Enqueue(Task{[&journal] { journal.Add("setup"); }, [&journal, held] { journal.Add("first"); }});
  }
  first.Close();
  // What the task held is released before Close returns.
  EXPECT_TRUE(heldByTask.expired());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"setup", "first"}));
  expectRuntimeError([&] { first.Enqueue(recordTask(journal, "late")); }, "Queue already closed");

  second.Enqueue(Task{{}, [] { throw std::runtime_error("counted even when it throws"); }});
  second.Enqueue(recordTask(journal, "second"));
  second.Close();
  EXPECT_EQ(journal.Entries().back(), "second");
}

TEST(FrontQueueClosedTargetTest, EnqueueThroughAClosedTargetThrowsAndCountsNothing) {
  TaskQueue shared;
  shared.Close();
  TaskQueue front(&shared);
  expectRuntimeError([&] { front.Enqueue(Task{{}, [] {}}); }, "Queue already closed");
  front.Close();  // nothing outstanding: returns
}

}  // namespace
}  // namespace krill
