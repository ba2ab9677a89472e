#pragma once

// Purge statistics of key-index tables: the record each table stores as its user
// statistics, the builder that counts it while the table is written, and the predicate
// that tells a purge pass which tables to rewrite. The record's layout is described at
// the top of krill/purger.cc.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "libkrill/krill.h"
#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "lsm/sstable_config.h"

namespace krill {

// The counts of one key-index table. A plain value.
class PurgerStats {
 public:
  static constexpr size_t kEncodedSize = 96;
  static constexpr size_t kNumExpiryBuckets = 8;

  class Builder;
  class NeedsPurging;

  // Seconds since the epoch when writing the table began.
  uint64_t creationTime = 0;
  // Items whose metadata the host's IsTombstone accepted.
  uint64_t numTombstones = 0;
  // Items counted, tombstones included; deletions (empty values) are not counted.
  uint64_t numItems = 0;
  // Lowest sequence number among the tombstones; all ones when there is none.
  uint64_t minTombstoneSeqno = UINT64_MAX;
  // Items by expiry bucket (see ExpiryBucket); items that never expire are in none.
  uint64_t expiryBuckets[kNumExpiryBuckets] = {};

  // The bucket of an item expiring at `expiry` (seconds, not 0) in a table created at
  // `creation`: 0 when it expires within two hours of the creation (or before it), up
  // to 7 for three days or more.
  static size_t ExpiryBucket(uint64_t expiry, uint64_t creation);
  // The table age (seconds) from which the items of a bucket count as expired.
  static uint64_t BucketAgeThreshold(size_t bucket);

  // Writes the 96-byte record into out.
  void EncodeTo(char* out) const;
  // Corruption unless the bytes are exactly one 96-byte record.
  static Status Decode(const Slice& bytes, PurgerStats& out);

  // Bucket 0, plus every bucket whose age threshold the table's age at `now` has
  // reached. The age is taken as an unsigned difference, so a table that seems to come
  // from the future counts every bucket.
  uint64_t GetNumExpired(std::chrono::system_clock::time_point now) const;
  // GetNumExpired at now over numItems; 0 for a table of no items.
  double GetExpiryFragmentation(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  // (numTombstones + 1 when a tombstone lies below purgeSeqno, else 1) over numItems;
  // infinite for a table of no items, so such a table is always chosen.
  double GetTombstoneFragmentation(uint64_t purgeSeqno) const;
};

// Counts a key-index table while it is written; the table stores Encode's bytes as its
// user statistics. Lives on the thread that writes the table and is not shared.
class PurgerStats::Builder : public SSTableUserStatsBuilder {
 public:
  using SeqNumFunc = decltype(Krill::Config::GetSeqNum);
  using ExpiryTimeFunc = decltype(Krill::Config::GetExpiryTime);
  using TombstoneFunc = decltype(Krill::Config::IsTombstone);

  // creationTime is taken in whole seconds.
  Builder(SeqNumFunc getSeqNum, ExpiryTimeFunc getExpiryTime, TombstoneFunc isTombstone,
          std::chrono::system_clock::time_point creationTime);

  // Counts one item whose value is a key-index value; deletions (empty values) are
  // skipped. A value that is not a well-formed key-index value is skipped as well
  // rather than read past its end. Throws std::bad_function_call when getExpiryTime or
  // isTombstone is empty, or getSeqNum is and a tombstone is met.
  void Update(const Slice& key, const Slice& value) override;
  // The 96 bytes of the counts so far, valid while the builder lives and until the next
  // Update or Encode.
  Slice Encode() override;

  const PurgerStats& Stats() const { return stats; }

 private:
  SeqNumFunc getSeqNum;
  ExpiryTimeFunc getExpiryTime;
  TombstoneFunc isTombstone;
  PurgerStats stats;
  char encoded[kEncodedSize] = {};
};

// The key-index table writers' builder factory for this configuration: each call makes
// a Builder created at the current system time. Empty (no user statistics are kept)
// unless the host gives both GetExpiryTime and IsTombstone.
std::function<std::unique_ptr<SSTableUserStatsBuilder>()> makePurgerStatsBuilderFactory(
    const Krill::Config& config);

// A kvstore's purge predicate over its key-index tables' user statistics.
// Thread-safety: called from compactor threads while the host may change purgeSeqno
// from its own; the thresholds and the clock never change after construction.
class PurgerStats::NeedsPurging {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  NeedsPurging(double expiryFragThreshold, double tombstoneFragThreshold,
               Clock clock = std::chrono::system_clock::now);

  // True when the table's expiry fragmentation, or else its tombstone fragmentation,
  // is strictly above its threshold. A record that is not 96 bytes is never chosen.
  bool operator()(const Slice& userStats) const;

  void SetPurgeSeqno(uint64_t seqno) { purgeSeqno.store(seqno); }
  uint64_t GetPurgeSeqno() const { return purgeSeqno.load(); }

 private:
  const double expiryFragThreshold;
  const double tombstoneFragThreshold;
  std::atomic<uint64_t> purgeSeqno{0};
  const Clock clock;
};

}  // namespace krill
