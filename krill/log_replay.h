#pragma once

#include <cstdint>
#include <vector>

#include "krill/batch_iterator.h"
#include "krill/krill_impl.h"
#include "libkrill/status.h"
#include "libkrill/wal_offset.h"

namespace krill {

// The log offsets one kvstore's trees had persisted when recovery opened it. Log
// records before a tree's offset are in that tree's persisted state.
struct KVStoreOffset {
  // Set when recovery opened the kvstore; cleared when its replay fails.
  bool valid = false;
  WALOffset keyOffset;
  WALOffset seqOffset;
  WALOffset localOffset;

  // The oldest of the three: where replay must start for this kvstore.
  WALOffset Min() const;
};

// Replays the log into the kvstores recovery opened: every complete batch that at least
// one tree of its kvstore has not persisted, each operation going only to the trees
// whose offset lies before the batch's EndTx, the same tree operations a live batch
// makes (krill/commit_batch.cc). A kvstore whose replayed data in memory reaches
// MaxWriteCacheSize is flushed (without waiting) with the batch's end as its commit
// offset. Writes nothing to the log.
//
// Thread-safety: used by recovery alone, before the instance is shared.
class LogReplay {
 public:
  explicit LogReplay(Krill::Impl& impl);

  // Records the offsets of an opened kvstore. REQUIRES: id < MaxKVStores.
  void Track(uint16_t id, const KVStoreOffset& offsets);
  // Replays every complete batch from start to the end of the log. A log that cannot
  // be read at start gives the bare-message status "Failed to initialize wal iterator :"
  // followed by the error; one that becomes unreadable later, or a batch that cannot be
  // applied, stops the replay with that error.
  Status Run(WALOffset start);

 private:
  using BatchOp = KrillBatchIterator::Operation;

  Status replayBatch(uint16_t id, const std::vector<BatchOp>& batch, WALOffset end);
  Status replayOperation(KVStore& kvstore, const KVStoreOffset& offsets, const BatchOp& op, WALOffset end);
  // KVStore::RetireOutrankedDocuments for a batch whose numbers do not rise in log order.
  Status retireOutranked(KVStore& kvstore, const std::vector<BatchOp>& batch);
  Status replayRollback(KVStore& kvstore, const KVStoreOffset& offsets, const BatchOp& op, WALOffset end);
  // Flushes the kvstore once its active memory tables hold MaxWriteCacheSize bytes.
  void applyFlushRule(KVStore& kvstore, WALOffset end);

  Krill::Impl& impl;
  // One entry per kvstore id below MaxKVStores.
  std::vector<KVStoreOffset> kvstoreOffset;
  // Scratch records, reused by every operation.
  std::string keyIndexValue;
  std::string seqIndexValue;
};

}  // namespace krill
