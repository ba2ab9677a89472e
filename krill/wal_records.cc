// Payloads of the engine's log records. Each record carries its payload as pieces (the
// log frames them; see wal/log_rec.cc); the pieces of each type, in order:
//
//   type            pieces
//   0 BeginTx       kvstore id: 2 bytes, uint16 little-endian
//   1 EndTx         commit id: the kvstore's highest sequence number, decimal text
//   2 AbortTx       the 5 bytes "abort" (written by the log itself)
//   3 Insert        key, meta, value
//   4 Replace       key, meta, value, old sequence key (8 bytes, the superseded
//                   document's sequence number big-endian), delta value (the 11-byte
//                   sequence-index delta record, see krill/value.cc)
//   5 Delete        key, meta
//   6 LocalInsert   key, value
//   7 LocalDelete   key
//   8 Rollback      commit id (decimal text), the commit point's offset as compact JSON
//                   {"SegID":<n>,"SegOffset":<n>}
//
// A commit batch is BeginTx, its operations, then EndTx; a rollback is BeginTx,
// Rollback, EndTx.

#include "krill/wal_records.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "krill/value.h"
#include "lsm/block_encoding.h"

namespace krill {

namespace {

Status corrupt(wal::walRecType type, const std::string& what) {
  return Status(Status::Corruption,
                "log record " + wal::walRecTypeString(type) + ": " + what);
}

// The payload's pieces in record order: the one place that knows which roles each type
// carries. Returns how many of slots it filled.
size_t pieceSlots(LogPayload& p, std::array<Slice*, 5>& slots) {
  switch (p.type) {
    case wal::Insert:
      slots = {&p.key, &p.meta, &p.value};
      return 3;
    case wal::Replace:
      slots = {&p.key, &p.meta, &p.value, &p.oldSeqKey, &p.oldSeqValue};
      return 5;
    case wal::Delete:
      slots = {&p.key, &p.meta};
      return 2;
    case wal::LocalInsert:
    case wal::Rollback:
      slots = {&p.key, &p.value};
      return 2;
    default:
      slots = {&p.key};
      return 1;
  }
}

}  // namespace

LogPayload LogPayload::Insert(const Slice& key, const Slice& meta, const Slice& value) {
  LogPayload p;
  p.type = wal::Insert;
  p.key = key;
  p.meta = meta;
  p.value = value;
  return p;
}

LogPayload LogPayload::Replace(const Slice& key, const Slice& meta, const Slice& value,
                               const Slice& oldSeqKey, const Slice& oldSeqValue) {
  LogPayload p = Insert(key, meta, value);
  p.type = wal::Replace;
  p.oldSeqKey = oldSeqKey;
  p.oldSeqValue = oldSeqValue;
  return p;
}

LogPayload LogPayload::Delete(const Slice& key, const Slice& meta) {
  LogPayload p;
  p.type = wal::Delete;
  p.key = key;
  p.meta = meta;
  return p;
}

LogPayload LogPayload::LocalInsert(const Slice& key, const Slice& value) {
  LogPayload p;
  p.type = wal::LocalInsert;
  p.key = key;
  p.value = value;
  return p;
}

LogPayload LogPayload::LocalDelete(const Slice& key) {
  LogPayload p;
  p.type = wal::LocalDelete;
  p.key = key;
  return p;
}

LogPayload LogPayload::Rollback(const Slice& commitId, const Slice& offsetJson) {
  LogPayload p;
  p.type = wal::Rollback;
  p.key = commitId;
  p.value = offsetJson;
  return p;
}

void LogPayload::Pieces(std::vector<Slice*>& out) {
  std::array<Slice*, 5> slots;
  const size_t n = pieceSlots(*this, slots);
  out.assign(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(n));
}

size_t logPieceCount(wal::walRecType type) {
  switch (type) {
    case wal::BeginTx:
    case wal::EndTx:
    case wal::AbortTx:
    case wal::LocalDelete:
      return 1;
    case wal::Delete:
    case wal::LocalInsert:
    case wal::Rollback:
      return 2;
    case wal::Insert:
      return 3;
    case wal::Replace:
      return 5;
  }
  return 0;
}

Status decodeLogPayload(wal::walRecType type, const std::vector<Slice>& pieces, size_t nPieces,
                        LogPayload& out) {
  const size_t expected = logPieceCount(type);
  if (expected == 0) {
    return Status(Status::Corruption, "log record of unknown type " + std::to_string(type));
  }
  if (nPieces != expected || pieces.size() < nPieces) {
    return corrupt(type, std::to_string(nPieces) + " pieces, expected " +
                             std::to_string(expected));
  }
  LogPayload p;
  p.type = type;
  std::array<Slice*, 5> slots;
  const size_t n = pieceSlots(p, slots);
  assert(n == expected);
  for (size_t i = 0; i < n; i++) *slots[i] = pieces[i];

  uint64_t commitId = 0;
  switch (type) {
    case wal::BeginTx:
      if (p.key.size != 2) {
        return corrupt(type, "kvstore id of " + std::to_string(p.key.size) + " bytes");
      }
      break;
    case wal::EndTx:
    case wal::Rollback:
      if (Status s = parseCommitId(p.key, commitId); !s.IsOK()) return corrupt(type, s.Message());
      break;
    case wal::Insert:
    case wal::Replace:
    case wal::Delete:
    case wal::LocalInsert:
    case wal::LocalDelete:
      // Writes refuse these lengths before logging, so a longer piece is damage; taken
      // as it is it would be stored with a cut length.
      if (Status s = checkStoredLengths(p.key, p.meta, p.value); !s.IsOK()) {
        return corrupt(type, s.Message());
      }
      break;
    default:
      break;
  }
  if (type == wal::Replace) {
    if (p.oldSeqKey.size != kSeqnoKeySize) {
      return corrupt(type, "old sequence key of " + std::to_string(p.oldSeqKey.size) + " bytes");
    }
    SeqIndexRecord delta;
    Status s = decodeSeqIndexValue(p.oldSeqValue, delta);
    if (!s.IsOK()) return corrupt(type, s.Message());
    if (delta.kind != SeqRecordKind::Delta) {
      return corrupt(type, "old sequence value of kind " +
                               std::to_string(static_cast<int>(delta.kind)) + ", not a delta");
    }
  }
  out = p;
  return Status();
}

Slice encodeKVStoreID(uint16_t id, char* out) {
  le::Put16(out, id);
  return Slice(out, 2);
}

uint16_t decodeKVStoreID(const Slice& piece) { return le::Get16(piece.data); }

std::string encodeCommitId(uint64_t seqno) { return std::to_string(seqno); }

Status parseCommitId(const Slice& text, uint64_t& seqno) {
  if (text.size == 0 || text.size > 20) {
    return Status(Status::Corruption,
                  "commit id of " + std::to_string(text.size) + " bytes is not a decimal number");
  }
  uint64_t v = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (size_t i = 0; i < text.size; i++) {
    const char c = text.data[i];
    if (c < '0' || c > '9') {
      return Status(Status::Corruption, "commit id '" + text.ToString() + "' is not a decimal number");
    }
    const auto digit = static_cast<uint64_t>(c - '0');
    if (v > (kMax - digit) / 10) {
      return Status(Status::Corruption, "commit id '" + text.ToString() + "' exceeds 64 bits");
    }
    v = v * 10 + digit;
  }
  seqno = v;
  return Status();
}

std::string encodeRollbackOffset(const WALOffset& offset) { return offset.EncodeJSON().dump(); }

Status decodeRollbackOffset(const Slice& json, WALOffset& offset) {
  const nlohmann::json j =
      nlohmann::json::parse(json.data, json.data + json.size, nullptr, /*allow_exceptions=*/false);
  auto field = [&j](const char* name, uint32_t& v) {
    if (!j.is_object()) return false;
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_unsigned()) return false;
    const auto n = it->get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max()) return false;
    v = static_cast<uint32_t>(n);
    return true;
  };
  WALOffset decoded;
  if (!field("SegID", decoded.SegID) || !field("SegOffset", decoded.SegOffset)) {
    return Status(Status::Corruption, "rollback offset '" + json.ToString() + "' is not a log offset");
  }
  offset = decoded;
  return Status();
}

}  // namespace krill
