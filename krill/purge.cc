// Compaction and purge control of one kvstore by hand.

#include "krill/krill_impl.h"

namespace krill {

Status Krill::CompactKVStore(uint16_t id, StoreType type) {
  return impl->guard("Krill::CompactKVStore", [&]() -> Status {
    Impl& state = *impl;
    if (state.config.ReadOnly) return Status(Status::ReadOnly, "No CompactKVStore in ReadOnly mode.");
    auto [s, kvstore] = state.getKVStore(id);
    if (!s.IsOK()) return s;
    LSMTree* tree = nullptr;
    int levels = 0;
    switch (type) {
      case StoreType::KeyIndex:
        tree = kvstore->keyIndex.get();
        levels = state.config.LSMNumLevels;
        break;
      case StoreType::SeqIndex:
        // The buffered deltas join the compaction, which then drops what they retire.
        if (kvstore->docSeqManager) kvstore->docSeqManager->Flush();
        tree = kvstore->seqIndex.get();
        levels = state.config.LSDNumLevels;
        break;
      case StoreType::LocalIndex:
        tree = kvstore->localIndex.get();
        levels = state.config.LocalNumLevels;
        break;
      default:
        return Status();
    }
    // Every level is compacted even after a failure; the first failure is what the caller
    // must hear about, since later levels succeeding says nothing of it.
    Status first;
    for (int level = 0; level < levels; ++level) {
      Status compacted = tree->CompactAll(level);
      if (!compacted.IsOK() && first.IsOK()) first = compacted;
    }
    return first;
  });
}

Status Krill::UpdatePurgeSeqno(uint16_t id, uint64_t seqno) {
  return impl->guard("Krill::UpdatePurgeSeqno", [&]() -> Status {
    Impl& state = *impl;
    if (state.config.ReadOnly) return Status(Status::ReadOnly, "No UpdatePurgeSeqno in ReadOnly mode.");
    auto [s, kvstore] = state.getKVStore(id);
    if (!s.IsOK()) return s;
    kvstore->needsPurging->SetPurgeSeqno(seqno);
    return Status();
  });
}

Status Krill::PurgeKVStore(uint16_t id, bool wait) {
  return impl->guard("Krill::PurgeKVStore", [&]() -> Status {
    Impl& state = *impl;
    if (state.config.ReadOnly) return Status(Status::ReadOnly, "No PurgeKVStore in ReadOnly mode.");
    auto [s, kvstore] = state.getKVStore(id);
    if (!s.IsOK()) return s;
    kvstore->keyIndex->RunPurger(wait);
    return Status();
  });
}

Status Krill::PurgeKVStore(uint16_t id, const Slice& low, const Slice& high, std::function<void()> done,
                           bool wait) {
  return impl->guard("Krill::PurgeKVStore", [&]() -> Status {
    Impl& state = *impl;
    if (state.config.ReadOnly) return Status(Status::ReadOnly, "No PurgeKVStore in ReadOnly mode.");
    auto [s, kvstore] = state.getKVStore(id);
    if (!s.IsOK()) return s;
    kvstore->keyIndex->PurgeRange(low, high, done, wait);
    return Status();
  });
}

}  // namespace krill
