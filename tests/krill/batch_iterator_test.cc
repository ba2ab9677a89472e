/*
 * Checks that KrillBatchIterator yields only batches bracketed by BeginTx and EndTx. Each check
 * appends chosen records to a fresh log and reads it back from offset 1:0. The fixture's Read
 * collects each batch's kvstore id and operation types, the offset GetBatch reports, and copies of
 * the last batch's pieces. Warnings go to a captured log that outlives each Read, so expectations
 * on its text cover every case.
 */
#include "krill/batch_iterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krill/value.h"
#include "krill/wal_records.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"
#include "tests/wal/wal_test_util.h"

namespace krill {
namespace {

struct Rec {
  WAL::walRecType type;
  std::vector<std::string> pieces;
};

Rec begin(uint16_t id) {
  char bytes[2];
  // The BeginTx payload is the kvstore id in its two-byte encoding, which GetBatch is expected to
  // hand back as id.
  return {WAL::BeginTx, {encodeKVStoreID(id, bytes).ToString()}};
}
// The EndTx piece "7" is what the second test finds as the last operation's key.
Rec end() { return {WAL::EndTx, {"7"}}; }
Rec abort() { return {WAL::AbortTx, {"abort"}}; }
Rec insert(const std::string& key) { return {WAL::Insert, {key, "meta", "value"}}; }
Rec localInsert(const std::string& key) { return {WAL::LocalInsert, {key, "value"}}; }

// A batch as the iterator hands it out: kvstore id and the type of each operation.
struct Batch {
  uint16_t id;
  std::vector<WAL::walRecType> types;
  friend bool operator==(const Batch&, const Batch&) = default;
};

// googletest finds PrintTo by argument-dependent lookup and uses it to show a Batch in failure
// messages.
void PrintTo(const Batch& b, std::ostream* os) {
  *os << "kvstore " << b.id << ":";
  for (auto t : b.types) *os << " " << WAL::walRecTypeString(t);
}

class KrillBatchIteratorTest : public ::testing::Test {
 protected:
  // Writes the records as one log, then reads it back from its start.
  std::vector<Batch> Read(const std::vector<Rec>& records, Status* status = nullptr) {
    test::TempDir dir;
    WAL wal(test::Config(dir.Path()));
    EXPECT_TRUE(wal.Open().IsOK());
    // Only written is reset per call; endOffsets keeps growing across calls on the same fixture.
    written.clear();
    for (const Rec& r : records) {
      WALOffset at;
      EXPECT_TRUE(test::Append(wal, r.type, r.pieces, at).IsOK());
      written.push_back(at);
    }
    EXPECT_TRUE(wal.Sync().IsOK());
    Logger* logger = &captured;
    // The warning expected from a log whose first record is not a BeginTx names this starting
    // offset, 1:0.
    KrillBatchIterator it(&wal, WALOffset{1, 0}, logger);
    std::vector<Batch> batches;
    for (; it.Valid(); it.Next()) {
      uint16_t id = 0;
      std::vector<KrillBatchIterator::Operation> ops;
      WALOffset at;
      it.GetBatch(id, ops, at);
      Batch b{id, {}};
      for (const auto& op : ops) b.types.push_back(op.type);
      batches.push_back(b);
      endOffsets.push_back(at);
      // Operations point into the log's mapping, which goes with the iterator.
      lastOps.clear();
      for (const auto& op : ops) {
        lastOps.push_back({op.key.ToString(), op.meta.ToString(), op.value.ToString(), op.oldSeqKey.ToString(),
                           op.oldSeqValue.ToString()});
      }
    }
    // Status is taken after the loop, so a corruption shows as a shortened batch list plus a
    // non-OK status.
    if (status) *status = it.GetStatus();
    return batches;
  }

  test::CapturedLog log;
  ExternalLogger captured{log.logger.get()};
  // Where each record of the last Read went, and the end offsets it returned.
  std::vector<WALOffset> written;
  std::vector<WALOffset> endOffsets;
  // The pieces of the last batch's operations: key, meta, value, old key, old value.
  std::vector<std::vector<std::string>> lastOps;
};

TEST_F(KrillBatchIteratorTest, ReturnsOnlyCompleteBatches) {
  using enum wal::walRecType;
  struct Case {
    const char* name;
    std::vector<Rec> records;
    std::vector<Batch> want;
  };
  // Each case is read from its own temporary log, and want lists only the complete batches.
  const std::vector<Case> cases = {
      {"records before the first BeginTx are skipped",
       {insert("x"), end(), begin(1), insert("a"), end()},
       {{1, {BeginTx, Insert, EndTx}}}},
      {"an aborted batch is dropped",
       {begin(1), insert("a"), abort(), begin(2), {Delete, {"b", "m"}}, end()},
       {{2, {BeginTx, Delete, EndTx}}}},
      {"a BeginTx drops the unterminated batch before it",
       {begin(1), insert("a"), begin(2), localInsert("l"), end()},
       {{2, {BeginTx, LocalInsert, EndTx}}}},
      {"a batch without its EndTx at the end is not returned",
       {begin(1), insert("a"), end(), begin(2), insert("b")},
       {{1, {BeginTx, Insert, EndTx}}}},
      {"record types the engine does not know are ignored",
       {begin(1), {static_cast<WAL::walRecType>(9), {"?"}}, insert("a"), end()},
       {{1, {BeginTx, Insert, EndTx}}}},
      {"an operation outside any batch is skipped",
       {begin(1), end(), insert("stray"), end(), begin(2), end()},
       {{1, {BeginTx, EndTx}}, {2, {BeginTx, EndTx}}}},
      {"a rollback is a batch of its own",
       {begin(3), {Rollback, {"5", encodeRollbackOffset(WALOffset{1, 4096})}}, end()},
       {{3, {BeginTx, Rollback, EndTx}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status;
    EXPECT_EQ(Read(c.records, &status), c.want);
    EXPECT_TRUE(status.IsOK()) << status.String();
  }
  // The captured log spans all cases, so each warning need appear only once in it.
  const std::string text = log.Text();
  EXPECT_NE(text.find("[warning] KrillBatchIterator::Seek(1:0) Not starting on BeginTx boundary."), std::string::npos);
  EXPECT_NE(text.find("[warning] KrillBatchIterator: Insert record at 1:37 outside a transaction skipped"),
            std::string::npos);
}

TEST_F(KrillBatchIteratorTest, OperationsCarryTheirPiecesAndTheBatchItsEndTxOffset) {
  char delta[kDeltaValueSize];
  const std::string deltaValue = encodeSeqIndexDelta(5, delta).ToString();
  Status status;
  // A Replace carries five pieces: key, meta, value, the old key and the old value, here an
  // encoded seq-index delta.
  Read({begin(4), {WAL::Replace, {"k", "m", "v", std::string(8, '\0'), deltaValue}}, end()}, &status);
  ASSERT_TRUE(status.IsOK()) << status.String();
  ASSERT_EQ(lastOps.size(), 3u);
  EXPECT_EQ(lastOps[1], (std::vector<std::string>{"k", "m", "v", std::string(8, '\0'), deltaValue}));
  EXPECT_EQ(lastOps[2][0], "7");
  ASSERT_EQ(endOffsets.size(), 1u);
  // written[2] is where the EndTx record was appended, so the offset a batch reports is that of
  // its EndTx.
  EXPECT_EQ(endOffsets[0], written[2]);
}

TEST_F(KrillBatchIteratorTest, MalformedPayloadStopsWithCorruption) {
  Status status;
  // The Insert in the second batch has two pieces instead of three. The first batch still comes
  // out, then iteration stops with Corruption.
  std::vector<Batch> batches = Read({begin(1), end(), begin(2), {WAL::Insert, {"k", "m"}}, end()}, &status);
  EXPECT_EQ(batches, (std::vector<Batch>{{1, {WAL::BeginTx, WAL::EndTx}}}));
  EXPECT_EQ(status.ErrorCode(), Status::Corruption);
  EXPECT_NE(status.Message().find("log record Insert: 2 pieces, expected 3"), std::string::npos) << status.String();
}

}  // namespace
}  // namespace krill
