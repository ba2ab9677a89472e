// Compaction and purge control of one kvstore by hand.

#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// A compaction by hand, for its length: see KVStore::BeginHandCompaction.
class HandCompaction {
 public:
  explicit HandCompaction(KVStore& kvstore) : kvstore(kvstore), status(kvstore.BeginHandCompaction(kOperation)) {}
  ~HandCompaction() {
    if (status.IsOK()) kvstore.EndHandCompaction();
  }
  HandCompaction(const HandCompaction&) = delete;
  HandCompaction& operator=(const HandCompaction&) = delete;

  static constexpr const char* kOperation = "Krill::CompactKVStore";

 private:
  KVStore& kvstore;

 public:
  const Status status;
};

}  // namespace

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
    // Never beside a rollback's restart of the trees: it waits for one under way.
    const HandCompaction hand(*kvstore);
    if (!hand.status.IsOK()) return hand.status;
    // The buffered deltas join the compaction, which then drops what they retire.
    if (type == StoreType::SeqIndex && kvstore->docSeqManager) kvstore->docSeqManager->Flush();
    WaitForGraph& waitFor = state.resources->waitFor;
    // Every level is compacted even after a failure; the first failure is what the caller
    // must hear about, since later levels succeeding says nothing of it.
    Status first;
    for (int level = 0; level < levels; ++level) {
      for (;;) {
        bool othersRunning = false;
        {
          // The compaction runs on this thread, and so does the host's
          // CompactionCallback: a call from it must not wait for this compaction.
          const ScopedHold compacting(waitFor, kvstore.get(), Held::Compaction, &kvstore->prefix);
          Status compacted = tree->CompactAll(level, othersRunning);
          if (!compacted.IsOK() && first.IsOK()) first = compacted;
        }
        if (!othersRunning) break;
        // Compactions on other threads hold the tables this level's compaction takes
        // first: it waits for them and chooses again. Only the key index's compactions
        // call the host back, which may wait in turn; the others always end.
        std::optional<ScopedWait> running;
        if (type == StoreType::KeyIndex) {
          running.emplace(waitFor, HandCompaction::kOperation, kvstore.get(), static_cast<unsigned>(Held::Compaction),
                          true);
          if (!running->status.IsOK()) return running->status;
        }
        tree->WaitForOtherCompactions();
      }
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
      // Kept by the kvstore until called: the pass calls it when it ends, and a deletion
      // or the instance's end that stops the pass first calls it then (PurgeDones).
      PurgeDones* dones = kvstore->purgeDones.get();
      const uint64_t number = dones->Accept(std::move(done));
      // A kvstore the instance's end has closed (a callback of another kvstore calling
      // it meanwhile) runs no pass any more.
      if (number == 0) return Status(Status::Invalid, "Krill::PurgeKVStore: KVStore " + kvstore->prefix + " is closed");
      // `done` runs on a worker with no engine lock held and may call back into the
      // instance; meanwhile the worker holds the kvstore, which a waiting PurgeKVStore
      // and the kvstore's closing wait for. The key index, which runs it, lives no longer
      // than the kvstore and the record.
      announced = [waitFor = &state.resources->waitFor, object = kvstore.get(), name = &kvstore->prefix, dones,
                   number] {
        const std::function<void()> kept = dones->Take(number);
        if (!kept) return;
        const ScopedHold running(*waitFor, object, Held::Purge, name);
        callHost(kPurgeDoneName, kept);
      };
    }
    kvstore->keyIndex->PurgeRange(low, high, std::move(announced), wait);
    return Status();
  });
}

}  // namespace krill
