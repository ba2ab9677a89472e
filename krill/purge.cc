// Compaction and purge control of one kvstore by hand.

#include <functional>
#include <memory>
#include <utility>

#include "krill/krill_impl.h"

namespace krill {

namespace {

// A PurgeKVStore that waits for its pass waits for the kvstore's compactions and purge
// callbacks too, and for the pass's steps, queued for the compaction workers; null when
// it does not wait.
std::unique_ptr<ScopedWait> waitForPurgePass(WaitForGraph& graph, const KVStore& kvstore, bool wait) {
  if (!wait) return nullptr;
  return std::make_unique<ScopedWait>(graph, "Krill::PurgeKVStore", &kvstore,
                                      Held::Compaction | Held::Purge | Held::Queued);
}

}  // namespace

Status Krill::CompactKVStore(uint16_t id, StoreType type) {
  return impl->guard("Krill::CompactKVStore", [&]() -> Status {
    Impl& state = *impl;
    if (state.config.ReadOnly) return Status(Status::ReadOnly, "No CompactKVStore in ReadOnly mode.");
    auto [s, kvstore] = state.getKVStore(id);
    if (!s.IsOK()) return s;
    // The compaction runs on this thread, and so does the host's CompactionCallback: a
    // call from it must not wait for this compaction.
    const ScopedHold compacting(state.resources->waitFor, kvstore.get(), Held::Compaction, &kvstore->prefix);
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
    const std::unique_ptr<ScopedWait> pass = waitForPurgePass(state.resources->waitFor, *kvstore, wait);
    if (pass && !pass->status.IsOK()) return pass->status;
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
    const std::unique_ptr<ScopedWait> pass = waitForPurgePass(state.resources->waitFor, *kvstore, wait);
    if (pass && !pass->status.IsOK()) return pass->status;
    std::function<void()> announced;
    if (done) {
      // `done` runs on a worker with no engine lock held and may call back into the
      // instance; meanwhile the worker holds the kvstore, which a waiting PurgeKVStore
      // and the kvstore's closing wait for. The key index, which runs it, lives no longer
      // than the kvstore and the record.
      announced = [waitFor = &state.resources->waitFor, object = kvstore.get(), name = &kvstore->prefix,
                   done = std::move(done)] {
        const ScopedHold running(*waitFor, object, Held::Purge, name);
        done();
      };
    }
    kvstore->keyIndex->PurgeRange(low, high, std::move(announced), wait);
    return Status();
  });
}

}  // namespace krill
