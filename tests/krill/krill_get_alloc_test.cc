// A point read through the facade allocates nothing once its fetch buffers are set up
// and the caches are warm, for inline and separated values, hits and misses, read from
// tables: counted through the replaced global operator new of support/counting_new.h,
// which is why this file is a program of its own.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tests/krill/krill_test_util.h"
#include "libkrill/krill.h"
#include "lsm/block_cache.h"
#include "support/counting_new.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using test::AllocationCount;

constexpr int kDocuments = 4000;

std::string userKey(int n) {
  char text[24];
  std::snprintf(text, sizeof(text), "key-%08d", n);
  return text;
}

// Even documents are short and stay inline, odd ones are separated into the sequence
// index; numbers at or past kDocuments are never written and are the misses.
std::string valueOf(int n) {
  std::string value = n % 2 == 0 ? "v" : "value-";
  value += std::to_string(n);
  if (n % 2 != 0) value.append(200, 's');
  return value;
}

TEST(KrillGetAllocationTest, WarmGetsFromTablesAllocateNothing) {
  test::TempDir dir;
  Krill::Config config = test::engineConfig(dir.Path());
  config.EnableBlockCache = true;
  Krill krill(config);
  ASSERT_TRUE(krill.Open().IsOK());
  ASSERT_TRUE(krill.CreateKVStore(1, 1).IsOK());
  // One sync only: more tables would let a compaction replace them behind the warm-up,
  // and loading the new tables' blocks into the cache is the cache's allocation.
  constexpr int kBatches = 2;
  uint64_t seqno = 0;
  for (int b = 0; b < kBatches; ++b) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill.NewCommitBatch(1, batch, 1).IsOK());
    for (int n = b; n < kDocuments; n += kBatches) {
      ASSERT_TRUE(batch->Set(userKey(n), test::metaOf(++seqno), valueOf(n)).IsOK());
    }
    ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
  }
  ASSERT_TRUE(krill.Sync().IsOK());
  // The budget sizes the cache to the tables' index blocks, so data blocks come and go;
  // loading an evicted block is the cache's allocation, not the read's. Room for every
  // block keeps the count to what Get itself does.
  BlockCache& cache = *KrillTestAccess::Impl(krill).resources->blockCache;
  for (uint64_t i = 0; i < cache.ShardCount(); ++i) cache.GetShard(i).SetCapacity(64u << 20);

  struct Lookup {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> values;
    bool hit;
  };
  std::vector<Lookup> lookups{{"inline hits", {}, {}, true},
                              {"separated hits", {}, {}, true},
                              {"misses", {}, {}, false}};
  for (int n = 0; n < kDocuments; n += 7) {
    Lookup& lookup = lookups[n % 2 == 0 ? 0 : 1];
    lookup.keys.push_back(userKey(n));
    lookup.values.push_back(valueOf(n));
    lookups[2].keys.push_back(userKey(kDocuments + n));
  }

  Krill::FetchBuffer keyBuf;
  Krill::FetchBuffer seqBuf;
  Slice meta;
  Slice value;
  bool found = false;
  // The warm-up: the buffers' readers and arrays, the thread's read buffer, the block
  // cache and the bloom filters.
  for (const Lookup& lookup : lookups) {
    for (const auto& key : lookup.keys) ASSERT_TRUE(krill.Get(1, key, keyBuf, seqBuf, meta, value, found).IsOK());
  }

  for (const Lookup& lookup : lookups) {
    SCOPED_TRACE(lookup.name);
    uint64_t wrong = 0;
    uint64_t made = 0;
    {
      AllocationCount allocations;
      for (size_t i = 0; i < lookup.keys.size(); ++i) {
        Status s = krill.Get(1, lookup.keys[i], keyBuf, seqBuf, meta, value, found);
        if (!s.IsOK() || found != lookup.hit || (lookup.hit && value.View() != lookup.values[i])) ++wrong;
      }
      made = allocations.Made();
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(made, 0u) << made << " allocations in " << lookup.keys.size() << " gets";
  }
}

}  // namespace
}  // namespace krill
