/*
 * Tests the purge statistics kept for each key-index table and the rule that picks tables for a
 * purge pass. PurgerStats::Builder reads each key-index value's metadata through three host
 * callbacks and counts items, tombstones, the lowest tombstone seqno and an eight-bucket histogram
 * of expiry times relative to the table's creation. Encoding gives a fixed 96-byte record, and
 * NeedsPurging decides from that record alone, against a purge seqno and a clock. The tests use a
 * 17-byte little-endian metadata layout and a fixed creation time, so every bucket edge and table
 * age is exact. The last test runs a real table write and reopens the table.
 */
#include "krill/purger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "krill/value.h"
#include "lsm/block_encoding.h"
#include "lsm/comparator.h"
#include "lsm/mvcc.h"
#include "lsm/sstable.h"
#include "lsm/sstable_writer.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using namespace std::string_view_literals;

using std::chrono::seconds;
using std::chrono::system_clock;

// Fixed creation time, so every expiry and age below is a known offset from it.
constexpr uint64_t kCreation = 1700000000;  // seconds since the epoch

// Turns whole seconds into a clock reading, for the builder's creation time and the NeedsPurging
// clock.
system_clock::time_point at(uint64_t secs) { return system_clock::time_point(seconds(secs)); }

// The test host's metadata: sequence number (8 bytes), expiry time (8 bytes), tombstone
// flag (1 byte), all little-endian.
std::string meta(uint64_t seqno, uint64_t expiry, bool tombstone) {
  // Expiry 0 is read as never expiring: such documents land in no bucket.
  std::string m(17, '\0');
  le::Put64(m.data(), seqno);
  le::Put64(m.data() + 8, expiry);
  m[16] = tombstone ? 1 : 0;
  return m;
}
// The three host callbacks the builder takes. They read the layout written by meta() directly and
// expect all 17 bytes to be present.
uint64_t hostSeqNum(const Slice& m) { return le::Get64(m.data); }
uint64_t hostExpiry(const Slice& m) { return le::Get64(m.data + 8); }
bool hostTombstone(const Slice& m) { return m.data[16] != 0; }

// Wraps host metadata and a value in the key-index value encoding, which is what the builder
// parses in Update.
std::string keyIndexValue(const std::string& m, const std::string& value = "v") {
  std::string out;
  encodeKeyIndexValue(out, m, value, true);
  return out;
}

// A builder with the test callbacks, stamped at kCreation unless another time is given.
PurgerStats::Builder newBuilder(uint64_t creation = kCreation) {
  return PurgerStats::Builder(hostSeqNum, hostExpiry, hostTombstone, at(creation));
}

TEST(PurgerStatsTest, ExpiryBucketEdges) {
  struct Case {
    int64_t delta;  // expiry - creation
    size_t bucket;
  };
  // The edges are 7200, 10800, 18000, 32400, 61200, 118800 and 234000 seconds after creation. From
  // bucket 1 on, each bucket is twice as wide as the one before (3600, 7200, … 115200 s). An
  // expiry at or before creation falls in bucket 0.
  const std::vector<Case> cases = {
      {-100, 0}, {0, 0},       {1, 0},       {7199, 0},    {7200, 1},     {10799, 1},
      {10800, 2}, {17999, 2},  {18000, 3},   {32399, 3},   {32400, 4},    {61199, 4},
      {61200, 5}, {118799, 5}, {118800, 6},  {233999, 6},  {234000, 7},   {100000000, 7},
  };
  for (const auto& c : cases) {
    // The negative deltas go through int64 so kCreation - 100 stays a small unsigned value instead
    // of wrapping.
    EXPECT_EQ(PurgerStats::ExpiryBucket(uint64_t(int64_t(kCreation) + c.delta), kCreation), c.bucket)
        << "expiry at creation + " << c.delta;
  }
}

TEST(PurgerStatsTest, BuilderCountsExpiriesAndTombstones) {
  PurgerStats::Builder builder = newBuilder();
  const std::vector<std::string> values = {
      keyIndexValue(meta(10, 0, false)),                   // never expires: no bucket
      keyIndexValue(meta(11, kCreation + 7199, false)),    // bucket 0
      keyIndexValue(meta(12, kCreation + 7200, false)),    // bucket 1
      keyIndexValue(meta(13, kCreation - 5, false)),       // expired before the table: bucket 0
      keyIndexValue(meta(14, kCreation + 300000, false)),  // bucket 7
      keyIndexValue(meta(50, 0, true)),                    // tombstone
      keyIndexValue(meta(20, kCreation + 20000, true)),    // tombstone, bucket 3
      "",                                                  // a deletion: not an item
      "\x05\x00",                                          // not a key-index value: skipped
  };
  // Only the well-formed values are counted, so 7 of the 9 values become items.
  for (const auto& v : values) builder.Update("key"sv, v);

  const PurgerStats& s = builder.Stats();
  EXPECT_EQ(s.creationTime, kCreation);
  EXPECT_EQ(s.numItems, 7u);
  EXPECT_EQ(s.numTombstones, 2u);
  EXPECT_EQ(s.minTombstoneSeqno, 20u);
  // Bucket 0 holds the items at +7199 and -5, bucket 1 the one at +7200, bucket 3 the tombstone at
  // +20000 and bucket 7 the one at +300000. A tombstone is counted in the histogram like any other
  // item.
  const uint64_t buckets[] = {2, 1, 0, 1, 0, 0, 0, 1};
  for (size_t i = 0; i < PurgerStats::kNumExpiryBuckets; i++) {
    EXPECT_EQ(s.expiryBuckets[i], buckets[i]) << "bucket " << i;
  }
}

TEST(PurgerStatsTest, BuilderTakesCreationTimeInWholeSeconds) {
  // 999999 µs past a whole second: the creation time is truncated, not rounded up.
  const auto t = system_clock::time_point(std::chrono::microseconds(1700000000999999ll));
  PurgerStats::Builder builder(hostSeqNum, hostExpiry, hostTombstone, t);
  EXPECT_EQ(builder.Stats().creationTime, 1700000000u);
  // An empty builder reports UINT64_MAX as its lowest tombstone seqno, so "no tombstones" compares
  // above any purge seqno.
  EXPECT_EQ(builder.Stats().minTombstoneSeqno, UINT64_MAX);
  EXPECT_EQ(builder.Stats().numItems, 0u);
}

TEST(PurgerStatsTest, EncodingGoldenBytesAndDecode) {
  PurgerStats stats;
  stats.creationTime = 0x0102030405060708ull;
  stats.numTombstones = 2;
  stats.numItems = 0x1000;
  stats.minTombstoneSeqno = UINT64_MAX;
  for (size_t i = 0; i < PurgerStats::kNumExpiryBuckets; i++) stats.expiryBuckets[i] = 0x10 + i;

  char out[PurgerStats::kEncodedSize];
  stats.EncodeTo(out);
  std::string expected;
  // The record is twelve little-endian 64-bit words: creation time, tombstones, items, lowest
  // tombstone seqno, then the eight buckets.
  auto word = [&expected](uint64_t v) { le::Append64(expected, v); };
  // The creation time 0x0102030405060708, written lowest byte first.
  expected += std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
  word(2);
  // numItems 0x1000 in little-endian order.
  expected += std::string("\x00\x10\x00\x00\x00\x00\x00\x00", 8);
  expected += std::string(8, '\xff');
  for (uint64_t i = 0; i < 8; i++) word(0x10 + i);
  ASSERT_EQ(expected.size(), 96u);
  EXPECT_EQ(std::string(out, sizeof(out)), expected);

  PurgerStats decoded;
  ASSERT_EQ(PurgerStats::Decode(Slice(out, sizeof(out)), decoded).String(), "OK");
  EXPECT_EQ(decoded.creationTime, stats.creationTime);
  EXPECT_EQ(decoded.numTombstones, 2u);
  EXPECT_EQ(decoded.numItems, 0x1000u);
  EXPECT_EQ(decoded.minTombstoneSeqno, UINT64_MAX);
  EXPECT_EQ(decoded.expiryBuckets[7], 0x17u);

  // Decode accepts only exactly 96 bytes. Shorter, empty and longer inputs all fail with a
  // Corruption status that names the size.
  for (size_t size : {size_t(0), size_t(8), size_t(95), size_t(97)}) {
    std::vector<char> bytes(size, '\x01');
    EXPECT_EQ(PurgerStats::Decode(Slice(bytes.data(), bytes.size()), decoded).String(),
              "Corruption: purge statistics of " + std::to_string(size) + " bytes, expected 96");
  }

  // Encode on a live builder gives the same 96-byte layout, ready to store as a table's user
  // statistics.
  PurgerStats::Builder builder = newBuilder();
  builder.Update("key"sv, keyIndexValue(meta(5, 0, true)));
  Slice encoded = builder.Encode();
  ASSERT_EQ(encoded.size, 96u);
  ASSERT_EQ(PurgerStats::Decode(encoded, decoded).String(), "OK");
  EXPECT_EQ(decoded.numItems, 1u);
  EXPECT_EQ(decoded.minTombstoneSeqno, 5u);
}

// Which tables a purge pass chooses, at the default thresholds of 0.25, with the clock
// at creation + age.
TEST(NeedsPurgingTest, ChoosesTables) {
  struct Case {
    const char* name;
    uint64_t numItems;
    uint64_t numTombstones;
    uint64_t minTombstoneSeqno;
    std::vector<std::pair<size_t, uint64_t>> buckets;  // bucket, count
    uint64_t purgeSeqno;
    uint64_t age;
    bool chosen;
  };
  // The labels' fractions show two separate shares, each chosen only when strictly above 0.25. The
  // tombstone share is one more than the tombstones below the purge seqno, over the item count.
  // The expired share is the count in buckets already due, over the item count. So 4 items with
  // nothing to drop give 1/4, which is not chosen.
  const std::vector<Case> cases = {
      {"four items, nothing to drop: 1/4 is not above 0.25", 4, 0, UINT64_MAX, {}, 0, 0, false},
      {"three items, nothing to drop: 1/3", 3, 0, UINT64_MAX, {}, 0, 0, true},
      {"tombstones below the purge seqno: 4/10", 10, 3, 5, {}, 6, 0, true},
      {"lowest tombstone at the purge seqno: 1/10", 10, 3, 5, {}, 5, 0, false},
      {"purge seqno 0: no tombstone lies below it", 10, 9, 0, {}, 0, 0, false},
      {"bucket 0 counts at once: 3/10", 10, 0, UINT64_MAX, {{0, 3}}, 0, 0, true},
      {"expired share exactly at the threshold", 8, 0, UINT64_MAX, {{0, 2}}, 0, 0, false},
      {"bucket 1 before the table is an hour old", 10, 0, UINT64_MAX, {{1, 3}}, 0, 3599, false},
      {"bucket 1 once the table is an hour old", 10, 0, UINT64_MAX, {{1, 3}}, 0, 3600, true},
      {"bucket 7 before 230400 s", 10, 0, UINT64_MAX, {{7, 3}}, 0, 230399, false},
      {"bucket 7 at 230400 s", 10, 0, UINT64_MAX, {{7, 3}}, 0, 230400, true},
      {"buckets add up: 2 + 1 of 10", 10, 0, UINT64_MAX, {{2, 2}, {3, 1}}, 0, 14400, true},
      {"younger buckets only: 2 of 10", 10, 0, UINT64_MAX, {{2, 2}, {3, 1}}, 0, 7200, false},
      {"no items (only deletions written)", 0, 0, UINT64_MAX, {}, 0, 0, true},
      // The age is an unsigned difference: a clock behind the table counts every bucket.
      {"clock behind the table's creation", 10, 0, UINT64_MAX, {{7, 3}}, 0, uint64_t(-1), true},
  };
  for (const auto& c : cases) {
    PurgerStats stats;
    stats.creationTime = kCreation;
    stats.numItems = c.numItems;
    stats.numTombstones = c.numTombstones;
    stats.minTombstoneSeqno = c.minTombstoneSeqno;
    // Buckets the case does not name stay at their zero default.
    for (auto [bucket, count] : c.buckets) stats.expiryBuckets[bucket] = count;
    char record[PurgerStats::kEncodedSize];
    // NeedsPurging is given the encoded record, as it would get it from a table, not the struct.
    stats.EncodeTo(record);

    // The clock returns creation + age, so the table's age is exactly c.age seconds.
    PurgerStats::NeedsPurging needsPurging(0.25, 0.25, [&c] { return at(kCreation + c.age); });
    needsPurging.SetPurgeSeqno(c.purgeSeqno);
    EXPECT_EQ(needsPurging(Slice(record, sizeof(record))), c.chosen) << c.name;
  }
}

TEST(NeedsPurgingTest, PurgeSeqnoMayBeLoweredAndBadRecordsAreNotChosen) {
  PurgerStats stats;
  stats.creationTime = kCreation;
  stats.numItems = 10;
  stats.numTombstones = 3;
  stats.minTombstoneSeqno = 5;
  char record[PurgerStats::kEncodedSize];
  stats.EncodeTo(record);

  PurgerStats::NeedsPurging needsPurging(0.25, 0.25, [] { return at(kCreation); });
  needsPurging.SetPurgeSeqno(100);
  EXPECT_TRUE(needsPurging(Slice(record, sizeof(record))));
  // The purge seqno may go down: at 3 the tombstones (lowest 5) no longer count, leaving 1/10.
  needsPurging.SetPurgeSeqno(3);
  EXPECT_EQ(needsPurging.GetPurgeSeqno(), 3u);
  EXPECT_FALSE(needsPurging(Slice(record, sizeof(record))));

  // A 95-byte record and an empty slice both fail to decode and are never chosen.
  EXPECT_FALSE(needsPurging(Slice(record, sizeof(record) - 1)));
  EXPECT_FALSE(needsPurging(Slice()));
}

// The factory is empty unless all three host callbacks are set; two of three are not enough.
TEST(PurgerStatsTest, FactoryOnlyWithBothHostTests) {
  Krill::Config config;
  config.GetSeqNum = hostSeqNum;
  EXPECT_FALSE(makePurgerStatsBuilderFactory(config));
  config.GetExpiryTime = hostExpiry;
  EXPECT_FALSE(makePurgerStatsBuilderFactory(config));
  config.IsTombstone = hostTombstone;
  auto factory = makePurgerStatsBuilderFactory(config);
  ASSERT_TRUE(factory);

  // The factory's builder takes the current time at creation, so the recorded creation time can
  // only be at or after this reading.
  const auto before = static_cast<uint64_t>(
      std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  std::unique_ptr<SSTableUserStatsBuilder> builder = factory();
  builder->Update("key"sv, keyIndexValue(meta(9, 0, true)));
  PurgerStats decoded;
  ASSERT_EQ(PurgerStats::Decode(builder->Encode(), decoded).String(), "OK");
  EXPECT_EQ(decoded.numTombstones, 1u);
  EXPECT_GE(decoded.creationTime, before);
}

// A key-index table written through the table writer stores the builder's record as its
// user statistics: every update version is counted, deletions are not.
TEST(PurgerStatsTest, StoredAsTableUserStatistics) {
  test::TempDir dir;
  SSTableConfig config;
  config.Path = dir.File("sstable.1.data");
  config.TableID = 1;
  config.Comparator = KeyVersionCompare(compareSlice);
  config.IndexComparator = KeyOnlyCompare(compareSlice);
  config.KeyHash = mvccKeyHash;
  config.ExtractOp = MVCCExtractOp;
  // Each table gets its own builder with the fixed creation time, so the stored record can be
  // checked exactly.
  config.MakeUserStatsBuilder = [] {
    return std::make_unique<PurgerStats::Builder>(hostSeqNum, hostExpiry, hostTombstone, at(kCreation));
  };

  struct Item {
    std::string key;
    uint64_t seqno;
    Operation op;
    std::string value;
  };
  // Key b has a delete at seqno 5 and an update at seqno 4, added in that order. The value of c is
  // 100 bytes, so only the metadata drives the statistics.
  const std::vector<Item> items = {
      {"a", 3, Operation::Update, keyIndexValue(meta(3, kCreation + 10, false))},
      {"b", 5, Operation::Delete, ""},
      {"b", 4, Operation::Update, keyIndexValue(meta(4, 0, true))},
      {"c", 6, Operation::Update, keyIndexValue(meta(6, kCreation + 40000, false), std::string(100, 'x'))},
  };
  {
    SSTableWriter writer(config);
    ASSERT_EQ(writer.Init().String(), "OK");
    for (const auto& item : items) {
      std::string key;
      // The stored key carries the seqno and operation, which the table's operation extractor uses
      // to tell deletes from updates.
      AppendVersionedKey(&key, item.key, item.seqno, item.op);
      ASSERT_EQ(writer.AddKV(key, item.value, true).String(), "OK");
    }
    ASSERT_EQ(writer.Close().String(), "OK");
  }
  // The reopened table hands back the record the builder encoded when the table was closed.
  auto table = std::make_shared<SSTable>(config, std::make_shared<TableStats>());
  ASSERT_EQ(table->Open().String(), "OK");

  PurgerStats stats;
  ASSERT_EQ(PurgerStats::Decode(table->GetUserStats(), stats).String(), "OK");
  EXPECT_EQ(stats.creationTime, kCreation);
  // Three update versions; the delete of b is not an item.
  EXPECT_EQ(stats.numItems, 3u);
  EXPECT_EQ(stats.numTombstones, 1u);
  EXPECT_EQ(stats.minTombstoneSeqno, 4u);
  // a expires 10 s after creation (bucket 0) and c expires 40000 s after (bucket 4). The tombstone
  // of b never expires, so it is in no bucket.
  EXPECT_EQ(stats.expiryBuckets[0], 1u);
  EXPECT_EQ(stats.expiryBuckets[4], 1u);
}

}  // namespace
}  // namespace krill
