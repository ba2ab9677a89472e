/*
 * Tests the engine's stats record: its JSON form, how KrillStatsBuilder merges kvstores, the log
 * and a block cache into one record, and the one-line debug text built from it. The builder takes
 * SetWALStats, then one AddKVStore per kvstore (six kvstore counters plus key, sequence and local
 * tree records), optionally AddBlockCache, and Finish, which sums, recomputes ratios and stamps in
 * the memory quotas. The tree records come from treeStats, which scales every source counter, so
 * each expected total is a sum of scales times a base.
 */
#include "krill/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "support/memory_file.h"

namespace krill {
namespace {

using nlohmann::json;

// The 37 members that are plain numbers, in declaration order.
const std::set<std::string> kScalarKeys = {
    "NGets", "NSets", "NDeletes", "NCommitBatches", "BytesOutgoing", "NReadBytes", "NReadBytesCompact",
    "NReadBytesGet", "NReadIOs", "NReadIOsGet", "BytesIncoming", "NWriteBytes", "NWriteBytesCompact", "NWriteIOs",
    "NSyncs", "NCompacts", "NTablesCreated", "NTablesDeleted", "MemoryQuota", "BlockCacheQuota", "WriteCacheQuota",
    "WriteCacheMemUsed", "BlockCacheMemUsed", "TotalMemUsed", "ActiveIndexBlocksSize", "ActiveBloomFilterMemUsed",
    "ActiveDiskUsage", "TotalIndexBlocksSize", "TotalBloomFilterMemUsed", "TotalDiskUsage", "BlockCacheHits",
    "BlockCacheMisses", "WriteAmp", "ReadAmp", "ReadAmpGet", "ReadIOAmp", "BytesPerRead"};

// Gathers the top-level keys of a JSON object, so a test can compare the exact key set and fail on
// an extra or a missing member.
std::set<std::string> keysOf(const json& j) {
  std::set<std::string> keys;
  for (const auto& item : j.items()) keys.insert(item.key());
  return keys;
}

TEST(KrillStatsTest, JSONOfAKnownRecord) {
  Krill::KrillStats stats;
  uint64_t value = 1;
  // Gives the 32 integer members the values 1 to 32 in list order, so each is distinct: NSets gets
  // 2, BytesIncoming 11, MemoryQuota 19, TotalMemUsed 24 and BlockCacheMisses 32, as checked
  // below.
  for (uint64_t* member : {&stats.NGets, &stats.NSets, &stats.NDeletes, &stats.NCommitBatches, &stats.BytesOutgoing,
                           &stats.NReadBytes, &stats.NReadBytesCompact, &stats.NReadBytesGet, &stats.NReadIOs,
                           &stats.NReadIOsGet, &stats.BytesIncoming, &stats.NWriteBytes, &stats.NWriteBytesCompact,
                           &stats.NWriteIOs, &stats.NSyncs, &stats.NCompacts, &stats.NTablesCreated,
                           &stats.NTablesDeleted, &stats.MemoryQuota, &stats.BlockCacheQuota, &stats.WriteCacheQuota,
                           &stats.WriteCacheMemUsed, &stats.BlockCacheMemUsed, &stats.TotalMemUsed,
                           &stats.ActiveIndexBlocksSize, &stats.ActiveBloomFilterMemUsed, &stats.ActiveDiskUsage,
                           &stats.TotalIndexBlocksSize, &stats.TotalBloomFilterMemUsed, &stats.TotalDiskUsage,
                           &stats.BlockCacheHits, &stats.BlockCacheMisses}) {
    *member = value++;
  }
  // 2^63 is above the largest signed 64-bit value, so it only survives if JSON stores the member
  // as unsigned.
  stats.NGets = uint64_t{1} << 63;  // unsigned, not cut to a signed number
  stats.WriteAmp = 0.1f;
  stats.ReadAmp = 1.5f;
  stats.ReadAmpGet = 2.25f;
  stats.ReadIOAmp = 3.0f;
  stats.BytesPerRead = 4096.5f;
  stats.keyStats.UID = "keys";
  stats.keyStats.NItemsPut = 77;
  stats.seqStats.UID = "seqs";
  stats.localStats.UID = "locals";
  stats.walStats.NTxns = 9;

  // 37 scalar members plus the four nested records give 41 keys.
  const json j = stats.JSON();
  std::set<std::string> expectedKeys = kScalarKeys;
  expectedKeys.insert({"keyStats", "seqStats", "localStats", "walStats"});
  EXPECT_EQ(keysOf(j), expectedKeys);
  EXPECT_EQ(j.size(), 41u);

  EXPECT_TRUE(j["NGets"].is_number_unsigned());
  EXPECT_EQ(j["NGets"].get<uint64_t>(), uint64_t{1} << 63);
  EXPECT_EQ(j["NSets"], 2u);
  EXPECT_EQ(j["BytesIncoming"], 11u);
  EXPECT_EQ(j["MemoryQuota"], 19u);
  EXPECT_EQ(j["TotalMemUsed"], 24u);
  EXPECT_EQ(j["BlockCacheMisses"], 32u);
  // The float is widened, not rounded to a decimal: 0.1f is not 0.1.
  EXPECT_TRUE(j["WriteAmp"].is_number_float());
  EXPECT_EQ(j["WriteAmp"].get<double>(), static_cast<double>(0.1f));
  EXPECT_EQ(j["ReadAmp"].get<double>(), 1.5);
  EXPECT_EQ(j["ReadAmpGet"].get<double>(), 2.25);
  EXPECT_EQ(j["ReadIOAmp"].get<double>(), 3.0);
  EXPECT_EQ(j["BytesPerRead"].get<double>(), 4096.5);
  // Nested records appear as each record's own JSON, not flattened into the top level.
  EXPECT_EQ(j["keyStats"], stats.keyStats.JSON());
  EXPECT_EQ(j["keyStats"]["NItemsPut"], 77u);
  EXPECT_EQ(j["seqStats"]["UID"], "seqs");
  EXPECT_EQ(j["localStats"], stats.localStats.JSON());
  EXPECT_EQ(j["walStats"], stats.walStats.JSON());

  // Copies carry the level lists of the three tree records.
  stats.seqStats.LevelStats.resize(2);
  stats.seqStats.LevelStats[1].NumTables = 3;
  Krill::KrillStats copy;
  copy = stats;
  EXPECT_EQ(copy.JSON(), stats.JSON());
}

TEST(KrillStatsTest, ValueInitializedRecordIsAllZero) {
  // Reading every scalar as a double works for both the unsigned and the float members, so one
  // loop checks all 37 are zero.
  const json j = Krill::KrillStats{}.JSON();
  EXPECT_EQ(j.size(), 41u);
  for (const auto& key : kScalarKeys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(j[key].get<double>(), 0.0);
  }
  // The nested records of a value-initialized record must serialize like freshly built ones.
  EXPECT_EQ(j["keyStats"], LSMTreeStats{}.JSON());
  EXPECT_EQ(j["walStats"], WALStats{}.JSON());
}

// A tree record whose every source counter is `scale` times a distinct base, so a sum
// over trees is the sum of their scales times that base. Its derived counters hold
// garbage: merging must recompute them from the reader and writer records, not add them.
LSMTreeStats treeStats(uint64_t scale, size_t levels) {
  // The UID names the scale, so trees with different scales are told apart.
  LSMTreeStats s;
  s.UID = "tree" + std::to_string(scale);
  s.BytesIncoming = 1000 * scale;
  s.BytesOutgoing = 500 * scale;
  s.Writer.NWriteBytes = 100 * scale;
  s.Writer.NWriteIOs = 7 * scale;
  s.Writer.NSyncs = 2 * scale;
  s.CompactWriter.NWriteBytes = 30 * scale;
  s.CompactWriter.NWriteIOs = 3 * scale;
  s.CompactWriter.NSyncs = 1 * scale;
  s.Reader.NReadBytes = 40 * scale;
  s.Reader.NReadIOs = 4 * scale;
  s.CompactReader.NReadBytes = 60 * scale;
  s.CompactReader.NReadIOs = 6 * scale;
  s.NCompacts = 11 * scale;
  s.NTablesCreated = 13 * scale;
  s.NTablesDeleted = 17 * scale;
  s.MemtablesMemUsed = 19 * scale;
  s.ActiveIndexBlocksSize = 23 * scale;
  s.ActiveBloomFilterMemUsed = 29 * scale;
  s.ActiveDiskUsage = 31 * scale;
  s.TotalIndexBlocksSize = 37 * scale;
  s.TotalBloomFilterMemUsed = 41 * scale;
  s.TotalDiskUsage = 43 * scale;
  // Derived counters get a large junk value; if the builder added them instead of recomputing from
  // Writer, CompactWriter, Reader and CompactReader, totals such as NWriteBytes would be off by
  // far more than the expected sums.
  s.NWriteBytes = 999999;
  s.NReadBytes = 999999;
  s.NSyncs = 999999;
  s.NReadIOs = 999999;
  s.NWriteIOs = 999999;
  // Every level gets NumTables = scale, LogicalSize = 10 * scale and a fixed TargetSize of 100, so
  // merged levels show both summing and the size ratio.
  s.LevelStats.resize(levels);
  for (size_t level = 0; level < levels; ++level) {
    s.LevelStats[level].Level = level;
    s.LevelStats[level].NumTables = scale;
    s.LevelStats[level].LogicalSize = 10 * scale;
    s.LevelStats[level].TargetSize = 100;
  }
  return s;
}

// Two kvstores: key, sequence and local trees of scales 1, 2, 3 and 4, 5, 6 (21 in
// all; per kind 5, 7 and 9), plus the log's counters.
class KrillStatsBuilderTest : public ::testing::Test {
 protected:
  KrillStatsBuilder twoKVStores() {
    KrillStatsBuilder builder;
    WALStats wal;
    wal.NWriteBytes = 7000;
    wal.NWrites = 70;
    wal.NReadBytes = 500;
    wal.NReads = 5;
    wal.NTxns = 8;
    builder.SetWALStats(wal);
    // The six kvstore counters are, in order, NGets, NSets, NDeletes, NCommitBatches,
    // BytesOutgoing and BytesIncoming, as the sums 40, 25, 4, 6, 1600 and 3640 below show.
    builder.AddKVStore({10, 20, 3, 4, 1000, 2000}, treeStats(1, 1), treeStats(2, 1), treeStats(3, 1));
    // Only this kvstore's key tree has three levels, so merged key levels 1 and 2 come from it
    // alone.
    builder.AddKVStore({30, 5, 1, 2, 600, 1640}, treeStats(4, 3), treeStats(5, 1), treeStats(6, 1));
    return builder;
  }

  // The two sizes passed to Finish, which copies them into MemoryQuota and WriteCacheQuota
  // unchanged.
  static constexpr uint64_t kMemoryQuota = 64ull << 20;
  static constexpr uint64_t kWriteCacheSize = 1ull << 20;
};

TEST_F(KrillStatsBuilderTest, MergesEveryKVStoreAndTheLog) {
  const Krill::KrillStats s = twoKVStores().Finish(kMemoryQuota, kWriteCacheSize);

  // The kvstores' own counters.
  EXPECT_EQ(s.NGets, 40u);
  EXPECT_EQ(s.NSets, 25u);
  EXPECT_EQ(s.NDeletes, 4u);
  EXPECT_EQ(s.NCommitBatches, 6u);
  EXPECT_EQ(s.BytesOutgoing, 1600u);
  // The record's BytesIncoming and BytesOutgoing come from the kvstore counters (2000 + 1640), not
  // from the trees' own, which would give 21000 and 10500.
  EXPECT_EQ(s.BytesIncoming, 3640u);

  // Files: the log plus all 21 tree scales.
  EXPECT_EQ(s.NReadBytes, 500u + 21 * (40 + 60));
  EXPECT_EQ(s.NReadBytesCompact, 21u * 60);
  EXPECT_EQ(s.NReadBytesGet, 21u * 40);
  EXPECT_EQ(s.NReadIOs, 5u + 21 * (4 + 6));
  EXPECT_EQ(s.NReadIOsGet, 21u * 4);
  EXPECT_EQ(s.NWriteBytes, 7000u + 21 * (100 + 30));
  EXPECT_EQ(s.NWriteBytesCompact, 21u * 30);
  EXPECT_EQ(s.NWriteIOs, 70u + 21 * (7 + 3));
  // The log's counters set no syncs, so only the trees contribute: 21 * (2 + 1) = 63.
  EXPECT_EQ(s.NSyncs, 21u * (2 + 1));
  EXPECT_EQ(s.NCompacts, 21u * 11);
  EXPECT_EQ(s.NTablesCreated, 21u * 13);
  EXPECT_EQ(s.NTablesDeleted, 21u * 17);

  // Memory, without a block cache.
  EXPECT_EQ(s.MemoryQuota, kMemoryQuota);
  EXPECT_EQ(s.WriteCacheQuota, kWriteCacheSize);
  // The write cache in use is the trees' memtable memory summed: 21 * 19 = 399.
  EXPECT_EQ(s.WriteCacheMemUsed, 21u * 19);
  EXPECT_EQ(s.BlockCacheQuota, 0u);
  EXPECT_EQ(s.BlockCacheMemUsed, 0u);
  EXPECT_EQ(s.BlockCacheHits, 0u);
  EXPECT_EQ(s.BlockCacheMisses, 0u);
  // Total memory is write cache plus bloom filters (399 + 861 = 1260); index block sizes are not
  // counted.
  EXPECT_EQ(s.TotalMemUsed, 21u * 19 + 21u * 41);
  EXPECT_EQ(s.ActiveIndexBlocksSize, 21u * 23);
  EXPECT_EQ(s.ActiveBloomFilterMemUsed, 21u * 29);
  EXPECT_EQ(s.ActiveDiskUsage, 21u * 31);
  EXPECT_EQ(s.TotalIndexBlocksSize, 21u * 37);
  EXPECT_EQ(s.TotalBloomFilterMemUsed, 21u * 41);
  EXPECT_EQ(s.TotalDiskUsage, 21u * 43);

  // Ratios in single precision.
  EXPECT_EQ(s.WriteAmp, 9730.0f / 3640.0f);
  EXPECT_EQ(s.ReadAmp, 2600.0f / 1600.0f);
  EXPECT_EQ(s.ReadAmpGet, 840.0f / 1600.0f);
  EXPECT_EQ(s.ReadIOAmp, 215.0f / 40.0f);
  EXPECT_EQ(s.BytesPerRead, 840.0f / 40.0f);

  // Per kind: key trees 1 + 4, sequence trees 2 + 5, local trees 3 + 6.
  EXPECT_EQ(s.keyStats.BytesIncoming, 5000u);
  EXPECT_EQ(s.keyStats.NWriteBytes, 5u * 130);
  EXPECT_EQ(s.keyStats.NReadIOs, 5u * 10);
  // Per-tree WriteAmp is that kind's write bytes over its incoming bytes: 650 / 5000 = 0.13.
  EXPECT_EQ(s.keyStats.WriteAmp, 650.0f / 5000.0f);
  EXPECT_EQ(s.seqStats.Writer.NWriteBytes, 700u);
  EXPECT_EQ(s.seqStats.NSyncs, 7u * 3);
  EXPECT_EQ(s.localStats.CompactReader.NReadBytes, 9u * 60);
  EXPECT_EQ(s.localStats.NWriteIOs, 9u * 10);
  EXPECT_EQ(s.walStats.NTxns, 8u);
  EXPECT_EQ(s.walStats.NWriteBytes, 7000u);

  // The key trees' levels: level 0 from both, levels 1 and 2 from the second only.
  ASSERT_EQ(s.keyStats.LevelStats.size(), 3u);
  // Levels merge by index: level 0 sums tables 1 + 4 and targets 100 + 100, and SizeRatio is
  // logical size over target, (10 + 40) / 200 = 0.25; level 2 has only scale 4, giving 40 / 100 =
  // 0.4.
  EXPECT_EQ(s.keyStats.LevelStats[0].NumTables, 5u);
  EXPECT_EQ(s.keyStats.LevelStats[0].TargetSize, 200u);
  EXPECT_EQ(s.keyStats.LevelStats[0].SizeRatio, 0.25);
  EXPECT_EQ(s.keyStats.LevelStats[2].Level, 2u);
  EXPECT_EQ(s.keyStats.LevelStats[2].NumTables, 4u);
  EXPECT_EQ(s.keyStats.LevelStats[2].SizeRatio, 0.4);
  EXPECT_EQ(s.seqStats.LevelStats.size(), 1u);

  EXPECT_EQ(s.JSON()["keyStats"]["LevelStats"].size(), 3u);
}

TEST_F(KrillStatsBuilderTest, RatiosWithAZeroDivisorStayZero) {
  KrillStatsBuilder builder;
  WALStats wal;
  wal.NWriteBytes = 4096;  // log writes, but no document bytes came in
  wal.NReadBytes = 4096;
  wal.NReads = 1;
  builder.SetWALStats(wal);
  // An empty kvstore gives zero incoming, outgoing and gets, so every ratio has a zero divisor
  // while the log's bytes still count.
  builder.AddKVStore({}, LSMTreeStats{}, LSMTreeStats{}, LSMTreeStats{});
  const Krill::KrillStats s = builder.Finish(kMemoryQuota, kWriteCacheSize);
  EXPECT_EQ(s.NWriteBytes, 4096u);
  EXPECT_EQ(s.NReadBytes, 4096u);
  // A zero divisor yields 0, not infinity or NaN, even where the dividend (4096) is not zero.
  EXPECT_EQ(s.WriteAmp, 0.0f);
  EXPECT_EQ(s.ReadAmp, 0.0f);
  EXPECT_EQ(s.ReadAmpGet, 0.0f);
  EXPECT_EQ(s.ReadIOAmp, 0.0f);
  EXPECT_EQ(s.BytesPerRead, 0.0f);
  EXPECT_EQ(s.MemoryQuota, kMemoryQuota);
  EXPECT_EQ(s.WriteCacheQuota, kWriteCacheSize);
}

TEST_F(KrillStatsBuilderTest, BlockCachePartitionsAreSummed) {
  const std::string content(1 << 16, 'x');
  test::MemoryFile file(content, 4096);
  BlockCache cache(64 * 1024);  // 1 KiB in each of 64 shards
  auto read = [&](int64_t offset, uint64_t length) {
    std::unique_ptr<char[]> out;
    uint64_t outLength = 0;
    uint64_t bytesRead = 0;
    ASSERT_TRUE(cache.Read(&file, 1, offset, length, out, outLength, bytesRead, true, nullptr).IsOK());
  };
  // The first two reads miss at different offsets; the third repeats the first and hits, giving 1
  // hit and 2 misses.
  read(0, 100);
  read(4096, 50);
  read(0, 100);

  KrillStatsBuilder builder = twoKVStores();
  builder.AddBlockCache(cache);
  const Krill::KrillStats s = builder.Finish(kMemoryQuota, kWriteCacheSize);
  EXPECT_EQ(s.BlockCacheQuota, 64u * 1024);
  // 150 is the two distinct reads' lengths, 100 + 50, and it is added to TotalMemUsed below.
  EXPECT_EQ(s.BlockCacheMemUsed, 150u);
  EXPECT_EQ(s.BlockCacheHits, 1u);
  EXPECT_EQ(s.BlockCacheMisses, 2u);
  EXPECT_EQ(s.TotalMemUsed, 21u * 19 + 21u * 41 + 150);
}

TEST(DebugStatsLineTest, Text) {
  Krill::KrillStats s;
  s.WriteAmp = 2.5f;
  s.walStats.NWriteBytes = 300;
  // The 200 incoming bytes are the three trees' BytesIncoming, 100 + 50 + 50; the log share is 300
  // / 200.01, the key share 200 / 200.01 with its own ratio 200 / 100 in brackets, and the
  // sequence share 25 / 200.01 with 25 / 50. WriteAmp is printed as set, not recomputed.
  s.keyStats.BytesIncoming = 100;
  s.keyStats.NWriteBytes = 200;
  s.seqStats.BytesIncoming = 50;
  s.seqStats.NWriteBytes = 25;
  s.localStats.BytesIncoming = 50;
  s.BytesPerRead = 512.0f;
  s.ReadIOAmp = 1.5f;
  s.WriteCacheMemUsed = 1024;
  s.TotalBloomFilterMemUsed = 64;
  s.TotalIndexBlocksSize = 128;
  // Shares are of 200 incoming bytes plus 0.01.
  EXPECT_EQ(debugStatsLine(s),
            "DebugStats: writeamp:2.5 (wal:1.4999250037498126, keyIndex:0.9999500024998751(2), "
            "seqAmp:0.12499375031248439(0.5)), bytesperread:512, readioamp:1.5, writecachesize:1024, bfsize:64, "
            "indexsize:128");
}

TEST(DebugStatsLineTest, TreeWithoutIncomingBytesShowsNoNumber) {
  Krill::KrillStats s;
  s.keyStats.NWriteBytes = 10;
  const std::string line = debugStatsLine(s);
  // With no incoming bytes the share is 10 / 0.01 = 1000 and the bracketed ratio 10 / 0, infinity.
  EXPECT_THAT(line, ::testing::HasSubstr("keyIndex:1000(inf)"));
  // The sequence tree gives 0 / 0.01 = 0 and 0 / 0, a NaN whose printed sign can vary, hence the
  // optional minus.
  EXPECT_THAT(line, ::testing::ContainsRegex("seqAmp:0\\(-?nan\\)"));
}

}  // namespace
}  // namespace krill
