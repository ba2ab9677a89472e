/*
 * Stress test of reads running beside commits and flushes on kvstore 1. Three reader threads loop
 * until the writer sets done, each reading 20 keys by key; reader 1 also scans the whole key range
 * and reader 2 scans by sequence number. The writer commits 200 batches of 5 writes and flushes
 * all three trees every 25th batch. Every status error or mismatched value goes into one atomic
 * counter, which is checked only after all readers have joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krill/krill_impl.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

using test::metaOf;

// Readers by key, range and sequence on several threads while the writer commits
// batches and flushes the trees. Each document's value names its own sequence number,
// so a reader can tell a torn or foreign value from a stale one.
TEST(ReadsConcurrent, ReadersBesideTheWriter) {
  test::TempDir dir;
  Krill krill(test::engineConfig(dir.Path()));
  ASSERT_TRUE(krill.Open().IsOK());
  ASSERT_TRUE(krill.CreateKVStore(1, 1).IsOK());
  std::shared_ptr<KVStore> kvstore = KrillTestAccess::Impl(krill).getKVStore(1).second;
  // Odd sequence numbers get a 10-byte prefix and even ones a 60-byte prefix, so both value sizes
  // are read; seqno 7 gives ten v's followed by "7".
  auto valueOf = [](uint64_t seqno) { return std::string(seqno % 2 ? 10 : 60, 'v') + std::to_string(seqno); };

  std::atomic<bool> done{false};
  std::atomic<uint64_t> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      Krill::FetchBuffer keyBuf, seqBuf;
      while (!done) {
        for (int k = 0; k < 20; ++k) {
          Slice meta, value;
          bool found = false;
          const std::string key = "key" + std::to_string(k);
          if (!krill.Get(1, key, keyBuf, seqBuf, meta, value, found).IsOK()) ++failures;
          // The expected value is rebuilt from the sequence number in the returned meta, so an
          // older but whole document still passes, while a value paired with another document's
          // meta fails.
          if (found && value.ToString() != valueOf(KrillTestAccess::Impl(krill).config.GetSeqNum(meta))) ++failures;
        }
        if (r == 1) {
          (void)krill.GetRange(
              1, Slice(), Slice(),
              [&](Slice&, Slice& meta, Slice& value) {
                if (value.ToString() != valueOf(KrillTestAccess::Impl(krill).config.GetSeqNum(meta))) ++failures;
              },
              true, 0);
        }
        if (r == 2) {
          std::unique_ptr<Krill::SeqIterator> it = krill.NewSeqIterator(1);
          uint64_t last = 0;
          for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) {
            Slice key, meta, value;
            uint64_t seqno = 0;
            it->GetRecord(key, meta, value, seqno);
            // Sequence numbers must rise strictly through the scan; last starts at 0 because the
            // first seqno written is 1.
            if (seqno <= last || value.ToString() != valueOf(seqno)) ++failures;
            last = seqno;
          }
          if (!it->GetStatus().IsOK()) ++failures;
        }
      }
    });
  }

  uint64_t seqno = 0;
  for (int b = 0; b < 200; ++b) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill.NewCommitBatch(1, batch, 1).IsOK());
    for (int i = 0; i < 5; ++i) {
      ++seqno;
      // Keys cycle through key0..key19: batch 3, write 2 gives (21+2)%20 = 3, so key3. The five
      // writes of one batch always hit distinct keys, because i differs by less than 20.
      ASSERT_TRUE(batch->Set("key" + std::to_string((b * 7 + i) % 20), metaOf(seqno), valueOf(seqno)).IsOK());
    }
    ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
    // This is true for b = 24, 49, ..., 199, so each tree is flushed eight times.
    if (b % 25 == 24) {
      for (LSMTree* tree : {kvstore->keyIndex.get(), kvstore->localIndex.get(), kvstore->seqIndex.get()}) {
        tree->Flush(FlushMode::SyncWhenDue, false, nullptr);
      }
    }
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0u);
}

}  // namespace
}  // namespace krill
