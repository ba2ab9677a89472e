#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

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

}  // namespace
}  // namespace krill
