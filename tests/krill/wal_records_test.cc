/*
 * Checks the log record codec. The fixture builds one payload of each record type with known
 * bytes. The tests require that Pieces yields exactly those byte strings and that logPieceCount
 * agrees. They also require that decodeLogPayload rebuilds an equal payload, both straight from
 * the bytes and after a write, sync, reopen and full iteration of the log. Malformed pieces,
 * commit ids and rollback offsets must fail with Corruption and leave the output as it was.
 */
#include "krill/wal_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "krill/value.h"
#include "support/temp_dir.h"
#include "wal/iterator.h"
#include "wal/wal.h"

namespace krill {
namespace {

using namespace std::string_view_literals;

using namespace std::string_literals;

// The bytes of one record of every type, as a commit batch and a rollback log them.
struct RecordFixture {
  // Buffers that the encoders in records() write into, so each test keeps the fixture alive for as
  // long as it uses the records.
  char idBuf[2];
  char seqBuf[kSeqnoKeySize];
  char deltaBuf[kDeltaValueSize];
  // Held as members so the EndTx key and the Rollback payload both refer to the same decimal text
  // "1234".
  std::string commitId = encodeCommitId(1234);
  std::string offsetJson = encodeRollbackOffset(WALOffset{3, 4096});
  std::string abort = "abort";

  struct Record {
    LogPayload payload;
    std::vector<std::string> golden;  // the pieces in record order
  };

  // Returns one record of each of the nine types, in the order the round-trip test expects to read
  // them back.
  std::vector<Record> records() {
    LogPayload begin;
    begin.type = wal::BeginTx;
    begin.key = encodeKVStoreID(0x0102, idBuf);
    LogPayload end;
    end.type = wal::EndTx;
    end.key = commitId;
    LogPayload abortRec;
    abortRec.type = wal::AbortTx;
    abortRec.key = abort;
    // The golden list expects sequence number 7 as eight bytes with 7 in the last byte.
    const Slice oldSeqKey = encodeSeqno(7, seqBuf);
    const Slice delta = encodeSeqIndexDelta(300, deltaBuf);
    return {
        {begin, {"\x02\x01"}},
        {end, {"1234"}},
        {abortRec, {"abort"}},
        {LogPayload::Insert("key"sv, "meta"sv, "value"sv), {"key", "meta", "value"}},
        {LogPayload::Replace("key"sv, "meta"sv, "value"sv, oldSeqKey, delta),
         {"key", "meta", "value", "\0\0\0\0\0\0\0\x07"s, "\x02\0\0\x04\0\0\0\x2c\x01\0\0"s}},
        {LogPayload::Delete("key"sv, "meta"sv), {"key", "meta"}},
        {LogPayload::LocalInsert("lkey"sv, "lvalue"sv), {"lkey", "lvalue"}},
        {LogPayload::LocalDelete("lkey"sv), {"lkey"}},
        {LogPayload::Rollback(commitId, offsetJson), {"1234", R"({"SegID":3,"SegOffset":4096})"}},
    };
  }
};

// Pieces fills a vector of pointers to the payload's slices, and each one is copied into a string
// so the whole list compares with the golden one.
std::vector<std::string> piecesOf(LogPayload p) {
  std::vector<Slice*> pieces;
  p.Pieces(pieces);
  std::vector<std::string> out;
  for (const Slice* s : pieces) out.push_back(s->ToString());
  return out;
}

// Compares every field by content through View, so payloads built from different buffers still
// match.
bool samePayload(const LogPayload& a, const LogPayload& b) {
  return a.type == b.type && a.key.View() == b.key.View() && a.meta.View() == b.meta.View() &&
         a.value.View() == b.value.View() && a.oldSeqKey.View() == b.oldSeqKey.View() &&
         a.oldSeqValue.View() == b.oldSeqValue.View();
}

TEST(LogPayloadTest, GoldenPiecesOfEveryType) {
  RecordFixture f;
  for (const auto& r : f.records()) {
    // Labels any failure in this loop with the record type's name.
    SCOPED_TRACE(wal::walRecTypeString(r.payload.type));
    EXPECT_EQ(piecesOf(r.payload), r.golden);
    EXPECT_EQ(logPieceCount(r.payload.type), r.golden.size());

    // Decodes from the golden bytes rather than the payload's own slices, so the decoder must rely
    // on the byte layout alone.
    std::vector<Slice> pieces(r.golden.begin(), r.golden.end());
    LogPayload decoded;
    ASSERT_EQ(decodeLogPayload(r.payload.type, pieces, pieces.size(), decoded).String(), "OK");
    EXPECT_TRUE(samePayload(decoded, r.payload));
  }
  // Confirms the BeginTx golden bytes "\x02\x01" stand for store id 0x0102.
  EXPECT_EQ(decodeKVStoreID("\x02\x01"sv), 0x0102);
}

// What a batch writes through the log comes back, piece for piece, through the log's
// iterator and the decoder, as replay reads it.
TEST(LogPayloadTest, RoundTripThroughTheLog) {
  test::TempDir dir;
  WAL::WALConfig config;
  config.Path = dir.File("wal");
  RecordFixture f;
  std::vector<RecordFixture::Record> records = f.records();
  {
    // The inner scope closes this log before a second WAL opens the same path, so only synced
    // records are read back.
    WAL wal(config);
    ASSERT_EQ(wal.Open().String(), "OK");
    // The same vector is passed to Pieces for every record.
    std::vector<Slice*> pieces;
    for (auto& r : records) {
      r.payload.Pieces(pieces);
      WALOffset offset;
      ASSERT_EQ(wal.AddRecord(r.payload.type, pieces, offset).String(), "OK");
    }
    ASSERT_EQ(wal.Sync().String(), "OK");
  }
  WAL wal(config);
  ASSERT_EQ(wal.Open().String(), "OK");
  // Starts at segment 0, offset 0 and reads to the end of the log.
  WALIterator it(&wal, WALOffset{0, 0});
  std::vector<Slice> pieces;
  size_t n = 0;
  for (; it.Valid(); it.Next(), n++) {
    // Stops before records[n] would be indexed past the end if the log returned extra records.
    ASSERT_LT(n, records.size());
    WAL::walRecType type;
    it.GetRecord(type, pieces);
    LogPayload decoded;
    // The piece count comes from the iterator, because the reused vector may still hold entries
    // from a longer earlier record.
    ASSERT_EQ(decodeLogPayload(type, pieces, size_t(it.GetNPieces()), decoded).String(), "OK");
    EXPECT_TRUE(samePayload(decoded, records[n].payload)) << wal::walRecTypeString(type);
  }
  // The loop must end because the log ran out, not because reading failed.
  EXPECT_EQ(it.GetStatus().String(), "OK");
  EXPECT_EQ(n, records.size());
}

TEST(LogPayloadTest, MalformedPayloadsAreCorruption) {
  static const char byte = 0;
  // Slices one byte over the key and meta limits, which the decoder must reject by length.
  const Slice tooLongKey(&byte, kMaxKeySize + 1);
  const Slice tooLongMeta(&byte, kMaxMetaSize + 1);
  std::string document;
  // Gives a document-encoded old value, which the Replace case below must reject in the delta
  // slot.
  encodeSeqIndexDocument(document, "k"sv, "v"sv);

  struct Case {
    const char* name;
    wal::walRecType type;
    std::vector<Slice> pieces;
    size_t nPieces;
  };
  // Each case must be Corruption. The stale-third case shows the count wins over the vector size,
  // and the last case shows a count larger than the vector is caught rather than read.
  const std::vector<Case> cases = {
      {"type outside the engine's", wal::walRecType(9), {"x"sv}, 1},
      {"Insert without its value", wal::Insert, {"k"sv, "m"sv}, 2},
      {"Replace with three pieces", wal::Replace, {"k"sv, "m"sv, "v"sv}, 3},
      {"Delete with a value", wal::Delete, {"k"sv, "m"sv, "v"sv}, 3},
      {"LocalDelete with two pieces", wal::LocalDelete, {"k"sv, "v"sv}, 2},
      {"Insert of two pieces, a stale third in the vector", wal::Insert, {"k"sv, "m"sv, "v"sv}, 2},
      {"BeginTx id of 1 byte", wal::BeginTx, {"\x01"sv}, 1},
      {"BeginTx id of 3 bytes", wal::BeginTx, {"\x01\x02\x03"sv}, 1},
      {"EndTx commit id not decimal", wal::EndTx, {"12a"sv}, 1},
      {"EndTx commit id empty", wal::EndTx, {""sv}, 1},
      {"Rollback commit id past 64 bits", wal::Rollback, {"18446744073709551616"sv, "{}"sv}, 2},
      {"Replace old sequence key of 7 bytes",
       wal::Replace,
       {"k"sv, "m"sv, "v"sv, "\0\0\0\0\0\0\x07"sv, "\x02\0\0\x04\0\0\0\0\0\0\0"sv},
       5},
      {"Replace delta cut short", wal::Replace, {"k"sv, "m"sv, "v"sv, "\0\0\0\0\0\0\0\x07"sv, "\x02\0\0\x04"sv}, 5},
      {"Replace old value that is a document", wal::Replace, {"k"sv, "m"sv, "v"sv, "\0\0\0\0\0\0\0\x07"sv, document}, 5},
      {"Insert key past the limit", wal::Insert, {tooLongKey, "m"sv, "v"sv}, 3},
      {"Delete meta past the limit", wal::Delete, {"k"sv, tooLongMeta}, 2},
      {"pieces vector shorter than the count", wal::Insert, {"k"sv}, 3},
  };
  for (const auto& c : cases) {
    LogPayload out;
    // A marker that must survive every failed decode, proving no field is written before
    // validation passes.
    out.key = "untouched"sv;
    Status s = decodeLogPayload(c.type, c.pieces, c.nPieces, out);
    EXPECT_EQ(s.ErrorCode(), Status::Corruption) << c.name << ": " << s.String();
    EXPECT_EQ(out.key.ToString(), "untouched") << c.name;
  }
}

TEST(CommitIdTest, DecimalNumbersOnly) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  };
  // Accepts plain decimal up to 2^64-1. 2^64, signs, spaces, hex, empty text and 21 digits are
  // rejected, the last even though its value is just 1.
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"1234", true, 1234},
      {encodeCommitId(18446744073709551615ull), true, 18446744073709551615ull},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"000000000000000000001", false, 0},  // 21 digits: longer than any commit id written
      {"", false, 0},
      {"-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"+1", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    // v must keep 42 on failure.
    uint64_t v = 42;
    Status s = parseCommitId(c.text, v);
    EXPECT_EQ(s.IsOK(), c.ok) << "'" << c.text << "': " << s.String();
    EXPECT_EQ(v, c.ok ? c.value : 42) << c.text;
  }
}

TEST(RollbackOffsetTest, CompactJsonAndStrictDecode) {
  // Encoding writes SegID first, with no spaces.
  EXPECT_EQ(encodeRollbackOffset(WALOffset{3, 4096}), R"({"SegID":3,"SegOffset":4096})");

  WALOffset offset;
  // Decoding accepts the fields in either order.
  ASSERT_EQ(decodeRollbackOffset(R"({"SegOffset":4096,"SegID":3})"sv, offset).String(), "OK");
  EXPECT_EQ(offset, (WALOffset{3, 4096}));
  // SegID may reach 4294967295, and the bad list rejects 4294967296.
  ASSERT_EQ(decodeRollbackOffset(R"({"SegID":4294967295,"SegOffset":0})"sv, offset).String(), "OK");
  EXPECT_EQ(offset.SegID, 4294967295u);

  // Covers a missing field, a negative, a string, a fraction, an out-of-range id, an array and
  // unterminated JSON.
  const std::vector<std::string> bad = {
      "",
      "not json",
      R"({"SegID":3})",
      R"({"SegID":3,"SegOffset":-1})",
      R"({"SegID":"3","SegOffset":0})",
      R"({"SegID":3.5,"SegOffset":0})",
      R"({"SegID":4294967296,"SegOffset":0})",
      R"([3,4096])",
      R"({"SegID":3,"SegOffset":4096)",
  };
  for (const auto& text : bad) {
    // Resets the marker so each failed decode is seen to leave the offset unchanged.
    offset = WALOffset{7, 7};
    EXPECT_EQ(decodeRollbackOffset(text, offset).ErrorCode(), Status::Corruption) << text;
    EXPECT_EQ(offset, (WALOffset{7, 7})) << text;
  }
}

}  // namespace
}  // namespace krill
