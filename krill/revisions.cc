// Revisions of one kvstore id. Log records name the kvstore id only, so replay tells the
// revisions of an id apart by where they start in the log:
// - A revision is created above every revision of its id still on disk, and not while
//   a batch of the id is open: every record of the id logged after the new revision's
//   start offset (its trees' InitWALOffset) is the new revision's, and the newest
//   revision on disk, the one Open keeps, never replays an older one's records.
// - When a revision is deleted while older ones of its id are still on disk (soft
//   deleted, or being deleted), the newest of those comes back at the next Open. Before
//   the deleted revision's directory goes, each of them persists its trees at the log's
//   synced tail, past every record of the deleted revision, so replay hands it none;
//   without the log the persist alone keeps the batches it held in its memory tables.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "krill/boundary.h"
#include "krill/krill_impl.h"
#include "platform/io.h"
#include "util/common.h"

namespace krill {

Status Krill::Impl::checkNewRevision(uint16_t id, uint32_t revision) {
  // A read-only instance writes no log; its recovery opens the newest revision on disk.
  if (config.ReadOnly) return Status();
  const std::string prefix = getKVStorePrefix(id, revision);
  if (commitLock.HeldByThisThread()) {
    // Its later records would follow the new revision's start offset. The batch holds
    // its kvstore while this thread holds the lock for it.
    const KVStore* batchKVStore = commitLock.BatchKVStore();
    if (batchKVStore != nullptr && batchKVStore->kvID == id) {
      return Status(Status::Invalid, "KVStore ID:" + prefix +
                                         ": this thread has a batch open on an older revision of kvstore " +
                                         std::to_string(id) + ";Unable to CreateKVStore");
    }
  }

  std::vector<uint32_t> others;
  try {
    const std::string kvstoreDirectory = JoinPath({config.Path, kvstorePrefix + std::to_string(id)});
    if (qx::io::isDirectory(kvstoreDirectory)) {
      for (const auto& [other, path] : listRevisionDirectories(kvstoreDirectory)) {
        // An older revision that the Open under way removes once it succeeds.
        if (!openLeftovers.Contains(path)) others.push_back(other);
      }
    }
  } catch (const std::system_error&) {
    return currentExceptionStatus("Unable to CreateKVStore " + prefix);
  }
  // A deletion may have renamed its directory already; until it ends it still counts.
  for (const auto& [key, kvstore] : pendingDeletes) {
    if (key.id == id) others.push_back(key.revision);
  }
  for (uint32_t other : others) {
    if (other == revision) continue;
    const std::string otherPrefix = getKVStorePrefix(id, other);
    if (other > revision) {
      // Open keeps the newest revision: this one would be removed in its favour, and its
      // records replayed into it.
      return Status(Status::Exists, "KVStore ID:" + prefix + " is not above revision " + std::to_string(other) +
                                        " of kvstore " + std::to_string(id) + " (" + otherPrefix +
                                        ") still on disk;Unable to CreateKVStore");
    }
    const KVStoreKey key{id, other};
    if (!softDeletedKVStores.contains(key) && !pendingDeletes.contains(key)) {
      // Not open, so its trees cannot be fenced when this revision is deleted.
      return Status(Status::Exists, "KVStore ID:" + prefix + ": revision " + std::to_string(other) + " of kvstore " +
                                        std::to_string(id) + " (" + otherPrefix +
                                        ") is on disk but not open; delete it first;Unable to CreateKVStore");
    }
  }
  return Status();
}

Status Krill::Impl::fenceOlderRevisions(uint16_t id, uint32_t revision) {
  {
    // Nothing to fence, and no lower revision can appear now (none is created below one
    // on disk): no need to wait for another thread's batch.
    std::lock_guard<std::shared_timed_mutex> tableLock(kvstoreTableLock);
    auto lower = [&](const auto& entry) { return entry.first.id == id && entry.first.revision < revision; };
    if (std::none_of(softDeletedKVStores.begin(), softDeletedKVStores.end(), lower) &&
        std::none_of(pendingDeletes.begin(), pendingDeletes.end(), lower)) {
      return Status();
    }
  }
  // No batch open, and no other use of the log, while the log is synced and the older
  // revisions persist at its tail. Taken before the fence mutex, as everywhere: a thread
  // with an open batch that deletes a kvstore must not wait for a fence that waits for
  // its batch.
  CommitLockSection writer(commitLock, "Krill::DeleteKVStore");
  if (!writer.status.IsOK()) return writer.status;
  std::lock_guard<std::mutex> fenceLock(fenceMutex);

  std::vector<std::shared_ptr<KVStore>> older;
  for (;;) {
    older.clear();
    // An older revision closed by its deletion: this thread waits for that deletion to
    // end rather than leave the directory unfenced. Its close waits for the revision's
    // callbacks, which may wait for the commit lock this thread holds: the wait is
    // entered in the wait-for record, and refused when it would never end.
    std::optional<ScopedWait> vanishing;
    {
      std::lock_guard<std::shared_timed_mutex> tableLock(kvstoreTableLock);
      for (const auto& [key, kvstore] : softDeletedKVStores) {
        if (key.id == id && key.revision < revision) older.push_back(kvstore);
      }
      for (const auto& [key, pending] : pendingDeletes) {
        if (key.id != id || key.revision >= revision) continue;
        if (std::shared_ptr<KVStore> kvstore = pending.lock()) {
          older.push_back(std::move(kvstore));
        } else if (!vanishing) {
          vanishing.emplace(resources->waitFor, "Krill::DeleteKVStore", &pending,
                            static_cast<unsigned>(Held::Deletion));
          if (!vanishing->status.IsOK()) return vanishing->status;
        }
      }
    }
    if (!vanishing) break;
    if (gate->Closing()) return gate->Refusal();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (older.empty()) return Status();
  for (const std::shared_ptr<KVStore>& kvstore : older) {
    // Only the replay of its logged rollback finishes it; a state past that record would
    // keep the replay from happening.
    if (kvstore->rollbackUnfinished) {
      return Status(Status::Invalid, "KVStore " + kvstore->prefix +
                                         " waits for its rollback to finish at the next Open; delete it before " +
                                         getKVStorePrefix(id, revision));
    }
  }

  WALOffset tail;
  {
    std::lock_guard<std::mutex> logLock(logMutex);
    Status s = wal->Sync();
    if (!s.IsOK()) return s;
    wal->GetTailOffset(tail);
  }
  for (const std::shared_ptr<KVStore>& kvstore : older) {
    Status s = kvstore->SyncAtOffset(tail);
    if (!s.IsOK()) return s;
    logger->SpdLogger->info("KVStore {} persisted at {} before kvstore {} is removed", kvstore->prefix, tail.String(),
                            getKVStorePrefix(id, revision));
  }
  return Status();
}

}  // namespace krill
