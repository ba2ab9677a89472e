#include "wal/iterator.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tests/wal/wal_test_util.h"

namespace krill::test {
namespace {

// Segments 1 and 2 with two images each, and an empty segment 3.
class WALIteratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteRawFile(dir.File("wal.1"), Image({Rec("1a"), Rec("1b")}) + Image({Rec("1c")}));
    test::WriteRawFile(dir.File("wal.2"), Image({Rec("2a")}) + Image({Rec("2b")}));
    test::WriteRawFile(dir.File("wal.3"), "");
    auto cfg = Config(dir.Path());
    cfg.ReadOnly = true;
    wal = std::make_unique<WAL>(cfg);
    ASSERT_TRUE(wal->Open().IsOK());
  }

  std::vector<std::string> payloads(WALOffset start) {
    std::vector<std::string> out;
    for (const auto& r : ReadLog(*wal, start).records) out.push_back(r.pieces[0]);
    return out;
  }

  TempDir dir;
  std::unique_ptr<WAL> wal;
};

TEST_F(WALIteratorTest, ReadsAcrossSegmentsAndStopsAtEmptyLast) {
  ReadResult r = ReadLog(*wal, WALOffset{1, 0});
  ASSERT_TRUE(r.status.IsOK());
  ASSERT_EQ(r.records.size(), 5u);
  EXPECT_EQ(r.records[1].offset, (WALOffset{1, 19}));  // right after the 19-byte first record
  EXPECT_EQ(r.records[2].offset, (WALOffset{1, 4096}));
  EXPECT_EQ(r.records[3].offset, (WALOffset{2, 0}));
  EXPECT_EQ(r.records[4].offset, (WALOffset{2, 4096}));
}

// Segment id 0 stands for the first segment and is reported as given until the
// iterator crosses into the next segment.
TEST_F(WALIteratorTest, StartWithSegmentZero) {
  ReadResult r = ReadLog(*wal, WALOffset{0, 0});
  ASSERT_EQ(r.records.size(), 5u);
  EXPECT_EQ(r.records[0].offset, (WALOffset{0, 0}));
  EXPECT_EQ(r.records[2].offset, (WALOffset{0, 4096}));
  EXPECT_EQ(r.records[3].offset, (WALOffset{2, 0}));
}

// A start exactly at the end of a segment that is not the last continues in the next
// segment, as Next does; before the fix the iterator ended there and replay skipped
// every later segment.
TEST_F(WALIteratorTest, StartAtEndOfSegmentMovesOn) {
  EXPECT_EQ(payloads({1, 8192}), (std::vector<std::string>{"2a", "2b"}));
  EXPECT_EQ(payloads({1, 4096}), (std::vector<std::string>{"1c", "2a", "2b"}));
}

TEST_F(WALIteratorTest, StartsWithoutRecord) {
  for (WALOffset start : {WALOffset{9, 0}, WALOffset{2, 8192}, WALOffset{3, 0}}) {
    WALIterator it(wal.get(), start);
    EXPECT_FALSE(it.Valid()) << start.String();
    EXPECT_TRUE(it.GetStatus().IsOK()) << start.String();
  }
}

TEST_F(WALIteratorTest, GetRecordLeavesExtraEntries) {
  WALIterator it(wal.get(), {2, 0});
  ASSERT_TRUE(it.Valid());
  std::vector<Slice> pieces{Slice("x", 1), Slice("y", 1), Slice("z", 1)};
  WAL::walRecType type;
  it.GetRecord(type, pieces);
  EXPECT_EQ(type, WAL::Insert);
  EXPECT_EQ(it.GetNPieces(), 1);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].ToString(), "2a");
  EXPECT_EQ(pieces[1].ToString(), "y");
}

// A record whose checksums pass but whose piece offsets point outside it stops the
// iterator with Corruption at that record instead of handing out a wild slice.
TEST(WALIteratorCorruption, BadPieceOffsetsStopTheIterator) {
  TempDir dir;
  std::string img = Image({Rec("good"), HandRecord{WAL::Insert, {"aa", "bb"}, false}});
  put32(img, 21 + 17, 90000);  // second record starts at 21; its second piece offset
  HandRecord::Seal(img, 21);
  // A valid image after it makes this damage rather than a torn tail.
  test::WriteRawFile(dir.File("wal.1"), img + Image({Rec("after")}));
  auto cfg = Config(dir.Path());
  cfg.ReadOnly = true;
  WAL wal(cfg);
  ASSERT_TRUE(wal.Open().IsOK());
  ReadResult r = ReadLog(wal);
  EXPECT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.status.ErrorCode(), Status::Corruption);
  EXPECT_EQ(r.status.Message(), "1:21");
}

TEST(WALSegmentTest, CreateAndOpenRefuseAnOpenSegment) {
  TempDir dir;
  WAL wal(Config(dir.Path()));
  ASSERT_TRUE(wal.Open().IsOK());
  WALSegment seg(&wal, DefaultFileConstructor);
  ASSERT_TRUE(seg.Create().IsOK());
  EXPECT_EQ(seg.id, 2u);
  EXPECT_EQ(seg.Create().Message(), "Can't create a segment that's already open.");
  EXPECT_EQ(seg.Open(dir.File("wal.1")).Message(), "Can't open a segment that's already open.");
  EXPECT_TRUE(seg.Delete().IsOK());
  EXPECT_FALSE(seg.Delete().IsOK());
}

}  // namespace
}  // namespace krill::test
