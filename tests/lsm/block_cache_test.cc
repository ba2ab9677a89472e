/*
 * Tests the aligned read helper ReadAndTransform and the sharded BlockCache against an in-memory
 * file whose log records each read's offset and length and counts reads and misaligned reads. The
 * free-function tests check three things: requests widen to whole blocks, only the requested bytes
 * reach the caller or a transform, and read and transform errors come back. The fixture tests go
 * through BlockCache::Read and check hits, misses, used bytes and when the file is read again.
 * Further tests cover eviction order after DiscardGroup and how aligned block offsets spread over
 * shards.
 */
#include "lsm/block_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "support/memory_file.h"

namespace krill {
namespace {

using test::MemoryFile;
using test::MemoryFileLog;
using test::PatternBytes;

// Copies the first length bytes of data into a string so results compare with substrings of the
// file content; data must hold at least length bytes.
std::string toString(const std::unique_ptr<char[]>& data, uint64_t length) {
  return std::string(data.get(), length);
}

TEST(ReadAndTransformTest, ReadsTheAlignedRangeAndReturnsTheRequestedBytes) {
  struct Case {
    size_t blockSize;
    int64_t offset;
    uint64_t length;
    int64_t wantReadOffset;
    uint64_t wantReadLength;
  };
  // The read starts at offset rounded down to blockSize and ends at offset plus length rounded up.
  // For example, {512, 700, 100} reads 512 bytes at 512, ending at 1024. {4096, 4100, 40000} ends
  // at 44100, rounded up to 45056, giving 40960 bytes at 4096.
  const Case cases[] = {
      {1, 0, 10, 0, 10},
      {1, 777, 100, 777, 100},
      {512, 0, 512, 0, 512},
      {512, 700, 100, 512, 512},       // inside one block
      {4096, 4000, 200, 0, 8192},      // across a block boundary
      {4096, 8192, 0, 8192, 0},        // empty
      {4096, 4100, 40000, 4096, 40960},  // too large for the stack buffer
      {1, 100, 40000, 100, 40000},
  };
  const std::string content = PatternBytes(64 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.blockSize) + " offset " + std::to_string(c.offset));
    MemoryFileLog log;
    MemoryFile file(content, c.blockSize, &log);
    std::unique_ptr<char[]> out;
    // Starting at 99 shows the call overwrites both outputs, including with 0 in the empty case.
    uint64_t outLength = 99;
    uint64_t bytesRead = 99;
    Status status = ReadAndTransform(&file, c.offset, c.length, nullptr, out, outLength, bytesRead);
    ASSERT_TRUE(status.IsOK()) << status;
    EXPECT_EQ(toString(out, outLength), content.substr(c.offset, c.length));
    // bytesRead reports the aligned length taken from the file, not the requested length.
    EXPECT_EQ(bytesRead, c.wantReadLength);
    EXPECT_EQ(log.lastReadOffset.load(), c.wantReadOffset);
    EXPECT_EQ(log.lastReadLength.load(), c.wantReadLength);
    EXPECT_EQ(log.misalignedReads.load(), 0);
  }
}

TEST(ReadAndTransformTest, TransformSeesExactlyTheRequestedBytes) {
  const std::string content = PatternBytes(10000);
  for (size_t blockSize : {size_t{1}, size_t{4096}}) {
    MemoryFileLog log;
    MemoryFile file(content, blockSize, &log);
    std::string seen;
    // Records what it was handed and returns it reversed, so the check tells the transform's
    // output apart from the raw bytes.
    ReadTransform reverse = [&](const char* data, uint64_t length, std::unique_ptr<char[]>& out,
                                uint64_t& outLength) {
      seen.assign(data, length);
      out.reset(new char[length]);
      for (uint64_t i = 0; i < length; ++i) out[i] = data[length - 1 - i];
      outLength = length;
      return Status();
    };
    std::unique_ptr<char[]> out;
    uint64_t outLength = 0;
    uint64_t bytesRead = 0;
    ASSERT_TRUE(ReadAndTransform(&file, 5000, 300, reverse, out, outLength, bytesRead).IsOK());
    EXPECT_EQ(seen, content.substr(5000, 300));
    std::string want = content.substr(5000, 300);
    EXPECT_EQ(toString(out, outLength), std::string(want.rbegin(), want.rend()));
  }
}

TEST(ReadAndTransformTest, ReadAndTransformErrorsAreReturned) {
  MemoryFileLog log;
  MemoryFile file(PatternBytes(100), 1, &log);
  std::unique_ptr<char[]> out;
  uint64_t outLength = 0;
  uint64_t bytesRead = 0;
  // Only 10 of the 20 requested bytes exist past offset 90 in a 100-byte file. The short read is
  // an IOError and leaves bytesRead at 0.
  Status shortRead = ReadAndTransform(&file, 90, 20, nullptr, out, outLength, bytesRead);
  EXPECT_EQ(shortRead.ErrorCode(), Status::IOError);
  EXPECT_EQ(bytesRead, 0u);

  // A transform's error code and message come back unchanged.
  ReadTransform failing = [](const char*, uint64_t, std::unique_ptr<char[]>&, uint64_t&) {
    return Status(Status::Corruption, "bad block");
  };
  Status transformed = ReadAndTransform(&file, 0, 20, failing, out, outLength, bytesRead);
  EXPECT_EQ(transformed.ErrorCode(), Status::Corruption);
  EXPECT_EQ(transformed.Message(), "bad block");
}

// Fixture over a 4 MiB file with 4096-byte blocks. The helper writes data only when the read
// succeeds.
class BlockCacheTest : public ::testing::Test {
 protected:
  Status read(uint64_t fileID, int64_t offset, uint64_t length, bool cache, std::string* data,
              uint64_t* bytesRead, const ReadTransform& transform = nullptr) {
    std::unique_ptr<char[]> out;
    uint64_t outLength = 0;
    Status status = blockCache.Read(&file, fileID, offset, length, out, outLength, *bytesRead, cache, transform);
    if (status.IsOK()) *data = toString(out, outLength);
    return status;
  }

  std::string content = PatternBytes(4 << 20);
  MemoryFileLog log;
  MemoryFile file{content, 4096, &log};
  BlockCache blockCache{64 * 64 * 1024};  // 64 KiB per shard
};

TEST_F(BlockCacheTest, FirstReaderAfterTheLoadGetsTheBytesRead) {
  std::string data;
  uint64_t bytesRead = 0;
  ASSERT_TRUE(read(7, 4096, 100, true, &data, &bytesRead).IsOK());
  EXPECT_EQ(data, content.substr(4096, 100));
  // The first read loads the block holding offset 4096, so it reports the aligned 4096 bytes. The
  // repeat is a hit and reports 0.
  EXPECT_EQ(bytesRead, 4096u);
  ASSERT_TRUE(read(7, 4096, 100, true, &data, &bytesRead).IsOK());
  EXPECT_EQ(data, content.substr(4096, 100));
  EXPECT_EQ(bytesRead, 0u);
  EXPECT_EQ(log.reads.load(), 1);
  // The entry is charged the 100 bytes it stores, not the 4096 bytes read from the file.
  EXPECT_EQ(blockCache.GetUsed(), 100u);
  EXPECT_EQ(blockCache.GetHits(), 1u);
  EXPECT_EQ(blockCache.GetMisses(), 1u);

  // The key is file id and offset: another length finds the same block.
  ASSERT_TRUE(read(7, 4096, 50, true, &data, &bytesRead).IsOK());
  // The hit returns the 100 bytes stored by the first read, not the 50 requested.
  EXPECT_EQ(data.size(), 100u);
  // Another file id with the same offset is another block.
  ASSERT_TRUE(read(8, 4096, 50, true, &data, &bytesRead).IsOK());
  EXPECT_EQ(data, content.substr(4096, 50));
  EXPECT_EQ(log.reads.load(), 2);
}

TEST_F(BlockCacheTest, UncachedReadsAndFailuresLeaveNothingBehind) {
  std::string data;
  uint64_t bytesRead = 0;
  // With cache false, every read goes to the file and nothing is stored.
  ASSERT_TRUE(read(1, 0, 100, false, &data, &bytesRead).IsOK());
  EXPECT_EQ(bytesRead, 4096u);
  ASSERT_TRUE(read(1, 0, 100, false, &data, &bytesRead).IsOK());
  EXPECT_EQ(bytesRead, 4096u);
  EXPECT_EQ(log.reads.load(), 2);
  EXPECT_EQ(blockCache.GetUsed(), 0u);

  ReadTransform failing = [](const char*, uint64_t, std::unique_ptr<char[]>&, uint64_t&) {
    return Status(Status::Corruption, "checksum mismatch");
  };
  // A failing transform and a read past the end of the file both leave used bytes at zero.
  EXPECT_EQ(read(1, 8192, 100, true, &data, &bytesRead, failing).ErrorCode(), Status::Corruption);
  EXPECT_EQ(read(1, (4 << 20) - 100, 10000, true, &data, &bytesRead).ErrorCode(), Status::IOError);
  EXPECT_EQ(blockCache.GetUsed(), 0u);
}

TEST_F(BlockCacheTest, DiscardedFileBlocksGoFirstAtTheNextPressure) {
  // Three blocks of three files in one shard, so the eviction order is observable.
  BlockCache::BlockID dropped{&file, 3, 0, 10, nullptr};
  const uint64_t shard = blockCache.ShardIndex(dropped);
  auto inShard = [&](uint64_t fileID) {
    BlockCache::BlockID id{&file, fileID, 0, 10, nullptr};
    while (blockCache.ShardIndex(id) != shard) id.offset += 4096;
    return id;
  };
  const BlockCache::BlockID kept = inShard(2);
  const BlockCache::BlockID newcomer = inShard(4);
  auto touch = [&](const BlockCache::BlockID& id) {
    // The handle is released at once, so no entry stays held across later touches.
    auto [status, handle] = blockCache.AcquireObject(id, true);
    ASSERT_TRUE(status.IsOK()) << status;
    blockCache.ReleaseObject(handle);
  };
  touch(kept);  // least recently used from here on
  touch(dropped);
  // Two 10-byte entries in a capacity of 20 leave the shard exactly full.
  blockCache.GetShard(shard).SetCapacity(20);

  // Discarding group fileID + 1 marks the block of file 3, which stays cached and still counts as
  // a hit.
  blockCache.DiscardGroup(dropped.fileID + 1);
  touch(dropped);
  EXPECT_EQ(blockCache.GetHits(), 1u);  // discarded blocks still hit
  EXPECT_EQ(blockCache.GetShard(shard).GetUsed(), 20u);

  touch(newcomer);  // full: the discarded block goes, not the least recent one
  EXPECT_EQ(blockCache.GetShard(shard).GetUsed(), 20u);
  // kept must still be cached, while dropped was evicted and is read from the file again.
  const int readsBefore = log.reads.load();
  touch(kept);
  EXPECT_EQ(log.reads.load(), readsBefore);
  touch(dropped);
  EXPECT_EQ(log.reads.load(), readsBefore + 1);
}

TEST(BlockCacheShardTest, BlocksOfOneAlignedFileSpreadOverShards) {
  BlockCache blockCache;
  for (uint64_t fileID : {0u, 1u, 64u, 12345u}) {
    std::set<uint64_t> shards;
    for (int64_t offset = 0; offset < 256 * 16384; offset += 16384) {
      shards.insert(blockCache.ShardIndex(BlockCache::BlockID{nullptr, fileID, offset, 16384, nullptr}));
    }
    // Each file's 256 aligned blocks must reach at least 56 distinct shards, so aligned offsets
    // alone don't crowd a file into a few shards.
    EXPECT_GE(shards.size(), 56u) << "file " << fileID;
  }
}

}  // namespace
}  // namespace krill
