// Commit batches: one transaction on one kvstore, each write logged first (with
// EnableWAL), then applied to the kvstore's trees. The record layouts are those of
// krill/value.cc, the log payloads those of krill/wal_records.cc.

#include <algorithm>
#include <string>
#include <utility>

#include "krill/krill_impl.h"
#include "krill/value.h"
#include "krill/wal_records.h"

namespace krill {

// ---- Helpers of the instance -----------------------------------------------------------

int32_t Krill::Impl::fetchMinValue(const Slice& meta) const {
  return inlineThreshold(config.MinValueSize, config.IsValueSeparable, meta);
}

void Krill::Impl::abortTreeTxns(KVStore& kvstore) {
  // Write-ahead rule: the abort switches out the active memory tables, which also hold
  // every batch executed before this one; a tree whose state falls due would persist
  // them, so their log records go to disk first.
  if (config.EnableWAL) {
    Status s = wal->Sync();
    if (!s.IsOK()) logger->SpdLogger->critical("Krill: log sync before aborting a batch failed - {}", s.String());
  }
  kvstore.AbortTxn();
}

void Krill::Impl::releaseCommitLock() {
  openBatch = nullptr;
  openBatchKVStore.reset();
  commitLock.Unlock();
}

void Krill::Impl::abortOpenBatch(bool skipWALAbort) {
  KVStore& kvstore = *openBatchKVStore;
  // None of the batch's sequence numbers were committed.
  kvstore.maxSeqno = openBatchStartSeqno;
  {
    // A batch dropped on another thread reaches the log beside its opener, which still
    // counts as the commit lock's holder.
    std::lock_guard<std::mutex> logLock(logMutex);
    if (!skipWALAbort && config.EnableWAL) (void)wal->AbortTxn();
    abortTreeTxns(kvstore);
  }
  releaseCommitLock();
}

void Krill::Impl::dropOpenBatch(Krill::CommitBatch& batch) noexcept {
  try {
    // The host has handed the batch over to this thread, so nothing of it runs on the
    // opener any more, and the commit lock may be released from here.
    const bool elsewhere = batch.ownerThread != ThisThreadToken();
    logger->SpdLogger->warn("Krill: commit batch on kvstore {} dropped while open{}; aborting it", batch.kvID,
                            elsewhere ? " on a thread that did not open it" : "");
    abortOpenBatch(false);
  } catch (...) {
    (void)exceptionStatus("Krill::CommitBatch abort at destruction");
  }
}

// ---- Opening, executing and aborting ------------------------------------------------------

Krill::CommitBatch::CommitBatch(Krill* owner, uint16_t kvID, std::shared_ptr<KVStore> kvstore)
    : owner(owner), gate(owner->impl->gate), kvID(kvID), kvstore(std::move(kvstore)), ownerThread(ThisThreadToken()) {}

Krill::CommitBatch::~CommitBatch() {
  // Neither executed nor aborted: without this the next NewCommitBatch waits for ever.
  // Past the gate only: an instance being destroyed aborts its open batch itself, and
  // one destroyed is not touched.
  const CallGate::Entry entry(*gate);
  if (entry && owner->impl->openBatch.load() == this) owner->impl->dropOpenBatch(*this);
}

namespace {

Status usedOnAnotherThread(const char* operation) {
  return Status(Status::Invalid, std::string(operation) +
                                     " called on a thread that did not open the batch; a batch is used, executed "
                                     "and aborted on the thread that opened it");
}

}  // namespace

Status Krill::CommitBatch::checkOpen(const char* operation, bool admitted) const {
  // The gate outlives the instance and holds the one text of that refusal.
  if (!admitted) return gate->Refusal();
  if (owner->impl->openBatch.load() != this) {
    return Status(Status::Invalid, "Krill::CommitBatch: the batch is not open");
  }
  // The batch's thread is the writer: its transaction, the kvstore's lookup state and
  // the log's open transaction are touched by no other.
  if (ownerThread != ThisThreadToken()) return usedOnAnotherThread(operation);
  return Status();
}

Status Krill::NewCommitBatch(uint16_t id, std::unique_ptr<CommitBatch>& batch, uint32_t revision) {
  return impl->guard("Krill::NewCommitBatch", [&] { return impl->NewCommitBatch(id, batch, revision); });
}

Status Krill::Impl::NewCommitBatch(uint16_t id, std::unique_ptr<Krill::CommitBatch>& batch, uint32_t revision) {
  if (config.ReadOnly) return Status(Status::ReadOnly, "No CommitBatches in ReadOnly mode.");
  Status s = refuseWhileThisThreadHoldsTheCommitLock("Krill::NewCommitBatch");
  if (!s.IsOK()) return s;

  // Taken before the kvstore is looked up or created, so that the creation's log sync
  // runs while no other batch writes the log. A thread that waits here while it holds
  // an iterator or scan of a kvstore the lock's holder waits for is refused.
  s = commitLock.Lock("Krill::NewCommitBatch", true);
  if (!s.IsOK()) return s;
  auto [found, kvstore] = getKVStore(id);
  s = found;
  if (s.ErrorCode() == Status::NotExists) {
    s = CreateKVStore(id, revision);
    if (s.IsOK()) {
      std::tie(s, kvstore) = getKVStore(id);
      if (!s.IsOK()) {
        logger->SpdLogger->warn(
            "Krill::NewCommitBatch Attempted to create new KVSTore {} but it got deleted before we could open it.", id);
      }
    }
  }
  if (s.IsOK() && kvstore->rollbackUnfinished) s = kvstore->RefusedAfterFailedRollback();
  if (s.IsOK()) s = kvstore->BeginTxn();
  if (!s.IsOK()) {
    commitLock.Unlock();
    return s;
  }
  batch.reset(new Krill::CommitBatch(owner, id, kvstore));
  openBatch = batch.get();
  openBatchKVStore = kvstore;
  openBatchStartSeqno = kvstore->maxSeqno;
  commitLock.SetBatchKVStore(kvstore.get(), &kvstore->prefix);
  if (config.EnableWAL) {
    char idBytes[2];
    s = wal->BeginTxn(encodeKVStoreID(id, idBytes));
    if (!s.IsOK()) {
      abortTreeTxns(*kvstore);
      releaseCommitLock();
      // Nothing is handed out: a batch that never opened would point at the instance,
      // and a host keeping it past the instance could not release it safely.
      batch.reset();
      return s;
    }
  }
  batch->startSeqno = kvstore->maxSeqno;
  ++kvstore->nCommitBatches;
  return s;
}

Status Krill::ExecuteCommitBatch(std::unique_ptr<CommitBatch> batch) {
  return impl->guard("Krill::ExecuteCommitBatch", [&] { return impl->ExecuteCommitBatch(std::move(batch)); });
}

Status Krill::Impl::ExecuteCommitBatch(std::unique_ptr<Krill::CommitBatch> batch) {
  if (config.ReadOnly) return Status(Status::ReadOnly, "No ExecuteCommitBatch in ReadOnly mode.");
  // Null, or no longer open.
  if (!batch || batch->executed || openBatch.load() != batch.get()) {
    return Status(Status::Invalid, "Invalid commit batch");
  }
  // Executed batches belong to the writer's lists. The batch is dropped on return,
  // which aborts it.
  if (batch->ownerThread != ThisThreadToken()) {
    return Status(Status::Invalid,
                  usedOnAnotherThread("Krill::ExecuteCommitBatch").Message() + "; the batch is aborted");
  }
  KVStore& kvstore = *batch->kvstore;
  // Numbers out of order may leave a key's superseded document above its current one.
  if (!batch->risingSeqnos) {
    Status s = kvstore.RetireOutrankedDocuments(batch->usedSeqnos);
    if (!s.IsOK()) {
      abortOpenBatch(false);
      return s;
    }
  }
  const std::string commitId = encodeCommitId(kvstore.maxSeqno);
  batch->executed = true;
  if (config.EnableWAL) {
    Status s = wal->EndTxn(Slice(commitId));
    if (!s.IsOK()) {
      abortOpenBatch(false);
      return s;
    }
  }
  wal->GetTailOffset(batch->walOffset);
  kvstore.EndTxn();
  kvstore.CreateSnapshot();

  // Still under the commit lock, which guards the dirty set and the executed list: the
  // next batch's thread and the sync operations use them too, and the list stays in
  // log order.
  dirtyKVStores[batch->kvID] = true;
  batch->kvstore.reset();
  executedBatches.push_back(std::move(batch));
  releaseCommitLock();
  return Status();
}

Status Krill::AbortCommitBatch(std::unique_ptr<CommitBatch>&& batch, bool skipWALAbort) {
  return impl->guard("Krill::AbortCommitBatch", [&] { return impl->AbortCommitBatch(std::move(batch), skipWALAbort); });
}

Status Krill::Impl::AbortCommitBatch(std::unique_ptr<Krill::CommitBatch>&& batch, bool skipWALAbort) {
  if (config.ReadOnly) return Status();
  // Not the batch holding the commit mutex.
  if (!batch || openBatch.load() != batch.get()) {
    batch.reset();
    return Status();
  }
  // The thread rule of every use of a batch; the batch stays with the caller, open.
  if (batch->ownerThread != ThisThreadToken()) return usedOnAnotherThread("Krill::AbortCommitBatch");
  abortOpenBatch(skipWALAbort);
  batch.reset();
  return Status();
}

// ---- Writes ---------------------------------------------------------------------------------

bool Krill::CommitBatch::recordSeqno(uint64_t seqno) {
  // Kept ascending: a batch whose numbers rise only appends.
  if (usedSeqnos.empty() || seqno > usedSeqnos.back()) {
    usedSeqnos.push_back(seqno);
    return true;
  }
  auto at = std::lower_bound(usedSeqnos.begin(), usedSeqnos.end(), seqno);
  if (*at == seqno) return false;
  usedSeqnos.insert(at, seqno);
  risingSeqnos = false;
  return true;
}

Status Krill::CommitBatch::updateSeqno(uint64_t seqno) {
  const std::string write = std::to_string(seqno);
  const std::string prefix = owner->impl->kvstorePrefix + std::to_string(kvID) + " Seqno (" + write + ")";
  if (startSeqno >= seqno) {
    const std::string start = std::to_string(startSeqno);
    return Status(Status::Invalid, prefix + " should always increase monotonically between commit batches (" +
                                       start + "): the write's sequence number " + write +
                                       ", read by Config::GetSeqNum from its metadata, is not above " + start +
                                       ", the kvstore's highest sequence number when this batch was opened");
  }
  // Any order within the batch, but the sequence index keys a document by its number:
  // a number used twice would make one document's record stand for another's.
  if (!recordSeqno(seqno)) {
    return Status(Status::Invalid, prefix + " is already used by an earlier Set or Delete of this commit batch: "
                                            "each write of a batch needs its own sequence number, read by "
                                            "Config::GetSeqNum from its metadata");
  }
  kvstore->UpdateMaxSeqno(seqno);
  return Status();
}

Status Krill::CommitBatch::Set(const Slice& key, const Slice& meta, const Slice& value, bool* found,
                               bool* isTombstone) {
  const CallGate::Entry entry(*gate);
  Status s = checkOpen("Krill::CommitBatch::Set", entry.admitted);
  if (!s.IsOK()) return s;
  return owner->impl->catching("Krill::CommitBatch::Set", [&]() -> Status {
    Impl& state = *owner->impl;
    const Config& config = state.config;
    // A caller's mistake whatever the key holds, so refused before anything is looked up.
    if (isTombstone && config.EnableUpdateStatusForSet && !config.IsTombstone) {
      return Status(Status::Invalid,
                    "Krill::CommitBatch::Set: isTombstone is asked for, but Config::IsTombstone is not set");
    }
    // Fields too long for their length fields would read back as other data.
    Status s = checkLengths(key, meta, value);
    if (!s.IsOK()) return s;
    // A sequence number the batch may not use is refused before anything is logged or
    // applied, so the batch stays good to execute.
    const uint64_t seqno = config.GetSeqNum(meta);
    s = updateSeqno(seqno);
    if (!s.IsOK()) return s;

    bool exists = false;
    bool wasTombstone = false;
    char oldSeqKeyBytes[kSeqnoKeySize];
    char deltaBytes[kDeltaValueSize];
    Slice oldSeqKey;
    Slice delta;
    if (config.EnableUpdateStatusForSet) {
      Slice oldMeta;
      uint32_t oldValueLen = 0;
      s = kvstore->KeyExists(key, kvstore->lookupBuffer, oldMeta, exists, &oldValueLen);
      if (!s.IsOK()) return s;
      if (exists) {
        oldSeqKey = encodeSeqno(config.GetSeqNum(oldMeta), oldSeqKeyBytes);
        delta = encodeSeqIndexDelta(oldValueLen, deltaBytes);
      }
      if (isTombstone && exists) wasTombstone = config.IsTombstone(oldMeta);
    }

    if (config.EnableWAL) {
      LogPayload payload = exists ? LogPayload::Replace(key, meta, value, oldSeqKey, delta)
                                  : LogPayload::Insert(key, meta, value);
      payload.Pieces(pieces);
      WALOffset at;
      s = kvstore->wal->AddRecord(payload.type, pieces, at);
      if (!s.IsOK()) return s;
    }

    const bool isInline = isValueInline(value.size, state.fetchMinValue(meta));
    // Each record's head and the value go into the memory table side by side: the
    // value is copied there once, never first into a record buffer.
    encodeKeyIndexHead(keyIndexValue, meta, value.size, isInline);
    s = kvstore->keyIndex->Do(Operation::Update, key, Slice(keyIndexValue), isInline ? value : Slice());
    if (!s.IsOK()) return s;
    char seqKeyBytes[kSeqnoKeySize];
    const Slice separated = isInline ? Slice() : value;
    encodeSeqIndexDocumentHead(seqIndexValue, key, separated.size);
    s = kvstore->seqIndex->Do(Operation::Update, encodeSeqno(seqno, seqKeyBytes), Slice(seqIndexValue), separated);
    if (!s.IsOK()) return s;
    if (exists) {
      s = kvstore->seqIndex->Do(Operation::Delta, oldSeqKey, delta);
      if (!s.IsOK()) return s;
    }
    ++kvstore->nSets;
    kvstore->bytesIncoming += key.size + meta.size + value.size;
    // Only a write that is applied tells what it replaced.
    if (config.EnableUpdateStatusForSet) {
      if (found) *found = exists;
      if (isTombstone && exists) *isTombstone = wasTombstone;
    }
    return Status();
  });
}

Status Krill::CommitBatch::Delete(const Slice& key, const Slice& meta) {
  const CallGate::Entry entry(*gate);
  Status s = checkOpen("Krill::CommitBatch::Delete", entry.admitted);
  if (!s.IsOK()) return s;
  return owner->impl->catching("Krill::CommitBatch::Delete", [&]() -> Status {
    const Config& config = owner->impl->config;
    Status s = checkLengths(key, meta);
    if (!s.IsOK()) return s;
    // Refused before the log record and the key index's deletion, as in Set.
    const uint64_t seqno = config.GetSeqNum(meta);
    s = updateSeqno(seqno);
    if (!s.IsOK()) return s;
    if (config.EnableWAL) {
      LogPayload payload = LogPayload::Delete(key, meta);
      payload.Pieces(pieces);
      WALOffset at;
      s = kvstore->wal->AddRecord(payload.type, pieces, at);
      if (!s.IsOK()) return s;
    }
    s = kvstore->keyIndex->Do(Operation::Delete, key, Slice());
    if (!s.IsOK()) return s;
    char seqKeyBytes[kSeqnoKeySize];
    encodeSeqIndexDeletion(seqIndexValue, key, meta);
    s = kvstore->seqIndex->Do(Operation::Update, encodeSeqno(seqno, seqKeyBytes), Slice(seqIndexValue));
    if (!s.IsOK()) return s;
    ++kvstore->nDeletes;
    kvstore->bytesIncoming += key.size + meta.size;
    return Status();
  });
}

Status Krill::CommitBatch::SetLocal(const Slice& key, const Slice& value) {
  const CallGate::Entry entry(*gate);
  Status s = checkOpen("Krill::CommitBatch::SetLocal", entry.admitted);
  if (!s.IsOK()) return s;
  return owner->impl->catching("Krill::CommitBatch::SetLocal", [&]() -> Status {
    Status s = checkLengths(key, Slice(), value);
    if (!s.IsOK()) return s;
    if (owner->impl->config.EnableWAL) {
      LogPayload payload = LogPayload::LocalInsert(key, value);
      payload.Pieces(pieces);
      WALOffset at;
      s = kvstore->wal->AddRecord(payload.type, pieces, at);
      if (!s.IsOK()) return s;
    }
    return kvstore->localIndex->Do(Operation::Update, key, value);
  });
}

Status Krill::CommitBatch::DeleteLocal(const Slice& key) {
  const CallGate::Entry entry(*gate);
  Status s = checkOpen("Krill::CommitBatch::DeleteLocal", entry.admitted);
  if (!s.IsOK()) return s;
  return owner->impl->catching("Krill::CommitBatch::DeleteLocal", [&]() -> Status {
    Status s = checkLengths(key);
    if (!s.IsOK()) return s;
    if (owner->impl->config.EnableWAL) {
      LogPayload payload = LogPayload::LocalDelete(key);
      payload.Pieces(pieces);
      WALOffset at;
      s = kvstore->wal->AddRecord(payload.type, pieces, at);
      if (!s.IsOK()) return s;
    }
    return kvstore->localIndex->Do(Operation::Delete, key, Slice());
  });
}

}  // namespace krill
