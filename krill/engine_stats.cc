// The engine's statistics over every kvstore, the log and the block cache.

#include "krill/krill_impl.h"
#include "krill/stats.h"

namespace krill {

void Krill::GetStats(KrillStats& stats) {
  Impl& state = *impl;
  KrillStatsBuilder builder;
  if (state.resources->blockCache) builder.AddBlockCache(*state.resources->blockCache);
  if (state.wal) {
    WALStats walStats;
    state.wal->GetStats(walStats);
    builder.SetWALStats(walStats);
  }
  // Each kvstore is held only while it is read; no engine-wide lock is taken.
  for (size_t id = 0; id < state.kvstores.size(); ++id) {
    auto [s, kvstore] = state.getKVStore(static_cast<uint16_t>(id));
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
  stats = builder.Finish(state.memoryQuota, state.writeCacheSize);
}

nlohmann::json Krill::GetKVStoreStats(uint16_t id) {
  auto [s, kvstore] = impl->getKVStore(id);
  if (!s.IsOK()) return nullptr;
  return nlohmann::json{{"keyIndex", kvstore->keyIndex->GetStats().JSON()},
                        {"seqIndex", kvstore->seqIndex->GetStats().JSON()},
                        {"localIndex", kvstore->localIndex->GetStats().JSON()}};
}

void Krill::Impl::dumpDebugStats() {
  KrillStats stats;
  owner->GetStats(stats);
  logger->SpdLogger->info("{}", debugStatsLine(stats));
}

}  // namespace krill
