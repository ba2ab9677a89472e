/*
 * Checks that ComputeStats derives summed totals and amplification ratios, and that Merge adds
 * tree, writer, reader and per-level counters before rerunning the derivation. It also checks
 * which fields and levels JSON emits. Each ratio is left at its old value when its divisor is
 * zero.
 */
#include "libkrill/stats.h"

#include <gtest/gtest.h>

#include <vector>

namespace krill {
namespace {

// Fixture level whose physical size is half its logical size and whose compacting size equals its
// table count, so every summed field gets a distinct value; level(2, 128, 4, 256) gives physical
// 64 and compacting 4.
LSMTreeLevelStats level(uint64_t number, uint64_t logical, uint64_t tables, uint64_t target) {
  LSMTreeLevelStats l;
  l.Level = number;
  l.PhysicalSize = logical / 2;
  l.LogicalSize = logical;
  l.NumTables = tables;
  l.TargetSize = target;
  l.CompactingSize = tables;
  return l;
}

TEST(StatsTest, WriteAmpFromBothWriters) {
  LSMTreeStats s;
  s.Writer.NWriteBytes = 300;
  s.CompactWriter.NWriteBytes = 100;
  s.BytesIncoming = 200;
  // The writer's and the compaction writer's bytes are added, 300 + 100 = 400, and WriteAmp is
  // that over BytesIncoming: 400 / 200 = 2.
  s.ComputeStats();
  EXPECT_EQ(s.NWriteBytes, 400u);
  EXPECT_FLOAT_EQ(s.WriteAmp, 2.0f);
}

TEST(StatsTest, DerivedTotalsAndRatios) {
  struct Case {
    const char* name;
    uint64_t bytesIncoming, bytesOutgoing, writerBytes, readerBytes;
    float oldWriteAmp, oldReadAmp;
    float wantWriteAmp, wantReadAmp;
  };
  // Write amp is NWriteBytes / BytesIncoming and read amp is NReadBytes / BytesOutgoing, e.g. 250
  // / 100 = 2.5 and 200 / 50 = 4; a zero divisor or zero written bytes keeps the old ratio.
  const Case cases[] = {
      {"both ratios", 100, 50, 250, 200, 0, 0, 2.5f, 4.0f},
      {"no incoming keeps write amp", 0, 50, 250, 100, 7, 0, 7, 2.0f},
      {"no outgoing keeps read amp", 100, 0, 100, 100, 0, 3, 1.0f, 3},
      {"no bytes written keeps write amp", 100, 10, 0, 10, 5, 0, 5, 1.0f},
  };
  for (const auto& c : cases) {
    LSMTreeStats s;
    s.BytesIncoming = c.bytesIncoming;
    s.BytesOutgoing = c.bytesOutgoing;
    s.WriteAmp = c.oldWriteAmp;
    s.ReadAmp = c.oldReadAmp;
    s.Writer.NWriteBytes = c.writerBytes;
    s.Writer.NSyncs = 1;
    s.Writer.NWriteIOs = 2;
    s.CompactWriter.NSyncs = 3;
    s.CompactWriter.NWriteIOs = 4;
    s.CompactReader.NReadBytes = c.readerBytes;
    s.Reader.NReadIOs = 5;
    s.CompactReader.NReadIOs = 6;
    s.NWriteBytes = 999;  // stale values are replaced, not added to
    // Syncs and IOs add up across both writers and both readers: 1 + 3 = 4, 2 + 4 = 6, 5 + 6 = 11.
    s.ComputeStats();
    EXPECT_EQ(s.NWriteBytes, c.writerBytes) << c.name;
    EXPECT_EQ(s.NReadBytes, c.readerBytes) << c.name;
    EXPECT_EQ(s.NSyncs, 4u) << c.name;
    EXPECT_EQ(s.NWriteIOs, 6u) << c.name;
    EXPECT_EQ(s.NReadIOs, 11u) << c.name;
    EXPECT_FLOAT_EQ(s.WriteAmp, c.wantWriteAmp) << c.name;
    EXPECT_FLOAT_EQ(s.ReadAmp, c.wantReadAmp) << c.name;
  }
}

TEST(StatsTest, MergeSumsCountersAndRecomputesDerived) {
  LSMTreeStats a;
  a.UID = "tree-a";
  a.NItemsPut = 1;
  a.NFailedCompacts = 2;
  a.MemtablesMemUsed = 3;
  a.BytesIncoming = 100;
  a.Writer.NWriteBytes = 100;
  a.Writer.NInserts = 10;
  a.ComputeStats();

  LSMTreeStats b;
  b.UID = "tree-b";
  b.NItemsPut = 10;
  b.NFailedCompacts = 20;
  b.MemtablesMemUsed = 30;
  b.BytesIncoming = 100;
  b.CompactWriter.NWriteBytes = 300;
  b.Reader.NIndexBlockReads = 7;
  b.ComputeStats();

  // a keeps its own UID and adds counters field by field, then rederives: write bytes 100 + 300 =
  // 400 over incoming 100 + 100 = 200 gives WriteAmp 2.
  a.Merge(b);
  EXPECT_EQ(a.UID, "tree-a");
  EXPECT_EQ(a.NItemsPut, 11u);
  EXPECT_EQ(a.NFailedCompacts, 22u);
  EXPECT_EQ(a.MemtablesMemUsed, 33u);
  EXPECT_EQ(a.Writer.NInserts, 10u);
  EXPECT_EQ(a.Reader.NIndexBlockReads, 7u);
  EXPECT_EQ(a.NWriteBytes, a.Writer.NWriteBytes + a.CompactWriter.NWriteBytes);
  EXPECT_EQ(a.NWriteBytes, 400u);
  EXPECT_FLOAT_EQ(a.WriteAmp, 2.0f);

  // Merging again must not double-count totals that were derived before.
  LSMTreeStats empty;
  a.Merge(empty);
  EXPECT_EQ(a.NWriteBytes, 400u);
}

TEST(StatsTest, WriterAndReaderMergeEveryField) {
  WriterStats w{1, 2, 3, 4, 5, 6, 7};
  WriterStats wOther{10, 20, 30, 40, 50, 60, 70};
  w.Merge(wOther);
  // Comparing JSON checks every field at once, and the distinct positional values show that each
  // field was summed with its counterpart.
  EXPECT_EQ(w.JSON(), (WriterStats{11, 22, 33, 44, 55, 66, 77}.JSON()));

  ReaderStats r{1, 2, 3, 4, 5};
  ReaderStats rOther{10, 20, 30, 40, 50};
  r.Merge(rOther);
  EXPECT_EQ(r.JSON(), (ReaderStats{11, 22, 33, 44, 55}.JSON()));
}

TEST(StatsTest, MergeExtendsLevels) {
  LSMTreeStats shorter;
  shorter.LevelStats = {level(0, 100, 1, 200)};
  LSMTreeStats longer;
  longer.LevelStats = {level(0, 300, 2, 200), level(1, 50, 1, 0), level(2, 500, 3, 1000)};
  longer.LevelStats[1].SizeRatio = 9;  // a level without a target: nothing to recompute from

  // Level 0 is summed and its SizeRatio recomputed as logical over target, 400 / 400 = 1. Levels 1
  // and 2 are appended with longer's sizes but without its stored ratio: level 2 gets 500 / 1000 =
  // 0.5.
  shorter.Merge(longer);
  ASSERT_EQ(shorter.LevelStats.size(), 3u);
  const auto& l0 = shorter.LevelStats[0];
  EXPECT_EQ(l0.LogicalSize, 400u);
  EXPECT_EQ(l0.PhysicalSize, 200u);
  EXPECT_EQ(l0.NumTables, 3u);
  EXPECT_EQ(l0.TargetSize, 400u);
  EXPECT_EQ(l0.CompactingSize, 3u);
  EXPECT_DOUBLE_EQ(l0.SizeRatio, 1.0);
  for (size_t i = 1; i < 3; ++i) {
    const auto& got = shorter.LevelStats[i];
    const auto& want = longer.LevelStats[i];
    EXPECT_EQ(got.Level, want.Level);
    EXPECT_EQ(got.PhysicalSize, want.PhysicalSize);
    EXPECT_EQ(got.LogicalSize, want.LogicalSize);
    EXPECT_EQ(got.NumTables, want.NumTables);
    EXPECT_EQ(got.TargetSize, want.TargetSize);
    EXPECT_EQ(got.CompactingSize, want.CompactingSize);
  }
  EXPECT_DOUBLE_EQ(shorter.LevelStats[1].SizeRatio, 0.0);  // zero target keeps the fresh level's 0
  EXPECT_DOUBLE_EQ(shorter.LevelStats[2].SizeRatio, 0.5);

  // Levels beyond the other's length are left alone.
  LSMTreeStats oneLevel;
  oneLevel.LevelStats = {level(0, 0, 0, 0)};
  shorter.Merge(oneLevel);
  ASSERT_EQ(shorter.LevelStats.size(), 3u);
  EXPECT_EQ(shorter.LevelStats[2].LogicalSize, 500u);
}

TEST(StatsTest, LevelSizeRatioUsesLogicalSize) {
  LSMTreeLevelStats l = level(3, 0, 0, 0);
  l.SizeRatio = 0.25;
  LSMTreeLevelStats other = level(4, 0, 0, 0);
  // Merge takes the other level's number, and a zero target leaves the old SizeRatio of 0.25
  // untouched.
  l.Merge(other);
  EXPECT_EQ(l.Level, 4u);
  EXPECT_DOUBLE_EQ(l.SizeRatio, 0.25);

  LSMTreeLevelStats sized = level(4, 300, 1, 100);  // physical 150
  l.Merge(sized);
  // Summed logical 300 over target 100 gives 3, not physical 150 / 100 = 1.5.
  EXPECT_DOUBLE_EQ(l.SizeRatio, 3.0);
}

TEST(StatsTest, JSONListsOnlyLevelsWithTables) {
  LSMTreeStats s;
  s.UID = "kv-1";
  s.BytesIncoming = 3;
  s.Writer.NWriteBytes = 4;
  s.ComputeStats();
  // These levels are assigned directly rather than merged, so no SizeRatio is computed and level 2
  // reports 0. Levels 0 and 1 have no tables and are left out of the array.
  s.LevelStats = {level(0, 0, 0, 10), level(1, 0, 0, 10), level(2, 64, 2, 128)};

  nlohmann::json j = s.JSON();
  ASSERT_TRUE(j["LevelStats"].is_array());
  ASSERT_EQ(j["LevelStats"].size(), 1u);
  EXPECT_EQ(j["LevelStats"][0]["Level"], 2u);
  EXPECT_DOUBLE_EQ(j["LevelStats"][0]["SizeRatio"].get<double>(), 0.0);
  EXPECT_TRUE(j["LevelStats"][0]["SizeRatio"].is_number_float());
  EXPECT_EQ(j["UID"], "kv-1");
  EXPECT_TRUE(j["NWriteBytes"].is_number_unsigned());
  EXPECT_EQ(j["NWriteBytes"], 4u);
  EXPECT_TRUE(j["WriteAmp"].is_number_float());
  // WriteAmp is held as a float, so the JSON carries 4.0f / 3.0f widened to double.
  EXPECT_DOUBLE_EQ(j["WriteAmp"].get<double>(), static_cast<double>(4.0f / 3.0f));
  EXPECT_EQ(j["Writer"]["NWriteBytes"], 4u);
  // Pins the count of top-level keys at 32, so any added or dropped field fails here.
  EXPECT_EQ(j.size(), 1u + 24u + 2u + 4u + 1u);

  s.LevelStats[2].NumTables = 0;
  // With no level holding tables, the key is still present as an empty array.
  EXPECT_EQ(s.JSON()["LevelStats"], nlohmann::json::array());
}

TEST(StatsTest, JSONKeysAreSorted) {
  // The values 1, 2, 3 and so on show which field each initializer fills, while the dump lists the
  // keys by name.
  EXPECT_EQ((WALStats{1, 2, 3, 4, 5, 6}.JSON().dump()),
            R"({"NInserts":2,"NReadBytes":6,"NReads":5,"NTxns":1,"NWriteBytes":4,"NWrites":3})");
  EXPECT_EQ((ReaderStats{1, 2, 3, 4, 5}.JSON().dump()),
            R"({"NBytesOutgoing":1,"NDataBlockReads":4,"NIndexBlockReads":5,"NReadBytes":2,"NReadIOs":3})");
  EXPECT_EQ((WriterStats{1, 2, 3, 4, 5, 6, 7}.JSON().dump()),
            R"({"NBytesIncoming":2,"NDataBlockWrites":6,"NIndexBlockWrites":7,"NInserts":1,"NSyncs":5,)"
            R"("NWriteBytes":3,"NWriteIOs":4})");
  LSMTreeLevelStats l = level(2, 128, 4, 256);
  LSMTreeLevelStats nothing = level(2, 0, 0, 0);
  // Merging an empty level leaves every size unchanged but still recomputes SizeRatio as 128 / 256
  // = 0.5, because the target is non-zero.
  l.Merge(nothing);
  EXPECT_EQ(l.JSON().dump(),
            R"({"CompactingSize":4,"Level":2,"LogicalSize":128,"NumTables":4,"PhysicalSize":64,)"
            R"("SizeRatio":0.5,"TargetSize":256})");
}

}  // namespace
}  // namespace krill
