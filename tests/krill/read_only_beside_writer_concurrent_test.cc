// A read-only instance opened again and again on the directory a writer is using. The
// writer keeps its values in the sequence index, flushes often and writes its trees'
// states one after another (sync cycles, Sync, commit points), so the reader's Open
// meets trees persisted at different moments. Every read must answer OK, and every
// document it returns must be one the writer executed.
//
// A second test runs the writer in a child process in several shapes (commit points
// kept, value sizes, the log on or off, rollbacks, new revisions) and kills it at last,
// inside a Rollback where it rolls back: every view a reader opens, or holds open, is
// one the writer made whole, and none is older than an earlier open's but for a
// rollback's target.
//
// KRILL_READ_ONLY_SECONDS (default 2) sets how long the reader keeps opening.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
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
#include <new>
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


// ---- A writer in another process, in several shapes ------------------------------------
//
// Each batch of a kvstore sets every one of its keys, in key order, and its "marker"
// local document to the batch's highest number, so the state after any batch, and the
// empty one before the first, is recognised from any view: a view mixing two batches,
// or two revisions, matches none.
//
// Readers open again and again beside the writer and, at last, after it is killed (in
// the middle of a Rollback, in shapes that roll back). Every open answers OK or IOError,
// every read OK or NotExists, and no view of a revision is older than the one an
// earlier open showed, unless a Rollback began since (then the view may also be its
// target).
constexpr uint16_t kWholeKVStores = 2;
constexpr uint64_t kWholeKeys = 8;
const std::string kMarker = "marker";

struct WriterShape {
  const char* name;
  bool enableWAL;
  int maxCommitPoints;
  bool largeValues;  // 20 to 60 KB, else 120 bytes
  bool commitPointsByHand;
  bool rollbacks;
  // One revision change in about this many rounds; 0 for none.
  int revisionEvery;
};

// What the writer tells the readers, in memory shared across the fork.
struct WriterNotes {
  std::atomic<uint64_t> rollbacksBegun[kWholeKVStores];
  std::atomic<uint64_t> rollbacksEnded[kWholeKVStores];
  std::atomic<uint64_t> rollbackTarget[kWholeKVStores];
  std::atomic<int> inRollback;
};

std::string wholeKey(uint64_t i) { return "doc" + std::to_string(i); }
std::string wholeValue(const WriterShape& shape, uint32_t revision, uint64_t seqno) {
  std::string value = "rev-" + std::to_string(revision) + "-" + std::to_string(seqno) + "-";
  value.resize(shape.largeValues ? (20 << 10) + (seqno * 7919) % (40 << 10) : 120, 'w');
  return value;
}

[[noreturn]] void runWholeWriter(const std::string& dir, const WriterShape& shape, const std::string& ready,
                                 WriterNotes& notes) {
  auto fail = [](const std::string& what, const Status& s) {
    std::cerr << "writer: " << what << ": " << s.String() << std::endl;
    _exit(3);
  };
  Krill::Config config = writerConfig(dir);
  config.EnableWAL = shape.enableWAL;
  config.MaxCommitPoints = shape.maxCommitPoints;
  config.CommitPointInterval = std::chrono::milliseconds(0);
  Krill krill(config);
  Status s = krill.Open();
  if (!s.IsOK()) fail("Open", s);
  std::mt19937_64 rng(shape.enableWAL ? 11 : 12);
  auto chance = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng) == 0; };
  uint32_t revision[kWholeKVStores];
  uint64_t highest[kWholeKVStores];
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
      s = batch->Set(wholeKey(i), metaOf(seqno), wholeValue(shape, revision[id], seqno));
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
    // Cycles that flush whatever is due, and forced ones.
    if (chance(2)) s = krill.SyncCommitBatches(chance(3));
    if (s.IsOK() && chance(5)) s = krill.Sync();
    // A commit point that GetRollbackPoint finds: by hand, or a sync cycle's.
    if (s.IsOK() && shape.commitPointsByHand && chance(4)) s = krill.NewPersistentSnapshot(id);
    if (!s.IsOK()) fail("sync", s);
    if (shape.rollbacks && highest[id] > kWholeKeys && chance(8)) {
      // Aimed anywhere below the newest batch: the rollback returns to the point found.
      const uint64_t aim = std::uniform_int_distribution<uint64_t>(1, highest[id] - 1)(rng);
      bool found = false;
      Krill::CommitPoint point;
      s = krill.GetRollbackPoint(id, aim, found, point);
      if (!s.IsOK()) fail("GetRollbackPoint", s);
      if (found) {
        notes.rollbackTarget[id] = std::stoull(point.meta);
        ++notes.rollbacksBegun[id];
        notes.inRollback = 1;
        s = krill.Rollback(id, aim, nullptr);
        notes.inRollback = 0;
        ++notes.rollbacksEnded[id];
        if (!s.IsOK() && s.ErrorCode() != Status::NotFound) fail("Rollback", s);
        s = krill.GetMaxSeqno(id, highest[id]);
        if (!s.IsOK()) fail("GetMaxSeqno", s);
      }
    }
    if (shape.revisionEvery > 0 && chance(shape.revisionEvery)) {
      // A new revision, its first batch next, with no sync between.
      s = krill.DeleteKVStore(id, revision[id]);
      if (s.IsOK()) s = krill.CreateKVStore(id, ++revision[id]);
      if (!s.IsOK()) fail("new revision", s);
      highest[id] = 0;
    }
  }
}

// A view of one kvstore: absent, empty, or exactly the state after one batch of it.
// Sets `revision` and `highest` (0 and 0 when absent).
void expectWholeView(Krill& reader, uint16_t id, const WriterShape& shape, const std::string& who,
                     uint32_t& revision, uint64_t& highest) {
  SCOPED_TRACE(who + " kvstore " + std::to_string(id));
  revision = 0;
  highest = 0;
  if (!reader.KVStoreExists(id)) return;
  revision = reader.GetKVStoreRevision(id);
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
    ASSERT_EQ(value.ToString(), wholeValue(shape, revision, seqno)) << wholeKey(i);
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
    ASSERT_EQ(value.ToString(), wholeValue(shape, revision, seqno));
  }
  ASSERT_TRUE(it->GetStatus().IsOK()) << it->GetStatus().String();
  ASSERT_EQ(next, highest + 1);
}

// The newest view of each kvstore the readers' opens showed, and the rollbacks ended
// before the open that showed it began.
struct SeenView {
  uint32_t revision = 0;
  uint64_t highest = 0;
  uint64_t rollbacksEndedBefore = 0;
};

class ReadOnlyBesideChildWriterTest : public ::testing::TestWithParam<WriterShape> {};

TEST_P(ReadOnlyBesideChildWriterTest, EveryViewIsOneTheWriterMadeWholeAndNoneStepsBack) {
  const WriterShape& shape = GetParam();
  test::TempDir dir;
  test::TempDir notesDir;
  const std::string ready = notesDir.File("ready");
  void* shared = mmap(nullptr, sizeof(WriterNotes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  WriterNotes& notes = *new (shared) WriterNotes{};
  struct Unmap {
    void* shared;
    ~Unmap() { munmap(shared, sizeof(WriterNotes)); }
  } unmap{shared};
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) runWholeWriter(dir.Path(), shape, ready, notes);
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
  readOnly.EnableWAL = shape.enableWAL;
  readOnly.MaxCommitPoints = shape.maxCommitPoints;
  readOnly.ReadOnly = true;
  // Held open through everything the writer does: its trees were loaded once.
  Krill held(readOnly);
  Status s = held.Open();
  for (int retry = 0; s.ErrorCode() == Status::IOError && retry < 100; ++retry) s = held.Open();
  ASSERT_TRUE(s.IsOK()) << s.String();
  int opens = 0;
  int refused = 0;
  SeenView seen[kWholeKVStores];
  auto readEverything = [&](const std::string& phase) {
    ++opens;
    uint64_t endedBefore[kWholeKVStores];
    for (uint16_t id = 0; id < kWholeKVStores; ++id) endedBefore[id] = notes.rollbacksEnded[id].load();
    Krill reader(readOnly);
    Status opened = reader.Open();
    if (opened.ErrorCode() == Status::IOError) {
      ++refused;
    } else {
      ASSERT_TRUE(opened.IsOK()) << phase << ": " << opened.String();
      for (uint16_t id = 0; id < kWholeKVStores; ++id) {
        uint32_t revision = 0;
        uint64_t highest = 0;
        expectWholeView(reader, id, shape, phase + " open " + std::to_string(opens), revision, highest);
        if (testing::Test::HasFatalFailure()) return;
        if (revision == 0) continue;
        SeenView& last = seen[id];
        ASSERT_GE(revision, last.revision) << phase << " open " << opens << " kvstore " << id;
        if (revision == last.revision && highest < last.highest) {
          // Back only to where a rollback returns that had not ended when the earlier
          // open began (it may have shown the rollback's other end).
          const uint64_t open = notes.rollbacksBegun[id].load() - last.rollbacksEndedBefore;
          ASSERT_TRUE(open > 1 || (open == 1 && highest == notes.rollbackTarget[id].load()))
              << phase << " open " << opens << " kvstore " << id << " at " << highest << " after " << last.highest
              << ", rollbacks since: " << open;
        }
        last = SeenView{revision, highest, endedBefore[id]};
      }
    }
    for (uint16_t id = 0; id < kWholeKVStores; ++id) {
      uint32_t revision = 0;
      uint64_t highest = 0;
      expectWholeView(held, id, shape, phase + " held", revision, highest);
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
  if (shape.rollbacks) {
    // Killed inside a Rollback, when one comes soon.
    const auto rollbackLimit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (notes.inRollback.load() == 0 && std::chrono::steady_clock::now() < rollbackLimit) {
    }
  }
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
  std::cout << "[ shape    ] " << shape.name << ": " << refused << " of " << opens << " opens answered IOError"
            << std::endl;
  RecordProperty("opens", opens);
  RecordProperty("refused", refused);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReadOnlyBesideChildWriterTest,
    ::testing::Values(
        // Sync cycles that each take a commit point, one point kept, values that flush
        // the trees at every batch.
        WriterShape{"LogOnOnePointLargeValues", true, 1, true, false, false, 0},
        WriterShape{"LogOffOnePointLargeValues", false, 1, true, false, false, 0},
        WriterShape{"LogOnFivePointsLargeValuesRollbacks", true, 5, true, false, true, 0},
        WriterShape{"LogOnTwoPointsRollbacksRevisions", true, 2, false, true, true, 12},
        WriterShape{"LogOffThreePointsRollbacksRevisions", false, 3, false, true, true, 12},
        // A revision deleted and made again at most rounds.
        WriterShape{"LogOnRevisionsEveryOtherRound", true, 4, false, false, false, 2},
        WriterShape{"LogOffRevisionsEveryOtherRound", false, 4, false, false, false, 2}),
    [](const ::testing::TestParamInfo<WriterShape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krill
