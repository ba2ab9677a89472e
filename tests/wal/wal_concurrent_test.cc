// The log with its flusher thread: the writer fills buffers while "krl:wal" writes the
// closed ones; another thread watches the counters the engine reads.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/fault_file.h"
#include "support/temp_dir.h"
#include "tests/wal/wal_test_util.h"

namespace krill::test {
namespace {

TEST(WALFlusher, ManyBuffersKeepOrderAcrossSegments) {
  TempDir dir;
  auto cfg = Config(dir.Path(), 4);
  cfg.BufferSize = 8192;
  cfg.SegmentSize = 32 * 1024;
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());

  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    // What the engine's sync and statistics read while the log is being written.
    uint64_t lastWrites = 0;
    while (!stop) {
      WALStats stats;
      wal.GetStats(stats);
      EXPECT_GE(stats.NWrites, lastWrites);
      lastWrites = stats.NWrites;
      (void)wal.lastWriteTime();
      (void)wal.getWriteErr();
    }
  });

  std::vector<WALOffset> offsets;
  for (int i = 0; i < 3000; i++) {
    if (i % 10 == 0) {
      ASSERT_TRUE(wal.BeginTxn(std::string("b")).IsOK());
    }
    WALOffset off;
    ASSERT_TRUE(Append(wal, WAL::Insert, {std::to_string(i), std::string(size_t(i % 900), 'v')}, off).IsOK());
    offsets.push_back(off);
    if (i % 10 == 9) {
      ASSERT_TRUE(wal.EndTxn(std::string("e")).IsOK());
    }
    if (i % 500 == 0) {
      ASSERT_TRUE(wal.Sync().IsOK());
    }
  }
  ASSERT_TRUE(wal.Sync().IsOK());
  stop = true;
  watcher.join();

  EXPECT_TRUE(wal.lastWriteTime().has_value());
  ReadResult r = ReadLog(wal);
  ASSERT_TRUE(r.status.IsOK()) << r.status;
  std::vector<WALOffset> read;
  for (const auto& rec : r.records) {
    if (rec.type == WAL::Insert) read.push_back(rec.offset);
  }
  EXPECT_EQ(read, offsets);
  EXPECT_GT(offsets.back().SegID, 3u);
}

// With the flusher, Flush only queues the buffer, so it cannot see the failure; Sync
// waits for the write and reports the latched error.
TEST(WALFlusher, FlushOkSyncReportsLatchedError) {
  TempDir dir;
  auto injector = std::make_shared<FaultInjector>();
  auto cfg = Config(dir.Path(), 2);
  cfg.FileConstructor = FaultFileConstructor(injector);
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  injector->FailAlways(FaultInjector::Op::Write);
  WALOffset off;
  ASSERT_TRUE(Append(wal, WAL::Insert, {"r"}, off).IsOK());
  EXPECT_TRUE(wal.Flush().IsOK());
  Status s = wal.Sync();
  EXPECT_EQ(s.ErrorCode(), Status::IOError);
  EXPECT_EQ(s.Message(), "wal: Fatal write error occured (" + FaultInjector::injectedError().String() +
                             ") at " + dir.Path());
  EXPECT_EQ(injector->Calls(FaultInjector::Op::Write), 17);
  // Later buffers are refused without a write, and never leave the writer waiting.
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(Append(wal, WAL::Insert, {"more"}, off).IsOK());
    EXPECT_TRUE(wal.Flush().IsOK());
  }
  EXPECT_EQ(wal.Sync().Message(), s.Message());
  EXPECT_EQ(injector->Calls(FaultInjector::Op::Write), 17);
}

// The destructor lets the flusher write what was queued before it stops.
TEST(WALFlusher, DestructorWritesQueuedBuffers) {
  TempDir dir;
  auto cfg = Config(dir.Path(), 3);
  cfg.BufferSize = 4096;
  {
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().IsOK());
    for (int i = 0; i < 50; i++) {
      WALOffset off;
      ASSERT_TRUE(Append(wal, WAL::Insert, {std::string(1000, 'q')}, off).IsOK());
    }
    ASSERT_TRUE(wal.Flush().IsOK());
  }
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  EXPECT_EQ(ReadLog(wal).records.size(), 50u);
}

}  // namespace
}  // namespace krill::test
