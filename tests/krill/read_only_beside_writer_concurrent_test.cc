// A read-only instance opened again and again on the directory a writer is using. The
// writer keeps its values in the sequence index, flushes often and writes its trees'
// states one after another (sync cycles, Sync, commit points), so the reader's Open
// meets trees persisted at different moments. Every read must answer OK, and every
// document it returns must be one the writer executed.
//
// A second test runs the writer in a child process that also makes new revisions,
// rolls back and is killed at last: every view a reader opens, or holds open, is one
// the writer made whole.
//
// KRILL_READ_ONLY_SECONDS (default 2) sets how long the reader keeps opening.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

using test::metaOf;
using test::seqnoOf;

constexpr uint64_t kKeys = 64;
constexpr uint64_t kLocals = 8;
constexpr uint64_t kBatch = 8;

std::string keyFor(uint64_t seqno) { return "key" + std::to_string(seqno % kKeys); }
std::string localKeyFor(uint64_t seqno) { return "local" + std::to_string(seqno % kLocals); }
// Longer than MinValueSize: kept in the sequence index.
std::string valueFor(uint64_t seqno) {
  std::string value = "value-" + std::to_string(seqno) + "-";
  value.resize(100, 'v');
  return value;
}

int readerSeconds() {
  const char* knob = std::getenv("KRILL_READ_ONLY_SECONDS");
  const int seconds = knob ? std::atoi(knob) : 0;
  return seconds > 0 ? seconds : 2;
}

Krill::Config writerConfig(const std::string& dir) {
  Krill::Config config = test::engineConfig(dir);
  config.LogLevel = "error";
  // Flushes, delta buffers and level-0 compactions come often.
  config.MaxWriteCacheSize = 16 << 10;
  config.MaxKVStoreLSDBufferSize = 64;
  config.LSMMaxNumLevel0Tables = 2;
  return config;
}

// Runs batches, at least one, until stopped; `executed` is the highest sequence number
// executed.
void writeUntilStopped(Krill& krill, std::atomic<uint64_t>& executed, std::atomic<bool>& stop, std::string& failure) {
  uint64_t seqno = executed.load();
  for (uint64_t round = 1; round == 1 || !stop.load(); ++round) {
    std::unique_ptr<Krill::CommitBatch> batch;
    Status s = krill.NewCommitBatch(0, batch, 1);
    for (uint64_t i = 0; s.IsOK() && i < kBatch; ++i) {
      ++seqno;
      s = batch->Set(keyFor(seqno), metaOf(seqno), valueFor(seqno));
      if (s.IsOK()) s = batch->SetLocal(localKeyFor(seqno), valueFor(seqno));
    }
    if (s.IsOK()) s = krill.ExecuteCommitBatch(std::move(batch));
    if (s.IsOK()) executed.store(seqno);
    if (s.IsOK() && round % 3 == 0) s = krill.SyncCommitBatches(true);
    if (s.IsOK() && round % 7 == 0) s = krill.Sync();
    if (s.IsOK() && round % 11 == 0) s = krill.NewPersistentSnapshot(0);
    if (!s.IsOK()) {
      failure = s.String();
      return;
    }
  }
}

// A document the reader got: the writer's, and executed by the time it was read.
void expectWritten(const std::string& what, const std::string& key, const Slice& meta, const Slice& value,
                   const std::atomic<uint64_t>& executed) {
  const uint64_t seqno = seqnoOf(meta);
  EXPECT_LE(seqno, executed.load()) << what << " " << key;
  EXPECT_EQ(key, keyFor(seqno)) << what << " at " << seqno;
  EXPECT_EQ(value.ToString(), valueFor(seqno)) << what << " " << key;
}

TEST(ReadOnlyBesideWriterTest, EveryReadAnswersOKWithADocumentTheWriterExecuted) {
  test::TempDir dir;
  Krill writer(writerConfig(dir.Path()));
  ASSERT_TRUE(writer.Open().IsOK());
  std::atomic<uint64_t> executed{0};
  std::atomic<bool> stop{false};
  std::string writeFailure;
  {
    // The kvstore exists, and its trees hold a synced state, before the reader starts.
    std::atomic<bool> once{true};
    writeUntilStopped(writer, executed, once, writeFailure);
    ASSERT_TRUE(writer.Sync().IsOK());
  }
  std::thread writing([&] { writeUntilStopped(writer, executed, stop, writeFailure); });

  Krill::Config readOnly = writerConfig(dir.Path());
  readOnly.ReadOnly = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(readerSeconds());
  int opens = 0;
  while (std::chrono::steady_clock::now() < deadline && !testing::Test::HasFailure()) {
    ++opens;
    SCOPED_TRACE("open " + std::to_string(opens));
    Krill reader(readOnly);
    Status s = reader.Open();
    ASSERT_TRUE(s.IsOK()) << s.String();
    ASSERT_TRUE(reader.KVStoreExists(0));

    Krill::FetchBuffer keyBuf, seqBuf;
    for (uint64_t k = 0; k < kKeys; ++k) {
      Slice meta, value;
      bool found = false;
      const std::string key = "key" + std::to_string(k);
      s = reader.Get(0, key, keyBuf, seqBuf, meta, value, found);
      ASSERT_TRUE(s.IsOK()) << key << ": " << s.String();
      if (found) expectWritten("Get", key, meta, value, executed);
    }
    s = reader.GetRange(
        0, Slice(), Slice(),
        [&](Slice& key, Slice& meta, Slice& value) { expectWritten("GetRange", key.ToString(), meta, value, executed); },
        true, UINT64_MAX);
    ASSERT_TRUE(s.IsOK()) << "GetRange: " << s.String();
    std::unique_ptr<Krill::SeqIterator> it = reader.NewSeqIterator(0);
    ASSERT_TRUE(it);
    for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) {
      Slice key, meta, value;
      uint64_t seqno = 0;
      it->GetRecord(key, meta, value, seqno);
      EXPECT_EQ(seqno, seqnoOf(meta));
      expectWritten("SeqIterator", key.ToString(), meta, value, executed);
    }
    ASSERT_TRUE(it->GetStatus().IsOK()) << "SeqIterator: " << it->GetStatus().String();
    it.reset();
    s = reader.GetAllLocal(0, [&](Slice& key, Slice& value) {
      const std::string text = value.ToString();
      const uint64_t seqno = std::strtoull(text.c_str() + 6, nullptr, 10);
      EXPECT_EQ(text, valueFor(seqno)) << key.ToString();
      EXPECT_EQ(key.ToString(), localKeyFor(seqno));
      EXPECT_LE(seqno, executed.load()) << key.ToString();
    });
    ASSERT_TRUE(s.IsOK()) << "GetAllLocal: " << s.String();
  }
  stop = true;
  writing.join();
  EXPECT_EQ(writeFailure, "");
  EXPECT_GT(opens, 1);
}


// ---- A writer in another process: new revisions, rollbacks, a kill ---------------------
//
// Each batch of a kvstore sets every one of its keys, in key order, and its "marker"
// local document to the batch's highest number, so the state after any batch, and the
// empty one before the first, is recognised from any view: a view mixing two batches,
// or two revisions, matches none.
constexpr uint16_t kWholeKVStores = 2;
constexpr uint64_t kWholeKeys = 8;
const std::string kMarker = "marker";

std::string wholeKey(uint64_t i) { return "doc" + std::to_string(i); }
std::string wholeValue(uint32_t revision, uint64_t seqno) {
  std::string value = "rev-" + std::to_string(revision) + "-" + std::to_string(seqno) + "-";
  value.resize(120, 'w');
  return value;
}

[[noreturn]] void runWholeWriter(const std::string& dir, bool enableWAL, const std::string& ready) {
  auto fail = [](const std::string& what, const Status& s) {
    std::cerr << "writer: " << what << ": " << s.String() << std::endl;
    _exit(3);
  };
  Krill::Config config = writerConfig(dir);
  config.EnableWAL = enableWAL;
  Krill krill(config);
  Status s = krill.Open();
  if (!s.IsOK()) fail("Open", s);
  std::mt19937_64 rng(enableWAL ? 11 : 12);
  auto chance = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng) == 0; };
  uint32_t revision[kWholeKVStores];
  uint64_t highest[kWholeKVStores];
  std::vector<uint64_t> points[kWholeKVStores];
  for (uint16_t id = 0; id < kWholeKVStores; ++id) {
    revision[id] = 1;
    highest[id] = 0;
  }
  for (uint64_t round = 0;; ++round) {
    const uint16_t id = static_cast<uint16_t>(round % kWholeKVStores);
    std::unique_ptr<Krill::CommitBatch> batch;
    s = krill.NewCommitBatch(id, batch, revision[id]);
    for (uint64_t i = 0; s.IsOK() && i < kWholeKeys; ++i) {
      const uint64_t seqno = highest[id] + 1 + i;
      s = batch->Set(wholeKey(i), metaOf(seqno), wholeValue(revision[id], seqno));
    }
    highest[id] += kWholeKeys;
    if (s.IsOK()) s = batch->SetLocal(kMarker, std::to_string(highest[id]));
    if (s.IsOK()) s = krill.ExecuteCommitBatch(std::move(batch));
    if (!s.IsOK()) fail("batch", s);
    if (round == 2 * kWholeKVStores) {
      // Every kvstore exists, with a synced state, before the readers start.
      s = krill.Sync();
      if (!s.IsOK()) fail("Sync", s);
      std::ofstream(ready) << "ready";
    }
    if (chance(3)) s = krill.SyncCommitBatches(true);
    if (s.IsOK() && chance(5)) s = krill.Sync();
    if (s.IsOK() && chance(4)) {
      s = krill.NewPersistentSnapshot(id);
      points[id].push_back(highest[id]);
    }
    if (!s.IsOK()) fail("sync", s);
    if (chance(8) && !points[id].empty()) {
      const uint64_t target = points[id][std::uniform_int_distribution<size_t>(0, points[id].size() - 1)(rng)];
      s = krill.Rollback(id, target, nullptr);
      if (!s.IsOK() && s.ErrorCode() != Status::NotFound) fail("Rollback", s);
      s = krill.GetMaxSeqno(id, highest[id]);
      if (!s.IsOK()) fail("GetMaxSeqno", s);
      std::erase_if(points[id], [&](uint64_t point) { return point >= highest[id]; });
    }
    if (chance(12)) {
      // A new revision, its first batch next, with no sync between.
      s = krill.DeleteKVStore(id, revision[id]);
      if (s.IsOK()) s = krill.CreateKVStore(id, ++revision[id]);
      if (!s.IsOK()) fail("new revision", s);
      highest[id] = 0;
      points[id].clear();
    }
  }
}

// A view of one kvstore: absent, empty, or exactly the state after one batch of it.
void expectWholeView(Krill& reader, uint16_t id, const std::string& who) {
  SCOPED_TRACE(who + " kvstore " + std::to_string(id));
  if (!reader.KVStoreExists(id)) return;
  const uint32_t revision = reader.GetKVStoreRevision(id);
  uint64_t highest = 0;
  Status s = reader.GetMaxSeqno(id, highest);
  ASSERT_TRUE(s.IsOK()) << s.String();
  ASSERT_EQ(highest % kWholeKeys, 0u) << highest;
  Krill::FetchBuffer keyBuf, seqBuf;
  for (uint64_t i = 0; i < kWholeKeys; ++i) {
    Slice meta, value;
    bool found = false;
    s = reader.Get(id, wholeKey(i), keyBuf, seqBuf, meta, value, found);
    ASSERT_TRUE(s.IsOK()) << wholeKey(i) << ": " << s.String();
    ASSERT_EQ(found, highest != 0) << wholeKey(i) << " at " << highest;
    if (!found) continue;
    const uint64_t seqno = highest - kWholeKeys + 1 + i;
    ASSERT_EQ(seqnoOf(meta), seqno) << wholeKey(i) << " at " << highest;
    ASSERT_EQ(value.ToString(), wholeValue(revision, seqno)) << wholeKey(i);
  }
  Slice marker;
  bool found = false;
  s = reader.GetLocal(id, kMarker, keyBuf, marker, found);
  ASSERT_TRUE(s.IsOK()) << s.String();
  ASSERT_EQ(found, highest != 0) << "marker at " << highest;
  if (found) {
    ASSERT_EQ(marker.ToString(), std::to_string(highest));
  }
  size_t locals = 0;
  s = reader.GetAllLocal(id, [&](Slice&, Slice&) { ++locals; });
  ASSERT_TRUE(s.IsOK()) << s.String();
  ASSERT_EQ(locals, highest != 0 ? 1u : 0u);
  std::unique_ptr<Krill::SeqIterator> it = reader.NewSeqIterator(id);
  ASSERT_TRUE(it);
  uint64_t next = highest == 0 ? 1 : highest - kWholeKeys + 1;
  for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) {
    Slice key, meta, value;
    uint64_t seqno = 0;
    it->GetRecord(key, meta, value, seqno);
    ASSERT_EQ(seqno, next++) << "at " << highest;
    ASSERT_EQ(value.ToString(), wholeValue(revision, seqno));
  }
  ASSERT_TRUE(it->GetStatus().IsOK()) << it->GetStatus().String();
  ASSERT_EQ(next, highest + 1);
}

class ReadOnlyBesideChildWriterTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReadOnlyBesideChildWriterTest, EveryViewIsOneTheWriterMadeWhole) {
  const bool enableWAL = GetParam();
  test::TempDir dir;
  test::TempDir notes;
  const std::string ready = notes.File("ready");
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) runWholeWriter(dir.Path(), enableWAL, ready);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{writer};
  const auto waitLimit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(ready)) {
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the writer ended early";
    ASSERT_LT(std::chrono::steady_clock::now(), waitLimit) << "the writer never got ready";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  Krill::Config readOnly = writerConfig(dir.Path());
  readOnly.EnableWAL = enableWAL;
  readOnly.ReadOnly = true;
  // Held open through everything the writer does: its trees were loaded once.
  Krill held(readOnly);
  Status s = held.Open();
  for (int retry = 0; s.ErrorCode() == Status::IOError && retry < 100; ++retry) s = held.Open();
  ASSERT_TRUE(s.IsOK()) << s.String();
  int opens = 0;
  int refused = 0;
  auto readEverything = [&](const std::string& phase) {
    ++opens;
    Krill reader(readOnly);
    Status opened = reader.Open();
    if (opened.ErrorCode() == Status::IOError) {
      ++refused;
    } else {
      ASSERT_TRUE(opened.IsOK()) << phase << ": " << opened.String();
      for (uint16_t id = 0; id < kWholeKVStores; ++id) {
        expectWholeView(reader, id, phase + " open " + std::to_string(opens));
        if (testing::Test::HasFatalFailure()) return;
      }
    }
    for (uint16_t id = 0; id < kWholeKVStores; ++id) {
      expectWholeView(held, id, phase + " held");
      if (testing::Test::HasFatalFailure()) return;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readerSeconds() * 500);
  while (std::chrono::steady_clock::now() < deadline) {
    readEverything("beside the writer");
    if (testing::Test::HasFatalFailure()) return;
  }
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the writer ended early";
  kill(writer, SIGKILL);
  waitpid(writer, &status, 0);
  reaper.pid = 0;
  for (int n = 0; n < 3; ++n) {
    readEverything("after the kill");
    if (testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(opens, 3);
  // A refusal answers a writer caught in the middle of a step, not every open.
  EXPECT_LT(refused, opens);
}

INSTANTIATE_TEST_SUITE_P(Log, ReadOnlyBesideChildWriterTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "On" : "Off");
                         });

}  // namespace
}  // namespace krill
