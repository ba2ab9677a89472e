/*
 * Serves table blocks from disk or from a sharded block cache. ReadAndTransform and ReadInto widen
 * each read to the file's block alignment, using a stack buffer when the aligned range fits and a
 * heap buffer otherwise. On a miss, MakeObject loads a block through ReadAndTransform and records
 * the bytes read, which takeBytesRead hands to the first reader only. Read copies a cached block
 * out and releases it at once, while Pin leaves the handle with the caller, who must release it.
 */
#include "lsm/block_cache.h"

#include <cstring>

namespace krill {

namespace {

// Reads up to this many bytes (plus alignment slack) through a stack buffer, sparing a
// heap allocation for ordinary block reads of aligned files.
constexpr uint64_t StackBufferSize = 32768;

char* alignUp(char* pointer, uint64_t alignment) {
  const auto address = reinterpret_cast<uintptr_t>(pointer);
  // Rounds the address up to the next multiple of alignment; e.g. address 100 with alignment 64
  // becomes 128.
  return reinterpret_cast<char*>((address + alignment - 1) / alignment * alignment);
}

// What the load of `block` read, for its first reader alone. Later readers only look:
// a write to the shared block on every hit would bounce its cache line between cores.
uint64_t takeBytesRead(BlockCache::BlockData& block) {
  // Of readers racing past this check, only the one whose exchange sees the stored value gets it;
  // the others get 0.
  if (block.bytesRead.load(std::memory_order_relaxed) == 0) return 0;
  return block.bytesRead.exchange(0, std::memory_order_relaxed);
}

}  // namespace

Status ReadAndTransform(File* file, int64_t offset, uint64_t length, const ReadTransform& transform,
                        std::unique_ptr<char[]>& out, uint64_t& outLength, uint64_t& bytesRead) {
  const uint64_t blockSize = file->GetBlockSize();
  const uint64_t skip = static_cast<uint64_t>(offset) % blockSize;
  const int64_t alignedOffset = offset - static_cast<int64_t>(skip);
  // E.g. block size 4096, offset 5000, length 3000: skip 904, aligned offset 4096, aligned length
  // (904 + 3000 + 4095) / 4096 * 4096 = 4096.
  const uint64_t alignedLength = (skip + length + blockSize - 1) / blockSize * blockSize;

  alignas(64) char stackBuffer[StackBufferSize];
  std::unique_ptr<char[]> heapBuffer;
  char* buffer;
  // With block size 1, skip is 0 and the aligned length equals length, so an unaligned heap array
  // of exactly that size is enough.
  if (blockSize == 1) {
    heapBuffer.reset(new char[alignedLength]);
    buffer = heapBuffer.get();
  } else if (alignedLength + blockSize <= StackBufferSize) {
    buffer = alignUp(stackBuffer, blockSize);
  } else {
    heapBuffer.reset(new char[alignedLength + blockSize]);
    buffer = alignUp(heapBuffer.get(), blockSize);
  }

  Status status = file->Read(alignedOffset, alignedLength, buffer, nullptr);
  if (!status.IsOK()) return status;
  bytesRead = alignedLength;

  const char* requested = buffer + skip;
  // The transform sees bytes that may sit in this function's stack buffer, so it must copy
  // whatever it keeps into `out`.
  if (transform) return transform(requested, length, out, outLength);
  outLength = length;
  if (blockSize == 1) {
    out = std::move(heapBuffer);  // exactly the requested bytes: no copy
  } else {
    // The bytes sit at an offset inside an aligned, possibly stack, buffer, so they are copied to
    // an array of exactly `length`.
    out.reset(new char[length]);
    if (length > 0) std::memcpy(out.get(), requested, length);
  }
  return Status();
}

Status ReadInto(File* file, int64_t offset, uint64_t length, char* out, uint64_t& bytesRead) {
  const uint64_t blockSize = file->GetBlockSize();
  if (blockSize == 1) {
    Status status = file->Read(offset, length, out, nullptr);
    if (status.IsOK()) bytesRead = length;
    return status;
  }
  const uint64_t skip = static_cast<uint64_t>(offset) % blockSize;
  const uint64_t alignedLength = (skip + length + blockSize - 1) / blockSize * blockSize;
  alignas(64) char stackBuffer[StackBufferSize];
  std::unique_ptr<char[]> heapBuffer;
  char* buffer;
  if (alignedLength + blockSize <= StackBufferSize) {
    buffer = alignUp(stackBuffer, blockSize);
  } else {
    heapBuffer.reset(new char[alignedLength + blockSize]);
    buffer = alignUp(heapBuffer.get(), blockSize);
  }
  Status status = file->Read(offset - static_cast<int64_t>(skip), alignedLength, buffer, nullptr);
  if (!status.IsOK()) return status;
  bytesRead = alignedLength;
  if (length > 0) std::memcpy(out, buffer + skip, length);
  return Status();
}

std::pair<Status, std::unique_ptr<BlockCache::BlockData>> BlockCache::Traits::MakeObject(const BlockID& id) {
  auto block = std::make_unique<BlockData>();
  uint64_t bytesRead = 0;
  Status status = ReadAndTransform(id.file, id.offset, id.length, id.transform, block->data, block->size, bytesRead);
  if (!status.IsOK()) return {std::move(status), nullptr};
  block->bytesRead.store(bytesRead, std::memory_order_relaxed);
  return {Status(), std::move(block)};
}

BlockCache::BlockCache(uint64_t capacity) : blocks(Partitioned::DefaultShardCount) { SetCapacity(capacity); }

void BlockCache::SetCapacity(uint64_t capacity) {
  // Integer division drops the remainder; e.g. 100 bytes over 16 shards gives 6 per shard, 96 in
  // all.
  const uint64_t perShard = capacity / blocks.ShardCount();
  for (uint64_t i = 0; i < blocks.ShardCount(); ++i) blocks.GetShard(i).SetCapacity(perShard);
}

Status BlockCache::Read(File* file, uint64_t fileID, int64_t offset, uint64_t length, std::unique_ptr<char[]>& out,
                        uint64_t& outLength, uint64_t& bytesRead, bool cache, const ReadTransform& transform) {
  auto [status, handle] = blocks.AcquireObject(BlockID{file, fileID, offset, length, transform}, cache);
  if (!status.IsOK()) return std::move(status);
  BlockData& block = handle->Value();
  out.reset(new char[block.size]);
  if (block.size > 0) std::memcpy(out.get(), block.data.get(), block.size);
  outLength = block.size;
  bytesRead = takeBytesRead(block);
  // The caller has its own copy, so the block can be released here and may be evicted without
  // affecting it.
  blocks.ReleaseObject(handle);
  return Status();
}

Status BlockCache::Pin(File* file, uint64_t fileID, int64_t offset, uint64_t length, bool cache,
                       const ReadTransform& transform, ObjectHandle*& handle, uint64_t& bytesRead) {
  handle = nullptr;
  // A lookup key needs no transform; copying one is left to a load.
  BlockID id{file, fileID, offset, length, ReadTransform()};
  // Only when this lookup finds nothing is the transform copied into the key for a load.
  ObjectHandle* found = blocks.FindObject(id, cache, !cache);
  // A miss loads only with `cache` set and a file to read; otherwise `handle` stays null and
  // bytesRead keeps its previous value.
  if (found == nullptr && cache && file != nullptr) {
    id.transform = transform;
    auto [status, loaded] = blocks.AcquireObject(id, true);
    if (!status.IsOK()) return std::move(status);
    found = loaded;
  }
  if (found != nullptr) bytesRead = takeBytesRead(found->Value());
  handle = found;
  return Status();
}

char* BlockMemory::reserve(std::unique_ptr<char[]>& bytes, uint64_t& capacity, uint64_t length) {
  if (length > capacity) {
    // Powers of two, so that blocks of varying size settle on one array quickly.
    uint64_t grown = capacity == 0 ? 4096 : capacity;
    while (grown < length) grown *= 2;
    // The old contents are dropped, not copied. E.g. capacity 0 and length 10000 grow 4096 to 8192
    // to 16384.
    bytes.reset(new char[grown]);
    capacity = grown;
  }
  return bytes.get();
}

}  // namespace krill
