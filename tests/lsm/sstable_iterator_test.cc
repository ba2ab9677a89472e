#include "lsm/sstable_iterator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lsm/block_cache.h"
#include "lsm/block_encoding.h"
#include "lsm/sstable.h"
#include "lsm/sstable_format.h"
#include "sstable_test_util.h"
#include "support/temp_dir.h"
#include "util/compress.h"

namespace krill {
namespace {

using test::KV;

std::string userKey(int n) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "k%05d", n);
  return buf;
}

// What a point lookup searches with: the newest version visible at a high snapshot.
std::string searchKey(const std::string& user) { return test::versionedKey(user, 1000, Operation::Seek); }

// One table of versioned keys k00000, k00002, ... with blocks so small that the index
// has three levels below the root.
class SSTableIteratorTest : public ::testing::Test {
 protected:
  static constexpr int kUserKeys = 2000;

  void SetUp() override {
    config = configFor(dir.File("sstable.1.data"), 1);
    for (int i = 0; i < kUserKeys; ++i) {
      std::string user = userKey(2 * i);
      items.push_back({test::versionedKey(user, 1), user + "-value"});
    }
    ASSERT_TRUE(test::writeTable(config, items, {}, &written).IsOK());
    table = std::make_unique<SSTable>(config);
    ASSERT_TRUE(table->Open().IsOK());
  }

  static SSTableConfig configFor(const std::string& path, uint64_t id) {
    SSTableConfig c;
    c.Path = path;
    c.TableID = id;
    c.Comparator = KeyVersionCompare(compareSlice);
    c.IndexComparator = KeyOnlyCompare(compareSlice);
    c.ExtractOp = MVCCExtractOp;
    c.KeyHash = mvccKeyHash;
    c.DataBlockSize = 64;
    c.IndexBlockSize = 64;
    c.MaxIndexDepth = 3;
    return c;
  }

  // The index of the first item of the second data block, found by watching the
  // iterator read its second data block.
  size_t secondBlockStart() {
    auto it = table->NewIterator();
    it->SeekFirst();
    for (size_t i = 0; it->Valid(); it->Next(), ++i) {
      if (it->Stats.NDataBlockReads == 2) return i;
    }
    ADD_FAILURE() << "a single data block";
    return 0;
  }

  test::TempDir dir;
  SSTableConfig config;
  std::vector<KV> items;
  WriterStats written;
  std::unique_ptr<SSTable> table;
};

TEST_F(SSTableIteratorTest, FullScanReadsEveryDataBlockOnce) {
  auto it = table->NewIterator();
  size_t n = 0;
  for (it->SeekFirst(); it->Valid(); it->Next(), ++n) {
    ASSERT_EQ(it->GetKey().ToString(), items[n].key);
    ASSERT_EQ(it->GetValue().ToString(), items[n].value);
  }
  EXPECT_TRUE(it->GetStatus().IsOK());
  EXPECT_EQ(n, items.size());
  EXPECT_EQ(it->Stats.NDataBlockReads, written.NDataBlockWrites);
  EXPECT_GT(written.NDataBlockWrites, 500u);
}

TEST_F(SSTableIteratorTest, FindReadsOneBlockPerLevel) {
  auto it = table->NewIterator();
  ReadBuffer buffer;
  buffer.length = 123;
  it->Find(searchKey(userKey(1234)), &buffer);
  // Without a block cache the data block's frame is read into the buffer, in place of
  // what the buffer held: its header's stored length plus the 9-byte header.
  ASSERT_GE(buffer.length, sstable::kBlockHeaderSize);
  EXPECT_EQ(le::Get32(buffer.data + 4) + sstable::kBlockHeaderSize, buffer.length);
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->GetKey().ToString(), test::versionedKey(userKey(1234), 1));
  EXPECT_EQ(it->Stats.NIndexBlockReads, 3u);  // three levels below the root
  EXPECT_EQ(it->Stats.NDataBlockReads, 1u);
}

TEST_F(SSTableIteratorTest, SeekAboveEveryKeyIsNotValid) {
  auto it = table->NewIterator();
  it->Seek(searchKey("zzz"));
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->GetStatus().IsOK());
}

TEST_F(SSTableIteratorTest, SeekAndFindBetweenBlocks) {
  size_t start = secondBlockStart();
  ASSERT_GT(start, 0u);
  // An absent user key that sorts after the first block's last key.
  std::string between = searchKey(userKey(2 * static_cast<int>(start) - 1));
  auto it = table->NewIterator();

  it->Seek(between);
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->GetKey().ToString(), items[start].key);

  ReadBuffer buffer;
  it->Find(between, &buffer);
  EXPECT_FALSE(it->Valid()) << "a lookup never leaves its data block";
  EXPECT_TRUE(it->GetStatus().IsOK());

  it->Find(searchKey(userKey(2 * static_cast<int>(start))), &buffer);
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->GetKey().ToString(), items[start].key);

  // A plain seek after a lookup is no longer confined.
  it->Seek(between);
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->GetKey().ToString(), items[start].key);
  it->Next();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->GetKey().ToString(), items[start + 1].key);
}

TEST_F(SSTableIteratorTest, CorruptDataBlockShowsInStatus) {
  std::string bytes = test::ReadRawFile(config.Path);
  bytes[sstable::kBlockHeaderSize + 2] ^= 0x10;  // inside the first data block
  SSTableConfig damaged = configFor(dir.File("sstable.2.data"), 2);
  test::WriteRawFile(damaged.Path, bytes);
  SSTable other(damaged);
  ASSERT_TRUE(other.Open().IsOK());
  auto it = other.NewIterator();
  it->SeekFirst();
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(it->GetStatus().ErrorCode(), Status::Corruption);
  EXPECT_EQ(it->GetStatus().Message(), "Invalid checksum: sstable: 2 at offset:0");
}

TEST_F(SSTableIteratorTest, CachingModeOffKeepsBlocksOutButUsesCachedOnes) {
  BlockCache cache(1 << 24);
  SSTableConfig cached = config;
  cached.BlockCache = &cache;
  cached.CacheDataBlocks = true;
  SSTable withCache(cached);
  ASSERT_TRUE(withCache.Open().IsOK());

  auto scan = [&](bool caching) {
    auto it = withCache.NewIterator();
    it->SetCachingMode(caching);
    size_t n = 0;
    for (it->SeekFirst(); it->Valid(); it->Next()) ++n;
    EXPECT_EQ(n, items.size());
    return it->Stats;
  };
  scan(false);
  EXPECT_EQ(cache.GetUsed(), 0u);
  EXPECT_GT(scan(true).NReadBytes, 0u);
  EXPECT_GT(cache.GetUsed(), 0u);
  ReaderStats again = scan(false);
  EXPECT_EQ(again.NReadBytes, 0u) << "every block came from the cache";
  EXPECT_EQ(again.NDataBlockReads, written.NDataBlockWrites);
}

// A lookup buffer keeps one iterator and points it at table after table: after Reset it
// must behave as a new iterator over the new table, statistics and caching mode included.
TEST_F(SSTableIteratorTest, ReuseServesAnotherTableAsANewIteratorWould) {
  BlockCache cache(1 << 24);
  SSTableConfig otherConfig = configFor(dir.File("sstable.2.data"), 2);
  otherConfig.BlockCache = &cache;
  std::vector<KV> odd;
  for (int i = 0; i < kUserKeys; ++i) odd.push_back({test::versionedKey(userKey(2 * i + 1), 1), "odd"});
  ASSERT_TRUE(test::writeTable(otherConfig, odd).IsOK());
  SSTable other(otherConfig);
  ASSERT_TRUE(other.Open().IsOK());

  std::unique_ptr<Iterator> it;
  table->ReuseIterator(it);
  ASSERT_NE(it, nullptr);
  Iterator* made = it.get();
  ReadBuffer buffer;
  it->SetCachingMode(false);
  it->Find(searchKey(userKey(1234)), &buffer);
  ASSERT_TRUE(it->Valid());

  other.ReuseIterator(it);
  EXPECT_EQ(it.get(), made) << "the object is reused";
  EXPECT_EQ(it->Stats.NDataBlockReads, 0u);
  it->Find(searchKey(userKey(1235)), &buffer);
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->GetKey().ToString(), test::versionedKey(userKey(1235), 1));
  EXPECT_EQ(it->GetValue().ToString(), "odd");
  EXPECT_EQ(it->Stats.NIndexBlockReads, 3u);
  EXPECT_EQ(it->Stats.NDataBlockReads, 1u);
  EXPECT_GT(cache.GetUsed(), 0u) << "caching is back on after the reuse";
  it->Find(searchKey(userKey(1234)), &buffer);
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->GetValue().ToString(), "odd") << "nothing of the first table is left";

  table->ReuseIterator(it);
  it->SeekFirst();
  size_t n = 0;
  for (; it->Valid(); it->Next(), ++n) ASSERT_EQ(it->GetKey().ToString(), items[n].key);
  EXPECT_EQ(n, items.size());
  EXPECT_TRUE(it->GetStatus().IsOK());
}

// Consecutive lookups on one iterator keep the blocks they share and start each block's
// search from the entry the last one found. Rising, falling, repeated and absent keys,
// in and between blocks, must land where a new iterator lands.
TEST_F(SSTableIteratorTest, LookupsThroughKeptBlocksLandAsANewIterator) {
  BlockCache cache(1 << 24);
  SSTableConfig cachedConfig = config;
  cachedConfig.BlockCache = &cache;
  SSTable cached(cachedConfig);
  ASSERT_TRUE(cached.Open().IsOK());
  const int order[] = {1234, 1236, 1238, 1230, 1232, 1233, 1300, 1200, 0, 2, 1, 0, 3998, 3999, 4001, 3996, 1234, 1234};
  for (bool find : {true, false}) {
    std::unique_ptr<Iterator> kept = cached.NewIterator();
    ReadBuffer keptBuffer;
    for (int n : order) {
      const std::string key = searchKey(userKey(n));
      auto fresh = cached.NewIterator();
      ReadBuffer freshBuffer;
      if (find) {
        kept->Find(key, &keptBuffer);
        fresh->Find(key, &freshBuffer);
      } else {
        kept->Seek(key);
        fresh->Seek(key);
      }
      ASSERT_EQ(kept->Valid(), fresh->Valid()) << (find ? "find " : "seek ") << n;
      if (!fresh->Valid()) continue;
      EXPECT_EQ(kept->GetKey().ToString(), fresh->GetKey().ToString()) << (find ? "find " : "seek ") << n;
      EXPECT_EQ(kept->GetValue().ToString(), fresh->GetValue().ToString()) << n;
    }
    EXPECT_TRUE(kept->GetStatus().IsOK());
  }
}

// A block served from the block cache is pinned, not copied: it must stay readable while
// the iterator is on it, whatever the cache evicts meanwhile.
TEST_F(SSTableIteratorTest, PinnedBlockOutlivesItsEviction) {
  BlockCache cache(1 << 24);
  SSTableConfig cached = config;
  cached.BlockCache = &cache;
  cached.CacheDataBlocks = true;
  SSTable withCache(cached);
  ASSERT_TRUE(withCache.Open().IsOK());
  auto it = withCache.NewIterator();
  ReadBuffer buffer;
  it->Find(searchKey(userKey(1234)), &buffer);
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(buffer.length, 0u) << "a cached block is not read into the buffer";
  withCache.EvictMemory();
  cache.SetCapacity(0);
  // A miss in every shard evicts the discarded blocks.
  auto scan = withCache.NewIterator();
  for (scan->SeekFirst(); scan->Valid(); scan->Next()) {
  }
  EXPECT_EQ(it->GetKey().ToString(), test::versionedKey(userKey(1234), 1));
  EXPECT_EQ(it->GetValue().ToString(), userKey(1234) + "-value");
}

// A lookup that uses its kept block again still reads it through the block cache: a hit
// that makes the block the most recently used, so that a small cache evicts another
// block first; and once the block has been evicted, the lookup loads it again, a miss.
// Blocks A, B and C share one shard and nothing else of the table is cached there, so
// that shard's capacity decides which of them a miss evicts.
TEST_F(SSTableIteratorTest, AKeptBlockUsedAgainIsAHitAtTheMostRecentEnd) {
  BlockCache cache(1 << 24);
  SSTableConfig rootOnly = configFor(dir.File("sstable.3.data"), 3);
  rootOnly.IndexBlockSize = 1 << 20;  // the root points at the data blocks
  rootOnly.MaxIndexDepth = 1;
  rootOnly.BlockCache = &cache;
  rootOnly.CacheDataBlocks = true;
  ASSERT_TRUE(test::writeTable(rootOnly, items).IsOK());
  SSTable withCache(rootOnly);
  ASSERT_TRUE(withCache.Open().IsOK());

  // Each data block's shard, from a scan with caching off: every block is then a miss,
  // counted in its shard, and nothing is cached. Shards the first seek read the root or
  // the first data block in are left out.
  auto missesPerShard = [&] {
    std::vector<uint64_t> misses;
    for (uint64_t i = 0; i < cache.ShardCount(); ++i) misses.push_back(cache.GetShard(i).GetMisses());
    return misses;
  };
  std::vector<std::vector<size_t>> blockStarts(cache.ShardCount());  // items that start a block
  std::vector<bool> excluded(cache.ShardCount(), false);
  {
    auto scan = withCache.NewIterator();
    scan->SetCachingMode(false);
    std::vector<uint64_t> before = missesPerShard();
    scan->SeekFirst();
    std::vector<uint64_t> after = missesPerShard();
    for (uint64_t i = 0; i < after.size(); ++i) excluded[i] = after[i] != before[i];
    uint64_t dataReads = scan->Stats.NDataBlockReads;
    for (size_t item = 0; scan->Valid(); ++item) {
      if (scan->Stats.NDataBlockReads != dataReads) {
        for (uint64_t i = 0; i < after.size(); ++i) {
          if (after[i] != before[i] && !excluded[i]) blockStarts[i].push_back(item);
        }
        dataReads = scan->Stats.NDataBlockReads;
      }
      before = missesPerShard();
      scan->Next();
      after = missesPerShard();
    }
    ASSERT_TRUE(scan->GetStatus().IsOK());
    EXPECT_EQ(scan->Stats.NIndexBlockReads, 0u) << "no index level below the root";
  }
  ASSERT_EQ(cache.GetUsed(), 0u);
  uint64_t shard = 0;
  while (shard < cache.ShardCount() && blockStarts[shard].size() < 3) ++shard;
  ASSERT_LT(shard, cache.ShardCount()) << "no shard holds three data blocks";
  auto keyOf = [&](size_t block) { return searchKey(userKey(static_cast<int>(2 * blockStarts[shard][block]))); };
  auto find = [&](Iterator& it, ReadBuffer& buffer, size_t block) {
    it.Find(keyOf(block), &buffer);
    ASSERT_TRUE(it.Valid());
    EXPECT_EQ(it.GetValue().ToString(), items[blockStarts[shard][block]].value);
  };
  BlockCache::Partitioned::Shard& blocks = cache.GetShard(shard);
  auto inCache = [&](size_t block) {
    const uint64_t misses = blocks.GetMisses();
    auto it = withCache.NewIterator();
    it->SetCachingMode(false);
    ReadBuffer buffer;
    find(*it, buffer, block);
    return blocks.GetMisses() == misses;
  };

  std::unique_ptr<Iterator> kept = withCache.NewIterator();
  std::unique_ptr<Iterator> other = withCache.NewIterator();
  ReadBuffer keptBuffer, otherBuffer;
  find(*kept, keptBuffer, 0);
  find(*other, otherBuffer, 1);  // the shard's recency order: A, B
  const uint64_t hits = cache.GetHits(), misses = cache.GetMisses(), shardHits = blocks.GetHits();
  find(*kept, keptBuffer, 0);  // A from the kept block: now B, A
  EXPECT_EQ(cache.GetHits(), hits + 1) << "A alone: an iterator reads its root once";
  EXPECT_EQ(blocks.GetHits(), shardHits + 1);
  EXPECT_EQ(cache.GetMisses(), misses);

  blocks.SetCapacity(blocks.GetUsed());  // the next miss evicts one block
  find(*other, otherBuffer, 2);
  EXPECT_TRUE(inCache(0)) << "A was used last";
  EXPECT_FALSE(inCache(1)) << "B is the one evicted";

  blocks.SetCapacity(0);  // the next miss evicts every block of the shard
  find(*other, otherBuffer, 1);
  EXPECT_FALSE(inCache(0));
  blocks.SetCapacity(1 << 20);
  const uint64_t shardMisses = blocks.GetMisses();
  find(*kept, keptBuffer, 0);  // the kept A is no longer cached: loaded anew
  EXPECT_EQ(blocks.GetMisses(), shardMisses + 1);
  EXPECT_TRUE(inCache(0));
  EXPECT_TRUE(kept->GetStatus().IsOK());
}

TEST(SSTableIteratorEdgeTest, EmptyTableIsNeverValid) {
  test::TempDir dir;
  SSTableConfig config;
  config.Path = dir.File("empty");
  ASSERT_TRUE(test::writeTable(config, {}).IsOK());
  SSTable table(config);
  ASSERT_TRUE(table.Open().IsOK());
  auto it = table.NewIterator();
  it->SeekFirst();
  EXPECT_FALSE(it->Valid());
  it->Seek(Slice("a", 1));
  EXPECT_FALSE(it->Valid());
  it->Next();
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->GetStatus().IsOK());
}

// A pointer whose type disagrees with the block it leads to is a format error: the
// descent stops there and the status names the file and the pointer's type.
TEST(SSTableIteratorEdgeTest, BlockTypeDisagreeingWithItsPointerIsCorruption) {
  test::TempDir dir;
  struct Case {
    std::string name;
    BlockType blockType;    // what the child block says it is
    BlockType pointerType;  // what the root's pointer says it is
    std::string expected;
  } cases[] = {
      {"data block behind an index pointer", BlockType::Data, BlockType::Index, "Expected data block, got 1"},
      {"index block behind a data pointer", BlockType::Index, BlockType::Data, "Expected index block, got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    using test::HandMadeTable;
    HandMadeTable file;
    std::string childBytes = HandMadeTable::BlockBytes(c.blockType, {{"a", "b"}});
    BlockPointer child = file.Add(childBytes, c.blockType == BlockType::Data ? BlockType::Data : BlockType::Index);
    BlockPointer mislabelled(c.pointerType, child.Offset(), child.Length());
    SSTableFooter footer;
    footer.RootIndex =
        file.Add(HandMadeTable::BlockBytes(BlockType::Index, {{"a", mislabelled.Encode()}}), BlockType::RootIndex);
    footer.Meta = file.Add(HandMadeTable::BlockBytes(BlockType::Data, HandMadeTable::MetaEntries()), BlockType::Data);
    SSTableConfig config;
    config.Path = dir.File("mislabelled" + std::to_string(static_cast<int>(c.pointerType)));
    test::WriteRawFile(config.Path, file.Finish(footer));
    SSTable table(config);
    ASSERT_TRUE(table.Open().IsOK());
    auto it = table.NewIterator();
    for (bool first : {true, false}) {
      if (first) {
        it->SeekFirst();
      } else {
        it->Seek(Slice("a", 1));
      }
      EXPECT_FALSE(it->Valid());
      EXPECT_EQ(it->GetStatus().ErrorCode(), Status::Corruption);
      EXPECT_EQ(it->GetStatus().Message(), "SSTable " + config.Path + ": " + c.expected);
    }
  }
}

// A data block whose checksum holds but whose offsets point outside it is refused on
// every road a block takes (straight from the file, from the block cache as stored or
// decompressed), at every read, and never enters the cache.
TEST(SSTableIteratorEdgeTest, BlockLayoutOutsideItsBytesIsCorruption) {
  test::TempDir dir;
  std::string bad = test::HandMadeTable::BlockBytes(BlockType::Data, {{"a", "b"}, {"c", "d"}});
  bad[12] = 100;  // the second entry's offset, beyond the entries
  std::string compressedBad(GetMaxCompressedLength(static_cast<int32_t>(bad.size())), '\0');
  compressedBad.resize(Compress(bad.data(), bad.size(), compressedBad.data(), compressedBad.size()));
  for (bool compressed : {false, true}) {
    for (bool cached : {false, true}) {
      SCOPED_TRACE(std::string(compressed ? "compressed" : "plain") + (cached ? ", cached" : ""));
      test::HandMadeTable file;
      BlockPointer data = file.Add(compressed ? compressedBad : bad, BlockType::Data, compressed);
      SSTableFooter footer;
      footer.RootIndex =
          file.Add(test::HandMadeTable::BlockBytes(BlockType::Index, {{"a", data.Encode()}}), BlockType::RootIndex);
      footer.Meta =
          file.Add(test::HandMadeTable::BlockBytes(BlockType::Data, test::HandMadeTable::MetaEntries()), BlockType::Data);
      BlockCache cache(1 << 20);
      SSTableConfig config;
      config.Path = dir.File(std::string("bad") + (compressed ? "c" : "p") + (cached ? "c" : "u"));
      if (cached) {
        config.BlockCache = &cache;
        config.CacheDataBlocks = true;
      }
      test::WriteRawFile(config.Path, file.Finish(footer));
      SSTable table(config);
      ASSERT_TRUE(table.Open().IsOK());
      uint64_t rootUse = 0;
      for (int read = 0; read < 2; ++read) {
        auto it = table.NewIterator();
        it->SeekFirst();
        EXPECT_FALSE(it->Valid());
        EXPECT_EQ(it->GetStatus().ErrorCode(), Status::Corruption);
        EXPECT_EQ(it->GetStatus().Message(), "Invalid block layout: entry 0 at 0 in a block of " +
                                                 std::to_string(bad.size()) + " bytes: sstable: 0 at offset:0");
        if (read == 0) rootUse = cache.GetUsed();
      }
      // Only the root index block may be cached; a plain bad block is refused at its load.
      if (!compressed) {
        EXPECT_EQ(cache.GetUsed(), rootUse);
      }
    }
  }
}

// Every version of the empty user key sorts below an empty probe under the versioned
// order, so only a block's own first entry starts a scan at the newest one.
TEST(SSTableIteratorEdgeTest, ScanKeepsEveryVersionOfTheEmptyUserKey) {
  test::TempDir dir;
  SSTableConfig config;
  config.Path = dir.File("versions");
  config.Comparator = KeyVersionCompare(compareSlice);
  config.IndexComparator = KeyOnlyCompare(compareSlice);
  config.DataBlockSize = 64;
  std::vector<KV> items = {{test::versionedKey("", 9), "nine"},
                           {test::versionedKey("", 7, Operation::Delete), ""},
                           {test::versionedKey("", 5), "five"}};
  std::vector<bool> canSplit = {false, false, true};
  for (int i = 0; i < 40; ++i) {
    items.push_back({test::versionedKey(userKey(i), 3), "x"});
    canSplit.push_back(true);
  }
  ASSERT_TRUE(test::writeTable(config, items, canSplit).IsOK());
  SSTable table(config);
  ASSERT_TRUE(table.Open().IsOK());
  auto it = table.NewIterator();
  size_t n = 0;
  for (it->SeekFirst(); it->Valid(); it->Next(), ++n) {
    ASSERT_LT(n, items.size());
    ASSERT_EQ(it->GetKey().ToString(), items[n].key) << n;
  }
  EXPECT_EQ(n, items.size());
  EXPECT_TRUE(it->GetStatus().IsOK());
}

// Under a host order in which the empty key is the largest, a seek to it would enter
// only the last entry of every block.
TEST(SSTableIteratorEdgeTest, ScanUnderAnOrderWhereTheEmptyKeyIsLargest) {
  test::TempDir dir;
  Comparator descending = [](const Slice& a, const Slice& b) { return compareSlice(b, a); };
  SSTableConfig config;
  config.Path = dir.File("descending");
  config.Comparator = descending;
  config.IndexComparator = descending;
  config.DataBlockSize = 64;
  config.IndexBlockSize = 64;
  config.MaxIndexDepth = 2;
  std::vector<KV> items;
  for (int i = 999; i >= 0; --i) items.push_back({userKey(i), "v"});
  ASSERT_TRUE(test::writeTable(config, items).IsOK());
  SSTable table(config);
  ASSERT_TRUE(table.Open().IsOK());
  auto it = table.NewIterator();
  size_t n = 0;
  for (it->SeekFirst(); it->Valid(); it->Next(), ++n) ASSERT_EQ(it->GetKey().ToString(), items[n].key);
  EXPECT_EQ(n, items.size());
  it->Seek(userKey(500));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->GetKey().ToString(), userKey(500));
}

}  // namespace
}  // namespace krill
