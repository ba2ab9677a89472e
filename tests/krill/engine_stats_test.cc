#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krill/krill_impl.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

using namespace std::string_view_literals;

TEST(KrillEngineStats, SumsTheKVStoresAndReportsTheBudget) {
  test::TempDir dir;
  Krill krill(test::engineConfig(dir.Path()));
  ASSERT_TRUE(krill.Open().IsOK());
  Krill::KrillStats empty;
  krill.GetStats(empty);
  EXPECT_EQ(empty.NSets, 0u);
  EXPECT_EQ(empty.MemoryQuota, 64ull << 20);
  EXPECT_EQ(empty.WriteCacheQuota, 32ull << 20);
  EXPECT_EQ(empty.WriteAmp, 0.0f);

  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill.NewCommitBatch(2, batch, 1).IsOK());
  ASSERT_TRUE(batch->Set("key"sv, std::string(8, '\1'), "value"sv).IsOK());
  ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
  Krill::KrillStats stats;
  krill.GetStats(stats);
  EXPECT_EQ(stats.NSets, 1u);
  EXPECT_EQ(stats.NCommitBatches, 1u);
  EXPECT_EQ(stats.BytesIncoming, 3u + 8u + 5u);

  EXPECT_TRUE(krill.GetKVStoreStats(7).is_null());
  nlohmann::json one = krill.GetKVStoreStats(2);
  EXPECT_TRUE(one.contains("keyIndex") && one.contains("seqIndex") && one.contains("localIndex"));
}

// A Get keeps the blocks of its last read in its fetch buffers and uses them again when
// the next Get lands in the same ones. Such a Get still counts in BlockCacheHits and
// BlockCacheMisses what a Get through fresh buffers counts: repeated Gets of one key and
// Gets in key order, the two patterns that use kept blocks the most. The cache holds
// every block it may (the key index's, the sequence index's index blocks), so both runs
// see the same cache; the sequence index's data blocks are never cached, one miss a Get.
TEST(KrillEngineStats, GetsThroughKeptBuffersCountTheBlockCacheFiguresOfFreshOnes) {
  constexpr int kDocuments = 2000;
  auto keyOf = [](int i) { return "key-" + std::to_string(10000 + i); };
  auto valueOf = [](int i) { return std::string(100, static_cast<char>('a' + i % 26)); };
  test::TempDir dir;
  Krill::Config config = test::engineConfig(dir.Path());
  config.EnableBlockCache = true;
  {
    Krill writer(config);
    ASSERT_TRUE(writer.Open().IsOK());
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(writer.NewCommitBatch(1, batch, 1).IsOK());
    for (int i = 0; i < kDocuments; ++i) {
      ASSERT_TRUE(batch->Set(keyOf(i), test::metaOf(static_cast<uint64_t>(i) + 1), valueOf(i)).IsOK());
    }
    ASSERT_TRUE(writer.ExecuteCommitBatch(std::move(batch)).IsOK());
    ASSERT_TRUE(writer.Sync().IsOK());
  }
  {
    // Recovery replays the log into table files.
    Krill writer(config);
    ASSERT_TRUE(writer.Open().IsOK());
  }
  config.ReadOnly = true;
  Krill reader(config);
  ASSERT_TRUE(reader.Open().IsOK());
  KrillTestAccess::Impl(reader).resources->blockCache->SetCapacity(64u << 20);

  auto get = [&](Krill::FetchBuffer& keyBuf, Krill::FetchBuffer& seqBuf, int i) {
    Slice meta, value;
    bool found = false;
    ASSERT_TRUE(reader.Get(1, keyOf(i), keyBuf, seqBuf, meta, value, found).IsOK());
    ASSERT_TRUE(found);
    ASSERT_EQ(value.ToString(), valueOf(i));
  };
  auto counted = [&](bool keptBuffers, const std::vector<int>& keys) {
    Krill::KrillStats before, after;
    reader.GetStats(before);
    Krill::FetchBuffer keptKeyBuf, keptSeqBuf;
    for (int i : keys) {
      Krill::FetchBuffer freshKeyBuf, freshSeqBuf;
      get(keptBuffers ? keptKeyBuf : freshKeyBuf, keptBuffers ? keptSeqBuf : freshSeqBuf, i);
    }
    reader.GetStats(after);
    return std::make_pair(after.BlockCacheHits - before.BlockCacheHits,
                          after.BlockCacheMisses - before.BlockCacheMisses);
  };
  std::vector<int> inKeyOrder;
  for (int i = 0; i < kDocuments; ++i) inKeyOrder.push_back(i);
  counted(false, inKeyOrder);  // loads every block the cache holds

  struct Pattern {
    const char* name;
    std::vector<int> keys;
  };
  for (const Pattern& pattern :
       {Pattern{"one key", std::vector<int>(500, kDocuments / 2)}, Pattern{"key order", inKeyOrder}}) {
    SCOPED_TRACE(pattern.name);
    const auto fresh = counted(false, pattern.keys);
    EXPECT_GT(fresh.first, pattern.keys.size());
    EXPECT_EQ(fresh.second, pattern.keys.size());
    EXPECT_EQ(counted(true, pattern.keys), fresh);
  }
}

}  // namespace
}  // namespace krill
