// Commit batches and iterators that cross threads: a batch is used on the thread that
// opened it only, and no batch the host drops on another thread leaves the commit lock
// held; an iterator belongs to the thread that uses it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libkrill/krill.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

using test::engineConfig;
using test::metaOf;

class CrossThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Krill::Config config = engineConfig(dir.Path());
    config.ExternalSpdLogger = log.logger;
    krill = std::make_unique<Krill>(config);
    ASSERT_TRUE(krill->Open().IsOK());
  }

  // Runs `body` on a thread of its own and waits for it.
  template <class Body>
  static void onAnotherThread(Body&& body) {
    std::thread(std::forward<Body>(body)).join();
  }

  bool has(uint16_t id, const std::string& key) {
    Krill::FetchBuffer keyBuf, seqBuf;
    Slice meta, value;
    bool found = false;
    EXPECT_TRUE(krill->Get(id, key, keyBuf, seqBuf, meta, value, found).IsOK());
    return found;
  }

  // A batch opened, written and executed on the calling thread.
  void commit(uint16_t id, const std::string& key, uint64_t seqno) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(id, batch, 1).IsOK());
    ASSERT_TRUE(batch->Set(key, metaOf(seqno), "v").IsOK());
    ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  }

  test::TempDir dir;
  test::CapturedLog log;
  std::unique_ptr<Krill> krill;
};

std::string refusedOnAnotherThread(const std::string& operation) {
  return "Invalid: " + operation +
         " called on a thread that did not open the batch; a batch is used, executed and aborted on the thread that "
         "opened it";
}

TEST_F(CrossThreadTest, ABatchIsRefusedOnAThreadThatDidNotOpenIt) {
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
  ASSERT_TRUE(batch->Set("a", metaOf(1), "v").IsOK());

  struct Case {
    const char* operation;
    std::function<Status(std::unique_ptr<Krill::CommitBatch>&)> call;
  };
  const std::vector<Case> cases = {
      {"Krill::CommitBatch::Set", [](auto& b) { return b->Set("b", metaOf(2), "v"); }},
      {"Krill::CommitBatch::Delete", [](auto& b) { return b->Delete("a", metaOf(2)); }},
      {"Krill::CommitBatch::SetLocal", [](auto& b) { return b->SetLocal("local", "v"); }},
      {"Krill::CommitBatch::DeleteLocal", [](auto& b) { return b->DeleteLocal("local"); }},
      {"Krill::AbortCommitBatch", [this](auto& b) { return krill->AbortCommitBatch(std::move(b), false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    Status s;
    onAnotherThread([&] { s = c.call(batch); });
    EXPECT_EQ(s.String(), refusedOnAnotherThread(c.operation));
    ASSERT_NE(batch, nullptr);
  }
  // The batch is still good on its own thread.
  ASSERT_TRUE(batch->Set("c", metaOf(3), "v").IsOK());

  // Executing takes the batch: refused elsewhere, it is aborted.
  Status executed;
  onAnotherThread([&] { executed = krill->ExecuteCommitBatch(std::move(batch)); });
  EXPECT_EQ(executed.String(), refusedOnAnotherThread("Krill::ExecuteCommitBatch") + "; the batch is aborted");
  EXPECT_FALSE(has(1, "a"));
  EXPECT_FALSE(has(1, "c"));
  // The commit lock is free, and the aborted sequence numbers may be used again.
  commit(1, "d", 1);
  EXPECT_TRUE(has(1, "d"));
}

TEST_F(CrossThreadTest, ABatchDroppedOnAnotherThreadReleasesTheCommitLock) {
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
  ASSERT_TRUE(batch->Set("a", metaOf(1), "v").IsOK());
  onAnotherThread([dropped = std::move(batch)]() mutable { dropped.reset(); });
  EXPECT_NE(log.Text().find("[warning] Krill: commit batch on kvstore 1 dropped while open on a thread that did not "
                            "open it; aborting it"),
            std::string::npos)
      << log.Text();

  // Every thread may write again: the one that opened the dropped batch and another.
  commit(1, "b", 1);
  onAnotherThread([&] { commit(2, "c", 1); });
  EXPECT_FALSE(has(1, "a"));
  EXPECT_TRUE(has(1, "b"));
  EXPECT_TRUE(has(2, "c"));
  EXPECT_TRUE(krill->Sync().IsOK());
}

// A thread waiting for a batch that another thread drops gets the lock.
TEST_F(CrossThreadTest, AWaitingWriterGetsTheLockOfABatchDroppedElsewhere) {
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
  std::promise<void> writerStarted;
  std::thread writer([&] {
    writerStarted.set_value();
    commit(2, "w", 1);
  });
  writerStarted.get_future().wait();
  onAnotherThread([dropped = std::move(batch)]() mutable { dropped.reset(); });
  writer.join();
  EXPECT_TRUE(has(2, "w"));
}

// Handed to another thread that uses it, an iterator is that thread's: a deletion on the
// thread that made it waits for it rather than being refused.
TEST_F(CrossThreadTest, AnIteratorHandedToAnotherThreadIsWaitedFor) {
  commit(1, "a", 1);
  std::unique_ptr<Krill::SeqIterator> it = krill->NewSeqIterator(1);
  ASSERT_NE(it, nullptr);
  std::promise<void> positioned;
  std::thread holder([&, held = std::move(it)]() mutable {
    held->Seek(0, UINT64_MAX);
    EXPECT_TRUE(held->Valid());
    positioned.set_value();
    // Released once the deletion has taken the kvstore out of use and waits.
    while (krill->KVStoreExists(1)) std::this_thread::yield();
    held.reset();
  });
  positioned.get_future().wait();
  EXPECT_TRUE(krill->DeleteKVStore(1, 1).IsOK());
  holder.join();
  EXPECT_FALSE(krill->KVStoreExists(1));
}

}  // namespace
}  // namespace krill
