// The engine's statistics over every kvstore, the log and the block cache.

#include "krill/krill_impl.h"
#include "krill/stats.h"

namespace krill {

void Krill::GetStats(KrillStats& stats) {
  // The empty KrillStats is the fallback handed to the guard; stats is overwritten with whatever
  // value the guard returns.
  stats = impl->guardValue("Krill::GetStats", KrillStats(), [this] { return impl->collectStats(); });
}

// Gathers the block cache, the log's statistics and, per kvstore, its counters and its three
// indexes' statistics into one builder, finished with the memory quota and write-cache size.
Krill::KrillStats Krill::Impl::collectStats() {
  KrillStatsBuilder builder;
  if (resources->blockCache) builder.AddBlockCache(*resources->blockCache);
  if (wal) {
    WALStats walStats;
    wal->GetStats(walStats);
    builder.SetWALStats(walStats);
  }
  // Each kvstore is held only while it is read; no engine-wide lock is taken.
  for (size_t id = 0; id < kvstores.size(); ++id) {
    auto [s, kvstore] = getKVStore(static_cast<uint16_t>(id));
    // An id that getKVStore does not resolve is skipped, so the totals cover only kvstores found
    // at that moment.
    if (!s.IsOK()) continue;
    KVStoreCounters counters;
    counters.NGets = kvstore->nGets;
    counters.NSets = kvstore->nSets;
    counters.NDeletes = kvstore->nDeletes;
    counters.NCommitBatches = kvstore->nCommitBatches;
    counters.BytesOutgoing = kvstore->bytesOutgoing;
    counters.BytesIncoming = kvstore->bytesIncoming;
    builder.AddKVStore(counters, kvstore->keyIndex->GetStats(), kvstore->seqIndex->GetStats(),
                       kvstore->localIndex->GetStats());
  }
  return builder.Finish(memoryQuota, writeCacheSize);
}

nlohmann::json Krill::GetKVStoreStats(uint16_t id) {
  return impl->guardValue("Krill::GetKVStoreStats", nlohmann::json(), [&]() -> nlohmann::json {
    auto [s, kvstore] = impl->getKVStore(id);
    // An unknown id answers JSON null rather than an error status.
    if (!s.IsOK()) return nullptr;
    return nlohmann::json{{"keyIndex", kvstore->keyIndex->GetStats().JSON()},
                          {"seqIndex", kvstore->seqIndex->GetStats().JSON()},
                          {"localIndex", kvstore->localIndex->GetStats().JSON()}};
  });
}

void Krill::Impl::dumpDebugStats() {
  // The same collection GetStats returns, logged as a single info line.
  const KrillStats stats = collectStats();
  logger->SpdLogger->info("{}", debugStatsLine(stats));
}

}  // namespace krill
