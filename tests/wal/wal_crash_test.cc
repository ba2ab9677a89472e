// Crashes: a child process writes the log and is killed at an arbitrary moment; a torn
// image left by a write cut in half. Every record that Sync reported durable must be
// read back, and the log must accept and keep new records after the reopen.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/fault_file.h"
#include "support/temp_dir.h"
#include "tests/wal/wal_test_util.h"

namespace krill::test {
namespace {

constexpr int syncEvery = 7;

WAL::WALConfig crashConfig(const std::string& path, int numBuffers) {
  auto cfg = Config(path, numBuffers);
  cfg.BufferSize = 8192;
  cfg.SegmentSize = 64 * 1024;  // several segment switches before the kill
  return cfg;
}

int recordsIn(int txn) { return txn % 5; }

std::string bodyOf(int txn, int k) { return std::string(size_t(k * 300 + txn % 700), char('a' + k)); }

// Writes transaction txn; with `stopAfter` only its BeginTx and that many records.
Status writeTransaction(WAL& wal, int txn, int stopAfter = -1) {
  Status s = wal.BeginTxn(std::string("txn" + std::to_string(txn)));
  for (int k = 0; s.IsOK() && k < recordsIn(txn); k++) {
    if (k == stopAfter) return s;
    WALOffset off;
    s = Append(wal, WAL::Insert, {std::to_string(txn), bodyOf(txn, k)}, off);
  }
  if (s.IsOK() && stopAfter < 0) s = wal.EndTxn(std::to_string(txn));
  return s;
}

// The child: transactions for ever, reporting through the pipe every transaction whose
// Sync returned OK.
[[noreturn]] void writeUntilKilled(const std::string& path, int numBuffers, int reportFd) {
  WAL wal(crashConfig(path, numBuffers));
  if (!wal.Open().IsOK()) _exit(2);
  for (int txn = 0;; txn++) {
    if (!writeTransaction(wal, txn).IsOK()) _exit(3);
    if (txn % syncEvery == syncEvery - 1) {
      if (!wal.Sync().IsOK()) _exit(6);
      if (write(reportFd, &txn, sizeof txn) != sizeof txn) _exit(7);
    }
  }
}

// Checks that the log holds complete transactions 0, 1, ... at least up to lastSynced,
// in order, and returns how many complete ones it holds. The check ends at the first
// transaction that is not whole: the one a crash interrupted, whose BeginTx may be
// followed by only some of its records and then by records of a later transaction (the
// ones written after the reopen), which are not its own.
int checkTransactions(const ReadResult& r, int lastSynced) {
  int txn = 0;
  size_t i = 0;
  while (i < r.records.size()) {
    const auto& begin = r.records[i];
    if (begin.type != WAL::BeginTx || begin.pieces[0] != "txn" + std::to_string(txn)) break;
    const std::string id = std::to_string(txn);
    size_t k = i + 1;
    for (; k < r.records.size() && r.records[k].type == WAL::Insert && r.records[k].pieces[0] == id; k++) {
      const int n = int(k - i - 1);
      EXPECT_EQ(r.records[k].pieces.at(1), bodyOf(txn, n)) << "txn " << txn << " record " << n;
    }
    const bool ended = k < r.records.size() && r.records[k].type == WAL::EndTx && r.records[k].pieces[0] == id;
    if (!ended) break;
    EXPECT_EQ(int(k - i - 1), recordsIn(txn)) << "txn " << txn << " lost records";
    i = k + 1;
    txn++;
  }
  EXPECT_GT(txn, lastSynced) << "a synced transaction is missing";
  return txn;
}

// After a reopen one more transaction goes to the log; a second reopen must read the old
// complete transactions and the new one last.
void appendAfterCrashAndReopen(const WAL::WALConfig& cfg, int lastSynced, int complete) {
  {
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().IsOK());
    ASSERT_TRUE(wal.BeginTxn(std::string("after")).IsOK());
    WALOffset off;
    ASSERT_TRUE(Append(wal, WAL::Insert, {"after-crash"}, off).IsOK());
    ASSERT_TRUE(wal.EndTxn(std::string("after")).IsOK());
    ASSERT_TRUE(wal.Sync().IsOK());
  }
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  ReadResult r = ReadLog(wal);
  ASSERT_TRUE(r.status.IsOK()) << r.status;
  EXPECT_GE(checkTransactions(r, lastSynced), complete);
  ASSERT_GE(r.records.size(), 3u);
  EXPECT_EQ(r.records[r.records.size() - 2].pieces[0], "after-crash");
}

// How many kill-and-reopen rounds each crash test makes. One keeps CI short; set
// KRILL_WAL_CRASH_ROUNDS for long local runs.
int crashRounds() {
  const char* env = std::getenv("KRILL_WAL_CRASH_ROUNDS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 1;
}

// The crash the random kill only sometimes produces: a buffer filled in the middle of a
// transaction reached the disk, the rest of the transaction did not.
TEST(WALCrashCheck, TransactionCutShortThenReopened) {
  TempDir dir;
  const auto cfg = crashConfig(dir.File("wal"), 1);
  int cutTxn = 0;
  {
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().IsOK());
    for (; cutTxn < 30 || recordsIn(cutTxn) < 3; cutTxn++) ASSERT_TRUE(writeTransaction(wal, cutTxn).IsOK());
    ASSERT_TRUE(wal.Sync().IsOK());
    ASSERT_TRUE(writeTransaction(wal, cutTxn, 2).IsOK());
    ASSERT_TRUE(wal.Flush().IsOK());
    // Destroyed without EndTx or Sync: nothing more reaches the disk.
  }
  {
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().IsOK());
    ReadResult r = ReadLog(wal);
    ASSERT_TRUE(r.status.IsOK()) << r.status;
    EXPECT_EQ(checkTransactions(r, cutTxn - 1), cutTxn);
    ASSERT_GE(r.records.size(), 3u);
    EXPECT_EQ(r.records[r.records.size() - 3].type, WAL::BeginTx);
    EXPECT_EQ(r.records.back().pieces.at(1), bodyOf(cutTxn, 1));
  }
  appendAfterCrashAndReopen(cfg, cutTxn - 1, cutTxn);
}

class WALCrash : public ::testing::TestWithParam<int> {};

TEST_P(WALCrash, KilledWriterKeepsSyncedRecords) {
  for (int round = 0, rounds = crashRounds(); round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const std::string path = dir.File("wal");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      writeUntilKilled(path, GetParam(), fds[1]);
    }
    close(fds[1]);

    // Let the child get well into its log, then kill it wherever it is.
    int lastSynced = -1, reports = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reports < 10 + round % 30 && std::chrono::steady_clock::now() < deadline) {
      int txn;
      if (read(fds[0], &txn, sizeof txn) != sizeof txn) break;
      lastSynced = txn;
      reports++;
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with " << WEXITSTATUS(status);
    for (int txn; read(fds[0], &txn, sizeof txn) == sizeof txn;) lastSynced = txn;
    close(fds[0]);
    ASSERT_GE(lastSynced, 0);

    const auto cfg = crashConfig(path, GetParam());
    int complete = 0;
    {
      WAL wal(cfg);
      ASSERT_TRUE(wal.Open().IsOK());
      ReadResult r = ReadLog(wal);
      ASSERT_TRUE(r.status.IsOK()) << r.status;
      complete = checkTransactions(r, lastSynced);
    }
    appendAfterCrashAndReopen(cfg, lastSynced, complete);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Buffers, WALCrash, ::testing::Values(1, 3));

// A buffer write cut in half with no retry left: the torn image is cut off at the
// reopen and writing resumes on the 4096 boundary where it began.
TEST(WALTornWrite, ReopenCutsTheTornImage) {
  TempDir dir;
  auto injector = std::make_shared<FaultInjector>();
  auto cfg = Config(dir.Path());
  cfg.NumWriteRetries = 0;
  cfg.FileConstructor = FaultFileConstructor(injector);
  WALOffset off, tornAt;
  {
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().IsOK());
    ASSERT_TRUE(Append(wal, WAL::Insert, {"synced"}, off).IsOK());
    ASSERT_TRUE(wal.Sync().IsOK());
    wal.GetTailOffset(tornAt);
    injector->TearNthWrite(1);
    ASSERT_TRUE(Append(wal, WAL::Insert, {std::string(10000, 't')}, off).IsOK());
    EXPECT_FALSE(wal.Sync().IsOK());
  }
  EXPECT_EQ(test::ReadRawFile(dir.File("wal.1")).size(), 4096u + 6144u);

  cfg.FileConstructor = DefaultFileConstructor;
  {
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().IsOK());
    EXPECT_EQ(test::ReadRawFile(dir.File("wal.1")).size(), 4096u);
    ASSERT_TRUE(Append(wal, WAL::Insert, {"resumed"}, off).IsOK());
    EXPECT_EQ(off, tornAt);
    ASSERT_TRUE(wal.Sync().IsOK());
  }
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  ReadResult r = ReadLog(wal);
  ASSERT_TRUE(r.status.IsOK()) << r.status;
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].pieces[0], "synced");
  EXPECT_EQ(r.records[1].pieces[0], "resumed");
}

}  // namespace
}  // namespace krill::test
