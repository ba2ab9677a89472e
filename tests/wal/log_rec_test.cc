#include "wal/log_rec.h"

#include <gtest/gtest.h>

#include "tests/wal/wal_test_util.h"

namespace krill::test {
namespace {

using wal::CheckRecordAt;
using wal::LogRec;

TEST(LogRecTest, TypeNames) {
  const char* names[] = {"BeginTx", "EndTx",      "AbortTx",     "Insert",  "Replace",
                         "Delete",  "LocalInsert", "LocalDelete", "Rollback"};
  for (int t = 0; t <= 8; t++) EXPECT_EQ(WAL::walRecTypeString(t), names[t]);
  EXPECT_EQ(WAL::walRecTypeString(9), "");
  EXPECT_EQ(WAL::walRecTypeString(15), "");
}

// The encoder must produce exactly the bytes laid out by hand, for every piece count
// and with empty pieces among them.
TEST(LogRecTest, EncodeMatchesHandLayout) {
  for (size_t n = 1; n <= 7; n++) {
    HandRecord hand{WAL::Replace, {}, false};
    for (size_t i = 0; i < n; i++) hand.pieces.push_back(i % 3 == 1 ? "" : std::string(i + 1, 'a' + char(i)));
    const std::string want = hand.Bytes();

    std::vector<Slice> slices(hand.pieces.begin(), hand.pieces.end());
    std::vector<Slice*> ptrs;
    for (auto& s : slices) ptrs.push_back(&s);
    ASSERT_EQ(wal::SizeOfRecord(ptrs), want.size());
    std::string got(want.size(), '\0');
    LogRec::Encode(got.data(), WAL::Replace, ptrs, uint32_t(got.size()));
    EXPECT_EQ(got, want) << n << " pieces";

    LogRec rec(got.data());
    ASSERT_TRUE(rec.Check({1, 0}).IsOK());
    EXPECT_EQ(rec.NPieces(), n);
    for (size_t i = 0; i < n; i++) EXPECT_EQ(rec.Piece(uint32_t(i)).ToString(), hand.pieces[i]);

    LogRec::MarkLast(got.data());
    hand.lastRec = true;
    EXPECT_EQ(got, hand.Bytes());
    EXPECT_TRUE(LogRec(got.data()).Check({1, 0}).IsOK());
  }
}

TEST(LogRecTest, StringForms) {
  std::string bytes = HandRecord{WAL::Insert, {"ab", "", "xyz"}, true}.Bytes();
  LogRec rec(bytes.data());
  const std::string head = "LogRec: recSize " + std::to_string(bytes.size()) + " checksum " +
                           std::to_string(rec.Checksum()) + " recChecksum " +
                           std::to_string(rec.RecChecksum()) + " recType 3 lastRec 1 npieces 3";
  EXPECT_EQ(rec.String(), head + " piece 1 (0) piece 2 (2) piece 3 (2)");
  EXPECT_EQ(rec.StringLong(), head + " piece 1 (2)ab\n piece 2 (0)\n piece 3 (3)xyz\n");
}

// Each way a record can be bad gives Corruption naming the record's position, whichever
// test caught it.
TEST(LogRecTest, DamagedRecordsAreCorruptionAtTheirPosition) {
  const std::string good = HandRecord{WAL::Insert, {"hello", "world"}, false}.Bytes();
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"header checksum", [](std::string& r) { r[0] ^= 1; }},
      {"record checksum", [](std::string& r) { r[4] ^= 1; }},
      {"payload byte", [](std::string& r) { r[r.size() - 1] ^= 1; }},
      {"lastRec flipped without new checksum", [](std::string& r) { r[12] ^= 0x10; }},
      {"offsets run backwards", [](std::string& r) {
         put32(r, 13, 3);
         put32(r, 17, 1);
         HandRecord::Seal(r);
       }},
      {"offset past recSize", [](std::string& r) {
         put32(r, 17, 1000);
         HandRecord::Seal(r);
       }},
      {"no pieces", [](std::string& r) {
         r[12] = char(WAL::Insert);
         HandRecord::Seal(r);
       }},
      {"header larger than recSize", [](std::string& r) {
         r[12] = char(WAL::Insert | (7 << 5));  // 7 offsets need 41 bytes; recSize is 31
         HandRecord::Seal(r);
       }},
  };
  ASSERT_TRUE(LogRec(good.data()).Check({4, 8192}).IsOK());
  for (const auto& c : cases) {
    std::string r = good;
    c.damage(r);
    Status s = CheckRecordAt(r.data(), r.size(), 0, {4, 8192});
    EXPECT_EQ(s.ErrorCode(), Status::Corruption) << c.name;
    EXPECT_EQ(s.Message(), "4:8192") << c.name;
  }
}

TEST(LogRecTest, RecordMustFitTheExtent) {
  std::string r = HandRecord{WAL::Insert, {"0123456789"}, false}.Bytes();
  EXPECT_TRUE(CheckRecordAt(r.data(), r.size(), 0, {1, 0}).IsOK());
  // Fewer than 17 bytes left, a record running past the extent, recSize below 17.
  EXPECT_EQ(CheckRecordAt(r.data(), 16, 0, {1, 0}).ErrorCode(), Status::Corruption);
  EXPECT_EQ(CheckRecordAt(r.data(), r.size() - 1, 0, {1, 0}).ErrorCode(), Status::Corruption);
  put32(r, 8, 12);
  HandRecord::Seal(r);
  EXPECT_EQ(CheckRecordAt(r.data(), r.size(), 0, {1, 0}).ErrorCode(), Status::Corruption);
  // Check on its own must not trust a recSize below the smallest record either: the
  // record checksum's range would start past the record's end.
  EXPECT_EQ(LogRec(r.data()).Check({1, 0}).ErrorCode(), Status::Corruption);
}

}  // namespace
}  // namespace krill::test
