/*
 * Builds and renders the instance-wide statistics record. The builder's Add and Set calls fill one
 * accumulated record: it sums block-cache partitions and kvstore counters, and merges each tree's
 * record into the record of its kind. Finish must come last, because it reads that record. Finish
 * copies the record and derives the byte, IO, memory and disk totals from a merge of all three
 * tree kinds plus the log. It then computes the five ratios. JSON serialises the record with the
 * tree and log records nested, and debugStatsLine formats a one-line amplification summary.
 */
#include "krill/stats.h"

#include <fmt/format.h>

namespace krill {

namespace {

// Single precision on purpose: the ratios are reported as floats.
float ratio(uint64_t numerator, uint64_t denominator) {
  // A zero denominator yields 0 rather than inf or nan, as for the WriteAmp of an instance that
  // took no writes.
  if (denominator == 0) return 0;
  // Each operand is rounded to float first, so counters above 16777216 lose their low digits;
  // ratio(300, 100) gives 3.
  return static_cast<float>(numerator) / static_cast<float>(denominator);
}

}  // namespace

nlohmann::json Krill::KrillStats::JSON() const {
  nlohmann::json j;
  j["NGets"] = NGets;
  j["NSets"] = NSets;
  j["NDeletes"] = NDeletes;
  j["NCommitBatches"] = NCommitBatches;
  j["BytesOutgoing"] = BytesOutgoing;
  j["NReadBytes"] = NReadBytes;
  j["NReadBytesCompact"] = NReadBytesCompact;
  j["NReadBytesGet"] = NReadBytesGet;
  j["NReadIOs"] = NReadIOs;
  j["NReadIOsGet"] = NReadIOsGet;
  j["BytesIncoming"] = BytesIncoming;
  j["NWriteBytes"] = NWriteBytes;
  j["NWriteBytesCompact"] = NWriteBytesCompact;
  j["NWriteIOs"] = NWriteIOs;
  j["NSyncs"] = NSyncs;
  j["NCompacts"] = NCompacts;
  j["NTablesCreated"] = NTablesCreated;
  j["NTablesDeleted"] = NTablesDeleted;
  j["MemoryQuota"] = MemoryQuota;
  j["BlockCacheQuota"] = BlockCacheQuota;
  j["WriteCacheQuota"] = WriteCacheQuota;
  j["WriteCacheMemUsed"] = WriteCacheMemUsed;
  j["BlockCacheMemUsed"] = BlockCacheMemUsed;
  j["TotalMemUsed"] = TotalMemUsed;
  j["ActiveIndexBlocksSize"] = ActiveIndexBlocksSize;
  j["ActiveBloomFilterMemUsed"] = ActiveBloomFilterMemUsed;
  j["ActiveDiskUsage"] = ActiveDiskUsage;
  j["TotalIndexBlocksSize"] = TotalIndexBlocksSize;
  j["TotalBloomFilterMemUsed"] = TotalBloomFilterMemUsed;
  j["TotalDiskUsage"] = TotalDiskUsage;
  j["BlockCacheHits"] = BlockCacheHits;
  j["BlockCacheMisses"] = BlockCacheMisses;
  j["WriteAmp"] = static_cast<double>(WriteAmp);
  j["ReadAmp"] = static_cast<double>(ReadAmp);
  j["ReadAmpGet"] = static_cast<double>(ReadAmpGet);
  j["ReadIOAmp"] = static_cast<double>(ReadIOAmp);
  j["BytesPerRead"] = static_cast<double>(BytesPerRead);
  // The three tree kinds and the log nest as objects made by their own JSON methods.
  j["keyStats"] = keyStats.JSON();
  j["seqStats"] = seqStats.JSON();
  j["localStats"] = localStats.JSON();
  j["walStats"] = walStats.JSON();
  return j;
}

void KrillStatsBuilder::AddBlockCache(BlockCache& cache) {
  // Every partition adds into the running sums, so two partitions of 64 MiB capacity give a
  // BlockCacheQuota of 128 MiB; adding the same cache twice counts it twice.
  for (uint64_t i = 0; i < cache.ShardCount(); ++i) {
    auto& shard = cache.GetShard(i);
    stats.BlockCacheQuota += shard.GetCapacity();
    stats.BlockCacheMemUsed += shard.GetUsed();
    stats.BlockCacheHits += shard.GetHits();
    stats.BlockCacheMisses += shard.GetMisses();
  }
}

// Replaces any earlier log record; Finish reads it for the read and write byte and IO totals.
void KrillStatsBuilder::SetWALStats(const WALStats& walStats) { stats.walStats = walStats; }

// The counters add, so each kvstore must be added once per request; its BytesIncoming and
// BytesOutgoing later become the denominators of WriteAmp and the two ReadAmp ratios.
void KrillStatsBuilder::AddKVStore(const KVStoreCounters& counters, LSMTreeStats keyStats, LSMTreeStats seqStats,
                                   LSMTreeStats localStats) {
  stats.keyStats.Merge(keyStats);
  stats.seqStats.Merge(seqStats);
  stats.localStats.Merge(localStats);
  stats.NGets += counters.NGets;
  stats.NSets += counters.NSets;
  stats.NDeletes += counters.NDeletes;
  stats.NCommitBatches += counters.NCommitBatches;
  stats.BytesOutgoing += counters.BytesOutgoing;
  stats.BytesIncoming += counters.BytesIncoming;
}

Krill::KrillStats KrillStatsBuilder::Finish(uint64_t memoryQuota, uint64_t writeCacheSize) {
  // Merging recomputes the derived counters from the merged reader and writer records,
  // so the totals below never count a tree twice.
  LSMTreeStats total;
  total.Merge(stats.keyStats);
  total.Merge(stats.seqStats);
  total.Merge(stats.localStats);
  const WALStats& wal = stats.walStats;

  // The copy keeps the summed counters, the block-cache figures and the per-kind tree records; the
  // lines below overwrite only the derived members.
  Krill::KrillStats out = stats;
  // Log and tree bytes add, so a log of 100 read bytes and trees of 400 give 500; the Compact and
  // Get splits take only the trees' compaction and plain reader records, without the log.
  out.NReadBytes = wal.NReadBytes + total.NReadBytes;
  out.NReadBytesCompact = total.CompactReader.NReadBytes;
  out.NReadBytesGet = total.Reader.NReadBytes;
  out.NReadIOs = wal.NReads + total.NReadIOs;
  out.NReadIOsGet = total.Reader.NReadIOs;
  out.NWriteBytes = wal.NWriteBytes + total.NWriteBytes;
  out.NWriteBytesCompact = total.CompactWriter.NWriteBytes;
  out.NWriteIOs = wal.NWrites + total.NWriteIOs;
  // Syncs, compactions and table counts come from the trees only.
  out.NSyncs = total.NSyncs;
  out.NCompacts = total.NCompacts;
  out.NTablesCreated = total.NTablesCreated;
  out.NTablesDeleted = total.NTablesDeleted;
  out.MemoryQuota = memoryQuota;
  out.WriteCacheQuota = writeCacheSize;
  out.WriteCacheMemUsed = total.MemtablesMemUsed;
  out.ActiveIndexBlocksSize = total.ActiveIndexBlocksSize;
  out.ActiveBloomFilterMemUsed = total.ActiveBloomFilterMemUsed;
  out.ActiveDiskUsage = total.ActiveDiskUsage;
  out.TotalIndexBlocksSize = total.TotalIndexBlocksSize;
  out.TotalBloomFilterMemUsed = total.TotalBloomFilterMemUsed;
  out.TotalDiskUsage = total.TotalDiskUsage;
  // Index blocks are left out of the memory total, which is the memory tables, the bloom filters
  // and the block cache.
  out.TotalMemUsed = out.WriteCacheMemUsed + out.TotalBloomFilterMemUsed + out.BlockCacheMemUsed;

  // For example, 1000 bytes written to disk for 250 incoming bytes give a WriteAmp of 4; ReadIOAmp
  // and BytesPerRead are per Get.
  out.WriteAmp = ratio(out.NWriteBytes, out.BytesIncoming);
  out.ReadAmp = ratio(out.NReadBytes, out.BytesOutgoing);
  out.ReadAmpGet = ratio(out.NReadBytesGet, out.BytesOutgoing);
  out.ReadIOAmp = ratio(out.NReadIOs, out.NGets);
  out.BytesPerRead = ratio(out.NReadBytesGet, out.NGets);
  return out;
}

std::string debugStatsLine(const Krill::KrillStats& stats) {
  const double incoming = static_cast<double>(stats.keyStats.BytesIncoming + stats.seqStats.BytesIncoming +
                                              stats.localStats.BytesIncoming) +
                          0.01;
  auto over = [](uint64_t numerator, double denominator) { return static_cast<double>(numerator) / denominator; };
  // WriteAmp here is Finish's ratio over the kvstores' incoming bytes. The wal, keyIndex and
  // seqAmp shares divide by the trees' incoming bytes instead, so the two kinds of figure need not
  // agree.
  return fmt::format(
      "DebugStats: writeamp:{} (wal:{}, keyIndex:{}({}), seqAmp:{}({})), bytesperread:{}, readioamp:{}, "
      "writecachesize:{}, bfsize:{}, indexsize:{}",
      stats.WriteAmp, over(stats.walStats.NWriteBytes, incoming), over(stats.keyStats.NWriteBytes, incoming),
      over(stats.keyStats.NWriteBytes, static_cast<double>(stats.keyStats.BytesIncoming)),
      over(stats.seqStats.NWriteBytes, incoming),
      over(stats.seqStats.NWriteBytes, static_cast<double>(stats.seqStats.BytesIncoming)), stats.BytesPerRead,
      stats.ReadIOAmp, stats.WriteCacheMemUsed, stats.TotalBloomFilterMemUsed, stats.TotalIndexBlocksSize);
}

}  // namespace krill
