// Segments near 4 GiB: offsets are 32-bit, so no image may cross 2^32, whether a
// transaction defers the segment switch or one record is larger than a buffer. The
// segment files discard their bytes and record where they were written, so that gigabytes
// of log cost no disk.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_file.h"
#include "support/temp_dir.h"
#include "tests/wal/wal_test_util.h"

namespace krill::test {
namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t FourGiB = uint64_t(1) << 32;

struct Write {
  std::string path;
  uint64_t offset;
  uint64_t length;
};

// The writes of every DiscardFile made by one constructor, in the order they were made.
struct WriteLog {
  std::mutex mu;
  std::vector<Write> writes;
};

// A File that keeps no bytes: it records each write and reports as its size the end of
// the furthest one. Reads and mappings fail.
class DiscardFile : public File {
 public:
  DiscardFile(std::string path, std::shared_ptr<WriteLog> log) : path(std::move(path)), log(std::move(log)) {}

  Status Open(int) override { return Status(); }
  Status Size(size_t* out) override {
    *out = end;
    return Status();
  }
  Status Read(int64_t, size_t, char*, size_t*) override { return Status(Status::IOError, "discarded"); }
  Status Write(int64_t offset, const char*, size_t n) override {
    std::lock_guard<std::mutex> lock(log->mu);
    log->writes.push_back({path, uint64_t(offset), n});
    end = std::max<size_t>(end, size_t(offset) + n);
    return Status();
  }
  Status Sync() override { return Status(); }
  Status Close() override { return Status(); }
  Status Destroy() override { return Status(); }
  Status Mmap(char**) override { return Status(Status::IOError, "discarded"); }
  Status Munmap() override { return Status(); }
  Status CachedSize(size_t, size_t, size_t& out) override {
    out = 0;
    return Status();
  }
  size_t GetBlockSize() override { return 4096; }

 private:
  std::string path;
  std::shared_ptr<WriteLog> log;
  size_t end = 0;
};

WAL::WALConfig nearLimitConfig(const std::string& path, int numBuffers, std::shared_ptr<WriteLog> log) {
  auto cfg = Config(path, numBuffers);
  cfg.BufferSize = uint32_t(64 * MiB);
  cfg.SegmentSize = uint32_t(FourGiB - 64 * MiB);
  cfg.FileConstructor = [log](const std::string& p) { return std::make_unique<DiscardFile>(p, log); };
  return cfg;
}

TEST(WALSegmentLimit, OpenRefusesALimitWithNoRoomForABuffer) {
  struct Case {
    uint64_t segmentSize;
    uint64_t bufferSize;
    bool ok;
  };
  const std::vector<Case> cases = {
      {FourGiB - 64 * MiB, 64 * MiB, true},
      {FourGiB - 64 * MiB + 4096, 64 * MiB, false},
      {FourGiB - 1, 2 * MiB, false},  // rounds up to the last 4096 boundary below 4 GiB
      {FourGiB - 2 * MiB, 2 * MiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.segmentSize) + "/" + std::to_string(c.bufferSize));
    TempDir dir;
    auto cfg = nearLimitConfig(dir.Path(), 1, std::make_shared<WriteLog>());
    cfg.SegmentSize = uint32_t(c.segmentSize);
    cfg.BufferSize = uint32_t(c.bufferSize);
    WAL wal(cfg);
    Status s = wal.Open();
    if (c.ok) {
      EXPECT_TRUE(s.IsOK()) << s;
    } else {
      EXPECT_EQ(s.ErrorCode(), Status::Invalid) << s;
    }
  }
}

struct WrapCase {
  std::string name;
  int numBuffers;
  // The whole run is one transaction, so the switch at the limit is deferred.
  bool oneTransaction;
  // Once the tail is this close to the limit, a record of this size follows.
  uint64_t oversizedRecord;
  // The first new segment cannot be created: the record that needed it is refused, and
  // the next one switches.
  bool failFirstSwitch = false;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class WALSegmentWrap : public ::testing::TestWithParam<WrapCase> {};

// Without the switch before 4 GiB the image crossing 2^32 wraps the tail: the next
// images land at offset 0 over synced records and AddRecord hands out used offsets.
TEST_P(WALSegmentWrap, NoImageCrossesFourGiB) {
  const WrapCase& c = GetParam();
  TempDir dir;
  auto log = std::make_shared<WriteLog>();
  auto injector = std::make_shared<FaultInjector>();
  auto cfg = nearLimitConfig(dir.Path(), c.numBuffers, log);
  cfg.FileConstructor = FaultFileConstructor(injector, cfg.FileConstructor);
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  const int opensBefore = injector->Calls(FaultInjector::Op::Open);
  if (c.failFirstSwitch) injector->FailNth(FaultInjector::Op::Open, 1);

  const std::string record(MiB, 'r');
  std::set<std::pair<uint32_t, uint32_t>> handedOut;
  int added = 0;
  auto add = [&](const std::string& payload) {
    WALOffset off;
    Slice piece(payload);  // no copy of a megabyte per record
    Status s = wal.AddRecord(WAL::Insert, {&piece}, off);
    if (!s.IsOK() && c.failFirstSwitch && injector->Calls(FaultInjector::Op::Open) == opensBefore + 1) {
      EXPECT_EQ(s.Message(), "injected fault");
      s = wal.AddRecord(WAL::Insert, {&piece}, off);
    }
    ASSERT_TRUE(s.IsOK()) << s;
    EXPECT_TRUE(handedOut.insert({off.SegID, off.SegOffset}).second) << "offset handed out twice: " << off.String();
    added++;
  };
  if (c.oneTransaction) {
    ASSERT_TRUE(wal.BeginTxn(std::string("long")).IsOK());
  }
  WALOffset tail;
  for (;;) {
    wal.GetTailOffset(tail);
    if (tail.SegID != 1) break;
    if (c.oversizedRecord != 0 && tail.SegOffset + c.oversizedRecord > FourGiB) {
      add(std::string(c.oversizedRecord, 'o'));
      add("after the big one");
      break;
    }
    add(record);
    if (::testing::Test::HasFailure()) return;
    ASSERT_LT(added, 5000) << "no segment switch";
  }
  add("in the next segment");
  if (c.oneTransaction) {
    ASSERT_TRUE(wal.EndTxn(std::string("long")).IsOK());
  }
  ASSERT_TRUE(wal.Sync().IsOK());
  wal.GetTailOffset(tail);
  EXPECT_EQ(tail.SegID, 2u) << "the segment did not switch";

  std::lock_guard<std::mutex> lock(log->mu);
  std::map<std::string, uint64_t> ends;
  for (const Write& w : log->writes) {
    uint64_t& end = ends[w.path];
    EXPECT_GE(w.offset, end) << w.path << ": a write at " << w.offset << " lands below an earlier one";
    EXPECT_LE(w.offset + w.length, FourGiB - 4096) << w.path;
    end = w.offset + w.length;
  }
  EXPECT_EQ(ends.size(), 2u);
  EXPECT_EQ(handedOut.size(), size_t(added));
  if (c.failFirstSwitch) {
    EXPECT_EQ(injector->Calls(FaultInjector::Op::Open), opensBefore + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WALSegmentWrap,
                         ::testing::Values(WrapCase{"TransactionPastTheLimit", 3, true, 0},
                                           WrapCase{"OversizedRecordAtTheLimit", 1, false, 200 * MiB},
                                           WrapCase{"FailedSwitchIsNotAWrap", 1, true, 0, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace krill::test
