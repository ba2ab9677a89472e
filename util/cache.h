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
    uint64_t Hash() const { return hash; }

   private:
    friend class Cache;
    enum class Membership { None, Group, Pending };

    explicit ObjectHandle(const K& k) : key(k) {}

    K key;
    std::atomic<uint64_t> refcount{0};
    std::unique_ptr<V> value;
    uint64_t charge = 0;
    // The key's hash, kept so that probes and table growth never hash again, and the
    // next handle in the same bucket of the key table.
    uint64_t hash = 0;
    ObjectHandle* nextInBucket = nullptr;
    // Where the handle sits while cached: its neighbours in the LRU list (linked
    // through the handles themselves, so a hit moves it without touching a list node
    // elsewhere in memory), and its position in either its group's list or the
    // pending-evict list (membership says which).
    ObjectHandle* lruPrev = nullptr;
    ObjectHandle* lruNext = nullptr;
    Membership membership = Membership::None;
    typename std::list<ObjectHandle*>::iterator groupPos;
    // Held by the cache: from its insertion to its eviction.
    bool cached = false;
  };

  explicit Cache(uint64_t capacity = 0, Traits traits = Traits())
      : traits(std::move(traits)), capacity(capacity) {}

  // Evicts every cached object, pending ones first; objects still acquired survive
  // until their last release.
  ~Cache() {
    std::lock_guard<std::mutex> lock(mutex);
    while (!pending.empty()) evict(pending.front());
    while (!lruEmpty()) evict(lruFront());
  }

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Finds or loads the object of `key`. With `cache` false a missing object is loaded
  // for the caller alone: it is not charged, not findable and dies at its release.
  // On success the caller holds one reference, to be dropped with ReleaseObject.
  std::pair<Status, ObjectHandle*> AcquireObject(const K& key, bool cache) {
    return AcquireObject(key, Traits::Hash(key), cache);
  }
  // The same, for a caller that has hashed the key already. REQUIRES: hash is
  // Traits::Hash(key).
  std::pair<Status, ObjectHandle*> AcquireObject(const K& key, uint64_t hash, bool cache) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ObjectHandle* handle = find(key, hash)) {
      hits.fetch_add(1, std::memory_order_relaxed);
      if (cache) touch(handle);
      handle->refcount.fetch_add(1, std::memory_order_relaxed);
      return {Status(), handle};
    }

    tryEvictObjects(capacity.load(std::memory_order_relaxed));
    auto [status, value] = traits.MakeObject(key);
    if (!status.IsOK()) return {std::move(status), nullptr};
    assert(value != nullptr);

    auto* handle = new ObjectHandle(key);
    handle->value = std::move(value);
    handle->hash = hash;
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
  ObjectHandle* FindObject(const K& key, bool touchIt, bool countMiss) {
    return FindObject(key, Traits::Hash(key), touchIt, countMiss);
  }
  // The same, for a caller that has hashed the key already. REQUIRES: hash is
  // Traits::Hash(key).
  ObjectHandle* FindObject(const K& key, uint64_t hash, bool touchIt, bool countMiss) {
    std::lock_guard<std::mutex> lock(mutex);
    ObjectHandle* handle = find(key, hash);
    if (handle == nullptr) {
      if (countMiss) misses.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    hits.fetch_add(1, std::memory_order_relaxed);
    if (touchIt) touch(handle);
    handle->refcount.fetch_add(1, std::memory_order_relaxed);
    return handle;
  }

  // For a caller that holds `handle` and reads its object again: counts the read as
  // FindObject of its key would, without looking the key up. While the object is
  // cached that is a hit, and with `touch` the object becomes the most recently used;
  // returns true. Once it has been evicted, counts nothing and returns false: the
  // caller looks the key up anew, which finds a miss or the object loaded since.
  // REQUIRES: this cache gave the caller the handle.
  bool TouchObject(ObjectHandle* handle, bool touchIt) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!handle->cached) return false;
    hits.fetch_add(1, std::memory_order_relaxed);
    if (touchIt) touch(handle);
    return true;
  }

  // Counts a miss that needs no lookup: for a caller that knows the object is not
  // cached and reads it itself, as FindObject with `countMiss` would count it.
  void CountMiss() { misses.fetch_add(1, std::memory_order_relaxed); }

  // Drops one reference; the last one destroys the value and the handle. Needs no
  // shard: the cache's own reference is only dropped under the mutex at eviction.
  static void ReleaseObject(ObjectHandle* handle) {
    if (handle->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete handle;
  }

  void EvictObject(const K& key) { EvictObject(key, Traits::Hash(key)); }
  void EvictObject(const K& key, uint64_t hash) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ObjectHandle* handle = find(key, hash)) evict(handle);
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

  // Evicts every cached object that nobody has acquired (the cache holds its only
  // reference), so that its value is destroyed now; objects in use stay. Returns how
  // many were evicted. The Try form skips the shard, returning 0, when another thread
  // holds its mutex; the Locked form is for a load (Traits::MakeObject) of this shard,
  // whose mutex the caller already holds.
  uint64_t EvictIdleObjects() {
    std::lock_guard<std::mutex> lock(mutex);
    return evictIdle();
  }
  uint64_t TryEvictIdleObjects() {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    return lock.owns_lock() ? evictIdle() : 0;
  }
  uint64_t EvictIdleObjectsLocked() { return evictIdle(); }

  void SetCapacity(uint64_t bytes) { capacity.store(bytes, std::memory_order_relaxed); }
  uint64_t GetCapacity() const { return capacity.load(std::memory_order_relaxed); }
  uint64_t GetUsed() const { return used.load(std::memory_order_relaxed); }
  uint64_t GetHits() const { return hits.load(std::memory_order_relaxed); }
  uint64_t GetMisses() const { return misses.load(std::memory_order_relaxed); }
  // Buckets of the key table; it doubles as the shard fills.
  uint64_t BucketCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return buckets.size();
  }

 private:
  using HandleList = std::list<ObjectHandle*>;
  static constexpr unsigned InitialBucketBits = 4;

  // The bucket of a hash: the top bits of a multiplicative mix. The shard was picked by
  // the hash's low bits, which every key of this shard shares, and a product's top bits
  // depend on all of the hash's bits. No division on the lookup path.
  uint64_t bucketOf(uint64_t hash) const { return (hash * 0x9E3779B97F4A7C15ull) >> (64 - bucketBits); }

  // REQUIRES: mutex held.
  ObjectHandle* find(const K& key, uint64_t hash) const {
    for (ObjectHandle* handle = buckets[bucketOf(hash)]; handle != nullptr; handle = handle->nextInBucket) {
      if (handle->hash == hash && Traits::Equal(handle->key, key)) return handle;
    }
    return nullptr;
  }

  // REQUIRES: mutex held and the handle cached. Makes it the most recently used; one
  // that already is stays where it is.
  void touch(ObjectHandle* handle) {
    if (handle->lruNext == nullptr) return;
    lruUnlink(handle);
    lruAppend(handle);
  }

  // The LRU list: least recently used at the head, most recently used at the tail, whose
  // next link is null. REQUIRES for all: mutex held.
  bool lruEmpty() const { return lruHead == nullptr; }
  ObjectHandle* lruFront() const { return lruHead; }
  void lruAppend(ObjectHandle* handle) {
    handle->lruPrev = lruTail;
    handle->lruNext = nullptr;
    if (lruTail != nullptr) {
      lruTail->lruNext = handle;
    } else {
      lruHead = handle;
    }
    lruTail = handle;
  }
  void lruUnlink(ObjectHandle* handle) {
    if (handle->lruPrev != nullptr) {
      handle->lruPrev->lruNext = handle->lruNext;
    } else {
      lruHead = handle->lruNext;
    }
    if (handle->lruNext != nullptr) {
      handle->lruNext->lruPrev = handle->lruPrev;
    } else {
      lruTail = handle->lruPrev;
    }
    handle->lruPrev = nullptr;
    handle->lruNext = nullptr;
  }

  // REQUIRES: mutex held. Doubles the key table once it holds a handle per two
  // buckets: every handle a probe passes is a likely cache miss, and at this load a hit
  // passes 1.25 handles on average, a miss (the sequence index's data blocks, never
  // cached, miss on every read) half of one.
  void addToTable(ObjectHandle* handle) {
    if (2 * tableCount >= buckets.size()) {
      std::vector<ObjectHandle*> previous =
          std::exchange(buckets, std::vector<ObjectHandle*>(std::size_t{2} * buckets.size(), nullptr));
      ++bucketBits;
      for (ObjectHandle* chain : previous) {
        while (chain != nullptr) {
          ObjectHandle* next = chain->nextInBucket;
          ObjectHandle*& head = buckets[bucketOf(chain->hash)];
          chain->nextInBucket = head;
          head = chain;
          chain = next;
        }
      }
    }
    ObjectHandle*& head = buckets[bucketOf(handle->hash)];
    handle->nextInBucket = head;
    head = handle;
    ++tableCount;
  }

  // REQUIRES: mutex held and the handle in the key table.
  void removeFromTable(ObjectHandle* handle) {
    ObjectHandle** link = &buckets[bucketOf(handle->hash)];
    while (*link != handle) {
      assert(*link != nullptr);
      link = &(*link)->nextInBucket;
    }
    *link = handle->nextInBucket;
    handle->nextInBucket = nullptr;
    --tableCount;
  }

  // REQUIRES: mutex held. Evicts pending objects first, then the least recently used,
  // until used drops below target. Stops when nothing is left, so a target of 0 with
  // an empty shard returns at once.
  void tryEvictObjects(uint64_t target) {
    while (used.load(std::memory_order_relaxed) >= target && !pending.empty()) {
      evict(pending.front());
    }
    while (used.load(std::memory_order_relaxed) >= target && !lruEmpty()) {
      evict(lruFront());
    }
  }

  // REQUIRES: mutex held. Acquisitions take the mutex, so an object found idle here
  // stays idle until it is evicted.
  uint64_t evictIdle() {
    uint64_t evicted = 0;
    for (ObjectHandle* handle = lruHead; handle != nullptr;) {
      ObjectHandle* next = handle->lruNext;
      if (handle->refcount.load(std::memory_order_acquire) == 1) {
        evict(handle);
        ++evicted;
      }
      handle = next;
    }
    return evicted;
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
    lruAppend(handle);
    addToTable(handle);
    handle->cached = true;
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
    handle->cached = false;
    removeFromTable(handle);
    lruUnlink(handle);
    used.fetch_sub(handle->charge, std::memory_order_relaxed);
    ReleaseObject(handle);
  }

  Traits traits;
  mutable std::mutex mutex;
  ObjectHandle* lruHead = nullptr;  // least recently used
  ObjectHandle* lruTail = nullptr;  // most recently used
  // The cached handles by key: a power-of-two table of chains through nextInBucket.
  unsigned bucketBits = InitialBucketBits;
  std::vector<ObjectHandle*> buckets = std::vector<ObjectHandle*>(std::size_t{1} << InitialBucketBits, nullptr);
  uint64_t tableCount = 0;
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
      : shardCount(shardCount), shardMask((shardCount & (shardCount - 1)) == 0 ? shardCount - 1 : 0) {
    assert(shardCount > 0);
    shards.reserve(shardCount);
    for (uint64_t i = 0; i < shardCount; ++i) {
      shards.push_back(std::make_unique<Shard>(shardCapacity, traits));
    }
  }

  PartitionedCache(const PartitionedCache&) = delete;
  PartitionedCache& operator=(const PartitionedCache&) = delete;

  // The key is hashed once, for its shard and for the shard's key table.
  std::pair<Status, ObjectHandle*> AcquireObject(const K& key, bool cache) {
    const uint64_t hash = Traits::Hash(key);
    return shards[shardOf(hash)]->AcquireObject(key, hash, cache);
  }
  ObjectHandle* FindObject(const K& key, bool touch, bool countMiss) {
    const uint64_t hash = Traits::Hash(key);
    return shards[shardOf(hash)]->FindObject(key, hash, touch, countMiss);
  }
  // The handle's own shard, found by the hash it keeps.
  bool TouchObject(ObjectHandle* handle, bool touch) {
    return shards[shardOf(handle->Hash())]->TouchObject(handle, touch);
  }
  void CountMiss(const K& key) { shards[shardOf(Traits::Hash(key))]->CountMiss(); }
  static void ReleaseObject(ObjectHandle* handle) { Shard::ReleaseObject(handle); }
  void EvictObject(const K& key) {
    const uint64_t hash = Traits::Hash(key);
    shards[shardOf(hash)]->EvictObject(key, hash);
  }
  // A group's objects may sit in any shard.
  void DiscardGroup(uint64_t group) {
    for (auto& shard : shards) shard->DiscardGroup(group);
  }

  uint64_t ShardIndex(const K& key) const { return shardOf(Traits::Hash(key)); }
  uint64_t ShardCount() const { return shardCount; }
  Shard& GetShard(uint64_t index) { return *shards[index]; }

  // Sums over all shards.
  uint64_t GetUsed() const { return sum(&Shard::GetUsed); }
  uint64_t GetHits() const { return sum(&Shard::GetHits); }
  uint64_t GetMisses() const { return sum(&Shard::GetMisses); }

 private:
  // hash modulo the shard count; a mask when the count is a power of two, as it is in
  // every cache the engine makes.
  uint64_t shardOf(uint64_t hash) const { return shardMask != 0 ? hash & shardMask : hash % shardCount; }

  uint64_t sum(uint64_t (Shard::*counter)() const) const {
    uint64_t total = 0;
    for (const auto& shard : shards) total += ((*shard).*counter)();
    return total;
  }

  uint64_t shardCount;
  uint64_t shardMask;  // 0 when the count is not a power of two (or is 1)
  std::vector<std::unique_ptr<Shard>> shards;
};

}  // namespace krill
