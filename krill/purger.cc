// Purge statistics record, stored as the user statistics ("stats" in the meta block) of
// every key-index table written while the host gives GetExpiryTime and IsTombstone:
// exactly 96 bytes, twelve unsigned 64-bit little-endian words.
//
//   offset  field
//   0       creationTime       seconds since the epoch when writing the table began
//   8       numTombstones      items whose metadata IsTombstone accepted
//   16      numItems           items counted (deletions, i.e. empty values, are not)
//   24      minTombstoneSeqno  lowest tombstone sequence number, all ones for none
//   32      expiryBuckets[0]   items by expiry bucket, eight words, bucket 0 first
//   ...
//   88      expiryBuckets[7]
//
// Expiry buckets, for an item expiring at e (not 0) in a table created at c, d = e - c:
//
//   bucket  items                        expired once the table's age reaches (s)
//   0       e <= c, or d < 7200          0
//   1       7200   <= d < 10800          3600
//   2       10800  <= d < 18000          7200
//   3       18000  <= d < 32400          14400
//   4       32400  <= d < 61200          28800
//   5       61200  <= d < 118800         57600
//   6       118800 <= d < 234000         115200
//   7       d >= 234000                  230400

#include "krill/purger.h"

#include <limits>
#include <string>
#include <utility>

#include "krill/value.h"
#include "lsm/block_encoding.h"

namespace krill {

namespace {

// Lower bound of d for buckets 1 to 7; bucket i + 1 starts at kBucketStart[i].
constexpr uint64_t kBucketStart[] = {7200, 10800, 18000, 32400, 61200, 118800, 234000};
constexpr uint64_t kBucketAge[PurgerStats::kNumExpiryBuckets] = {0,     3600,  7200,   14400,
                                                                   28800, 57600, 115200, 230400};

uint64_t toSeconds(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return static_cast<uint64_t>(us) / 1000000;
}

}  // namespace

size_t PurgerStats::ExpiryBucket(uint64_t expiry, uint64_t creation) {
  if (expiry <= creation) return 0;
  const uint64_t d = expiry - creation;
  size_t bucket = 0;
  while (bucket < kNumExpiryBuckets - 1 && d >= kBucketStart[bucket]) bucket++;
  return bucket;
}

uint64_t PurgerStats::BucketAgeThreshold(size_t bucket) { return kBucketAge[bucket]; }

void PurgerStats::EncodeTo(char* out) const {
  le::Put64(out, creationTime);
  le::Put64(out + 8, numTombstones);
  le::Put64(out + 16, numItems);
  le::Put64(out + 24, minTombstoneSeqno);
  for (size_t i = 0; i < kNumExpiryBuckets; i++) le::Put64(out + 32 + 8 * i, expiryBuckets[i]);
}

Status PurgerStats::Decode(const Slice& bytes, PurgerStats& out) {
  if (bytes.size != kEncodedSize) {
    return Status(Status::Corruption, "purge statistics of " + std::to_string(bytes.size) +
                                          " bytes, expected " + std::to_string(kEncodedSize));
  }
  const char* p = bytes.data;
  out.creationTime = le::Get64(p);
  out.numTombstones = le::Get64(p + 8);
  out.numItems = le::Get64(p + 16);
  out.minTombstoneSeqno = le::Get64(p + 24);
  for (size_t i = 0; i < kNumExpiryBuckets; i++) out.expiryBuckets[i] = le::Get64(p + 32 + 8 * i);
  return Status();
}

uint64_t PurgerStats::GetNumExpired(std::chrono::system_clock::time_point now) const {
  const uint64_t age = toSeconds(now) - creationTime;
  uint64_t expired = 0;
  for (size_t i = 0; i < kNumExpiryBuckets; i++) {
    if (age >= kBucketAge[i]) expired += expiryBuckets[i];
  }
  return expired;
}

double PurgerStats::GetExpiryFragmentation(std::chrono::system_clock::time_point now) const {
  if (numItems == 0) return 0.0;
  return static_cast<double>(GetNumExpired(now)) / static_cast<double>(numItems);
}

double PurgerStats::GetTombstoneFragmentation(uint64_t purgeSeqno) const {
  // The numerator starts at 1, not 0, so a table with no tombstone to drop still has a
  // small share: the fragmentation of a table of few items can pass the threshold.
  const uint64_t tombstones = minTombstoneSeqno < purgeSeqno ? numTombstones + 1 : 1;
  if (numItems == 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(tombstones) / static_cast<double>(numItems);
}

PurgerStats::Builder::Builder(SeqNumFunc getSeqNum, ExpiryTimeFunc getExpiryTime,
                              TombstoneFunc isTombstone,
                              std::chrono::system_clock::time_point creationTime)
    : getSeqNum(std::move(getSeqNum)),
      getExpiryTime(std::move(getExpiryTime)),
      isTombstone(std::move(isTombstone)) {
  stats.creationTime = toSeconds(creationTime);
}

void PurgerStats::Builder::Update(const Slice& /*key*/, const Slice& value) {
  if (value.size == 0) return;
  KeyIndexRecord record;
  if (!decodeKeyIndexValue(value, record).IsOK()) return;
  const Slice& meta = record.meta;
  const uint64_t expiry = getExpiryTime(meta);
  if (expiry != 0) stats.expiryBuckets[ExpiryBucket(expiry, stats.creationTime)]++;
  if (isTombstone(meta)) {
    stats.numTombstones++;
    const uint64_t seqno = getSeqNum(meta);
    if (seqno < stats.minTombstoneSeqno) stats.minTombstoneSeqno = seqno;
  }
  stats.numItems++;
}

Slice PurgerStats::Builder::Encode() {
  stats.EncodeTo(encoded);
  return Slice(encoded, kEncodedSize);
}

std::function<std::unique_ptr<SSTableUserStatsBuilder>()> makePurgerStatsBuilderFactory(
    const Krill::Config& config) {
  if (!config.GetExpiryTime || !config.IsTombstone) return {};
  return [getSeqNum = config.GetSeqNum, getExpiryTime = config.GetExpiryTime,
          isTombstone = config.IsTombstone]() -> std::unique_ptr<SSTableUserStatsBuilder> {
    return std::make_unique<PurgerStats::Builder>(getSeqNum, getExpiryTime, isTombstone,
                                                  std::chrono::system_clock::now());
  };
}

PurgerStats::NeedsPurging::NeedsPurging(double expiryFragThreshold, double tombstoneFragThreshold,
                                        Clock clock)
    : expiryFragThreshold(expiryFragThreshold),
      tombstoneFragThreshold(tombstoneFragThreshold),
      clock(std::move(clock)) {}

bool PurgerStats::NeedsPurging::operator()(const Slice& userStats) const {
  PurgerStats stats;
  if (!Decode(userStats, stats).IsOK()) return false;
  if (stats.GetExpiryFragmentation(clock()) > expiryFragThreshold) return true;
  return stats.GetTombstoneFragmentation(purgeSeqno.load()) > tombstoneFragThreshold;
}

}  // namespace krill
