#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "libkrill/file.h"
#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "util/cache.h"

namespace krill {

// Turns the raw bytes read from a file into the form to return or cache (the table
// reader verifies and decodes blocks with it). Arguments: the bytes read, their
// length, the array to fill and its size to set.
using ReadTransform =
    std::function<Status(const char* data, uint64_t length, std::unique_ptr<char[]>& out, uint64_t& outLength)>;

// Reads [offset, offset + length) of the file through a buffer aligned to the file's
// block size, covering the smallest aligned range around it, and hands the requested
// bytes to the transform (or returns them as they are when it is empty). bytesRead
// receives the aligned length read from the file. A short read is an error.
Status ReadAndTransform(File* file, int64_t offset, uint64_t length, const ReadTransform& transform,
                        std::unique_ptr<char[]>& out, uint64_t& outLength, uint64_t& bytesRead);

// Reads exactly [offset, offset + length) of the file into `out`, which holds at least
// `length` bytes, going through an aligned bounce buffer only when the file's block size
// asks for one. bytesRead receives the aligned length read. A short read is an error.
Status ReadInto(File* file, int64_t offset, uint64_t length, char* out, uint64_t& bytesRead);

// The engine's cache of table blocks, keyed by file id and offset and charged by block
// size. Blocks of one file form a group (file id + 1), so dropping a deleted or
// evicted table's blocks is one splice per shard.
//
// Thread safety: every operation may be called from any thread at once.
class BlockCache {
 public:
  struct BlockID {
    File* file = nullptr;  // read from on a miss; not owned
    uint64_t fileID = 0;
    int64_t offset = 0;
    uint64_t length = 0;  // not part of the key: one offset holds one block
    ReadTransform transform;
  };

  struct BlockData {
    std::unique_ptr<char[]> data;
    uint64_t size = 0;
    // What the load read from the file; handed to the first reader, 0 after that.
    std::atomic<uint64_t> bytesRead{0};
  };

  struct Traits {
    // Aligned files put every block at a multiple of the alignment, so the raw
    // "offset XOR file id" has constant low bits for one file and would pick one shard
    // for all its blocks; the mix spreads them.
    static uint64_t Hash(const BlockID& id) {
      return MixHash64(static_cast<uint64_t>(id.offset) ^ MixHash64(id.fileID));
    }
    static bool Equal(const BlockID& a, const BlockID& b) {
      return a.fileID == b.fileID && a.offset == b.offset;
    }
    static uint64_t Group(const BlockID& id) { return id.fileID + 1; }
    static uint64_t Charge(const BlockData& block) { return block.size; }
    std::pair<Status, std::unique_ptr<BlockData>> MakeObject(const BlockID& id);
  };

  using Partitioned = PartitionedCache<BlockID, BlockData, Traits>;
  using ObjectHandle = Partitioned::ObjectHandle;

  // `capacity` bytes spread evenly over the shards.
  explicit BlockCache(uint64_t capacity = 0);

  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // Copies the block at (file id, offset) into a new array for the caller, loading it
  // from the file through the transform on a miss. bytesRead is what the load read
  // from the file for the first reader after it, 0 for later ones.
  Status Read(File* file, uint64_t fileID, int64_t offset, uint64_t length, std::unique_ptr<char[]>& out,
              uint64_t& outLength, uint64_t& bytesRead, bool cache, const ReadTransform& transform);

  // The block at (file id, offset), pinned for the caller instead of copied: found in
  // the cache or, with `cache`, loaded into it from `file` through the transform. A
  // miss that loads nothing leaves `handle` null: without `cache` the miss is counted
  // and the caller reads the block itself; with a null `file` (a caller that opens the
  // file only when it must) it is not counted, for the caller's second call with the
  // file. The caller releases a handle with ReleaseObject.
  Status Pin(File* file, uint64_t fileID, int64_t offset, uint64_t length, bool cache,
             const ReadTransform& transform, ObjectHandle*& handle, uint64_t& bytesRead);

  // For a reader that uses again a block it holds pinned: a hit, and with `recent` the
  // block becomes the most recently used, as Pin finding it would make it; false,
  // counting nothing, when the block has been evicted since and must be pinned anew.
  bool Touch(ObjectHandle* handle, bool recent) { return blocks.TouchObject(handle, recent); }
  // For a reader that uses again a block of its own memory, one the cache never holds:
  // the miss Pin would count for it.
  void CountMiss(uint64_t fileID, int64_t offset) {
    blocks.CountMiss(BlockID{nullptr, fileID, offset, 0, ReadTransform()});
  }

  // Sets every shard's capacity to its share of `capacity` bytes.
  void SetCapacity(uint64_t capacity);

  std::pair<Status, ObjectHandle*> AcquireObject(const BlockID& id, bool cache) {
    return blocks.AcquireObject(id, cache);
  }
  static void ReleaseObject(ObjectHandle* handle) { Partitioned::ReleaseObject(handle); }
  void EvictObject(const BlockID& id) { blocks.EvictObject(id); }
  void DiscardGroup(uint64_t group) { blocks.DiscardGroup(group); }

  uint64_t ShardIndex(const BlockID& id) const { return blocks.ShardIndex(id); }
  uint64_t ShardCount() const { return blocks.ShardCount(); }
  Partitioned::Shard& GetShard(uint64_t index) { return blocks.GetShard(index); }
  uint64_t GetUsed() const { return blocks.GetUsed(); }
  uint64_t GetHits() const { return blocks.GetHits(); }
  uint64_t GetMisses() const { return blocks.GetMisses(); }

 private:
  Partitioned blocks;
};

// The memory behind one block that a reader keeps only while it walks it: a block
// pinned in the block cache, or arrays of the reader's own that grow to the largest
// block seen and are then reused, so that steady reads allocate nothing. A pinned block
// stays pinned until the next Pin or Unpin, or the destruction.
//
// Belongs to one reader, used by one thread at a time.
class BlockMemory {
 public:
  BlockMemory() = default;
  BlockMemory(const BlockMemory&) = delete;
  BlockMemory& operator=(const BlockMemory&) = delete;
  ~BlockMemory() { Unpin(); }

  // Takes over the caller's reference to `handle`, releasing the block pinned before.
  void Pin(BlockCache::ObjectHandle* handle) {
    Unpin();
    pinned = handle;
  }
  void Unpin() {
    if (pinned != nullptr) BlockCache::ReleaseObject(pinned);
    pinned = nullptr;
  }
  // The pinned block's handle; null when none is.
  BlockCache::ObjectHandle* PinnedHandle() const { return pinned; }
  // The pinned block's bytes. REQUIRES: a block is pinned.
  Slice Pinned() const {
    const BlockCache::BlockData& block = pinned->Value();
    return Slice(block.data.get(), block.size);
  }

  // Room for `length` bytes read from the file, and for `length` decoded bytes. The two
  // are distinct, so a compressed frame can be decoded from one into the other; each
  // keeps its contents only until its next call.
  char* Raw(uint64_t length) { return reserve(raw, rawCapacity, length); }
  char* Decoded(uint64_t length) { return reserve(decoded, decodedCapacity, length); }

 private:
  static char* reserve(std::unique_ptr<char[]>& bytes, uint64_t& capacity, uint64_t length);

  BlockCache::ObjectHandle* pinned = nullptr;
  std::unique_ptr<char[]> raw;
  uint64_t rawCapacity = 0;
  std::unique_ptr<char[]> decoded;
  uint64_t decodedCapacity = 0;
};

}  // namespace krill
