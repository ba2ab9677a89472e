#include "util/cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace krill {
namespace {

// Records every load and every destruction, so a test sees exactly which objects an
// operation loaded and which it freed.
struct Recorder {
  std::mutex mutex;
  std::vector<int> loaded;
  std::vector<int> destroyed;
  std::set<int> failing;  // keys whose load fails
  uint64_t chargeOf = 1;

  std::vector<int> TakeLoaded() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(loaded, {});
  }
  std::vector<int> TakeDestroyed() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(destroyed, {});
  }
};

struct Object {
  Object(int key, uint64_t charge, Recorder* recorder) : key(key), charge(charge), recorder(recorder) {}
  ~Object() {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->destroyed.push_back(key);
  }
  int key;
  uint64_t charge;
  Recorder* recorder;
};

// Keys 100..199 form group 1, 200..299 group 2; keys below 100 belong to no group.
struct Traits {
  Recorder* recorder = nullptr;

  static uint64_t Hash(const int& key) { return static_cast<uint64_t>(key); }
  static bool Equal(const int& a, const int& b) { return a == b; }
  static uint64_t Group(const int& key) { return static_cast<uint64_t>(key / 100); }
  static uint64_t Charge(const Object& object) { return object.charge; }

  std::pair<Status, std::unique_ptr<Object>> MakeObject(const int& key) {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    if (recorder->failing.count(key)) {
      return {Status(Status::IOError, "load failed for " + std::to_string(key)), nullptr};
    }
    recorder->loaded.push_back(key);
    return {Status(), std::make_unique<Object>(key, recorder->chargeOf, recorder)};
  }
};

using TestCache = Cache<int, Object, Traits>;
using Handle = TestCache::ObjectHandle;

class CacheTest : public ::testing::Test {
 protected:
  Handle* Acquire(TestCache& cache, int key, bool cached = true) {
    auto [status, handle] = cache.AcquireObject(key, cached);
    EXPECT_TRUE(status.IsOK()) << status;
    EXPECT_NE(handle, nullptr);
    if (handle) {
      EXPECT_EQ(handle->Value().key, key);
    }
    return handle;
  }
  // Acquires and releases at once, so whatever the cache drops is destroyed now.
  void Touch(TestCache& cache, int key, bool cached = true) {
    if (Handle* handle = Acquire(cache, key, cached)) TestCache::ReleaseObject(handle);
  }

  Recorder recorder;
  Traits traits{&recorder};
};

using Ints = std::vector<int>;

TEST_F(CacheTest, EvictionOrder) {
  enum class Op { Get, GetUncached, Evict, Discard };
  struct Step {
    Op op;
    int key;  // the group for Discard
    Ints loaded;
    Ints destroyed;
  };
  // Capacity 3 objects of charge 1: a miss evicts while 3 or more are cached.
  const Step steps[] = {
      {Op::Get, 1, {1}, {}},
      {Op::Get, 2, {2}, {}},
      {Op::Get, 3, {3}, {}},
      {Op::Get, 1, {}, {}},      // hit: 1 becomes most recent
      {Op::Get, 4, {4}, {2}},    // least recent is 2, not 1
      {Op::GetUncached, 3, {}, {}},  // hit without caching: 3 stays least recent
      {Op::Get, 5, {5}, {3}},
      {Op::GetUncached, 6, {6}, {1, 6}},  // uncached miss still makes room, then dies at release
      {Op::Get, 7, {7}, {}},              // used was 2: nothing evicted
      {Op::Evict, 5, {}, {5}},
      {Op::Evict, 5, {}, {}},             // evicting an absent key does nothing
      {Op::Get, 101, {101}, {}},
      {Op::Get, 102, {102}, {4}},
      {Op::Discard, 0, {}, {}},           // group 0 is no group
      {Op::Discard, 1, {}, {}},           // deferred: nothing freed yet
      {Op::Get, 101, {}, {}},             // discarded objects still hit
      {Op::Get, 8, {8}, {101}},           // pending objects go before the LRU one (7)
      {Op::Get, 9, {9}, {102}},
      {Op::Get, 10, {10}, {7}},
      {Op::Discard, 2, {}, {}},           // an absent group
      {Op::Get, 201, {201}, {8}},
  };
  TestCache cache(3, traits);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    switch (step.op) {
      case Op::Get: Touch(cache, step.key); break;
      case Op::GetUncached: Touch(cache, step.key, false); break;
      case Op::Evict: cache.EvictObject(step.key); break;
      case Op::Discard: cache.DiscardGroup(static_cast<uint64_t>(step.key)); break;
    }
    EXPECT_EQ(recorder.TakeLoaded(), step.loaded) << "step " << i;
    EXPECT_EQ(recorder.TakeDestroyed(), step.destroyed) << "step " << i;
  }
  EXPECT_EQ(cache.GetUsed(), 3u);
}

// Keys that share their low bits (as every key of one shard of a partitioned cache
// does) make the key table grow well past its first size; every key stays findable and
// the recency order survives the growth.
TEST_F(CacheTest, KeyTableGrowsAndKeepsRecencyOrder) {
  TestCache cache(1000, traits);
  Ints keys;
  for (int i = 1; i <= 300; ++i) keys.push_back(i * 64);
  for (int key : keys) Touch(cache, key);
  EXPECT_EQ(recorder.TakeLoaded(), keys);
  EXPECT_GE(cache.BucketCount(), keys.size());
  for (int key : keys) {
    Handle* handle = cache.FindObject(key, false, false);
    ASSERT_NE(handle, nullptr) << key;
    EXPECT_EQ(handle->Value().key, key);
    TestCache::ReleaseObject(handle);
  }
  EXPECT_EQ(cache.GetHits(), keys.size());
  EXPECT_EQ(cache.GetMisses(), keys.size());

  // A hit on the most recent key leaves the order as it is; one on the oldest makes it
  // the most recent.
  Touch(cache, keys.back());
  Touch(cache, keys.front());
  EXPECT_TRUE(recorder.TakeLoaded().empty());
  cache.SetCapacity(0);
  Touch(cache, 1);
  Ints order(keys.begin() + 1, keys.end());
  order.push_back(keys.front());
  EXPECT_EQ(recorder.TakeDestroyed(), order);
  EXPECT_EQ(cache.GetUsed(), 1u);
}

TEST_F(CacheTest, SameKeySharesOneHandleThatOutlivesEviction) {
  TestCache cache(2, traits);
  Handle* first = Acquire(cache, 1);
  Handle* second = Acquire(cache, 1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(recorder.TakeLoaded(), Ints{1});

  Touch(cache, 2);
  Touch(cache, 3);  // evicts 1 under pressure while both references are out
  EXPECT_TRUE(recorder.TakeDestroyed().empty());
  EXPECT_EQ(first->Value().key, 1);

  TestCache::ReleaseObject(first);
  EXPECT_TRUE(recorder.TakeDestroyed().empty());
  TestCache::ReleaseObject(second);
  EXPECT_EQ(recorder.TakeDestroyed(), Ints{1});

  recorder.TakeLoaded();
  Touch(cache, 1);  // gone from the cache: loads again
  EXPECT_EQ(recorder.TakeLoaded(), Ints{1});
}

// A reader that keeps a handle and reads its object again touches the handle instead of
// looking the key up: the same hit, the same move to the most recent end (or none, when
// it asks for none), and no count at all once the object has left the cache.
TEST_F(CacheTest, TouchingAHeldHandleCountsAsFindingIt) {
  TestCache cache(3, traits);
  Handle* held = Acquire(cache, 1);
  Touch(cache, 2);
  Touch(cache, 3);
  EXPECT_EQ(cache.GetHits(), 0u);
  EXPECT_EQ(cache.GetMisses(), 3u);

  EXPECT_TRUE(cache.TouchObject(held, true));
  EXPECT_EQ(cache.GetHits(), 1u);
  EXPECT_EQ(cache.GetMisses(), 3u);
  Touch(cache, 4);  // the least recent is now 2, not the touched 1
  EXPECT_EQ(recorder.TakeDestroyed(), Ints{2});

  Handle* three = Acquire(cache, 3, false);  // a hit that leaves 3 the least recent
  EXPECT_TRUE(cache.TouchObject(three, false));
  EXPECT_EQ(cache.GetHits(), 3u);
  Touch(cache, 5);
  EXPECT_TRUE(recorder.TakeDestroyed().empty()) << "3 is still held";
  TestCache::ReleaseObject(three);
  EXPECT_EQ(recorder.TakeDestroyed(), Ints{3});

  cache.EvictObject(1);
  EXPECT_FALSE(cache.TouchObject(held, true));
  EXPECT_EQ(cache.GetHits(), 3u);
  EXPECT_EQ(cache.GetMisses(), 5u);
  EXPECT_EQ(held->Value().key, 1);
  TestCache::ReleaseObject(held);
  EXPECT_EQ(recorder.TakeDestroyed(), Ints{1});
  recorder.TakeLoaded();
  Touch(cache, 1);  // looked up anew: loaded again
  EXPECT_EQ(recorder.TakeLoaded(), Ints{1});
}

TEST_F(CacheTest, UncachedAcquisitionIsTheCallersAlone) {
  TestCache cache(10, traits);
  Handle* handle = Acquire(cache, 1, false);
  EXPECT_EQ(cache.GetUsed(), 0u);
  Handle* again = Acquire(cache, 1, false);
  EXPECT_NE(handle, again);
  EXPECT_EQ(recorder.TakeLoaded(), (Ints{1, 1}));

  cache.EvictObject(1);  // not findable, so nothing to evict
  TestCache::ReleaseObject(handle);
  EXPECT_EQ(recorder.TakeDestroyed(), Ints{1});
  TestCache::ReleaseObject(again);
  EXPECT_EQ(recorder.TakeDestroyed(), Ints{1});
  EXPECT_EQ(cache.GetUsed(), 0u);
  EXPECT_EQ(cache.GetMisses(), 2u);
  EXPECT_EQ(cache.GetHits(), 0u);
}

TEST_F(CacheTest, FailedLoadCachesNothing) {
  TestCache cache(10, traits);
  recorder.failing.insert(1);
  auto [status, handle] = cache.AcquireObject(1, true);
  EXPECT_EQ(status.ErrorCode(), Status::IOError);
  EXPECT_EQ(status.Message(), "load failed for 1");
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(cache.GetUsed(), 0u);

  recorder.failing.clear();
  Touch(cache, 1);
  EXPECT_EQ(recorder.TakeLoaded(), Ints{1});
}

// A zero target with nothing cached used to spin forever (or pop an empty list).
TEST_F(CacheTest, ZeroCapacityWithEmptyShardTerminates) {
  TestCache cache(0, traits);
  Touch(cache, 1);
  EXPECT_EQ(cache.GetUsed(), 1u);
  Touch(cache, 2);  // the next miss drops what capacity 0 kept
  EXPECT_EQ(recorder.TakeDestroyed(), Ints{1});

  // Zero-charge objects leave used at 0, so "used >= 0" holds with both lists empty.
  recorder.chargeOf = 0;
  TestCache zeroCharge(0, traits);
  Touch(zeroCharge, 1);
  Touch(zeroCharge, 2);
  Touch(zeroCharge, 3);
  EXPECT_EQ(zeroCharge.GetUsed(), 0u);
}

TEST_F(CacheTest, CapacityChangeAppliesAtTheNextMiss) {
  TestCache cache(10, traits);
  for (int key = 1; key <= 5; ++key) Touch(cache, key);
  recorder.TakeDestroyed();
  cache.SetCapacity(2);
  EXPECT_EQ(cache.GetCapacity(), 2u);
  EXPECT_TRUE(recorder.TakeDestroyed().empty());
  Touch(cache, 6);
  EXPECT_EQ(recorder.TakeDestroyed(), (Ints{1, 2, 3, 4}));
  EXPECT_EQ(cache.GetUsed(), 2u);
}

// Idle objects (pending ones included) are destroyed at once; acquired ones stay cached
// and findable. The Try form does the same when no other thread holds the shard.
TEST_F(CacheTest, EvictIdleObjectsFreesOnlyWhatNobodyHolds) {
  for (bool tryForm : {false, true}) {
    SCOPED_TRACE(tryForm ? "TryEvictIdleObjects" : "EvictIdleObjects");
    TestCache cache(10, traits);
    Touch(cache, 1);
    Touch(cache, 101);
    Handle* held = Acquire(cache, 2);
    cache.DiscardGroup(1);
    recorder.TakeLoaded();
    EXPECT_EQ(tryForm ? cache.TryEvictIdleObjects() : cache.EvictIdleObjects(), 2u);
    EXPECT_EQ(recorder.TakeDestroyed(), (Ints{1, 101}));
    EXPECT_EQ(cache.GetUsed(), 1u);
    TestCache::ReleaseObject(held);
    Touch(cache, 2);  // still cached: a hit
    EXPECT_EQ(recorder.TakeLoaded(), Ints{});
    EXPECT_EQ(cache.EvictIdleObjects(), 1u);
    EXPECT_EQ(recorder.TakeDestroyed(), Ints{2});
  }
}

TEST_F(CacheTest, DestructorFreesCachedObjectsButNotAcquiredOnes) {
  Handle* held = nullptr;
  {
    TestCache cache(10, traits);
    Touch(cache, 1);
    Touch(cache, 101);
    held = Acquire(cache, 2);
    cache.DiscardGroup(1);
  }
  EXPECT_EQ(recorder.TakeDestroyed(), (Ints{101, 1}));  // pending first
  EXPECT_EQ(held->Value().key, 2);
  TestCache::ReleaseObject(held);
  EXPECT_EQ(recorder.TakeDestroyed(), Ints{2});
}

TEST_F(CacheTest, PartitionedCacheSpreadsKeysAndDiscardsGroupsInEveryShard) {
  PartitionedCache<int, Object, Traits> cache(4, 10, traits);
  EXPECT_EQ(cache.ShardCount(), 4u);
  for (int key = 100; key < 108; ++key) {
    EXPECT_EQ(cache.ShardIndex(key), static_cast<uint64_t>(key % 4));
    auto [status, handle] = cache.AcquireObject(key, true);
    ASSERT_TRUE(status.IsOK());
    cache.ReleaseObject(handle);
  }
  for (uint64_t shard = 0; shard < 4; ++shard) EXPECT_EQ(cache.GetShard(shard).GetUsed(), 2u);
  EXPECT_EQ(cache.GetUsed(), 8u);
  EXPECT_EQ(cache.GetMisses(), 8u);

  cache.DiscardGroup(1);
  for (uint64_t shard = 0; shard < 4; ++shard) cache.GetShard(shard).SetCapacity(1);
  for (int key = 0; key < 4; ++key) {
    auto [status, handle] = cache.AcquireObject(key, true);
    ASSERT_TRUE(status.IsOK());
    cache.ReleaseObject(handle);
  }
  std::vector<int> destroyed = recorder.TakeDestroyed();
  EXPECT_EQ(std::set<int>(destroyed.begin(), destroyed.end()),
            (std::set<int>{100, 101, 102, 103, 104, 105, 106, 107}));
  EXPECT_EQ(cache.GetUsed(), 4u);
}

TEST(MixHash64Test, AlignedInputsSpreadOverLowBits) {
  std::set<uint64_t> lowBits;
  for (uint64_t offset = 0; offset < 64 * 4096; offset += 4096) lowBits.insert(MixHash64(offset) % 64);
  EXPECT_GT(lowBits.size(), 32u);
}

}  // namespace
}  // namespace krill
