#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libkrill/status.h"
#include "util/murmurhash.h"

namespace krill {

// Mixes a 64-bit key so that keys differing only in high bits (aligned offsets) still
// land in different shards and buckets.
inline uint64_t MixHash64(uint64_t h) { return fmix64(h); }

// One shard of a reference-counted LRU cache of objects of type V keyed by K.
//
// Traits supplies what differs per instantiation:
//   static uint64_t Hash(const K&);
//   static bool Equal(const K&, const K&);
//   static uint64_t Group(const K&);          // 0: the key belongs to no group
//   static uint64_t Charge(const V&);
//   std::pair<Status, std::unique_ptr<V>> MakeObject(const K&);   // the load
//
// Every loaded object lives in an ObjectHandle shared by the cache (one reference
// while cached) and by its acquirers (one reference each); the value is destroyed at
// the last release, so an evicted object stays usable by whoever still holds it.
//
// Thread safety: all operations may be called from any thread. One mutex guards the
// lists and maps and is held while a missing object is loaded, so concurrent requests
// for one key wait for the load and then hit. Reference counts, used, capacity and the
// counters are atomics; a handle's value is read without the mutex, kept alive by the
// reader's reference.
template <typename K, typename V, typename Traits>
class Cache {
 public:
  class ObjectHandle {
   public:
    const K& Key() const { return key; }
    V& Value() const { return *value; }

   private:
    friend class Cache;
    enum class Membership { None, Group, Pending };

    explicit ObjectHandle(const K& k) : key(k) {}

    K key;
    std::atomic<uint64_t> refcount{0};
    std::unique_ptr<V> value;
    uint64_t charge = 0;
    // Where the handle sits while cached: its position in the LRU list, and in either
    // its group's list or the pending-evict list (membership says which).
    typename std::list<ObjectHandle*>::iterator lruPos;
    Membership membership = Membership::None;
    typename std::list<ObjectHandle*>::iterator groupPos;
  };

  explicit Cache(uint64_t capacity = 0, Traits traits = Traits())
      : traits(std::move(traits)), capacity(capacity) {}

  // Evicts every cached object, pending ones first; objects still acquired survive
  // until their last release.
  ~Cache() {
    std::lock_guard<std::mutex> lock(mutex);
    while (!pending.empty()) evict(pending.front());
    while (!lru.empty()) evict(lru.front());
  }

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Finds or loads the object of `key`. With `cache` false a missing object is loaded
  // for the caller alone: it is not charged, not findable and dies at its release.
  // On success the caller holds one reference, to be dropped with ReleaseObject.
  std::pair<Status, ObjectHandle*> AcquireObject(const K& key, bool cache) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = keyMap.find(key);
    if (found != keyMap.end()) {
      hits.fetch_add(1, std::memory_order_relaxed);
      ObjectHandle* handle = *found->second;
      if (cache) lru.splice(lru.end(), lru, found->second);
      handle->refcount.fetch_add(1, std::memory_order_relaxed);
      return {Status(), handle};
    }

    tryEvictObjects(capacity.load(std::memory_order_relaxed));
    auto [status, value] = traits.MakeObject(key);
    if (!status.IsOK()) return {std::move(status), nullptr};
    assert(value != nullptr);

    auto* handle = new ObjectHandle(key);
    handle->value = std::move(value);
    if (cache) insert(handle);
    misses.fetch_add(1, std::memory_order_relaxed);
    handle->refcount.fetch_add(1, std::memory_order_relaxed);
    return {Status(), handle};
  }

  // Finds a cached object without loading a missing one. A hit counts and, with
  // `touch`, becomes the most recently used, as in AcquireObject; the caller then holds
  // one reference. A miss returns null and is counted only with `countMiss`, for a
  // caller that reads the object itself rather than asking AcquireObject, which counts
  // its own misses.
  ObjectHandle* FindObject(const K& key, bool touch, bool countMiss) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = keyMap.find(key);
    if (found == keyMap.end()) {
      if (countMiss) misses.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    hits.fetch_add(1, std::memory_order_relaxed);
    ObjectHandle* handle = *found->second;
    if (touch) lru.splice(lru.end(), lru, found->second);
    handle->refcount.fetch_add(1, std::memory_order_relaxed);
    return handle;
  }

  // Drops one reference; the last one destroys the value and the handle. Needs no
  // shard: the cache's own reference is only dropped under the mutex at eviction.
  static void ReleaseObject(ObjectHandle* handle) {
    if (handle->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete handle;
  }

  void EvictObject(const K& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = keyMap.find(key);
    if (found != keyMap.end()) evict(*found->second);
  }

  // Marks every object of the group for eviction ahead of all others. They stay
  // cached (and keep hitting) until the next miss that finds the shard full, so
  // dropping a file's blocks costs one list splice.
  void DiscardGroup(uint64_t group) {
    if (group == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = groups.find(group);
    if (found == groups.end()) return;
    for (ObjectHandle* handle : found->second) {
      handle->membership = ObjectHandle::Membership::Pending;
    }
    pending.splice(pending.end(), found->second);
    groups.erase(found);
  }

  void SetCapacity(uint64_t bytes) { capacity.store(bytes, std::memory_order_relaxed); }
  uint64_t GetCapacity() const { return capacity.load(std::memory_order_relaxed); }
  uint64_t GetUsed() const { return used.load(std::memory_order_relaxed); }
  uint64_t GetHits() const { return hits.load(std::memory_order_relaxed); }
  uint64_t GetMisses() const { return misses.load(std::memory_order_relaxed); }

 private:
  struct KeyHash {
    size_t operator()(const K& key) const { return static_cast<size_t>(Traits::Hash(key)); }
  };
  struct KeyEqual {
    bool operator()(const K& a, const K& b) const { return Traits::Equal(a, b); }
  };
  using HandleList = std::list<ObjectHandle*>;

  // REQUIRES: mutex held. Evicts pending objects first, then the least recently used,
  // until used drops below target. Stops when nothing is left, so a target of 0 with
  // an empty shard returns at once.
  void tryEvictObjects(uint64_t target) {
    while (used.load(std::memory_order_relaxed) >= target && !pending.empty()) {
      evict(pending.front());
    }
    while (used.load(std::memory_order_relaxed) >= target && !lru.empty()) {
      evict(lru.front());
    }
  }

  // REQUIRES: mutex held. Takes the cache's reference and makes the handle findable.
  void insert(ObjectHandle* handle) {
    handle->refcount.fetch_add(1, std::memory_order_relaxed);
    handle->charge = Traits::Charge(*handle->value);
    const uint64_t group = Traits::Group(handle->key);
    if (group != 0) {
      HandleList& members = groups[group];
      handle->groupPos = members.insert(members.end(), handle);
      handle->membership = ObjectHandle::Membership::Group;
    }
    used.fetch_add(handle->charge, std::memory_order_relaxed);
    handle->lruPos = lru.insert(lru.end(), handle);
    keyMap.emplace(handle->key, handle->lruPos);
  }

  // REQUIRES: mutex held and the handle cached.
  void evict(ObjectHandle* handle) {
    switch (handle->membership) {
      case ObjectHandle::Membership::Group: {
        auto found = groups.find(Traits::Group(handle->key));
        assert(found != groups.end());
        found->second.erase(handle->groupPos);
        if (found->second.empty()) groups.erase(found);
        break;
      }
      case ObjectHandle::Membership::Pending:
        pending.erase(handle->groupPos);
        break;
      case ObjectHandle::Membership::None:
        break;
    }
    handle->membership = ObjectHandle::Membership::None;
    keyMap.erase(handle->key);
    lru.erase(handle->lruPos);
    used.fetch_sub(handle->charge, std::memory_order_relaxed);
    ReleaseObject(handle);
  }

  Traits traits;
  std::mutex mutex;
  HandleList lru;  // least recently used first
  std::unordered_map<K, typename HandleList::iterator, KeyHash, KeyEqual> keyMap;
  std::unordered_map<uint64_t, HandleList> groups;
  HandleList pending;
  std::atomic<uint64_t> capacity;
  std::atomic<uint64_t> used{0};
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
};

// A Cache split into independently locked shards; a key's shard is its hash modulo
// the shard count, chosen without locking. Thread safety as for Cache.
template <typename K, typename V, typename Traits>
class PartitionedCache {
 public:
  using Shard = Cache<K, V, Traits>;
  using ObjectHandle = typename Shard::ObjectHandle;
  static constexpr uint64_t DefaultShardCount = 64;

  explicit PartitionedCache(uint64_t shardCount = DefaultShardCount, uint64_t shardCapacity = 0,
                            const Traits& traits = Traits())
      : shardCount(shardCount) {
    assert(shardCount > 0);
    shards.reserve(shardCount);
    for (uint64_t i = 0; i < shardCount; ++i) {
      shards.push_back(std::make_unique<Shard>(shardCapacity, traits));
    }
  }

  PartitionedCache(const PartitionedCache&) = delete;
  PartitionedCache& operator=(const PartitionedCache&) = delete;

  std::pair<Status, ObjectHandle*> AcquireObject(const K& key, bool cache) {
    return shards[ShardIndex(key)]->AcquireObject(key, cache);
  }
  ObjectHandle* FindObject(const K& key, bool touch, bool countMiss) {
    return shards[ShardIndex(key)]->FindObject(key, touch, countMiss);
  }
  static void ReleaseObject(ObjectHandle* handle) { Shard::ReleaseObject(handle); }
  void EvictObject(const K& key) { shards[ShardIndex(key)]->EvictObject(key); }
  // A group's objects may sit in any shard.
  void DiscardGroup(uint64_t group) {
    for (auto& shard : shards) shard->DiscardGroup(group);
  }

  uint64_t ShardIndex(const K& key) const { return Traits::Hash(key) % shardCount; }
  uint64_t ShardCount() const { return shardCount; }
  Shard& GetShard(uint64_t index) { return *shards[index]; }

  // Sums over all shards.
  uint64_t GetUsed() const { return sum(&Shard::GetUsed); }
  uint64_t GetHits() const { return sum(&Shard::GetHits); }
  uint64_t GetMisses() const { return sum(&Shard::GetMisses); }

 private:
  uint64_t sum(uint64_t (Shard::*counter)() const) const {
    uint64_t total = 0;
    for (const auto& shard : shards) total += ((*shard).*counter)();
    return total;
  }

  uint64_t shardCount;
  std::vector<std::unique_ptr<Shard>> shards;
};

}  // namespace krill
