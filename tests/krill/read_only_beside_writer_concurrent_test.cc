// A read-only instance opened again and again on the directory a writer is using. The
// writer keeps its values in the sequence index, flushes often and writes its trees'
// states one after another (sync cycles, Sync, commit points), so the reader's Open
// meets trees persisted at different moments. Every read must answer OK, and every
// document it returns must be one the writer executed.
//
// KRILL_READ_ONLY_SECONDS (default 2) sets how long the reader keeps opening.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace krill
