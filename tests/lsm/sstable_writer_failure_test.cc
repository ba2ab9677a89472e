#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lsm/sstable_config.h"
#include "lsm/sstable_writer.h"
#include "support/fault_file.h"
#include "support/temp_dir.h"
#include "util/common.h"
#include "support/raw_file.h"

namespace krill {
namespace {

using test::FaultInjector;
using Op = FaultInjector::Op;
using namespace std::string_view_literals;

class SSTableWriterFailureTest : public ::testing::Test {
 protected:
  SSTableWriterFailureTest() {
    cfg.Path = dir.File("sstable.7.data");
    cfg.DataBlockSize = 256;
    cfg.FileConstructor = test::FaultFileConstructor(injector);
  }

  // Adds keys until one fails or all are in; returns the first failure.
  static Status addKeys(SSTableWriter& writer, int n) {
    char key[32];
    std::string value(100, 'v');
    for (int i = 0; i < n; ++i) {
      std::snprintf(key, sizeof(key), "key%06d", i);
      Status s = writer.AddKV(std::string_view(key), value, true);
      if (!s.IsOK()) return s;
    }
    return Status();
  }

  test::TempDir dir;
  std::shared_ptr<FaultInjector> injector = std::make_shared<FaultInjector>();
  SSTableConfig cfg;
};

// Wherever the write fails (a data block during AddKV, an index block, the meta block or
// the footer during Close), its error comes back and no file is left behind.
TEST_F(SSTableWriterFailureTest, FailedWriteIsReturnedAndLeavesNoFile) {
  // A clean run tells how many writes a table of 200 keys makes.
  int totalWrites = 0;
  {
    SSTableWriter writer(cfg);
    ASSERT_TRUE(writer.Init().IsOK());
    ASSERT_TRUE(addKeys(writer, 200).IsOK());
    ASSERT_TRUE(writer.Close().IsOK());
    totalWrites = injector->Calls(Op::Write);
    RemoveAll(cfg.Path);
  }
  ASSERT_GT(totalWrites, 10);
  for (int failing : {1, totalWrites / 2, totalWrites - 3, totalWrites - 1, totalWrites}) {
    SCOPED_TRACE("failing write " + std::to_string(failing) + " of " + std::to_string(totalWrites));
    injector->Clear();
    injector->FailNth(Op::Write, failing);
    {
      SSTableWriter writer(cfg);
      ASSERT_TRUE(writer.Init().IsOK());
      Status s = addKeys(writer, 200);
      // An owner stops at the first error; one that closes anyway gets it again.
      Status closed = writer.Close();
      Status first = s.IsOK() ? closed : s;
      EXPECT_EQ(first.ErrorCode(), Status::IOError);
      EXPECT_NE(first.Message().find("injected fault"), std::string::npos) << first;
      EXPECT_FALSE(closed.IsOK());
      EXPECT_TRUE(Exists(cfg.Path));
    }
    EXPECT_FALSE(Exists(cfg.Path));
  }
}

TEST_F(SSTableWriterFailureTest, FailedSyncIsReturnedAndLeavesNoFile) {
  injector->FailNth(Op::Sync, 1);
  {
    SSTableWriter writer(cfg);
    ASSERT_TRUE(writer.Init().IsOK());
    ASSERT_TRUE(addKeys(writer, 10).IsOK());
    Status s = writer.Close();
    EXPECT_EQ(s.Message(), "injected fault");
  }
  EXPECT_FALSE(Exists(cfg.Path));
}

TEST_F(SSTableWriterFailureTest, AbandonedWriterRemovesItsFile) {
  {
    SSTableWriter writer(cfg);
    ASSERT_TRUE(writer.Init().IsOK());
    ASSERT_TRUE(addKeys(writer, 50).IsOK());
  }
  EXPECT_FALSE(Exists(cfg.Path));
}

TEST_F(SSTableWriterFailureTest, ClosedTableStays) {
  {
    SSTableWriter writer(cfg);
    ASSERT_TRUE(writer.Init().IsOK());
    ASSERT_TRUE(addKeys(writer, 50).IsOK());
    ASSERT_TRUE(writer.Close().IsOK());
  }
  EXPECT_TRUE(Exists(cfg.Path));
}

TEST_F(SSTableWriterFailureTest, InitOnExistingPathLeavesThatFileIntact) {
  test::WriteRawFile(cfg.Path, "someone else's table");
  {
    SSTableWriter writer(cfg);
    Status s = writer.Init();
    EXPECT_EQ(s.ErrorCode(), Status::Invalid);
    EXPECT_EQ(s.Message(), "SSTable already exists");
    EXPECT_FALSE(writer.AddKV("k"sv, "v"sv, true).IsOK());
    EXPECT_FALSE(writer.Close().IsOK());
  }
  EXPECT_EQ(test::ReadRawFile(cfg.Path), "someone else's table");
}

TEST_F(SSTableWriterFailureTest, FailedOpenLeavesNothingAndRemovesNothing) {
  injector->FailNth(Op::Open, 1);
  {
    SSTableWriter writer(cfg);
    EXPECT_EQ(writer.Init().Message(), "injected fault");
  }
  EXPECT_FALSE(Exists(cfg.Path));

  SSTableConfig missingDir = cfg;
  missingDir.Path = dir.File("no/such/dir/sstable.1.data");
  SSTableWriter writer(missingDir);
  EXPECT_EQ(writer.Init().ErrorCode(), Status::IOError);
}

// Keys longer than a block's u16 length field would be cut short on disk.
TEST_F(SSTableWriterFailureTest, OverlongKeyIsRefused) {
  SSTableWriter writer(cfg);
  ASSERT_TRUE(writer.Init().IsOK());
  std::string key(65536, 'k');
  Status s = writer.AddKV(key, "v"sv, true);
  EXPECT_EQ(s.ErrorCode(), Status::Invalid);
  EXPECT_EQ(writer.Stats().NInserts, 0u);
  EXPECT_TRUE(writer.AddKV(std::string(65535, 'k'), "v"sv, true).IsOK());
  EXPECT_TRUE(writer.Close().IsOK());
}

// A data block's stored length and its entry offsets are 32-bit. An item that could take
// the block past 4 GiB must be refused, not written with a cut length while Close
// reports OK. The big values are views of untouched anonymous memory, so they cost
// nothing unless the writer copies them.
TEST_F(SSTableWriterFailureTest, ItemThatWouldOverflowABlockIsRefused) {
  constexpr size_t fourGiB = size_t(1) << 32;
  const size_t mapped = fourGiB + (size_t(1) << 20);
  void* region = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  const char* big = static_cast<const char*>(region);
  struct Case {
    std::string name;
    size_t firstValue;  // an item added first without a split point; 0 for none
    size_t hugeValue;
  };
  const std::vector<Case> cases = {
      {"ValueOfFourGiB", 0, fourGiB},
      {"ValueJustUnderFourGiB", 0, fourGiB - 16},
      {"VersionsThatCannotBeSplit", 1 << 20, fourGiB - (1 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir caseDir;
    SSTableConfig caseCfg = cfg;
    caseCfg.Path = caseDir.File("sstable.1.data");
    SSTableWriter writer(caseCfg);
    ASSERT_TRUE(writer.Init().IsOK());
    if (c.firstValue > 0) {
      ASSERT_TRUE(writer.AddKV("key"sv, Slice(big, c.firstValue), false).IsOK());
    }
    const uint64_t inserts = writer.Stats().NInserts;
    Status s = writer.AddKV("key"sv, Slice(big, c.hugeValue), true);
    EXPECT_EQ(s.ErrorCode(), Status::Invalid) << s;
    EXPECT_EQ(writer.Stats().NInserts, inserts);
    EXPECT_TRUE(writer.AddKV("key2"sv, "v"sv, true).IsOK());
    EXPECT_TRUE(writer.Close().IsOK());
  }
  ::munmap(region, mapped);
}

}  // namespace
}  // namespace krill
