// The scan of a kvstore in sequence-number order. The sequence index holds one record
// per document version; a record is returned only while the key index still names it
// as the document's current version.

#include "krill/seq_iterator.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "krill/krill_impl.h"
#include "krill/value.h"

namespace krill {

namespace {

void seekScan(SeqItrCtx& ctx, uint64_t start) {
  KVStore& kvstore = *ctx.kvstore;
  // The old iterator holds the old snapshots' memory tables: drop it first.
  ctx.iterator.reset();
  {
    std::lock_guard<std::mutex> lock(kvstore.snapshotMutex);
    ctx.keySnapshot = kvstore.keySnapshot;
    ctx.seqSnapshot = kvstore.seqSnapshot;
  }
  // The sequence index is read through an iterator, which keeps its picture; the key
  // index, looked up record by record, gets one of its own too, or a document the host's
  // CompactionCallback drops meanwhile would vanish from a scan that saw it at the Seek.
  ctx.keySnapshot = kvstore.keyIndex->PinSnapshot(ctx.keySnapshot);
  if (!ctx.lookupBuffer) ctx.lookupBuffer = std::make_unique<LookupBuffer>();
  ctx.iterator = kvstore.seqIndex->NewIterator(ctx.seqSnapshot);
  ctx.lastSeqno = start;
  ctx.positioned = false;
  ctx.status = Status();
  char seekKey[kSeqnoKeySize];
  ctx.iterator->Seek(encodeSeqno(start, seekKey));
}

void nextScan(SeqItrCtx& ctx) {
  ctx.iterator->Next();
  ctx.status = ctx.iterator->GetStatus();
  ctx.positioned = false;
}

bool validScan(SeqItrCtx& ctx, uint64_t endSeqno) {
  if (!ctx.iterator || !ctx.status.IsOK()) return false;
  KVStore& kvstore = *ctx.kvstore;
  while (true) {
    if (!ctx.iterator->Valid()) return false;
    if (ctx.positioned) return true;
    Status s = decodeSeqnoKey(ctx.iterator->GetKey(), ctx.seqno);
    SeqIndexRecord record;
    if (s.IsOK()) s = decodeSeqIndexValue(ctx.iterator->GetValue(), record);
    if (!s.IsOK()) {
      ctx.status = Status(Status::Corruption, kvstore.prefix + ": " + s.Message());
      return false;
    }
    if (ctx.seqno > endSeqno) return false;
    // Deltas and deletions name no current version; only documents can be returned.
    if (record.kind == SeqRecordKind::Document) {
      ctx.key = record.key;
      ctx.value = record.value;
      Slice keyRecord;
      bool found = false;
      ctx.status = kvstore.keyIndex->Get(ctx.key, ctx.keySnapshot, *ctx.lookupBuffer, keyRecord, found, false);
      if (!ctx.status.IsOK()) return false;
      if (found) {
        KeyIndexRecord current;
        ctx.status = decodeKeyIndexValue(keyRecord, current);
        if (!ctx.status.IsOK()) return false;
        ctx.meta = current.meta;
        const uint64_t currentSeqno = ctx.getSeqNum(ctx.meta);
        if (currentSeqno == ctx.seqno) {
          if (ctx.value.size == 0) ctx.value = current.value;
          ctx.positioned = true;
          if (currentSeqno < ctx.lastSeqno) {
            throw std::runtime_error(kvstore.prefix + ": found non-monotonic seqno (" + std::to_string(currentSeqno) +
                                     " < " + std::to_string(ctx.lastSeqno) + ")");
          }
          ctx.lastSeqno = currentSeqno;
          return true;
        }
        if (currentSeqno < ctx.seqno) {
          throw std::runtime_error(kvstore.prefix + ": found keyIndex seqno < seqIndex seqno (" +
                                   std::to_string(currentSeqno) + " < " + std::to_string(ctx.seqno) + ")");
        }
      }
    }
    nextScan(ctx);
    if (!ctx.status.IsOK()) return false;
  }
}

}  // namespace

Krill::SeqIterator::SeqIterator(std::unique_ptr<SeqItrCtx> ctx, Krill* owner, uint16_t kvID)
    : ctx(std::move(ctx)), owner(owner), kvID(kvID) {}

Krill::SeqIterator::~SeqIterator() {
  if (ctx && ctx->kvstore) ctx->kvstore->resources->waitFor.RemoveHold(ctx->kvstore.get(), Held::Iterator, ctx->holder);
}

namespace {

// An iterator handed to another thread belongs to the thread that uses it now: each of
// its operations moves its hold there.
void claim(SeqItrCtx& ctx) {
  const ThreadToken self = ThisThreadToken();
  if (ctx.holder == self) return;
  ctx.kvstore->resources->waitFor.MoveHold(ctx.kvstore.get(), Held::Iterator, ctx.holder, self);
  ctx.holder = self;
}

}  // namespace

std::unique_ptr<Krill::SeqIterator> Krill::NewSeqIterator(uint16_t id) {
  std::unique_ptr<SeqIterator> iterator;
  Status s = impl->guard("Krill::NewSeqIterator", [&]() -> Status {
    auto [found, kvstore] = impl->getReadableKVStore(id);
    if (!found.IsOK()) return found;
    auto ctx = std::make_unique<SeqItrCtx>();
    ctx->getSeqNum = impl->config.GetSeqNum;
    ctx->kvstore = std::move(kvstore);
    ctx->holder = ThisThreadToken();
    iterator.reset(new SeqIterator(std::move(ctx), this, id));
    // After the iterator exists, whose destructor takes the entry out again.
    KVStore& held = *iterator->ctx->kvstore;
    held.resources->waitFor.AddHold(&held, Held::Iterator, &held.prefix, iterator->ctx->holder);
    return Status();
  });
  if (!s.IsOK()) impl->logger->SpdLogger->warn("Krill::NewSeqIterator({}) FAILED - {}", id, s.String());
  return iterator;
}

// The iterator may outlive its instance, so an exception met while scanning is kept as
// the scan's status here rather than through the instance.
void Krill::SeqIterator::Seek(uint64_t start, uint64_t end) {
  startSeqno = start;
  endSeqno = end;
  try {
    claim(*ctx);
    seekScan(*ctx, start);
  } catch (...) {
    ctx->iterator.reset();
    ctx->positioned = false;
    ctx->status = currentExceptionStatus("Krill::SeqIterator::Seek");
  }
}

bool Krill::SeqIterator::Valid() {
  try {
    claim(*ctx);
    return validScan(*ctx, endSeqno);
  } catch (...) {
    ctx->positioned = false;
    ctx->status = currentExceptionStatus("Krill::SeqIterator::Valid");
    return false;
  }
}

void Krill::SeqIterator::Next() {
  if (!ctx->iterator) return;
  try {
    claim(*ctx);
    nextScan(*ctx);
  } catch (...) {
    ctx->positioned = false;
    ctx->status = currentExceptionStatus("Krill::SeqIterator::Next");
  }
}

void Krill::SeqIterator::GetRecord(Slice& key, Slice& meta, Slice& value, uint64_t& seqno) {
  claimQuietly();
  key = ctx->key;
  meta = ctx->meta;
  value = ctx->value;
  seqno = ctx->seqno;
}

Status Krill::SeqIterator::GetStatus() {
  claimQuietly();
  return ctx->status;
}

void Krill::SeqIterator::claimQuietly() noexcept {
  // These two report no failure: a hold that cannot move stays with the former thread.
  try {
    claim(*ctx);
  } catch (...) {
  }
}

}  // namespace krill
