#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "krill/wal_records.h"
#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "libkrill/wal_offset.h"
#include "util/logging.h"
#include "wal/iterator.h"
#include "wal/wal.h"

namespace krill {

// Reads the log as complete transactions for replay at open: one batch at a time, from
// its BeginTx to its EndTx. Records before the first BeginTx are skipped, an aborted
// batch is dropped, a BeginTx drops the unterminated batch before it, and a batch
// without its EndTx at the end of the log is never returned. Record types the engine
// does not know (9 to 15) are ignored.
//
// Operations point into the log's mapped segments and stay valid while the iterator
// lives. A record the log iterator cannot read, or whose payload does not decode, stops
// the iterator: it then holds no batch and GetStatus returns the error.
//
// Thread-safety: one thread; the log is neither written nor trimmed while it lives.
class KrillBatchIterator {
 public:
  // One logged operation: the record type and its pieces by role (krill/wal_records.h).
  using Operation = LogPayload;

  // Opens the log at `start` and reads the first complete batch.
  KrillBatchIterator(WAL* wal, WALOffset start, Logger* logger);
  KrillBatchIterator(const KrillBatchIterator&) = delete;
  KrillBatchIterator& operator=(const KrillBatchIterator&) = delete;
  ~KrillBatchIterator();

  bool Valid() const { return valid; }
  // Copies the held batch: its kvstore id, its operations in log order (BeginTx first,
  // EndTx last) and the position of its EndTx record. Leaves the outputs unchanged when
  // no batch is held.
  void GetBatch(uint16_t& id, std::vector<Operation>& batch, WALOffset& end) const;
  // Reads the next complete batch.
  void Next();
  Status GetStatus() const { return status; }

 private:
  void nextBatch();
  // Starts a batch at the BeginTx record under the log iterator, dropping any batch
  // being gathered. False (status set) for a malformed payload.
  bool beginBatch();
  // Decodes the record under the log iterator into out. False (status set) when its
  // payload is malformed.
  bool decodeRecord(Operation& out);
  void traceOperation(const Operation& op, const WALOffset& at) const;

  Logger* logger;
  std::unique_ptr<WALIterator> walIterator;
  bool valid = false;
  uint16_t kvID = 0;
  std::vector<Operation> ops;
  WALOffset endOffset;
  WAL::walRecType recType = WAL::BeginTx;
  // Filled by WALIterator::GetRecord; reused across records.
  std::vector<Slice> pieces;
  Status status;
};

}  // namespace krill
