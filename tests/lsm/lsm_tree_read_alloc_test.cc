// A point lookup allocates nothing once its buffer is set up and the caches are warm,
// also when it reads tables: counted through the replaced global operator new of
// support/counting_new.h, which is why this file is a program of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "lsm/block_cache.h"
#include "lsm/lsm_tree.h"
#include "lsm_tree_test_util.h"
#include "support/counting_new.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using test::AllocationCount;

constexpr int kTables = 3;
constexpr int kKeysPerTable = 3000;

// Table t holds the user keys whose number is t modulo kTables, so hits spread over
// every table; odd numbers are never written and are the misses.
std::string userKey(int n) {
  char text[24];
  std::snprintf(text, sizeof(text), "key-%08d", n);
  return text;
}

std::string valueOf(int n) { return "value-" + std::to_string(n) + std::string(80, 'v'); }

struct Case {
  const char* name;
  bool blockCache;
  bool cacheDataBlocks;
  bool compression;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LookupAllocationTest : public ::testing::TestWithParam<Case> {};

TEST_P(LookupAllocationTest, WarmTableLookupsAllocateNothing) {
  const Case& c = GetParam();
  test::TempDir dir;
  BlockCache cache(64 << 20);
  LSMTreeConfig config = test::TestTreeConfig(dir.Path());
  config.UseCompression = c.compression;
  // Small blocks give the tables an index level between the root and the data.
  config.SSTableDataBlockSize = 1024;
  if (c.blockCache) {
    config.BlockCache = &cache;
    config.CacheDataBlocks = c.cacheDataBlocks;
  }
  LSMTree tree(config);
  for (int t = 0; t < kTables; ++t) {
    ASSERT_TRUE(tree.BeginTxn().IsOK());
    for (int i = 0; i < kKeysPerTable; ++i) {
      int n = 2 * (i * kTables + t);
      ASSERT_TRUE(tree.Do(Operation::Update, userKey(n), valueOf(n)).IsOK());
    }
    tree.EndTxn();
    tree.Flush(FlushMode::SyncRegular, true, nullptr);
  }
  ASSERT_EQ(LSMTreeTestAccess::Picture(tree)->levels[0]->tables.size(), static_cast<size_t>(kTables));

  std::vector<std::string> hits;
  std::vector<std::string> expected;
  std::vector<std::string> misses;
  for (int n = 0; n < 2 * kTables * kKeysPerTable; n += 2 * 7) {
    hits.push_back(userKey(n));
    expected.push_back(valueOf(n));
    misses.push_back(userKey(n + 1));
  }

  LookupBuffer buffer;
  std::shared_ptr<Snapshot> latest;
  Slice value;
  bool found = false;
  // The warm-up: the buffer's reader and arrays, the thread's read buffer, the block
  // cache and the bloom filters.
  for (const auto* keys : {&hits, &misses}) {
    for (const auto& key : *keys) ASSERT_TRUE(tree.Get(key, latest, buffer, value, found, false).IsOK());
  }

  for (bool hit : {true, false}) {
    SCOPED_TRACE(hit ? "hits" : "misses");
    const std::vector<std::string>& keys = hit ? hits : misses;
    uint64_t wrong = 0;
    uint64_t dataBlocksRead = 0;
    uint64_t made = 0;
    {
      AllocationCount allocations;
      for (size_t i = 0; i < keys.size(); ++i) {
        Status s = tree.Get(keys[i], latest, buffer, value, found, false);
        if (!s.IsOK() || found != hit || (hit && value.View() != expected[i])) ++wrong;
        if (hit) dataBlocksRead += buffer.stats.NDataBlockReads;
      }
      made = allocations.Made();
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(made, 0u) << made << " allocations in " << keys.size() << " lookups";
    if (hit) {
      EXPECT_EQ(dataBlocksRead, keys.size()) << "every hit ends in a table, on one of its data blocks";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ReadPaths, LookupAllocationTest,
    ::testing::Values(Case{"NoBlockCache", false, false, false}, Case{"NoBlockCacheCompressed", false, false, true},
                      Case{"BlockCache", true, true, false}, Case{"BlockCacheCompressed", true, true, true},
                      // The engine's sequence index: index blocks cached, data blocks read from the file.
                      Case{"BlockCacheIndexOnly", true, false, false},
                      Case{"BlockCacheIndexOnlyCompressed", true, false, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krill
