#include "wal/wal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "support/crash.h"
#include "support/fault_file.h"
#include "platform/io.h"
#include "support/temp_dir.h"
#include "util/common.h"
#include "tests/wal/wal_test_util.h"

namespace krill::test {
namespace {

// One appended record as the test expects to read it back.
struct Written {
  WAL::walRecType type;
  std::vector<std::string> pieces;
  WALOffset offset;
};

class WALRoundTrip : public ::testing::TestWithParam<int> {};

// Records of 1 to 7 pieces (empty ones included), a buffer filled exactly to its end,
// a record larger than a buffer and explicit flushes in between: the offsets AddRecord
// hands out are the iterator's, in this run and after a reopen.
TEST_P(WALRoundTrip, OffsetsAndContentSurvive) {
  TempDir dir;
  auto cfg = Config(dir.Path(), GetParam());
  cfg.BufferSize = 8192;
  std::vector<Written> written;
  WALOffset tailAfter;
  {
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().IsOK());
    auto add = [&](WAL::walRecType type, std::vector<std::string> pieces) {
      Written w{type, std::move(pieces), {}};
      ASSERT_TRUE(Append(wal, w.type, w.pieces, w.offset).IsOK());
      written.push_back(std::move(w));
    };
    for (int n = 1; n <= 7; n++) {
      std::vector<std::string> pieces;
      for (int i = 0; i < n; i++) pieces.push_back(i == 1 ? "" : std::string(size_t(10 * i + 1), char('a' + i)));
      add(WAL::walRecType(n % 9), pieces);
    }
    ASSERT_TRUE(wal.Flush().IsOK());
    // Two records of exactly 4096 bytes fill the 8192-byte buffer to its end; the next
    // image must start right after them.
    add(WAL::Insert, {std::string(4096 - 17, 'x')});
    add(WAL::Insert, {std::string(4096 - 17, 'y')});
    add(WAL::Delete, {"after-full"});
    // Larger than a buffer: written alone in its own image.
    add(WAL::Replace, {std::string(20000, 'z'), "tail"});
    add(WAL::Insert, {"after-big"});
    ASSERT_TRUE(wal.Sync().IsOK());
    wal.GetTailOffset(tailAfter);

    ReadResult r = ReadLog(wal);
    ASSERT_TRUE(r.status.IsOK()) << r.status;
    ASSERT_EQ(r.records.size(), written.size());
    for (size_t i = 0; i < written.size(); i++) {
      EXPECT_EQ(r.records[i].offset, written[i].offset) << i;
      EXPECT_EQ(r.records[i].type, written[i].type) << i;
      EXPECT_EQ(r.records[i].pieces, written[i].pieces) << i;
    }
    EXPECT_EQ(written[8].offset.SegOffset, written[7].offset.SegOffset + 4096);
    EXPECT_EQ(written[9].offset.SegOffset % 4096, 0u) << "the full buffer left no padding";
  }
  // The first segment's tail after a reopen is its size, and the next record goes there.
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  WALOffset tail;
  wal.GetTailOffset(tail);
  EXPECT_EQ(tail, tailAfter);
  EXPECT_EQ(tail.SegOffset % 4096, 0u);
  ReadResult r = ReadLog(wal);
  ASSERT_TRUE(r.status.IsOK());
  ASSERT_EQ(r.records.size(), written.size());
  for (size_t i = 0; i < written.size(); i++) EXPECT_EQ(r.records[i].offset, written[i].offset);
  WALOffset next;
  ASSERT_TRUE(Append(wal, WAL::Insert, {"next"}, next).IsOK());
  EXPECT_EQ(next, tail);
}

INSTANTIATE_TEST_SUITE_P(Buffers, WALRoundTrip, ::testing::Values(1, 3));

TEST(WALTest, FreshDirectoryStartsAtSegmentOne) {
  TempDir dir;
  WAL wal(Config(dir.File("wal")));
  ASSERT_TRUE(wal.Open().IsOK());
  WALOffset start, tail, flushed;
  wal.GetStartOffset(start);
  wal.GetTailOffset(tail);
  wal.GetFlushOffset(flushed);
  EXPECT_EQ(start, (WALOffset{1, 0}));
  EXPECT_EQ(tail, (WALOffset{1, 0}));
  EXPECT_EQ(flushed, (WALOffset{1, 0}));
  EXPECT_TRUE(Exists(dir.File("wal/wal.1")));
  EXPECT_FALSE(wal.lastWriteTime().has_value());
  ReadResult r = ReadLog(wal);
  EXPECT_TRUE(r.records.empty());
  EXPECT_TRUE(r.status.IsOK());
}

TEST(WALTest, TransactionRules) {
  TempDir dir;
  WAL wal(Config(dir.Path()));
  ASSERT_TRUE(wal.Open().IsOK());
  EXPECT_EQ(wal.EndTxn(std::string("x")).ErrorCode(), Status::Invalid);
  EXPECT_EQ(wal.EndTxn(std::string("x")).Message(), "Transaction not active.");
  // An abort outside a transaction is still logged.
  ASSERT_TRUE(wal.AbortTxn().IsOK());
  ASSERT_TRUE(wal.BeginTxn(std::string("b")).IsOK());
  Status again = wal.BeginTxn(std::string("b2"));
  EXPECT_EQ(again.ErrorCode(), Status::Invalid);
  EXPECT_EQ(again.Message(), "Transaction already active.");
  ASSERT_TRUE(wal.EndTxn(std::string("e")).IsOK());
  ASSERT_TRUE(wal.Sync().IsOK());

  ReadResult r = ReadLog(wal);
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[0].type, WAL::AbortTx);
  EXPECT_EQ(r.records[0].pieces, std::vector<std::string>{"abort"});
  EXPECT_EQ(r.records[1].type, WAL::BeginTx);
  EXPECT_EQ(r.records[2].type, WAL::EndTx);
  WALStats stats;
  wal.GetStats(stats);
  EXPECT_EQ(stats.NTxns, 1u);
  EXPECT_EQ(stats.NInserts, 3u);
  EXPECT_EQ(stats.NWrites, 1u);
  EXPECT_EQ(stats.NWriteBytes, 4096u);
}

TEST(WALTest, RecordNeedsOneToSevenPieces) {
  TempDir dir;
  WAL wal(Config(dir.Path()));
  ASSERT_TRUE(wal.Open().IsOK());
  WALOffset off;
  EXPECT_EQ(wal.AddRecord(WAL::Insert, {}, off).ErrorCode(), Status::Invalid);
  EXPECT_EQ(Append(wal, WAL::Insert, std::vector<std::string>(8, "p"), off).ErrorCode(),
            Status::Invalid);
}

TEST(WALTest, FlushOfEmptyBufferChangesNothing) {
  TempDir dir;
  auto cfg = Config(dir.Path());
  cfg.SegmentSize = 4096;
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  ASSERT_TRUE(wal.Flush().IsOK());
  ASSERT_TRUE(wal.Sync().IsOK());
  WALOffset tail;
  wal.GetTailOffset(tail);
  EXPECT_EQ(tail, (WALOffset{1, 0}));
  EXPECT_FALSE(Exists(dir.File("wal.2")));
}

// A segment that fills up inside a transaction keeps the transaction's records; the
// switch happens when the transaction ends.
TEST(WALTest, SegmentSwitchWaitsForTransactionEnd) {
  TempDir dir;
  auto cfg = Config(dir.Path());
  cfg.SegmentSize = 4096;
  cfg.BufferSize = 4096;
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  ASSERT_TRUE(wal.BeginTxn(std::string("txn")).IsOK());
  std::vector<WALOffset> offsets;
  for (int i = 0; i < 5; i++) {  // 5 records of 2000 bytes: three images
    WALOffset off;
    ASSERT_TRUE(Append(wal, WAL::Insert, {std::string(2000 - 17, 'a' + char(i))}, off).IsOK());
    offsets.push_back(off);
  }
  for (const auto& off : offsets) EXPECT_EQ(off.SegID, 1u);
  EXPECT_FALSE(Exists(dir.File("wal.2")));
  ASSERT_TRUE(wal.EndTxn(std::string("end")).IsOK());
  EXPECT_TRUE(Exists(dir.File("wal.2")));
  WALOffset next;
  ASSERT_TRUE(Append(wal, WAL::Insert, {"next"}, next).IsOK());
  EXPECT_EQ(next, (WALOffset{2, 0}));

  // Outside a transaction the switch follows the buffer that filled the segment.
  ASSERT_TRUE(wal.Flush().IsOK());
  WALOffset tail;
  wal.GetTailOffset(tail);
  EXPECT_EQ(tail, (WALOffset{3, 0}));

  ASSERT_TRUE(wal.Sync().IsOK());
  ReadResult r = ReadLog(wal);
  ASSERT_TRUE(r.status.IsOK());
  ASSERT_EQ(r.records.size(), 8u);
  EXPECT_EQ(r.records[6].type, WAL::EndTx);
  EXPECT_EQ(r.records[6].offset.SegID, 1u);
  EXPECT_EQ(r.records[7].offset, (WALOffset{2, 0}));
}

// Builds a log of `count` segments, one image each, and returns it open.
void fillSegments(WAL& wal, int count) {
  for (int i = 0; i < count; i++) {
    WALOffset off;
    ASSERT_TRUE(Append(wal, WAL::Insert, {std::to_string(i)}, off).IsOK());
    ASSERT_TRUE(wal.Flush().IsOK());
  }
}

TEST(WALTest, TrimRemovesSegmentsBelowTheOffset) {
  TempDir dir;
  auto cfg = Config(dir.Path());
  cfg.SegmentSize = 4096;
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  fillSegments(wal, 5);  // segments 1 to 5 written, 6 current
  ASSERT_TRUE(wal.Trim({1, 0}).IsOK());
  EXPECT_TRUE(Exists(dir.File("wal.1")));
  ASSERT_TRUE(wal.Trim({4, 100}).IsOK());
  for (int id = 1; id <= 6; id++) EXPECT_EQ(Exists(dir.File("wal." + std::to_string(id))), id >= 4) << id;
  WALOffset start;
  wal.GetStartOffset(start);
  EXPECT_EQ(start, (WALOffset{4, 0}));
  ReadResult r = ReadLog(wal);
  ASSERT_TRUE(r.status.IsOK());
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].pieces[0], "3");

  // An offset past the current segment removes everything before it but never the
  // segment being written.
  ASSERT_TRUE(wal.Trim({99, 0}).IsOK());
  for (int id = 1; id <= 6; id++) EXPECT_EQ(Exists(dir.File("wal." + std::to_string(id))), id == 6) << id;
  WALOffset off;
  ASSERT_TRUE(Append(wal, WAL::Insert, {"still writing"}, off).IsOK());
  EXPECT_EQ(off, (WALOffset{6, 0}));
  ASSERT_TRUE(wal.Sync().IsOK());
  EXPECT_EQ(ReadLog(wal).records.size(), 1u);
}

// The first segment that cannot be removed ends the trim; those before it are gone.
TEST(WALTest, TrimStopsAtFirstFailedRemoval) {
  TempDir dir;
  auto cfg = Config(dir.Path());
  cfg.SegmentSize = 4096;
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  fillSegments(wal, 4);
  // A non-empty directory under segment 2's name cannot be unlinked, even by root.
  const std::string seg2 = dir.File("wal.2");
  ASSERT_EQ(std::rename(seg2.c_str(), dir.File("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(seg2.c_str(), 0755), 0);
  test::WriteRawFile(seg2 + "/keep", "x");

  Status s = wal.Trim({4, 0});
  EXPECT_EQ(s.ErrorCode(), Status::IOError);
  EXPECT_EQ(s.Message().rfind("Error (", 0), 0u) << s;
  EXPECT_NE(s.Message().find(") removing segment " + seg2 + " - "), std::string::npos) << s;
  EXPECT_FALSE(Exists(dir.File("wal.1")));
  EXPECT_TRUE(Exists(dir.File("wal.3")));
  WALOffset start;
  wal.GetStartOffset(start);
  EXPECT_EQ(start, (WALOffset{2, 0}));
}

TEST(WALTest, MissingSegmentIsCorruption) {
  struct Case {
    std::vector<int> ids;
    std::string message;
  };
  // A gap right after a segment numbered 0 counts as well. The message names the missing
  // file and the one found in its place.
  for (const Case& c : {Case{{1, 2, 4}, "Missing segment Expected 3 Actual 4 (<dir>/wal.3 not found before <dir>/wal.4)"},
                        Case{{0, 2}, "Missing segment Expected 1 Actual 2 (<dir>/wal.1 not found before <dir>/wal.2)"}}) {
    TempDir dir;
    for (int id : c.ids) test::WriteRawFile(dir.File("wal." + std::to_string(id)), Image({Rec("r")}));
    for (bool readOnly : {false, true}) {
      auto cfg = Config(dir.Path());
      cfg.ReadOnly = readOnly;
      WAL wal(cfg);
      Status s = wal.Open();
      EXPECT_EQ(s.ErrorCode(), Status::Corruption) << c.message;
      std::string expected = c.message;
      for (size_t at; (at = expected.find("<dir>")) != std::string::npos;) expected.replace(at, 5, dir.Path());
      EXPECT_EQ(s.Message(), expected);
    }
  }
}

TEST(WALTest, SegmentNamesAreExact) {
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> names = {
      {"wal.1", 1u},          {"wal.0", 0u},      {"wal.4294967295", UINT32_MAX},
      {"wal.4294967296", {}}, {"wal.01", {}},     {"wal.1x", {}},
      {"wal.", {}},           {"wal.+2", {}},     {"wal.-1", {}},
      {"wal. 2", {}},         {"walnut", {}},     {"old.wal.3", {}},
      {"wal.99999999999", {}},
  };
  for (const auto& [name, id] : names) EXPECT_EQ(ParseSegmentName(name), id) << name;
}

// Entries that only look like segments are logged and skipped: none of them may be taken
// for segment 1 (replacing the real one) or be changed.
TEST(WALTest, OpenSkipsEntriesThatAreNotSegments) {
  TempDir dir;
  test::WriteRawFile(dir.File("wal.1"), Image({Rec("real")}));
  const std::vector<std::string> strays = {"wal.01", "wal.1x", "wal.4294967297", "walnut",
                                           "wal.2.tmp"};
  for (const auto& name : strays) test::WriteRawFile(dir.File(name), Image({Rec("stray " + name)}));
  {
    WAL wal(Config(dir.Path()));
    ASSERT_TRUE(wal.Open().IsOK());
    ReadResult r = ReadLog(wal);
    ASSERT_TRUE(r.status.IsOK()) << r.status;
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].pieces[0], "real");
    WALOffset tail;
    wal.GetTailOffset(tail);
    EXPECT_EQ(tail, (WALOffset{1, 4096}));
  }
  for (const auto& name : strays) {
    EXPECT_EQ(test::ReadRawFile(dir.File(name)), Image({Rec("stray " + name)})) << name;
  }
  WAL wal(Config(dir.Path()));
  ASSERT_TRUE(wal.Open().IsOK());
  WALSegment seg(&wal, DefaultFileConstructor);
  EXPECT_THROW(seg.Open(dir.File("wal.01")), std::invalid_argument);
}

// A read-only open changes nothing on disk, whatever it finds at the path.
TEST(WALTest, ReadOnlyOpenLeavesTheDiskAlone) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setUp;  // what lies at dir/"wal"
    int32_t expected;  // a Status code, 0 for OK
  };
  const std::vector<Case> cases = {
      {"RegularFile", [](const TempDir& d) { test::WriteRawFile(d.File("wal"), "not a log"); },
       Status::IOError},
      {"Missing", [](const TempDir&) {}, 0},
      {"EmptyDirectory", [](const TempDir& d) { ASSERT_EQ(::mkdir(d.File("wal").c_str(), 0755), 0); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setUp(dir);
    auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& p : qx::io::findFilesContaining(dir.Path(), "")) names.push_back(p);
      if (qx::io::isDirectory(dir.File("wal"))) {
        for (const auto& p : qx::io::findFilesContaining(dir.File("wal"), "")) names.push_back(p);
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto before = listing();
    auto fileBytes = [&] {
      return qx::io::isDirectory(dir.File("wal")) ? std::string("<dir>") : test::ReadRawFile(dir.File("wal"));
    };
    const std::string bytesBefore = fileBytes();
    {
      auto cfg = Config(dir.File("wal"));
      cfg.ReadOnly = true;
      WAL wal(cfg);
      Status s = wal.Open();
      EXPECT_EQ(s.ErrorCode(), c.expected) << s;
      if (c.expected == Status::IOError) {
        EXPECT_NE(s.Message().find(dir.File("wal")), std::string::npos) << s;
      }
      if (s.IsOK()) {
        ReadResult r = ReadLog(wal);
        EXPECT_TRUE(r.records.empty());
        EXPECT_TRUE(r.status.IsOK());
        WALOffset off;
        EXPECT_EQ(Append(wal, WAL::Insert, {"x"}, off).ErrorCode(), Status::Invalid);
        EXPECT_TRUE(wal.Sync().IsOK());
      }
    }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(fileBytes(), bytesBefore);
  }
}

// A file whose bytes are cut to `cutTo` when a reader takes them for the `nth` time
// (a mapping or a read of a whole segment, not a header probe): right after the mapping
// is made, or right before the read. That is a writer in another process cutting a torn
// tail off the segment a reader is reading.
class CutUnderReader : public File {
 public:
  CutUnderReader(const std::string& path, uint64_t cutTo, std::shared_ptr<int> loadsLeft)
      : inner(DefaultFileConstructor(path)), path(path), cutTo(cutTo), loadsLeft(std::move(loadsLeft)) {}

  Status Open(int flags) override { return inner->Open(flags); }
  Status Size(size_t* out) override { return inner->Size(out); }
  Status Read(int64_t offset, size_t n, char* buf, size_t* nread) override {
    if (n >= 4096) loaded();
    return inner->Read(offset, n, buf, nread);
  }
  Status Write(int64_t offset, const char* data, size_t n) override { return inner->Write(offset, data, n); }
  Status Sync() override { return inner->Sync(); }
  Status Close() override { return inner->Close(); }
  Status Destroy() override { return inner->Destroy(); }
  Status Mmap(char** out) override {
    Status s = inner->Mmap(out);
    loaded();
    return s;
  }
  Status Munmap() override { return inner->Munmap(); }
  Status CachedSize(size_t offset, size_t len, size_t& out) override { return inner->CachedSize(offset, len, out); }
  size_t GetBlockSize() override { return inner->GetBlockSize(); }

 private:
  void loaded() {
    if (--*loadsLeft == 0 && ::truncate(path.c_str(), off_t(cutTo)) != 0) test::FailChild("truncate", path);
  }

  std::unique_ptr<File> inner;
  std::string path;
  uint64_t cutTo;
  std::shared_ptr<int> loadsLeft;
};

// A read-only log may be read while the writer of another process cuts a torn tail off
// a segment (its open after a crash). The reader then reads the shorter segment, up to
// where the cut left it, whether the cut comes while the open scans the segment or while
// an iterator reads it; it is never killed by touching bytes that are gone (SIGBUS).
TEST(WALTest, ReadOnlyReaderSurvivesASegmentCutUnderIt) {
  TempDir dir;
  {
    WAL wal(Config(dir.Path()));
    ASSERT_TRUE(wal.Open().IsOK());
    for (int i = 0; i < 6; i++) {
      WALOffset off;
      ASSERT_TRUE(Append(wal, WAL::Insert, {"record " + std::to_string(i)}, off).IsOK());
      ASSERT_TRUE(wal.Sync().IsOK());
    }
  }
  const std::string pristine = test::ReadRawFile(dir.File("wal.1"));
  ASSERT_EQ(pristine.size(), 6u * 4096);
  for (int cutAtLoad : {1, 2}) {
    SCOPED_TRACE(cutAtLoad == 1 ? "cut while the open scans" : "cut while the iterator reads");
    test::WriteRawFile(dir.File("wal.1"), pristine);
    test::ExpectReturnsWithin(60, "read-only reader", [&] {
      auto loadsLeft = std::make_shared<int>(cutAtLoad);
      auto cfg = Config(dir.Path());
      cfg.ReadOnly = true;
      cfg.FileConstructor = [loadsLeft](const std::string& path) -> std::unique_ptr<File> {
        return std::make_unique<CutUnderReader>(path, 2 * 4096, loadsLeft);
      };
      WAL wal(cfg);
      Status s = wal.Open();
      if (!s.IsOK()) test::FailChild("Open", s.String());
      const ReadResult read = ReadLog(wal);
      if (!read.status.IsOK()) test::FailChild("read", read.status.String());
      if (read.records.size() != 2) test::FailChild("read", std::to_string(read.records.size()) + " records");
      if (*loadsLeft > 0) test::FailChild("reader", "the segment was never read");
    });
  }
}

TEST(WALTest, ClearExistingStartsAgain) {
  TempDir dir;
  test::WriteRawFile(dir.File("wal.7"), Image({Rec("old")}));
  auto cfg = Config(dir.Path());
  cfg.ClearExisting = true;
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  EXPECT_FALSE(Exists(dir.File("wal.7")));
  WALOffset tail;
  wal.GetTailOffset(tail);
  EXPECT_EQ(tail, (WALOffset{1, 0}));
}

// Writes that fail every time: 1 + NumWriteRetries attempts, then the error is latched
// and no write is tried again.
TEST(WALTest, PersistentWriteFailureIsLatched) {
  TempDir dir;
  auto injector = std::make_shared<FaultInjector>();
  auto cfg = Config(dir.Path());
  cfg.FileConstructor = FaultFileConstructor(injector);
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  injector->FailAlways(FaultInjector::Op::Write);
  WALOffset off;
  ASSERT_TRUE(Append(wal, WAL::Insert, {"r"}, off).IsOK());
  Status flush = wal.Flush();
  EXPECT_EQ(flush.ErrorCode(), Status::IOError);
  EXPECT_EQ(injector->Calls(FaultInjector::Op::Write), 17);

  Status sync = wal.Sync();
  EXPECT_EQ(sync.ErrorCode(), Status::IOError);
  EXPECT_EQ(sync.Message(), "wal: Fatal write error occured (" +
                                FaultInjector::injectedError().String() + ") at " + dir.Path());
  EXPECT_EQ(injector->Calls(FaultInjector::Op::Write), 17);
  EXPECT_EQ(wal.getWriteErr().Message(), sync.Message());
  // With one buffer a record that needs a flush reports the error too.
  EXPECT_EQ(Append(wal, WAL::Insert, {std::string(3 << 20, 'x')}, off).ErrorCode(), Status::IOError);
}

TEST(WALTest, RetriedWriteSucceeds) {
  TempDir dir;
  auto injector = std::make_shared<FaultInjector>();
  auto cfg = Config(dir.Path());
  cfg.FileConstructor = FaultFileConstructor(injector);
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  injector->TearNthWrite(1);  // the first attempt leaves half an image behind
  WALOffset off;
  ASSERT_TRUE(Append(wal, WAL::Insert, {"r"}, off).IsOK());
  ASSERT_TRUE(wal.Sync().IsOK());
  EXPECT_EQ(injector->Calls(FaultInjector::Op::Write), 2);
  EXPECT_EQ(ReadLog(wal).records.size(), 1u);
}

TEST(WALTest, FailedSegmentCreationIsReturnedByOpen) {
  TempDir dir;
  auto injector = std::make_shared<FaultInjector>();
  injector->FailAlways(FaultInjector::Op::Open);
  auto cfg = Config(dir.Path());
  cfg.FileConstructor = FaultFileConstructor(injector);
  WAL wal(cfg);
  EXPECT_EQ(wal.Open().Message(), FaultInjector::injectedError().Message());
}

// A failed switch leaves the log in the current segment and is tried again later.
TEST(WALTest, FailedSegmentSwitchIsRetried) {
  TempDir dir;
  auto injector = std::make_shared<FaultInjector>();
  auto cfg = Config(dir.Path());
  cfg.SegmentSize = 4096;
  cfg.FileConstructor = FaultFileConstructor(injector);
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  injector->FailNth(FaultInjector::Op::Open, 1);
  WALOffset off;
  ASSERT_TRUE(Append(wal, WAL::Insert, {"a"}, off).IsOK());
  ASSERT_TRUE(wal.Flush().IsOK());
  EXPECT_FALSE(Exists(dir.File("wal.2")));
  ASSERT_TRUE(Append(wal, WAL::Insert, {"b"}, off).IsOK());
  EXPECT_EQ(off, (WALOffset{1, 4096}));
  ASSERT_TRUE(wal.Flush().IsOK());
  EXPECT_TRUE(Exists(dir.File("wal.2")));
  ASSERT_TRUE(wal.Sync().IsOK());
  EXPECT_EQ(ReadLog(wal).records.size(), 2u);
}

}  // namespace
}  // namespace krill::test
