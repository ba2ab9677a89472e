// Recovery at Open: every kvstore found on disk is reopened and checked against the
// log, the log tail its trees have not persisted is replayed (krill/log_replay.cc), and
// every kvstore is flushed and given fresh read snapshots.

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "krill/boundary.h"
#include "krill/config.h"
#include "krill/log_replay.h"

namespace krill {

namespace {

// The mark of "no kvstore opened yet": above every real log position.
constexpr WALOffset kNoOffset{0xFFFFFFFF, 0xFFFFFFFF};

// A commit id a tree persisted. The standard conversion alone would take " 12", "+12"
// or "-1" (wrapped to the largest number, which no later batch could exceed).
uint64_t persistedCommitId(const std::string& text, const std::string& tree) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::invalid_argument(tree + " persisted commit id '" + text + "' is not a decimal number");
  }
  return std::stoull(text);  // std::out_of_range past 64 bits
}

}  // namespace

Status Krill::Impl::recovery() {
  // Damaged files and system errors raised below (a listing refused, a commit id that is
  // not a number, a log record that cannot be replayed) fail the open with a Status.
  try {
    return recoverKVStores();
  } catch (const std::exception&) {
    return currentExceptionStatus("Krill::recovery failed");
  }
}

Status Krill::Impl::recoverKVStores() {
  // A log is made by the first Open, before it writes the instance's configuration, and
  // is never removed whole: segments are trimmed only below the one being written. So a
  // directory whose configuration is on disk and whose log has no segment has lost its
  // log, and with it every batch acknowledged since the trees last persisted, and
  // possibly before any of them ever did (their states then say nothing about the log).
  // Refused before any kvstore is opened, so that nothing changes.
  const std::string configPath = JoinPath({config.Path, kConfigFileName});
  if (!config.ReadOnly && config.EnableWAL && wal->FoundNoSegment() && Exists(configPath)) {
    const std::string text = "WAL " + walConfig.Path + " holds no log segment, yet " + configPath +
                             " shows that an earlier Open made the log: its batches would be lost";
    logger->SpdLogger->critical("Krill::recovery {}", text);
    return Status(Status::Corruption, text);
  }
  WALOffset start;
  wal->GetStartOffset(start);
  LogReplay replay(*this);
  WALOffset globalMin = kNoOffset;
  // The newest offset any tree persisted: a torn log image below it had been written.
  WALOffset globalMax;
  // The directory of the kvstore that needs the log from globalMin on.
  std::string minKVStorePath;

  std::vector<std::string> directories;
  try {
    directories = getKVStoreDirectoryList();
  } catch (const std::system_error&) {
    return currentExceptionStatus("Krill::recovery cannot scan " + config.Path);
  }
  for (const std::string& path : directories) {
    uint16_t id = 0;
    uint32_t revision = 0;
    if (!parseKVStoreIDandRevision(path, id, revision)) {
      logger->SpdLogger->warn("Krill::recovery skipping {}: no kvstore id and revision", path);
      continue;
    }
    if (getKVStore(id).first.IsOK()) {
      logger->SpdLogger->critical("Krill::recovery kvstore {} already exists", id);
      continue;
    }
    // A writer creating or deleting this kvstore has not made its trees (yet); a
    // read-only instance must not make them.
    if (config.ReadOnly && !hasTreesOnDisk(path)) {
      logger->SpdLogger->warn("Krill::recovery skipping {}: its trees are missing", path);
      continue;
    }
    Status s = CreateKVStore(id, revision);
    if (config.ReadOnly && s.ErrorCode() == Status::NotExists) {
      // A writer deleted it while it was read: the kvstore is gone, not damaged.
      logger->SpdLogger->warn("Krill::recovery skipping {}: {}", path, s.Message());
      continue;
    }
    if (!s.IsOK()) {
      logger->SpdLogger->critical("Krill::recovery CreateKVStore({}) failed - {}", id, s.String());
      // A failure of the system (descriptors, memory, I/O, permission) says nothing about
      // the kvstore's files and ends with its cause: skipping the kvstore for it would hide
      // a kvstore that is whole.
      if (s.ErrorCode() == Status::IOError || s.ErrorCode() == Status::TooManyOpenFiles) {
        return Status(Status::IOError, "Krill::recovery cannot open " + getKVStorePrefix(id, revision) + ": " +
                                           s.Message());
      }
      if (checkKVStoreID(id).IsOK()) {
        std::lock_guard<std::shared_timed_mutex> tableLock(kvstoreTableLock);
        unopenedKVStores.emplace(KVStoreKey{id, revision}, s.String());
      }
      continue;
    }
    std::shared_ptr<KVStore> kvstore = getKVStore(id).second;

    KVStoreOffset offsets;
    offsets.valid = true;
    offsets.keyOffset = kvstore->keyIndex->GetPersistedWALOffset();
    offsets.seqOffset = kvstore->seqIndex->GetPersistedWALOffset();
    offsets.localOffset = kvstore->localIndex->GetPersistedWALOffset();
    const WALOffset kvstoreMin = offsets.Min();
    // A read-only instance replays nothing, and the commit its trees share may lie
    // before the log the writer beside it has trimmed since.
    if (kvstoreMin < start && !config.ReadOnly) {
      return Status(Status::Corruption, "KVStore-" + std::to_string(id) + " corrupted. It recovered to offset " +
                                            kvstoreMin.String() + " but start WALOffset is " + start.String() +
                                            " (" + getKVStorePath(id, revision) + ", log starts at " +
                                            wal->SegmentPath(start.SegID) + ")");
    }
    if (kvstoreMin < globalMin) minKVStorePath = getKVStorePath(id, revision);
    globalMin = std::min(globalMin, kvstoreMin);
    globalMax = std::max({globalMax, offsets.keyOffset, offsets.seqOffset, offsets.localOffset});
    replay.Track(id, offsets);

    // The sequence index is flushed last and each tree writes its state when its own
    // turn is due, so after a crash either index may be ahead of the other. Replay
    // brings the lagging one up from its own offset, and a log that no longer reaches
    // back that far was refused just above.
    const uint64_t keySeqno = persistedCommitId(kvstore->keyIndex->GetPersistedMeta(), kvstore->prefix + " keyIndex");
    const uint64_t seqSeqno = persistedCommitId(kvstore->seqIndex->GetPersistedMeta(), kvstore->prefix + " seqIndex");
    if (keySeqno != seqSeqno) {
      logger->SpdLogger->warn(
          "Krill::recovery KVStore-{} keyIndex recovered to seqno {} and seqIndex to seqno {}; replay brings the "
          "other up",
          id, keySeqno, seqSeqno);
    }
    kvstore->maxSeqno = std::max(keySeqno, seqSeqno);
  }

  if (config.ReadOnly) return Status();

  // Log damage below the replay start does not stop the open. A kvstore that could not
  // be opened may need the whole log; with no kvstore nothing before the tail is needed.
  // A torn tail is cut only at or above every tree's offset: below it, the cut would
  // take batches from the trees that replay them but not from the tree that holds them.
  WALOffset needed = globalMin;
  {
    std::lock_guard<std::shared_timed_mutex> tableLock(kvstoreTableLock);
    if (!unopenedKVStores.empty()) needed = start;
  }
  if (needed == kNoOffset) wal->GetTailOffset(needed);
  // The torn tail itself is cut only once replay has succeeded: a refused Open leaves
  // the log as it found it.
  Status damage = wal->JudgeDamageFrom(needed, std::max(needed, globalMax));
  if (!damage.IsOK()) return damage;

  if (globalMin != kNoOffset) {
    WALOffset tail;
    wal->GetTailOffset(tail);
    if (tail < globalMin) {
      return Status(Status::Corruption, "WAL tail offset - " + tail.String() + " behind kvstore start offset - " +
                                            globalMin.String() + " (log ends in " + wal->SegmentPath(tail.SegID) +
                                            ", " + minKVStorePath + " needs it from " + globalMin.String() + ")");
    }
    Status s = replay.Run(globalMin);
    if (!s.IsOK()) return s;
  }
  damage = wal->CompleteOpen();
  if (!damage.IsOK()) return damage;

  WALOffset flushOffset;
  wal->GetFlushOffset(flushOffset);
  // A transaction left without its end at the end of the log must never be joined with
  // the records written from now on.
  if (globalMin != kNoOffset && flushOffset != globalMin) (void)wal->AbortTxn();

  // Nothing refuses the Open from here on: a kvstore a crash left half made gets its
  // missing trees on disk now, before the flushes below write into them.
  makeOpenAdditions();
  for (uint16_t id : GetKVStoreList()) {
    std::shared_ptr<KVStore> kvstore = getKVStore(id).second;
    if (!kvstore) continue;
    if (!config.EnableWAL) {
      // A crash among a new kvstore's initial states left trees without one: nothing
      // could keep their commit until each has written it, and without the log nothing
      // else joins the trees again. Their memory tables are empty: there is no replay.
      // Nothing refuses the Open here; a tree that cannot write fails its next sync too.
      Status s = kvstore->WriteInitialStates();
      if (!s.IsOK()) {
        logger->SpdLogger->critical("Krill::recovery {} cannot write its trees' initial states - {}", kvstore->prefix,
                                    s.String());
      }
    }
    kvstore->FlushMemTables(flushOffset, FlushMode::SyncWhenDue, false);
    kvstore->CreateSnapshot();
  }
  return Status();
}

}  // namespace krill
