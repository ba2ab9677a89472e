/*
 * Both tests share one opened table between threads and count every wrong answer in an atomic,
 * checked once all threads have joined. The first races four threads calling KeyMayExist on
 * written keys against one thread calling EvictMemory 2000 times, then checks that the bloom
 * filter memory in the stats and in BloomFilterSize both match the amount measured right after
 * Open. The second runs four readers, each making three iterators that scan the whole table and
 * Find every 13th item through a small shared block cache.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lsm/block_cache.h"
#include "lsm/sstable.h"
#include "sstable_test_util.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using test::KV;

SSTableConfig configFor(const std::string& path) {
  SSTableConfig config;
  config.Path = path;
  config.TableID = 1;
  config.EnableBloomFilter = true;
  config.DataBlockSize = 256;
  return config;
}

std::vector<KV> makeItems(int n) {
  std::vector<KV> items;
  for (int i = 0; i < n; ++i) {
    // The 100000 offset gives every key the same width, so string order matches i and items[n] is
    // the n-th key in the table.
    std::string key = "key" + std::to_string(100000 + i);
    items.push_back({key, "value-" + key});
  }
  return items;
}

// Probes in flight keep the filter they use alive while another thread keeps evicting
// it; present keys are never reported absent, and the accounting ends balanced.
TEST(SSTableConcurrentTest, ProbesRaceWithEviction) {
  test::TempDir dir;
  SSTableConfig config = configFor(dir.File("sstable.1.data"));
  auto items = makeItems(3000);
  ASSERT_TRUE(test::writeTable(config, items).IsOK());
  auto tableStats = std::make_shared<TableStats>();
  SSTable table(config, tableStats);
  ASSERT_TRUE(table.Open().IsOK());
  // Measured before any eviction, as the baseline the final checks return to.
  const uint64_t loaded = tableStats->BloomFilterMemUsed.load();

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> probers;
  for (int t = 0; t < 4; ++t) {
    probers.emplace_back([&, t] {
      // Stride 7 is coprime with 3000, so each thread cycles through every key, starting at its
      // own index.
      for (size_t i = static_cast<size_t>(t); !stop.load(); i = (i + 7) % items.size()) {
        bool mayExist = false;
        // A bloom filter never rejects a written key, so a false answer counts as a failure, as
        // does an error status.
        if (!table.KeyMayExist(items[i].key, &mayExist).IsOK() || !mayExist) failures++;
      }
    });
  }
  std::thread evictor([&] {
    for (int i = 0; i < 2000; ++i) {
      table.EvictMemory();
      std::this_thread::yield();
    }
    // Set only after the last eviction, so the probers run throughout the whole eviction loop.
    stop = true;
  });
  evictor.join();
  for (auto& t : probers) t.join();
  EXPECT_EQ(failures.load(), 0);

  bool mayExist = false;
  ASSERT_TRUE(table.KeyMayExist(items[0].key, &mayExist).IsOK());
  EXPECT_EQ(tableStats->BloomFilterMemUsed.load(), loaded);
  EXPECT_EQ(table.BloomFilterSize(), loaded);
}

// Many iterators over one table share the open-file cache and the block cache.
TEST(SSTableConcurrentTest, IteratorsShareTableAndCaches) {
  test::TempDir dir;
  BlockCache cache(64 << 10);  // small enough to evict while others read
  SSTableConfig config = configFor(dir.File("sstable.1.data"));
  config.BlockCache = &cache;
  config.CacheDataBlocks = true;
  auto items = makeItems(3000);
  ASSERT_TRUE(test::writeTable(config, items).IsOK());
  SSTable table(config);
  ASSERT_TRUE(table.Open().IsOK());

  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        auto it = table.NewIterator();
        size_t n = 0;
        for (it->SeekFirst(); it->Valid(); it->Next(), ++n) {
          if (it->GetKey().ToString() != items[n].key) failures++;
        }
        if (n != items.size() || !it->GetStatus().IsOK()) failures++;
        ReadBuffer buffer;
        for (size_t i = static_cast<size_t>(t); i < items.size(); i += 13) {
          it->Find(items[i].key, &buffer);
          if (!it->Valid() || it->GetValue().ToString() != items[i].value) failures++;
        }
        // Thread 0 evicts between its rounds while the other readers still hold iterators.
        if (t == 0) table.EvictMemory();
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace krill
