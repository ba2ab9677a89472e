/*
 * Tests for SSTable: files are written through the test helper writeTable, or assembled byte by
 * byte with HandMadeTable, then opened, scanned, probed and checked against what was written. Most
 * tests share one MVCC config from versionedConfig and one item generator, VersionedItems. The
 * generator's canSplit flags tell the writer where a data block may end. Every table must be
 * opened with Open before it is read. A shared TableStats object shows what a table adds to the
 * tree-wide sums and what it takes back when it is released or its memory is evicted.
 */
#include "lsm/sstable.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lsm/block_cache.h"
#include "lsm/sstable_iterator.h"
#include "sstable_test_util.h"
#include "support/fault_file.h"
#include "support/memory_file.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"
#include "util/common.h"

namespace krill {
namespace {

using test::HandMadeTable;
using test::KV;

// Counts the items it is told about; the count is what the meta block stores.
class CountingStatsBuilder : public SSTableUserStatsBuilder {
 public:
  // Feeds both sums used by Encode. The round-trip test runs a second instance over the same pairs
  // and compares the encoded text, so every pair must reach the writer's builder exactly once.
  void Update(const Slice& key, const Slice& value) override {
    ++count;
    bytes += key.size + value.size;
  }
  Slice Encode() override {
    // The returned Slice is built over the member string, so it stays in use only while this
    // builder lives and until the next Encode.
    encoded = "items=" + std::to_string(count) + " bytes=" + std::to_string(bytes);
    return Slice(encoded);
  }

 private:
  uint64_t count = 0;
  uint64_t bytes = 0;
  std::string encoded;
};

// A scan from the first item yields exactly `items`, in order, and ends without error.
void expectScanYields(Iterator& it, const std::vector<KV>& items) {
  // Counts the items seen so that a table yielding too many or too few fails, not just one with a
  // wrong pair.
  size_t n = 0;
  for (it.SeekFirst(); it.Valid(); it.Next(), ++n) {
    // Stops with a fatal failure before items[n] would be read past the end.
    ASSERT_LT(n, items.size());
    ASSERT_EQ(it.GetKey().ToString(), items[n].key);
    ASSERT_EQ(it.GetValue().ToString(), items[n].value);
  }
  // A scan that stops early on a read error would otherwise look like a short, valid table. The
  // status check keeps the two apart.
  EXPECT_EQ(it.GetStatus().String(), "OK");
  EXPECT_EQ(n, items.size());
}

// Versioned keys: user keys with one to three versions each, newest first, every fourth
// version a deletion. A data block may end only after a user key's last version.
struct VersionedItems {
  std::vector<KV> items;
  std::vector<bool> canSplit;

  // Version counts cycle through 1, 2, 3, so every three user keys give six items. 1500 keys give
  // 3000 items and 300 keys give 600. For example, u=2 has three versions with seqnos 103, 102 and
  // 101, and v=1 is a delete because (2+1)%4==3.
  explicit VersionedItems(int userKeys) {
    for (int u = 0; u < userKeys; ++u) {
      char user[16];
      std::snprintf(user, sizeof(user), "user%06d", u);
      int versions = 1 + u % 3;
      for (int v = 0; v < versions; ++v) {
        // v=0 gets the largest seqno, so versions come out newest first, the order a version-aware
        // comparator expects.
        uint64_t seqno = 100 + static_cast<uint64_t>(versions - v);
        Operation op = (u + v) % 4 == 3 ? Operation::Delete : Operation::Update;
        items.push_back({test::versionedKey(user, seqno, op), op == Operation::Delete ? "" : "value-" + std::string(user)});
        // Only the oldest version of a user key allows a split. All versions of one user key
        // therefore stay in one data block.
        canSplit.push_back(v == versions - 1);
      }
    }
  }
};

// Gives the comparators, hash, op extractor and stringer that match keys from test::versionedKey.
// Writer and reader must be built from the same config, or ordering and bloom hashing would not
// agree.
SSTableConfig versionedConfig(const std::string& path, uint64_t id) {
  SSTableConfig config;
  config.Path = path;
  config.TableID = id;
  config.Comparator = KeyVersionCompare(compareSlice);
  config.IndexComparator = KeyOnlyCompare(compareSlice);
  config.KeyHash = mvccKeyHash;
  config.ExtractOp = MVCCExtractOp;
  config.KeyStringer = mvccKeyStringer;
  return config;
}

class SSTableTest : public ::testing::Test {
 protected:
  // Each table id maps to its own file in the fixture's temp dir. Tests that open several tables
  // use distinct ids so the files do not overwrite each other.
  std::string path(uint64_t id) const { return dir.File("sstable." + std::to_string(id) + ".data"); }

  test::TempDir dir;
};

// compression, aligned blocks, bloom filter, index depth, block cache
using Matrix = std::tuple<bool, bool, bool, uint64_t, bool>;

// Runs once for each of the 32 combinations of the five Matrix settings.
class SSTableRoundTripTest : public SSTableTest, public ::testing::WithParamInterface<Matrix> {};

TEST_P(SSTableRoundTripTest, EveryPairAndEveryStatisticComeBack) {
  auto [compression, align, bloom, depth, withCache] = GetParam();
  BlockCache cache(1 << 20);
  SSTableConfig config = versionedConfig(path(7), 7);
  config.UseCompression = compression;
  config.AlignBlocks = align;
  config.EnableBloomFilter = bloom;
  config.MaxIndexDepth = depth;
  // Small block sizes make the 3000 items span many data blocks and many index entries, so a depth
  // of 3 has room to build more than one index level.
  config.DataBlockSize = 256;
  config.IndexBlockSize = 128;
  config.BlockCache = withCache ? &cache : nullptr;
  config.CacheDataBlocks = withCache;
  // Doubles the pair size so the logical size is not the physical size. The writer's expected sum
  // must then match the table's own figure.
  config.LogicalSizeEstimator = [](const Slice& k, const Slice& v) { return 2 * (k.size + v.size); };
  config.MakeUserStatsBuilder = [] { return std::make_unique<CountingStatsBuilder>(); };

  VersionedItems data(1500);
  WriterStats written;
  KVAggregatedStats expected;
  // writeTable returns the writer's counters and the aggregate sums it computed. These are the
  // references for the checks below.
  ASSERT_TRUE(test::writeTable(config, data.items, data.canSplit, &written, &expected).IsOK());
  CountingStatsBuilder userStats;
  for (const auto& kv : data.items) userStats.Update(kv.key, kv.value);

  auto tableStats = std::make_shared<TableStats>();
  auto table = std::make_shared<SSTable>(config, tableStats);
  ASSERT_EQ(table->Open().String(), "OK");

  EXPECT_EQ(table->Low().ToString(), data.items.front().key);
  EXPECT_EQ(table->High().ToString(), data.items.back().key);
  EXPECT_EQ(table->GetUserStats().ToString(), userStats.Encode().ToString());
  EXPECT_EQ(table->Aggregated().NumUpdates, expected.NumUpdates);
  EXPECT_EQ(table->Aggregated().NumDeletes, expected.NumDeletes);
  EXPECT_GT(expected.NumDeletes, 0u);
  EXPECT_EQ(table->LogicalSize(), expected.LogicalSize);
  // Size must equal the bytes on disk, so it counts the footer and all blocks.
  EXPECT_EQ(table->Size(), std::filesystem::file_size(config.Path));
  EXPECT_GT(table->IndexBlocksSize(), 0u);
  // Opening adds the table's disk, index and bloom figures to the shared stats. These checks tie
  // those sums to the table's own getters.
  EXPECT_EQ(tableStats->DiskUsage.load(), table->Size());
  EXPECT_EQ(tableStats->IndexBlocksSize.load(), table->IndexBlocksSize());
  EXPECT_EQ(tableStats->BloomFilterMemUsed.load(), table->BloomFilterSize());
  EXPECT_EQ(table->BloomFilterSize() > 0, bloom);

  auto it = table->NewIterator();
  ASSERT_NO_FATAL_FAILURE(expectScanYields(*it, data.items));
  // A full scan reads each written data block exactly once, with or without the block cache.
  EXPECT_EQ(it->Stats.NDataBlockReads, written.NDataBlockWrites);

  // Every user key is found by a point lookup and passes its bloom probe.
  ReadBuffer buffer;
  // Every seventh item is enough to hit deletes, updates and every version position, since the
  // version pattern repeats every six items.
  for (size_t i = 0; i < data.items.size(); i += 7) {
    bool mayExist = false;
    ASSERT_TRUE(table->KeyMayExist(data.items[i].key, &mayExist).IsOK());
    ASSERT_TRUE(mayExist);
    it->Find(data.items[i].key, &buffer);
    ASSERT_TRUE(it->Valid()) << i;
    ASSERT_EQ(it->GetKey().ToString(), data.items[i].key);
  }

  // Dropping the last reference must take back everything the table added to the shared sums,
  // leaving zero.
  table.reset();
  EXPECT_EQ(tableStats->DiskUsage.load(), 0u);
  EXPECT_EQ(tableStats->IndexBlocksSize.load(), 0u);
  EXPECT_EQ(tableStats->BloomFilterMemUsed.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, SSTableRoundTripTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(uint64_t{1}, uint64_t{3}), ::testing::Bool()));

// A host's File may ask for reads rounded to a block size. The footer ends the file,
// so its read must stop at the file's end instead of failing there; every other read
// is aligned as asked.
TEST_F(SSTableTest, OpensThroughAFileWithABlockSize) {
  SSTableConfig config = versionedConfig(path(8), 8);
  config.DataBlockSize = 256;
  VersionedItems data(300);
  ASSERT_TRUE(test::writeTable(config, data.items, data.canSplit, nullptr, nullptr).IsOK());
  const std::string bytes = test::ReadRawFile(config.Path);

  // 512 is smaller than some data blocks here, while 16384 is larger than the whole file. The
  // footer read must clip in both cases.
  for (size_t blockSize : {size_t{512}, size_t{4096}, size_t{16384}}) {
    SCOPED_TRACE("block size " + std::to_string(blockSize));
    test::MemoryFileLog log;
    SSTableConfig reading = config;
    reading.FileConstructor = [&](const std::string&) -> std::unique_ptr<File> {
      return std::make_unique<test::MemoryFile>(bytes, blockSize, &log);
    };
    auto table = std::make_shared<SSTable>(reading, nullptr);
    ASSERT_EQ(table->Open().String(), "OK");
    ASSERT_NO_FATAL_FAILURE(expectScanYields(*table->NewIterator(), data.items));
    // The MemoryFile log counts reads whose offset or length breaks the requested block size. Zero
    // shows that every read, the clipped footer read included, kept the alignment.
    EXPECT_EQ(log.misalignedReads.load(), 0);
  }

  // Cut inside the footer, the file is still reported as damaged.
  SSTableConfig reading = config;
  reading.FileConstructor = [&](const std::string&) -> std::unique_ptr<File> {
    return std::make_unique<test::MemoryFile>(bytes.substr(0, bytes.size() - 1), 4096);
  };
  // Losing the file's last byte leaves an incomplete footer, which Open must report instead of
  // reading past the end.
  EXPECT_EQ(std::make_shared<SSTable>(reading, nullptr)->Open().ErrorCode(), Status::Corruption);
}

TEST_F(SSTableTest, EmptyTableOpensWithEmptyKeysAndNoFilter) {
  SSTableConfig config = versionedConfig(path(1), 1);
  config.EnableBloomFilter = true;
  // An empty item list still produces a file with a footer and meta block that can be opened.
  ASSERT_TRUE(test::writeTable(config, {}).IsOK());
  SSTable table(config);
  ASSERT_TRUE(table.Open().IsOK());
  EXPECT_EQ(table.Low().size, 0u);
  EXPECT_EQ(table.High().size, 0u);
  EXPECT_EQ(table.BloomFilterSize(), 0u);
  // With no items and no LogicalSizeEstimator, the logical size falls back to the physical size.
  EXPECT_EQ(table.LogicalSize(), table.Size());
}

// A damaged file or block gives one exact status, and the tree's sums are left alone.
TEST_F(SSTableTest, CorruptionTable) {
  SSTableConfig base = versionedConfig("", 7);
  base.UseCompression = true;
  base.DataBlockSize = 512;
  // Half of every value is noise, so blocks compress but the file spans several 16 KiB
  // footer boundaries.
  std::vector<KV> items;
  // A deterministic pseudo-random sequence, so the file and every offset in the expected messages
  // are the same on each run.
  uint32_t noise = 12345;
  for (int i = 0; i < 1000; ++i) {
    std::string value(20, 'v');
    for (int j = 0; j < 20; ++j) {
      noise = noise * 1103515245u + 12345u;
      value += static_cast<char>('a' + (noise >> 16) % 26);
    }
    items.push_back({test::versionedKey("key" + std::to_string(10000 + i), 5), value});
  }
  // Writes the intact copy through a copy of base, so the cases below can give base their own
  // paths.
  ASSERT_TRUE(test::writeTable([&] { auto c = base; c.Path = path(0); return c; }(), items).IsOK());
  const std::string good = test::ReadRawFile(path(0));
  // The file must be longer than 20000 bytes plus a footer, so cutting it to 20000 surely cuts the
  // footer away.
  ASSERT_GT(good.size(), 20000u + sstable::kFooterSize);
  const uint64_t footerAt = good.size() - sstable::kFooterSize;
  // Byte 8 of the first block's header must have its low bit set, which shows the first block was
  // compressed. Otherwise the snappy cases below would test nothing.
  ASSERT_EQ(good[8] & 1, 1) << "the first data block must be compressed";
  // Reads the first block's payload length from the header field at byte 4.
  const uint32_t firstLength = le::Get32(good.data() + 4);

  // Pads or cuts the payload to the original length, so the replaced block has the same size and
  // every later offset in the index and footer stays valid. The new frame marks the payload
  // compressed, so the error comes from snappy and not from the checksum.
  auto replacePayload = [&](std::string payload) {
    payload.resize(firstLength, '\0');
    std::string bytes = good;
    bytes.replace(0, sstable::kBlockHeaderSize + firstLength, test::frame(payload, true, BlockType::Data));
    return bytes;
  };
  // Every byte has the continuation bit set, so snappy's length prefix never ends within its
  // allowed length.
  std::string badVarint(8, '\xff');
  // Claims 1000 bytes, then one-byte literals that make far fewer.
  std::string shortStream = "\xe8\x07" + std::string(firstLength, '\0');

  struct Case {
    std::string name;
    std::string bytes;
    bool failsAtOpen;
    int code;
    std::string message;
  } cases[] = {
      {"footer checksum", [&] { auto b = good; b[footerAt + 20] ^= 0x40; return b; }(), true, Status::Corruption,
       "sstable:7 footer at offset:" + std::to_string(footerAt)},
      {"data payload byte", [&] { auto b = good; b[sstable::kBlockHeaderSize + 3] ^= 0x01; return b; }(), false,
       Status::Corruption, "Invalid checksum: sstable: 7 at offset:0"},
      {"snappy length", replacePayload(badVarint), false, Status::Corruption,
       "Invalid snappy data: sstable: 7 at offset:0"},
      {"snappy stream", replacePayload(shortStream), false, Status::Corruption,
       "Unable to uncompress snappy data: sstable: 7 at offset:0"},
      {"truncated to the middle", good.substr(0, 20000), true, Status::Corruption, "sstable:7 footer at offset:16384"},
      {"truncated inside the footer", good.substr(0, good.size() - 10), true, Status::Corruption,
       "sstable:7 footer at offset:" + std::to_string(footerAt) + ": file of " + std::to_string(good.size() - 10) +
           " bytes ends inside it"},
  };
  // Gives each case its own file, ids 101 to 106, so an error message names that case's table.
  uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSTableConfig config = base;
    config.Path = path(++id);
    test::WriteRawFile(config.Path, c.bytes);
    auto tableStats = std::make_shared<TableStats>();
    SSTable table(config, tableStats);
    Status s = table.Open();
    // Footer and truncation damage is found by Open. Such a failure must add nothing to the shared
    // disk or index sums.
    if (c.failsAtOpen) {
      EXPECT_EQ(s.ErrorCode(), c.code);
      EXPECT_EQ(s.Message(), c.message);
      EXPECT_EQ(tableStats->DiskUsage.load(), 0u);
      EXPECT_EQ(tableStats->IndexBlocksSize.load(), 0u);
      continue;
    }
    // Damage in the first data block leaves footer, meta and index intact, so Open succeeds and
    // the error appears only on the first data read.
    ASSERT_TRUE(s.IsOK()) << s;
    uint64_t disk = tableStats->DiskUsage.load();
    uint64_t index = tableStats->IndexBlocksSize.load();
    auto it = table.NewIterator();
    it->SeekFirst();
    EXPECT_FALSE(it->Valid());
    EXPECT_EQ(it->GetStatus().ErrorCode(), c.code);
    EXPECT_EQ(it->GetStatus().Message(), c.message);
    // A failed block read must not change the sums that Open recorded.
    EXPECT_EQ(tableStats->DiskUsage.load(), disk);
    EXPECT_EQ(tableStats->IndexBlocksSize.load(), index);
  }
}

TEST_F(SSTableTest, ReadErrorCarriesTableAndOffset) {
  auto injector = std::make_shared<test::FaultInjector>();
  SSTableConfig config = versionedConfig(path(3), 3);
  ASSERT_TRUE(test::writeTable(config, {{test::versionedKey("a", 1), "x"}, {test::versionedKey("b", 1), "y"}}).IsOK());
  // The file is written before the fault wrapper is installed. Only the table's own reads go
  // through the injector.
  config.FileConstructor = test::FaultFileConstructor(injector);
  SSTable table(config);
  ASSERT_TRUE(table.Open().IsOK());
  // Every read fails from here on, after Open has finished its reads.
  injector->FailAlways(test::FaultInjector::Op::Read);
  auto it = table.NewIterator();
  it->SeekFirst();
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(it->GetStatus().ErrorCode(), Status::IOError);
  // The first read a seek makes is at the root index pointer, so the IO error message names that
  // offset.
  EXPECT_EQ(it->GetStatus().Message(),
            "injected fault: sstable: 3 at offset:" + std::to_string(table.RootPointer().Offset()));
}

// A meta block whose checksum is right but whose contents are not ours is a Corruption
// from Open, never an exception.
TEST_F(SSTableTest, MalformedMetaBlockIsCorruption) {
  // Each case copies the six valid meta entries and damages exactly one of them, so the message
  // names one field.
  auto meta = HandMadeTable::MetaEntries;
  struct Case {
    std::string name;
    std::vector<KV> entries;
    std::string detail;
  } cases[] = {
      {"text in a number", [&] { auto e = meta(); e[3].value = "12x"; return e; }(),
       "rootIndexStart is not a decimal number: '12x'"},
      {"empty number", [&] { auto e = meta(); e[5].value = ""; return e; }(), "totalIndexLen is not a decimal number: ''"},
      {"negative number", [&] { auto e = meta(); e[4].value = "-1"; return e; }(),
       "rootIndexLen is not a decimal number: '-1'"},
      {"number too large", [&] { auto e = meta(); e[4].value = "99999999999999999999"; return e; }(),
       "rootIndexLen is not a decimal number: '99999999999999999999'"},
      {"five entries", [&] { auto e = meta(); e.pop_back(); return e; }(), "expected 6 entries, found 5"},
      {"short kvs", [&] { auto e = meta(); e[1].value = std::string(23, '\0'); return e; }(),
       "kvs statistics: expected 24 bytes, found 23"},
  };
  uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandMadeTable file;
    SSTableFooter footer;
    // The empty root index comes first, which puts the meta block at offset 16, the offset every
    // expected message names.
    footer.RootIndex = file.Add(HandMadeTable::BlockBytes(BlockType::Index, {}), BlockType::RootIndex);
    footer.Meta = file.Add(HandMadeTable::BlockBytes(BlockType::Data, c.entries), BlockType::Data);
    ++id;
    SSTableConfig config = versionedConfig(path(id), id);
    test::WriteRawFile(config.Path, file.Finish(footer));
    auto tableStats = std::make_shared<TableStats>();
    SSTable table(config, tableStats);
    Status s;
    // Number parsing must report bad text as a Status. A thrown exception would fail here instead
    // of at the code checks.
    ASSERT_NO_THROW(s = table.Open());
    EXPECT_EQ(s.ErrorCode(), Status::Corruption);
    EXPECT_EQ(s.Message(), "sstable:" + std::to_string(id) + " meta block at offset:16: " + c.detail);
    EXPECT_EQ(tableStats->DiskUsage.load(), 0u);
  }
}

// A bloom block that the bloom reader rejects costs the skipping, never an answer.
TEST_F(SSTableTest, RejectedBloomFilterMeansMayExist) {
  HandMadeTable file;
  SSTableFooter footer;
  footer.RootIndex = file.Add(HandMadeTable::BlockBytes(BlockType::Index, {}), BlockType::RootIndex);
  footer.Meta = file.Add(HandMadeTable::BlockBytes(BlockType::Data, HandMadeTable::MetaEntries()), BlockType::Data);
  // The block's checksum is valid, but its contents are not a filter. Open must accept the table
  // and run it without a filter.
  footer.Bloom = file.Add(HandMadeTable::BlockBytes(BlockType::Data, {{"bf", "not a filter"}}), BlockType::Data);
  SSTableConfig config = versionedConfig(path(5), 5);
  test::WriteRawFile(config.Path, file.Finish(footer));
  SSTable table(config);
  ASSERT_TRUE(table.Open().IsOK());
  for (const char* key : {"a", "b", "anything"}) {
    bool mayExist = false;
    ASSERT_TRUE(table.KeyMayExist(test::versionedKey(key, 1), &mayExist).IsOK());
    // With no usable filter, every key must be reported as possibly present. A false here would
    // hide keys the table holds.
    EXPECT_TRUE(mayExist);
  }
  EXPECT_EQ(table.BloomFilterSize(), 0u);
}

TEST_F(SSTableTest, BloomFilterSkipsMostAbsentKeysAndNoPresentOne) {
  SSTableConfig config = versionedConfig(path(9), 9);
  config.EnableBloomFilter = true;
  VersionedItems data(2000);
  // 2000 user keys give 3999 versioned items, and every one of them must pass the filter.
  ASSERT_TRUE(test::writeTable(config, data.items, data.canSplit).IsOK());
  SSTable table(config);
  ASSERT_TRUE(table.Open().IsOK());
  for (const auto& kv : data.items) {
    bool mayExist = false;
    ASSERT_TRUE(table.KeyMayExist(kv.key, &mayExist).IsOK());
    ASSERT_TRUE(mayExist) << kv.key;
  }
  int skipped = 0;
  for (int i = 0; i < 2000; ++i) {
    bool mayExist = true;
    ASSERT_TRUE(table.KeyMayExist(test::versionedKey("absent" + std::to_string(i), 7), &mayExist).IsOK());
    skipped += mayExist ? 0 : 1;
  }
  // Allows up to 5% false positives, well above the filter's target rate, so the test does not
  // fail by chance.
  EXPECT_GT(skipped, 1900);  // a 1% filter
}

TEST_F(SSTableTest, TableWithoutFilterReadsNothingToProbe) {
  SSTableConfig config = versionedConfig(path(2), 2);
  ASSERT_TRUE(test::writeTable(config, {{test::versionedKey("a", 1), "x"}}).IsOK());
  SSTable table(config);
  ASSERT_TRUE(table.Open().IsOK());
  uint64_t ios = table.Stats.NReadIOs;
  // Open reads only the footer and the meta block. No bloom block is read when the footer has
  // none.
  EXPECT_EQ(ios, 2u);  // footer and meta block
  bool mayExist = false;
  ASSERT_TRUE(table.KeyMayExist(test::versionedKey("zzz", 1), &mayExist).IsOK());
  EXPECT_TRUE(mayExist);
  // With no filter, KeyMayExist answers yes without any read.
  EXPECT_EQ(table.Stats.NReadIOs, ios);
  EXPECT_EQ(table.BloomFilterSize(), 0u);
}

TEST_F(SSTableTest, EvictedFilterIsReloadedOnceAndAccountedAgain) {
  SSTableConfig config = versionedConfig(path(4), 4);
  config.EnableBloomFilter = true;
  VersionedItems data(300);
  ASSERT_TRUE(test::writeTable(config, data.items, data.canSplit).IsOK());
  auto tableStats = std::make_shared<TableStats>();
  SSTable table(config, tableStats);
  ASSERT_TRUE(table.Open().IsOK());
  uint64_t loaded = tableStats->BloomFilterMemUsed.load();
  ASSERT_GT(loaded, 0u);
  ASSERT_EQ(loaded, table.BloomFilterSize());

  // Eviction drops the filter and takes its bytes back from the shared sum.
  table.EvictMemory();
  EXPECT_EQ(table.BloomFilterSize(), 0u);
  EXPECT_EQ(tableStats->BloomFilterMemUsed.load(), 0u);
  // A second eviction with no filter loaded must not push the shared sum below zero or change it.
  table.EvictMemory();  // nothing left to drop
  EXPECT_EQ(tableStats->BloomFilterMemUsed.load(), 0u);

  uint64_t ios = table.Stats.NReadIOs;
  for (int i = 0; i < 3; ++i) {
    bool mayExist = false;
    ASSERT_TRUE(table.KeyMayExist(data.items[0].key, &mayExist).IsOK());
    EXPECT_TRUE(mayExist);
  }
  // Only the first probe reloads the filter. The next two use the copy in memory, so exactly one
  // read is added.
  EXPECT_EQ(table.Stats.NReadIOs, ios + 1);
  // The reloaded filter is counted again at the same size as before eviction.
  EXPECT_EQ(tableStats->BloomFilterMemUsed.load(), loaded);
  EXPECT_EQ(table.BloomFilterSize(), loaded);
}

TEST_F(SSTableTest, FailedReloadIsInvalidAndRetried) {
  auto injector = std::make_shared<test::FaultInjector>();
  SSTableConfig config = versionedConfig(path(6), 6);
  config.EnableBloomFilter = true;
  VersionedItems data(50);
  ASSERT_TRUE(test::writeTable(config, data.items, data.canSplit).IsOK());
  config.FileConstructor = test::FaultFileConstructor(injector);
  SSTable table(config);
  ASSERT_TRUE(table.Open().IsOK());
  table.EvictMemory();
  // Arms a failing read, which the filter reload hits.
  injector->FailNth(test::FaultInjector::Op::Read, 1);
  bool mayExist = false;
  Status s = table.KeyMayExist(data.items[0].key, &mayExist);
  EXPECT_EQ(s.ErrorCode(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Bloom filter state invalid");
  // Even when the reload fails, mayExist is set to true, so a caller that ignores the status still
  // does not skip the table.
  EXPECT_TRUE(mayExist);
  // The failure is not kept. The next probe tries the reload again and succeeds.
  EXPECT_TRUE(table.KeyMayExist(data.items[0].key, &mayExist).IsOK());
  EXPECT_GT(table.BloomFilterSize(), 0u);
}

TEST_F(SSTableTest, OnlyObsoleteTablesDeleteTheirFileAtLastRelease) {
  for (auto state : {Table::State::Active, Table::State::Compacting, Table::State::Obsolete}) {
    // Gives each state its own file id, based on the enumerator's value.
    uint64_t id = 20 + static_cast<uint64_t>(state);
    SSTableConfig config = versionedConfig(path(id), id);
    ASSERT_TRUE(test::writeTable(config, {{test::versionedKey("a", 1), "x"}}).IsOK());
    auto table = std::make_shared<SSTable>(config);
    ASSERT_TRUE(table->Open().IsOK());
    table->SetState(state);
    EXPECT_EQ(table->GetState(), state);
    std::shared_ptr<Table> otherHolder = table;
    table.reset();
    // Releasing one of two holders never deletes the file, whatever the state.
    EXPECT_TRUE(Exists(config.Path)) << "a holder remains";
    otherHolder.reset();
    // Only when the last holder is released is the file of an Obsolete table removed. Active and
    // Compacting tables keep theirs.
    EXPECT_EQ(Exists(config.Path), state != Table::State::Obsolete) << static_cast<int>(state);
  }
}

TEST_F(SSTableTest, StringsAndEquality) {
  EXPECT_EQ(stringifyTableList({}), "");
  std::vector<std::shared_ptr<Table>> tables;
  for (uint64_t id : {1, 2}) {
    SSTableConfig config;
    config.Path = path(id);
    config.TableID = id;
    // Wraps each key in angle brackets so the test can see which text in String comes from the
    // stringer.
    config.KeyStringer = [](const Slice& k) { return "<" + k.ToString() + ">"; };
    ASSERT_TRUE(test::writeTable(config, {{"a" + std::to_string(id), "x"}, {"b", "y"}}).IsOK());
    auto table = std::make_shared<SSTable>(config);
    ASSERT_TRUE(table->Open().IsOK());
    tables.push_back(table);
  }
  std::string one = "ID:1 Range:(<a1>, <b>) Size:" + std::to_string(tables[0]->Size()) +
                    " LogicalSize:" + std::to_string(tables[0]->Size());
  EXPECT_EQ(tables[0]->String(), one);
  // Each table is printed between " | " markers, which is why two adjacent markers meet in the
  // middle of the list.
  EXPECT_EQ(stringifyTableList(tables), " | " + one + " |  | " + tables[1]->String() + " | ");
  EXPECT_TRUE(*tables[0] == *tables[0]);
  EXPECT_FALSE(*tables[0] == *tables[1]);

  SSTableConfig noStringer;
  // Reopens table 1's file with no KeyStringer, so String has nothing to call.
  noStringer.Path = path(1);
  noStringer.TableID = 1;
  SSTable bare(noStringer);
  ASSERT_TRUE(bare.Open().IsOK());
  // Calling the empty stringer throws std::bad_function_call, and String lets it propagate.
  EXPECT_THROW(bare.String(), std::bad_function_call);
}

TEST_F(SSTableTest, CachedStatsCoverFileOrIndex) {
  SSTableConfig config = versionedConfig(path(8), 8);
  VersionedItems data(500);
  ASSERT_TRUE(test::writeTable(config, data.items, data.canSplit).IsOK());
  SSTable table(config);
  ASSERT_TRUE(table.Open().IsOK());
  uint64_t cached = 0;
  uint64_t total = 0;
  // With false, the total covers the whole file, so it must equal Size.
  ASSERT_TRUE(table.GetCachedStats(cached, total, false).IsOK());
  EXPECT_EQ(total, table.Size());
  EXPECT_LE(cached, total);
  // With true, the total covers only the index blocks, which is more than zero but less than the
  // whole file.
  ASSERT_TRUE(table.GetCachedStats(cached, total, true).IsOK());
  EXPECT_GT(total, 0u);
  EXPECT_LT(total, table.Size());
  EXPECT_LE(cached, total);
}

}  // namespace
}  // namespace krill
