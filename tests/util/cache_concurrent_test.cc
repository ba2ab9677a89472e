#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "util/cache.h"

namespace krill {
namespace {

// Counts live objects so the test can tell that every object is freed exactly once.
struct Counters {
  std::atomic<int64_t> live{0};
  std::atomic<uint64_t> loads{0};
};

struct Object {
  Object(uint64_t key, Counters* counters) : key(key), counters(counters) { counters->live++; }
  ~Object() { counters->live--; }
  uint64_t key;
  Counters* counters;
  std::atomic<uint64_t> reads{0};
};

// Eight keys per group, groups 1..; charges 1 or 2 so evictions free different amounts.
struct Traits {
  Counters* counters = nullptr;

  static uint64_t Hash(const uint64_t& key) { return MixHash64(key); }
  static bool Equal(const uint64_t& a, const uint64_t& b) { return a == b; }
  static uint64_t Group(const uint64_t& key) { return key / 8 + 1; }
  static uint64_t Charge(const Object& object) { return 1 + object.key % 2; }

  std::pair<Status, std::unique_ptr<Object>> MakeObject(const uint64_t& key) {
    counters->loads++;
    return {Status(), std::make_unique<Object>(key, counters)};
  }
};

using Sharded = PartitionedCache<uint64_t, Object, Traits>;

// Threads acquire (cached and not), hold a few handles across other operations and
// touch them again, evict single keys, discard groups and change capacities, all on
// shards small enough that almost every miss evicts. Every handle must still hold its
// own key when read, and once the cache is gone every object must have been freed.
void stress(uint64_t shards, uint64_t shardCapacity) {
  constexpr int Threads = 8;
  constexpr int OpsPerThread = 20000;
  constexpr uint64_t Keys = 64;
  Counters counters;
  {
    Sharded cache(shards, shardCapacity, Traits{&counters});
    std::atomic<int> badValues{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand random(static_cast<uint32_t>(t + 1));
        std::vector<Sharded::ObjectHandle*> held;
        for (int i = 0; i < OpsPerThread; ++i) {
          const uint64_t key = random() % Keys;
          switch (random() % 16) {
            case 0:
              cache.EvictObject(key);
              break;
            case 1:
              cache.DiscardGroup(key / 8 + 1);
              break;
            case 2:
              cache.GetShard(key % shards).SetCapacity(random() % (shardCapacity + 2));
              break;
            case 3:
              // Read a held object again, as a reader that keeps it does.
              if (!held.empty()) cache.TouchObject(held[random() % held.size()], random() % 2 != 0);
              break;
            default: {
              auto [status, handle] = cache.AcquireObject(key, random() % 4 != 0);
              if (!status.IsOK() || handle->Value().key != key) {
                badValues++;
                break;
              }
              handle->Value().reads++;
              held.push_back(handle);
              break;
            }
          }
          // Keep up to four handles alive across other threads' evictions.
          while (held.size() > random() % 5) {
            Sharded::ObjectHandle* handle = held.back();
            held.pop_back();
            if (handle->Value().key != handle->Key()) badValues++;
            cache.ReleaseObject(handle);
          }
        }
        for (auto* handle : held) cache.ReleaseObject(handle);
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(badValues.load(), 0);
    EXPECT_GT(cache.GetMisses(), 0u);
  }
  EXPECT_EQ(counters.live.load(), 0);
  EXPECT_GT(counters.loads.load(), 0u);
}

TEST(CacheConcurrentTest, OneShardCapacityZero) { stress(1, 0); }
TEST(CacheConcurrentTest, OneShardCapacityTwo) { stress(1, 2); }
TEST(CacheConcurrentTest, FourShardsCapacityThree) { stress(4, 3); }

}  // namespace
}  // namespace krill
