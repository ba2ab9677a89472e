/*
 * Replays the write-ahead log one transaction at a time. A WALIterator reads the raw records, and
 * this iterator groups the engine's records from a BeginTx through its EndTx into a list of
 * operations, tagged with the kvstore id decoded from the BeginTx key. The constructor moves to
 * the first BeginTx, and nextBatch then gathers records until an EndTx sets valid and endOffset.
 * An AbortTx discards the open batch, and a new BeginTx starts the batch over. A decode failure or
 * a WAL error stops the walk and is kept in status; record types past Rollback are passed over.
 */
#include "krill/batch_iterator.h"

#include <string>

#include "util/hexdump.h"

namespace krill {

namespace {

// Record types above the engine's last one (Rollback) are not the engine's.
bool isEngineType(WAL::walRecType type) { return type <= WAL::Rollback; }

}  // namespace

// Walks forward to the first BeginTx, warning for each record it passes over; a WAL error is
// copied into status, and reaching the end of the log returns without calling nextBatch.
KrillBatchIterator::KrillBatchIterator(WAL* wal, WALOffset start, Logger* logger)
    : logger(logger), walIterator(std::make_unique<WALIterator>(wal, start)) {
  for (;;) {
    if (!walIterator->GetStatus().IsOK()) {
      status = walIterator->GetStatus();
      return;
    }
    if (!walIterator->Valid()) return;
    walIterator->GetRecord(recType, pieces);
    if (recType == WAL::BeginTx) {
      if (!beginBatch()) return;
      // nextBatch first advances past this BeginTx, which beginBatch has already pushed as the
      // batch's first operation.
      nextBatch();
      return;
    }
    // Replay starts at the oldest offset some tree still needs, which may fall inside
    // a transaction whose beginning that tree already holds.
    logger->SpdLogger->warn("KrillBatchIterator::Seek({}) Not starting on BeginTx boundary.",
                            walIterator->GetOffset().String());
    walIterator->Next();
  }
}

KrillBatchIterator::~KrillBatchIterator() = default;

// The outputs are left untouched when no complete batch is held, so callers must not read them
// after a false valid.
void KrillBatchIterator::GetBatch(uint16_t& id, std::vector<Operation>& batch, WALOffset& end) const {
  if (!valid) return;
  id = kvID;
  batch = ops;
  end = endOffset;
}

void KrillBatchIterator::Next() {
  // Clearing first matters because nextBatch treats a non-empty ops as a transaction that is still
  // open.
  ops.clear();
  nextBatch();
}

bool KrillBatchIterator::beginBatch() {
  Operation begin;
  if (!decodeRecord(begin)) return false;
  logger->SpdLogger->trace("BeginTx({}) Previous batch size {}", walIterator->GetOffset().String(), ops.size());
  // A BeginTx that arrives while a batch is still open drops that batch, so its operations are
  // never returned.
  ops.clear();
  valid = false;
  ops.push_back(begin);
  kvID = decodeKVStoreID(begin.key);
  return true;
}

void KrillBatchIterator::nextBatch() {
  // Reset so that a GetBatch after an exhausted or failed search returns nothing.
  valid = false;
  walIterator->Next();
  for (; walIterator->GetStatus().IsOK() && walIterator->Valid(); walIterator->Next()) {
    walIterator->GetRecord(recType, pieces);
    const WALOffset at = walIterator->GetOffset();
    if (!isEngineType(recType)) continue;
    switch (recType) {
      case WAL::BeginTx:
        if (!beginBatch()) return;
        continue;
      case WAL::AbortTx:
        ops.clear();
        logger->SpdLogger->trace("AbortTx({})", at.String());
        continue;
      default:
        break;
    }
    if (ops.empty()) {
      // After an aborted batch the next record of the engine's writes is a BeginTx; an
      // operation here belongs to no batch and has no kvstore.
      logger->SpdLogger->warn("KrillBatchIterator: {} record at {} outside a transaction skipped",
                              WAL::walRecTypeString(recType), at.String());
      continue;
    }
    Operation op;
    if (!decodeRecord(op)) return;
    ops.push_back(op);
    // The EndTx is pushed too, so a batch of two inserts comes out as four operations: BeginTx,
    // Insert, Insert, EndTx.
    if (recType == WAL::EndTx) {
      valid = true;
      endOffset = at;
      logger->SpdLogger->trace("EndTx({})", at.String());
      return;
    }
    traceOperation(op, at);
  }
  // Reaching the end of the log without an EndTx leaves valid false while status stays OK.
  if (!walIterator->GetStatus().IsOK()) status = walIterator->GetStatus();
}

// Decodes the record most recently loaded into recType and pieces by GetRecord.
bool KrillBatchIterator::decodeRecord(Operation& out) {
  Status s = decodeLogPayload(recType, pieces, static_cast<size_t>(walIterator->GetNPieces()), out);
  if (s.IsOK()) return true;
  // The record's checksums matched, so these bytes were written this way: replaying
  // around them would apply part of a batch.
  status = Status(Status::Corruption, "log record at " + walIterator->GetOffset().String() + ": " + s.Message());
  ops.clear();
  valid = false;
  return false;
}

void KrillBatchIterator::traceOperation(const Operation& op, const WALOffset& at) const {
  // Returns early so that the hex dump is only built when trace logging is enabled.
  if (!logger->SpdLogger->should_log(spdlog::level::trace)) return;
  std::string hex;
  std::string ascii;
  hexDump(op.key.data, static_cast<int32_t>(op.key.size), hex, ascii);
  switch (op.type) {
    case WAL::Insert:
    case WAL::Replace:
      logger->SpdLogger->trace("{}({}) Key ascii({}) hex({}) meta({}) value({})",
                               op.type == WAL::Insert ? "Insert" : "Replace", at.String(), ascii, hex, op.meta.size,
                               op.value.size);
      break;
    case WAL::Delete:
      logger->SpdLogger->trace("Delete({}) Key ascii({}) hex({})", at.String(), ascii, hex);
      break;
    case WAL::LocalInsert:
      logger->SpdLogger->trace("LocalInsert({}) Key ascii({}) hex({})", at.String(), ascii, hex);
      break;
    case WAL::LocalDelete:
      logger->SpdLogger->trace("LocalDelete({}) Key ascii({}) hex({})", at.String(), ascii, hex);
      break;
    case WAL::Rollback:
      logger->SpdLogger->trace("Rollback({}) Key ascii({}) hex({}) value({})", at.String(), ascii, hex,
                               op.value.size);
      break;
    default:
      break;
  }
}

}  // namespace krill
