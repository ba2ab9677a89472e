// Compaction and purge control through the engine: a purge pass that drops expired
// documents through the host's compaction callback, and CompactKVStore reporting a
// failed level even when later levels succeed.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "krill/krill_impl.h"
#include "support/fault_file.h"
#include "tests/lsm/lsm_tree_test_util.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

uint64_t readBE(const Slice& bytes, size_t at) {
  uint64_t n = 0;
  for (size_t i = at; i < at + 8 && i < bytes.size; ++i) n = (n << 8) | static_cast<uint8_t>(bytes.data[i]);
  return n;
}

// Metadata: sequence number, then expiry time (seconds since the epoch, 0 for never),
// both 8 bytes big-endian.
std::string metaOf(uint64_t seqno, uint64_t expiry) {
  std::string meta(16, '\0');
  for (int i = 7; i >= 0; --i, seqno >>= 8) meta[i] = static_cast<char>(seqno & 0xff);
  for (int i = 15; i >= 8; --i, expiry >>= 8) meta[i] = static_cast<char>(expiry & 0xff);
  return meta;
}

uint64_t nowSeconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The host's compaction hook: drops every document whose expiry time has passed.
class DropExpired : public Krill::CompactionCallback {
 public:
  bool operator()(const Slice&, const Slice& meta, Slice&) override {
    const uint64_t expiry = readBE(meta, 8);
    return expiry != 0 && expiry <= nowSeconds();
  }
};

class PurgeControlTest : public ::testing::Test {
 protected:
  void SetUp() override { config = test::engineConfig(dir.Path()); }

  void Open() {
    config.GetExpiryTime = [](const Slice& meta) { return readBE(meta, 8); };
    config.IsTombstone = [](const Slice&) { return false; };
    config.MakeCompactionCallback = [] { return std::make_unique<DropExpired>(); };
    config.FileConstructor = test::FaultFileConstructor(injector);
    krill = std::make_unique<Krill>(config);
    ASSERT_TRUE(krill->Open().IsOK());
  }

  void Write(uint64_t first, uint64_t count, uint64_t expiry) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
    for (uint64_t n = first; n < first + count; ++n) {
      ASSERT_TRUE(batch->Set("key" + std::to_string(n), metaOf(++seqno, expiry), std::string(40, 'v')).IsOK());
    }
    ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  }

  bool Found(uint64_t n) {
    Krill::FetchBuffer keyBuf, seqBuf;
    Slice meta, value;
    bool found = false;
    EXPECT_TRUE(krill->Get(1, "key" + std::to_string(n), keyBuf, seqBuf, meta, value, found).IsOK());
    return found;
  }

  std::shared_ptr<KVStore> Store() { return KrillTestAccess::Impl(*krill).getKVStore(1).second; }

  test::TempDir dir;
  std::shared_ptr<test::FaultInjector> injector = std::make_shared<test::FaultInjector>();
  Krill::Config config;
  std::unique_ptr<Krill> krill;
  uint64_t seqno = 0;
};

TEST_F(PurgeControlTest, PurgePassDropsExpiredDocumentsThroughTheHostsHook) {
  // Without the deletion filter every dropped version is collected.
  config.EnableUpdateStatusForSet = false;
  Open();
  // Half the documents expired a minute ago, half never expire.
  Write(1, 20, nowSeconds() - 60);
  Write(21, 20, 0);
  ASSERT_TRUE(krill->Sync().IsOK());
  for (uint64_t n : {1u, 20u, 21u, 40u}) EXPECT_TRUE(Found(n)) << n;

  // 20 of 40 items expired: fragmentation 0.5 chooses the table.
  ASSERT_TRUE(krill->PurgeKVStore(1, true).IsOK());
  Store()->CreateSnapshot();
  for (uint64_t n = 1; n <= 20; ++n) EXPECT_FALSE(Found(n)) << n;
  for (uint64_t n = 21; n <= 40; ++n) EXPECT_TRUE(Found(n)) << n;
  // The dropped documents' sequence-index records wait in the delta buffer.
  EXPECT_EQ(Store()->docSeqManager->BufferedEntries(), 20u);
}

TEST_F(PurgeControlTest, UpdatePurgeSeqnoAndMissingKVStore) {
  Open();
  Write(1, 1, 0);
  ASSERT_TRUE(krill->UpdatePurgeSeqno(1, 9).IsOK());
  EXPECT_EQ(Store()->needsPurging->GetPurgeSeqno(), 9u);
  ASSERT_TRUE(krill->UpdatePurgeSeqno(1, 3).IsOK());
  EXPECT_EQ(Store()->needsPurging->GetPurgeSeqno(), 3u);
  EXPECT_EQ(krill->UpdatePurgeSeqno(2, 1).ErrorCode(), Status::NotExists);
  EXPECT_EQ(krill->PurgeKVStore(2, true).ErrorCode(), Status::NotExists);
  EXPECT_EQ(krill->CompactKVStore(2, Krill::StoreType::SeqIndex).ErrorCode(), Status::NotExists);
  EXPECT_TRUE(krill->CompactKVStore(1, static_cast<Krill::StoreType>(3)).IsOK());
}

TEST_F(PurgeControlTest, CompactKVStoreReturnsTheFirstFailedLevel) {
  Open();
  Write(1, 50, 0);
  ASSERT_TRUE(krill->Sync().IsOK());
  std::shared_ptr<KVStore> kvstore = Store();
  LSMTree& tree = *kvstore->keyIndex;
  // One table at the bottom level, then new level-0 tables above it.
  ASSERT_TRUE(tree.CompactAll(0).IsOK());
  Write(51, 50, 0);
  ASSERT_TRUE(krill->Sync().IsOK());
  const int bottom = config.LSMNumLevels - 1;
  auto picture = LSMTreeTestAccess::Picture(tree);
  ASSERT_FALSE(picture->GetAllTables(0).empty());
  ASSERT_EQ(picture->GetAllTables(bottom).size(), 1u);
  const uint64_t bottomTable = picture->GetAllTables(bottom)[0]->GetTableID();

  // The level-0 compaction's first table write fails; the bottom level's own
  // compaction, which comes last and succeeds, must not hide that.
  injector->OnlyPaths("keyIndex/sstable");
  injector->FailNth(test::FaultInjector::Op::Write, 1);
  Status s = krill->CompactKVStore(1, Krill::StoreType::KeyIndex);
  EXPECT_EQ(s.ErrorCode(), Status::IOError) << s.String();
  injector->Clear();
  picture = LSMTreeTestAccess::Picture(tree);
  EXPECT_FALSE(picture->GetAllTables(0).empty());
  ASSERT_EQ(picture->GetAllTables(bottom).size(), 1u);
  EXPECT_NE(picture->GetAllTables(bottom)[0]->GetTableID(), bottomTable);

  EXPECT_TRUE(krill->CompactKVStore(1, Krill::StoreType::KeyIndex).IsOK());
  EXPECT_TRUE(LSMTreeTestAccess::Picture(tree)->GetAllTables(0).empty());
  for (uint64_t n : {1u, 50u, 51u, 100u}) EXPECT_TRUE(Found(n)) << n;
}

}  // namespace
}  // namespace krill
