// The engine under a descriptor limit lower than the number of its table files: the
// open-file cache must stay within the limit, every call must answer OK or IOError
// naming the file or directory it could not open, and return, and what was
// acknowledged must be whole once the limit is back. Part of the time the host's own
// files take every descriptor left, so that the engine's opens of files and of the
// directories it syncs meet a process out of descriptors.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "krill/krill_test_util.h"
#include "libkrill/krill.h"
#include "support/crash.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using test::engineConfig;
using test::FailChild;
using test::metaOf;

constexpr rlim_t kLowLimit = 128;
constexpr uint16_t kKVStores = 24;
constexpr int kRounds = 6;
constexpr int kDocsPerBatch = 5;

// Small tables that pile up in level 0, and a write stall that compacts level 0 on the
// writer's thread once a tree holds more than 8 of them.
Krill::Config limitConfig(const std::string& path) {
  Krill::Config config = engineConfig(path);
  config.LSMMaxSSTableSize = 4096;
  config.LSMBlockWritesThresholdRatio = 0.5;
  return config;
}

std::string keyOf(uint16_t kvstore, int round, int doc) {
  return "k" + std::to_string(kvstore) + "-" + std::to_string(round) + "-" + std::to_string(doc);
}

std::string valueOf(const std::string& key) { return key + std::string(100, 'v'); }

size_t tableFiles(const std::string& path) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (entry.path().filename().string().rfind("sstable.", 0) == 0) ++count;
  }
  return count;
}

// A call's answer under the low limit: running out of descriptors may fail it, but only
// as a failing system call that names what it could not open (a path in the instance's
// directory).
void expectOKOrIOError(const Status& s, const std::string& call, const std::string& path) {
  if (s.IsOK()) return;
  if (s.ErrorCode() != Status::IOError || s.Message().find(path) == std::string::npos) {
    FailChild(call, s.String());
  }
}

// The host's own files at the limit: while it lives, a thread takes every descriptor
// the process has free but a few, again every millisecond, so that the engine's opens
// (of files, and of the directories it syncs) often find none until it closes its idle
// table files, and another of its threads may take what one of its own closes has just
// given back.
class HostFilesAtTheLimit {
 public:
  static constexpr int kLeftFree = 2;

  HostFilesAtTheLimit() : taker([this] { run(); }) {}
  ~HostFilesAtTheLimit() {
    stop = true;
    taker.join();
    for (int fd : held) ::close(fd);
  }
  HostFilesAtTheLimit(const HostFilesAtTheLimit&) = delete;
  HostFilesAtTheLimit& operator=(const HostFilesAtTheLimit&) = delete;

 private:
  void run() {
    while (!stop) {
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
      for (int i = 0; i < kLeftFree && !held.empty(); ++i) {
        ::close(held.back());
        held.pop_back();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::atomic<bool> stop{false};
  std::vector<int> held;  // the taker's own until it is joined
  std::thread taker;
};

// The child's workload: rounds of one batch per kvstore, each round made durable and
// read back, with commit points and whole-index compactions in between. Writes the keys
// whose batches were executed to `ackedPath`, after the limit is restored and a Sync has
// made them durable.
void writeUnderLowLimit(const std::string& path, const std::string& ackedPath) {
  const rlim_t original = test::SetDescriptorLimit(kLowLimit);

  std::vector<std::string> acked;
  size_t tables = 0;
  {
    Krill krill(limitConfig(path));
    Status s = krill.Open();
    if (!s.IsOK()) FailChild("Open", s.String());
    for (uint16_t id = 0; id < kKVStores; ++id) {
      s = krill.CreateKVStore(id, 1);
      if (!s.IsOK()) FailChild("CreateKVStore", s.String());
    }
    for (int round = 0; round < kRounds; ++round) {
      // Every other round with no descriptor to spare: each table and state the round
      // writes is followed by a sync of its tree's directory.
      std::optional<HostFilesAtTheLimit> host;
      if (round % 2 == 1) host.emplace();
      for (uint16_t id = 0; id < kKVStores; ++id) {
        std::unique_ptr<Krill::CommitBatch> batch;
        s = krill.NewCommitBatch(id, batch, 1);
        expectOKOrIOError(s, "NewCommitBatch", path);
        if (!s.IsOK()) continue;
        std::vector<std::string> keys;
        for (int doc = 0; doc < kDocsPerBatch && s.IsOK(); ++doc) {
          const std::string key = keyOf(id, round, doc);
          s = batch->Set(key, metaOf(static_cast<uint64_t>(round * kDocsPerBatch + doc + 1)), valueOf(key));
          expectOKOrIOError(s, "CommitBatch::Set", path);
          keys.push_back(key);
        }
        if (!s.IsOK()) {
          expectOKOrIOError(krill.AbortCommitBatch(std::move(batch), false), "AbortCommitBatch", path);
          continue;
        }
        s = krill.ExecuteCommitBatch(std::move(batch));
        expectOKOrIOError(s, "ExecuteCommitBatch", path);
        if (s.IsOK()) acked.insert(acked.end(), keys.begin(), keys.end());
      }
      expectOKOrIOError(krill.SyncCommitBatches(false), "SyncCommitBatches", path);
      expectOKOrIOError(krill.Sync(), "Sync", path);
      for (uint16_t id = 0; id < kKVStores; id += 7) {
        expectOKOrIOError(krill.NewPersistentSnapshot(id), "NewPersistentSnapshot", path);
      }
      if (round % 3 == 2) {
        for (uint16_t id = 0; id < kKVStores; id += 5) {
          expectOKOrIOError(krill.CompactKVStore(id, Krill::StoreType::KeyIndex), "CompactKVStore", path);
          expectOKOrIOError(krill.CompactKVStore(id, Krill::StoreType::SeqIndex), "CompactKVStore", path);
        }
      }
      // Reads touch every kvstore's tables, so that the cache holds as many as it may.
      for (const std::string& key : acked) {
        Krill::FetchBuffer keyBuf, seqBuf;
        Slice meta, value;
        bool found = false;
        const uint16_t id = static_cast<uint16_t>(std::stoi(key.substr(1)));
        expectOKOrIOError(krill.Get(id, key, keyBuf, seqBuf, meta, value, found), "Get", path);
      }
    }
    tables = tableFiles(path);

    // With the limit back, the writer's next transaction retries what failed.
    test::SetDescriptorLimit(original);
    s = test::commitOne(krill, 0, "after", valueOf("after"));
    if (!s.IsOK()) FailChild("commit after the limit", s.String());
    acked.push_back("after");
    s = krill.Sync();
    if (!s.IsOK()) FailChild("Sync after the limit", s.String());
  }
  if (tables <= kLowLimit) FailChild("workload", "only " + std::to_string(tables) + " table files");
  std::ofstream out(ackedPath);
  for (const std::string& key : acked) out << key << "\n";
  if (!out.flush()) FailChild("acked", "cannot write " + ackedPath);
}

TEST(DescriptorLimitTest, MoreTablesThanDescriptorsAnswerOKOrIOErrorAndLoseNothing) {
  test::TempDir dir;
  const std::string path = dir.File("db");
  const std::string ackedPath = dir.File("acked");
  // A watchdog, not a measure of speed: a call that spins never returns.
  test::ExpectReturnsWithin(300, "the engine under a low descriptor limit",
                            [&] { writeUnderLowLimit(path, ackedPath); });
  if (::testing::Test::HasFailure()) return;

  std::vector<std::string> acked;
  std::ifstream in(ackedPath);
  for (std::string line; std::getline(in, line);) acked.push_back(line);
  ASSERT_GT(acked.size(), static_cast<size_t>(kKVStores * kDocsPerBatch));

  Krill krill(limitConfig(path));
  ASSERT_TRUE(krill.Open().IsOK());
  size_t wrong = 0;
  for (const std::string& key : acked) {
    const uint16_t id = key == "after" ? 0 : static_cast<uint16_t>(std::stoi(key.substr(1)));
    Krill::FetchBuffer keyBuf, seqBuf;
    Slice meta, value;
    bool found = false;
    Status s = krill.Get(id, key, keyBuf, seqBuf, meta, value, found);
    if (!s.IsOK() || !found || value.ToString() != valueOf(key)) {
      if (++wrong <= 5) ADD_FAILURE() << key << ": " << s.String() << " found " << found;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace krill
