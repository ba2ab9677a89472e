/*
 * Tests the bin layout of KrillFileStats and how FileWithStats records into it. FileWithStats owns
 * an inner File, forwards calls to it, and records sizes and latencies for Read, Write, Sync and
 * Destroy into one shard, whether or not the inner call succeeds. The other calls pass through
 * without recording, and the hint calls and GetBlockSize stop at the wrapper. A StrictMock inner
 * file pins down exactly which calls reach it, and usedShard finds the single shard this thread
 * wrote to.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "util/file_impl_stats.h"
#include "util/krill_file_stats.h"

namespace krill {
namespace {

using testing::_;
using testing::Return;

// Mocks every File method, including the hint calls SetAccessPattern and ReadAhead, so
// expectations can prove whether the wrapper forwards them.
class MockFile : public File {
 public:
  MOCK_METHOD(Status, Open, (int flags), (override));
  MOCK_METHOD(Status, Size, (size_t * out), (override));
  MOCK_METHOD(Status, Read, (int64_t offset, size_t n, char* buf, size_t* nread), (override));
  MOCK_METHOD(Status, Write, (int64_t offset, const char* data, size_t n), (override));
  MOCK_METHOD(Status, Sync, (), (override));
  MOCK_METHOD(Status, Close, (), (override));
  MOCK_METHOD(Status, Destroy, (), (override));
  MOCK_METHOD(Status, Mmap, (char** out), (override));
  MOCK_METHOD(Status, Munmap, (), (override));
  MOCK_METHOD(void, SetAccessPattern, (AccessPattern pattern), (override));
  MOCK_METHOD(void, ReadAhead, (int64_t offset, size_t n), (override));
  MOCK_METHOD(Status, CachedSize, (size_t offset, size_t len, size_t& out), (override));
  MOCK_METHOD(size_t, GetBlockSize, (), (override));
};

// The index of the one bin with a non-zero count; -1 when none has one, -2 when several do.
template <typename HistogramType>
int onlyBinWithCount(const HistogramType& histogram) {
  int found = -1;
  for (size_t i = 0; i < histogram.size(); ++i) {
    if (histogram.count(i) == 0) continue;
    if (found != -1) return -2;
    found = static_cast<int>(i);
  }
  return found;
}

struct FileWithStatsFixture : testing::Test {
  // Three shards and a StrictMock owned by the wrapper. inner is a raw pointer used for setting
  // expectations, valid for as long as file lives.
  FileWithStatsFixture() {
    for (int i = 0; i < 3; ++i) shards.push_back(std::make_unique<KrillFileStats>());
    auto owned = std::make_unique<testing::StrictMock<MockFile>>();
    inner = owned.get();
    file = std::make_unique<FileWithStats>(&shards, std::move(owned));
  }

  // The shard this thread records into: the only one with any reads or writes.
  KrillFileStats* usedShard() {
    KrillFileStats* used = nullptr;
    for (auto& shard : shards) {
      // Sync and Destroy samples count too, so a test that only syncs or destroys still finds its
      // shard. Finding a second used shard fails the test.
      if (shard->ReadSize.total() + shard->WriteSize.total() + shard->SyncLatency.total() +
              shard->DestroyLatency.total() ==
          0)
        continue;
      EXPECT_EQ(used, nullptr) << "one thread recorded into two shards";
      used = shard.get();
    }
    return used;
  }

  FileWithStats::Shards shards;
  testing::StrictMock<MockFile>* inner = nullptr;
  std::unique_ptr<FileWithStats> file;
};

TEST(KrillFileStatsTest, BinBoundaries) {
  using Micros = KrillFileStats::Micros;
  constexpr unsigned long kMaxSize = std::numeric_limits<unsigned long>::max();
  constexpr Micros kMaxLatency = Micros::max();

  KrillFileStats layout;
  EXPECT_EQ(layout.ReadSize.size(), 27u);
  EXPECT_EQ(layout.WriteSize.size(), 27u);
  for (const auto* latency : {&layout.ReadLatency, &layout.WriteLatency, &layout.SyncLatency, &layout.DestroyLatency})
    EXPECT_EQ(latency->size(), 32u);

  struct SizeCase {
    unsigned long value, lower, upper;
  };
  // Size bins are [0,2), then doubling bins from [2,4) up to [2^25,2^26), then one bin from 2^26
  // to the type's maximum: 1 + 25 + 1 = 27. Upper bounds are exclusive, so 4095 falls in
  // [2048,4096) and 4096 opens [4096,8192).
  const SizeCase sizeCases[] = {
      {0, 0, 2},
      {1, 0, 2},
      {2, 2, 4},
      {4095, 2048, 4096},
      {4096, 4096, 8192},
      {(1ul << 26) - 1, 1ul << 25, 1ul << 26},
      {1ul << 26, 1ul << 26, kMaxSize},
      {kMaxSize, 1ul << 26, kMaxSize},
  };
  for (const auto& c : sizeCases) {
    KrillFileStats stats;
    // A fresh stats object per case means exactly one bin holds the sample.
    stats.WriteSize.add(c.value, 1);
    int bin = onlyBinWithCount(stats.WriteSize);
    ASSERT_GE(bin, 0) << c.value;
    EXPECT_EQ(stats.WriteSize.bin(bin).lower, c.lower) << c.value;
    EXPECT_EQ(stats.WriteSize.bin(bin).upper, c.upper) << c.value;
  }

  struct LatencyCase {
    Micros value, lower, upper;
  };
  // Latency bins are [0,1), then doubling bins from [1,2) up to [2^29,2^30) microseconds, then one
  // bin to Micros::max(): 1 + 30 + 1 = 32. For example, 1500 falls in [1024,2048).
  const LatencyCase latencyCases[] = {
      {Micros(0), Micros(0), Micros(1)},
      {Micros(1), Micros(1), Micros(2)},
      {Micros(1500), Micros(1024), Micros(2048)},
      {Micros((1 << 30) - 1), Micros(1 << 29), Micros(1 << 30)},
      {Micros(1 << 30), Micros(1 << 30), kMaxLatency},
      {kMaxLatency, Micros(1 << 30), kMaxLatency},
  };
  for (const auto& c : latencyCases) {
    KrillFileStats stats;
    stats.SyncLatency.add(c.value, 1);
    int bin = onlyBinWithCount(stats.SyncLatency);
    ASSERT_GE(bin, 0) << c.value.count();
    EXPECT_EQ(stats.SyncLatency.bin(bin).lower, c.lower) << c.value.count();
    EXPECT_EQ(stats.SyncLatency.bin(bin).upper, c.upper) << c.value.count();
  }
}

TEST_F(FileWithStatsFixture, FailedReadIsCounted) {
  // The failed read still counts its requested 4096 bytes and one latency sample, and 4096 lands
  // in the bin [4096,8192).
  EXPECT_CALL(*inner, Read(8192, 4096, _, nullptr)).WillOnce(Return(Status(Status::IOError, "bad sector")));
  char buf[4096];
  Status s = file->Read(8192, sizeof(buf), buf, nullptr);
  EXPECT_EQ(s.String(), "IOError: bad sector");

  KrillFileStats* shard = usedShard();
  ASSERT_NE(shard, nullptr);
  EXPECT_EQ(shard->ReadBytes.load(), 4096u);
  int bin = onlyBinWithCount(shard->ReadSize);
  ASSERT_GE(bin, 0);
  EXPECT_EQ(shard->ReadSize.bin(bin).lower, 4096u);
  EXPECT_EQ(shard->ReadSize.bin(bin).upper, 8192u);
  EXPECT_EQ(shard->ReadLatency.total(), 1u);
  EXPECT_EQ(shard->WriteSize.total(), 0u);
}

TEST_F(FileWithStatsFixture, RecordsIntoOneShardPerThread) {
  size_t readCount = 0;
  // The zero-length read lands in bin [0,2) with 0 bytes, and the two 100-byte writes add 200
  // bytes. The failed Sync and the Destroy each add one latency sample.
  EXPECT_CALL(*inner, Read(0, 0, _, &readCount)).WillOnce(Return(Status()));
  EXPECT_CALL(*inner, Write(10, _, 100)).Times(2).WillRepeatedly(Return(Status()));
  EXPECT_CALL(*inner, Sync()).WillOnce(Return(Status(Status::IOError, "sync failed")));
  EXPECT_CALL(*inner, Destroy()).WillOnce(Return(Status()));

  char data[100] = {};
  EXPECT_TRUE(file->Read(0, 0, data, &readCount).IsOK());
  EXPECT_TRUE(file->Write(10, data, sizeof(data)).IsOK());
  EXPECT_TRUE(file->Write(10, data, sizeof(data)).IsOK());
  EXPECT_EQ(file->Sync().String(), "IOError: sync failed");
  EXPECT_TRUE(file->Destroy().IsOK());

  KrillFileStats* shard = usedShard();
  ASSERT_NE(shard, nullptr);
  int readBin = onlyBinWithCount(shard->ReadSize);
  ASSERT_GE(readBin, 0);
  EXPECT_EQ(shard->ReadSize.bin(readBin).lower, 0u);
  EXPECT_EQ(shard->ReadSize.bin(readBin).upper, 2u);
  EXPECT_EQ(shard->ReadBytes.load(), 0u);
  EXPECT_EQ(shard->WriteSize.total(), 2u);
  EXPECT_EQ(shard->WriteBytes.load(), 200u);
  EXPECT_EQ(shard->ReadLatency.total(), 1u);
  EXPECT_EQ(shard->WriteLatency.total(), 2u);
  EXPECT_EQ(shard->SyncLatency.total(), 1u);
  EXPECT_EQ(shard->DestroyLatency.total(), 1u);
}

TEST_F(FileWithStatsFixture, ForwardsWithoutRecording) {
  size_t size = 0, cached = 0;
  char* mapped = nullptr;
  char region[8];
  // Open, Size, Mmap, Munmap, CachedSize and Close must reach the inner file once each, with their
  // results passed back unchanged, including Munmap's error.
  EXPECT_CALL(*inner, Open(File::OpenFlag::ReadOnly)).WillOnce(Return(Status()));
  EXPECT_CALL(*inner, Size(&size)).WillOnce([](size_t* out) {
    *out = 77;
    return Status();
  });
  EXPECT_CALL(*inner, Mmap(&mapped)).WillOnce([&region](char** out) {
    *out = region;
    return Status();
  });
  EXPECT_CALL(*inner, Munmap()).WillOnce(Return(Status(Status::Invalid, "not mapped")));
  EXPECT_CALL(*inner, CachedSize(4, 8, _)).WillOnce([](size_t, size_t, size_t& out) {
    out = 5;
    return Status();
  });
  EXPECT_CALL(*inner, Close()).WillOnce(Return(Status()));
  // Hints stop here; the strict mock fails on any call to them, and the block size is ours.
  EXPECT_CALL(*inner, SetAccessPattern(_)).Times(0);
  EXPECT_CALL(*inner, ReadAhead(_, _)).Times(0);
  EXPECT_CALL(*inner, GetBlockSize()).Times(0);

  EXPECT_TRUE(file->Open(File::OpenFlag::ReadOnly).IsOK());
  EXPECT_TRUE(file->Size(&size).IsOK());
  EXPECT_EQ(size, 77u);
  EXPECT_TRUE(file->Mmap(&mapped).IsOK());
  EXPECT_EQ(mapped, region);
  EXPECT_EQ(file->Munmap().String(), "Invalid: not mapped");
  EXPECT_TRUE(file->CachedSize(4, 8, cached).IsOK());
  EXPECT_EQ(cached, 5u);
  file->SetAccessPattern(File::AccessPattern::CompactionInput);
  file->ReadAhead(0, 1 << 20);
  EXPECT_EQ(file->GetBlockSize(), 1u);
  EXPECT_TRUE(file->Close().IsOK());

  // No shard holds any sample, so none of these calls recorded anything.
  EXPECT_EQ(usedShard(), nullptr);
}

TEST(FileWithStatsTest, DeletesInnerFile) {
  FileWithStats::Shards shards;
  shards.push_back(std::make_unique<KrillFileStats>());
  bool destroyed = false;
  struct Sentinel : MockFile {
    explicit Sentinel(bool* flag) : flag(flag) {}
    ~Sentinel() override { *flag = true; }
    bool* flag;
  };
  { FileWithStats file(&shards, std::make_unique<Sentinel>(&destroyed)); }
  EXPECT_TRUE(destroyed);
}

TEST(FileWithStatsTest, NoShardsRecordsNothing) {
  FileWithStats::Shards shards;
  auto owned = std::make_unique<MockFile>();
  EXPECT_CALL(*owned, Read(0, 16, _, nullptr)).WillOnce(Return(Status()));
  EXPECT_CALL(*owned, Sync()).WillOnce(Return(Status()));
  // With an empty shard list, Read and Sync are still forwarded and their statuses returned, with
  // nothing recorded.
  FileWithStats file(&shards, std::move(owned));
  char buf[16];
  EXPECT_TRUE(file.Read(0, sizeof(buf), buf, nullptr).IsOK());
  EXPECT_TRUE(file.Sync().IsOK());
}

}  // namespace
}  // namespace krill
