// The memory budget: how MemoryQuota is split between the memory tables and the block
// cache.

#include <algorithm>

#include "krill/krill_impl.h"

namespace krill {

void Krill::Impl::updateMemoryQuota(uint64_t bfSize, uint64_t indexSize) {
  const uint64_t quota = memoryQuota.load();
  // Bloom filters stay in memory whatever the budget says; what is left is shared.
  uint64_t available = quota > bfSize ? quota - bfSize : 0;
  BlockCache* cache = resources->blockCache.get();
  uint64_t budget;
  if (!cache) {
    budget = std::min<uint64_t>(config.MaxWriteCacheSize, available);
  } else {
    // Open refuses a ratio outside 0 to 1 (or NaN); the constructor computes the budget
    // before that check, and a share outside 0 to `available` has no unsigned value.
    const double ratio = config.WriteCacheRatio >= 0 ? std::min(config.WriteCacheRatio, 1.0) : 0.0;
    const auto share = static_cast<uint64_t>((1.0 - ratio) * static_cast<double>(available));
    const uint64_t blockBytes = std::min(indexSize, share);
    available -= blockBytes;
    budget = std::min<uint64_t>(config.MaxWriteCacheSize, available);
    const uint64_t perPartition = blockBytes / cache->ShardCount();
    for (uint64_t i = 0; i < cache->ShardCount(); ++i) cache->GetShard(i).SetCapacity(perPartition);
  }
  // Open refuses LSMNumMemtables 0; the constructor computes the budget before that check.
  writeCacheSize = budget / std::max<uint64_t>(config.LSMNumMemtables, 1);
}

void Krill::Impl::IndexMemory::Add(KVStore& kvstore) {
  bloomFilterBytes += kvstore.GetBloomFilterSize();
  indexBytes += kvstore.GetIndexSize();
}

void Krill::Impl::updateMemoryBudget(const IndexMemory& measured) {
  lastBFSize = measured.bloomFilterBytes;
  lastIndexSize = measured.indexBytes;
  updateMemoryQuota(measured.bloomFilterBytes, measured.indexBytes);
}

void Krill::Impl::sizeMemoryBudgetFromTrees() {
  IndexMemory measured;
  for (uint16_t id : GetKVStoreList()) {
    auto [s, kvstore] = getKVStore(id);
    if (s.IsOK()) measured.Add(*kvstore);
  }
  updateMemoryBudget(measured);
}

void Krill::Impl::SetMemoryQuota(uint64_t quota) {
  logger->SpdLogger->info("Krill::SetMemoryQuota quota:{} lastBFSize:{} lastIndexSize:{}", quota, lastBFSize.load(),
                          lastIndexSize.load());
  memoryQuota = quota;
  updateMemoryQuota(lastBFSize, lastIndexSize);
}

void Krill::SetMemoryQuota(size_t quota) { impl->SetMemoryQuota(quota); }

}  // namespace krill
