/*
 * Checks that FileWithStats keeps exact counters when many threads use one wrapped file at once.
 * NullFile answers every call with success and writes nothing shared, so only the statistics are
 * contended, and any lost update would show as a total below the expected product. Eight threads
 * each do 2000 reads of 512 bytes and 2000 writes of 3000 bytes, with a sync on every hundredth
 * iteration. They record into two KrillFileStats shards, and the test sums both shards before
 * comparing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "util/file_impl_stats.h"
#include "util/krill_file_stats.h"

namespace krill {
namespace {

// An inner file that succeeds at everything without touching shared state, so the only
// shared writes in the test are the statistics themselves.
class NullFile : public File {
 public:
  Status Open(int) override { return Status(); }
  Status Size(size_t* out) override {
    *out = 0;
    return Status();
  }
  // Reports the whole request as read whenever a count pointer is given.
  Status Read(int64_t, size_t n, char*, size_t* nread) override {
    if (nread) *nread = n;
    return Status();
  }
  Status Write(int64_t, const char*, size_t) override { return Status(); }
  Status Sync() override { return Status(); }
  Status Close() override { return Status(); }
  Status Destroy() override { return Status(); }
  Status Mmap(char** out) override {
    *out = nullptr;
    return Status();
  }
  Status Munmap() override { return Status(); }
  Status CachedSize(size_t, size_t, size_t& out) override {
    out = 0;
    return Status();
  }
  size_t GetBlockSize() override { return 4096; }
};

TEST(FileStatsConcurrentTest, ThreadsAddingAtOnceGiveExactTotals) {
  constexpr int kThreads = 8;
  constexpr int kOpsPerThread = 2000;
  constexpr size_t kReadSize = 512;
  constexpr size_t kWriteSize = 3000;

  // Fewer shards than threads, so some threads must share a shard.
  FileWithStats::Shards shards;
  for (int i = 0; i < 2; ++i) shards.push_back(std::make_unique<KrillFileStats>());
  // One file shared by every thread, as files from the open-file cache are.
  FileWithStats file(&shards, std::make_unique<NullFile>());

  // The threads spin until go is set, so their loops start together and overlap as much as
  // possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // buf is sized for the larger write and also serves as the read target.
      char buf[kWriteSize] = {};
      for (int i = 0; i < kOpsPerThread; ++i) {
        size_t got = 0;
        EXPECT_TRUE(file.Read(i, kReadSize, buf, &got).IsOK());
        EXPECT_TRUE(file.Write(i, buf, kWriteSize).IsOK());
        // i runs from 0 to 1999, so i % 100 == 0 holds 20 times per thread, giving 8 * 20 = 160
        // syncs in all.
        if (i % 100 == 0) {
          EXPECT_TRUE(file.Sync().IsOK());
        }
      }
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();

  uint64_t readBytes = 0, writeBytes = 0, reads = 0, writes = 0, readTimes = 0, writeTimes = 0, syncs = 0;
  for (const auto& shard : shards) {
    readBytes += shard->ReadBytes.load();
    writeBytes += shard->WriteBytes.load();
    reads += shard->ReadSize.total();
    writes += shard->WriteSize.total();
    readTimes += shard->ReadLatency.total();
    writeTimes += shard->WriteLatency.total();
    syncs += shard->SyncLatency.total();
  }
  // 8 * 2000 = 16000 operations of each kind. Every read and write adds one latency sample, so the
  // latency totals must equal the operation counts.
  constexpr uint64_t kOps = uint64_t{kThreads} * kOpsPerThread;
  EXPECT_EQ(readBytes, kOps * kReadSize);
  EXPECT_EQ(writeBytes, kOps * kWriteSize);
  EXPECT_EQ(reads, kOps);
  EXPECT_EQ(writes, kOps);
  EXPECT_EQ(readTimes, kOps);
  EXPECT_EQ(writeTimes, kOps);
  EXPECT_EQ(syncs, uint64_t{kThreads} * (kOpsPerThread / 100));
}

}  // namespace
}  // namespace krill
