// Reads through the facade: point reads, existence tests, local documents, key ranges
// and the highest sequence number. Except KeyExists they read at the kvstore's current
// read snapshots, so a read sees whole committed batches.

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "krill/krill_impl.h"
#include "krill/value.h"

namespace krill {

namespace {

// The kvstore's key- and sequence-index read snapshots.
std::pair<std::shared_ptr<Snapshot>, std::shared_ptr<Snapshot>> documentSnapshots(KVStore& kvstore) {
  std::lock_guard<std::mutex> lock(kvstore.snapshotMutex);
  return {kvstore.keySnapshot, kvstore.seqSnapshot};
}

std::shared_ptr<Snapshot> localSnapshot(KVStore& kvstore) {
  std::lock_guard<std::mutex> lock(kvstore.snapshotMutex);
  return kvstore.localSnapshot;
}

// The key index's record for key, decoded. A record that does not decode is reported
// with found false, so no caller hands out a damaged record's parts.
Status readKeyRecord(LSMTree& keyIndex, const Slice& key, const std::shared_ptr<Snapshot>& snapshot,
                     LookupBuffer& buffer, KeyIndexRecord& decoded, bool& found) {
  Slice record;
  Status s = keyIndex.Get(key, snapshot, buffer, record, found, false);
  if (!s.IsOK() || !found) return s;
  s = decodeKeyIndexValue(record, decoded);
  if (!s.IsOK()) found = false;
  return s;
}

// The separated value of a document whose key-index record says it lives in the
// sequence index under `seqno`. Anything there but that document's own record is
// Corruption: never hand out another document's value.
Status readSeparatedValue(KVStore& kvstore, const Slice& key, uint64_t seqno, const std::shared_ptr<Snapshot>& snapshot,
                          LookupBuffer& buffer, Slice& value, bool& found, const char* missingText) {
  char seqKey[kSeqnoKeySize];
  Slice record;
  Status s = kvstore.seqIndex->Get(encodeSeqno(seqno, seqKey), snapshot, buffer, record, found, false);
  if (!s.IsOK()) return s;
  if (!found) return Status(Status::Invalid, missingText);
  SeqIndexRecord decoded;
  s = decodeSeqIndexValue(record, decoded);
  if (s.IsOK() && (decoded.kind != SeqRecordKind::Document || decoded.key.View() != key.View())) {
    s = Status(Status::Corruption, kvstore.prefix + ": sequence-index record " + std::to_string(seqno) +
                                       " is not the value of the document that refers to it");
  }
  if (!s.IsOK()) {
    found = false;
    return s;
  }
  value = decoded.value;
  return Status();
}

}  // namespace

// ---- Fetch buffers --------------------------------------------------------------------

Krill::FetchBuffer::FetchBuffer() : buffer(std::make_unique<LookupBuffer>()) {}
Krill::FetchBuffer::~FetchBuffer() = default;

// ---- Point reads ----------------------------------------------------------------------

Status Krill::Get(uint16_t id, const Slice& key, FetchBuffer& keyBuf, FetchBuffer& seqBuf, Slice& meta, Slice& value,
                  bool& found) {
  found = false;
  return impl->guard("Krill::Get", [&]() -> Status {
    auto [s, kvstore] = impl->getReadableKVStore(id);
    if (!s.IsOK()) return s;
    auto [keySnapshot, seqSnapshot] = documentSnapshots(*kvstore);
    return Get(id, key, std::move(keySnapshot), std::move(seqSnapshot), keyBuf, seqBuf, meta, value, found,
               std::move(kvstore));
  });
}

Status Krill::Get(uint16_t id, const Slice& key, std::shared_ptr<Snapshot> keySnapshot,
                  std::shared_ptr<Snapshot> seqSnapshot, FetchBuffer& keyBuf, FetchBuffer& seqBuf, Slice& meta,
                  Slice& value, bool& found, std::shared_ptr<KVStore> kvstore) {
  found = false;
  return impl->guard("Krill::Get", [&]() -> Status {
    if (!kvstore) {
      Status s;
      std::tie(s, kvstore) = impl->getReadableKVStore(id);
      if (!s.IsOK()) return s;
    }
    ++kvstore->nGets;
    KeyIndexRecord decoded;
    Status s = readKeyRecord(*kvstore->keyIndex, key, keySnapshot, *keyBuf.buffer, decoded, found);
    if (!s.IsOK() || !found) return s;
    meta = decoded.meta;
    if (decoded.isInline) {
      value = decoded.value;
      kvstore->bytesOutgoing += decoded.valueLen;
      return Status();
    }
    value = Slice();
    if (decoded.valueLen == 0) return Status();
    const uint64_t seqno = impl->config.GetSeqNum(meta);
    s = readSeparatedValue(*kvstore, key, seqno, seqSnapshot, *seqBuf.buffer, value, found,
                           "value not found on seq index");
    if (s.IsOK()) kvstore->bytesOutgoing += value.size;
    return s;
  });
}

Status Krill::KeyExists(uint16_t id, const Slice& key, FetchBuffer& buf, Slice& meta, bool& found) {
  found = false;
  return impl->guard("Krill::KeyExists", [&]() -> Status {
    auto [s, kvstore] = impl->getReadableKVStore(id);
    if (!s.IsOK()) return s;
    return kvstore->KeyExists(key, *buf.buffer, meta, found, nullptr);
  });
}

Status KVStore::KeyExists(const Slice& key, LookupBuffer& buf, Slice& meta, bool& found, uint32_t* valueLen) {
  KeyIndexRecord decoded;
  // No snapshot: every write applied so far, an open batch's included.
  Status s = readKeyRecord(*keyIndex, key, nullptr, buf, decoded, found);
  if (!s.IsOK() || !found) return s;
  meta = decoded.meta;
  if (valueLen && !decoded.isInline) *valueLen = decoded.valueLen;
  return Status();
}

Status Krill::GetLocal(uint16_t id, const Slice& key, FetchBuffer& buf, Slice& value, bool& found,
                       std::shared_ptr<KVStore> kvstore) {
  found = false;
  return impl->guard("Krill::GetLocal", [&]() -> Status {
    if (!kvstore) {
      Status s;
      std::tie(s, kvstore) = impl->getReadableKVStore(id);
      if (!s.IsOK()) return s;
    }
    return kvstore->localIndex->Get(key, localSnapshot(*kvstore), *buf.buffer, value, found, false);
  });
}

Status Krill::GetMaxSeqno(uint16_t id, uint64_t& seqno) {
  return impl->guard("Krill::GetMaxSeqno", [&]() -> Status {
    // A kvstore that could not be opened has documents on disk; the host must not take
    // its sequence numbers as unused.
    auto [s, kvstore] = impl->getReadableKVStore(id);
    if (!s.IsOK()) return s;
    seqno = kvstore->maxSeqno;
    return Status();
  });
}

// ---- Scans ------------------------------------------------------------------------------

Status Krill::GetAllLocal(uint16_t id, std::function<void(Slice& key, Slice& value)> callback) {
  return impl->guard("Krill::GetAllLocal", [&]() -> Status {
    auto [s, kvstore] = impl->getReadableKVStore(id);
    if (!s.IsOK()) return s;
    const ScopedHold scanning(kvstore->resources->waitFor, kvstore.get(), Held::Scan, &kvstore->prefix);
    std::unique_ptr<SnapshotIterator> it = kvstore->localIndex->NewIterator(localSnapshot(*kvstore));
    for (it->SeekFirst(); it->Valid(); it->Next()) {
      s = it->GetStatus();
      if (!s.IsOK()) return s;
      Slice key = it->GetKey();
      Slice value = it->GetValue();
      callHost("the GetAllLocal callback", callback, key, value);
    }
    // A read error may also end the scan.
    return it->GetStatus();
  });
}

Status Krill::GetRange(uint16_t id, const Slice& startKey, const Slice& endKey,
                       std::function<void(Slice& key, Slice& meta, Slice& value)> callback, bool fetchValue,
                       uint64_t count) {
  return impl->guard("Krill::GetRange", [&]() -> Status {
    const Comparator& comparator = impl->config.Comparator;
    bool equalBounds = false;
    if (startKey.size > 0 && endKey.size > 0) {
      const int c = comparator(startKey, endKey);
      if (c > 0) return Status(Status::Invalid, "Krill::GetRange start key > end key");
      equalBounds = c == 0;
    }
    auto [s, kvstore] = impl->getReadableKVStore(id);
    if (!s.IsOK()) return s;
    const ScopedHold scanning(kvstore->resources->waitFor, kvstore.get(), Held::Scan, &kvstore->prefix);
    auto [keySnapshot, seqSnapshot] = documentSnapshots(*kvstore);
    LookupBuffer seqBuffer;
    std::unique_ptr<SnapshotIterator> it = kvstore->keyIndex->NewIterator(keySnapshot);
    if (startKey.size > 0) {
      it->Seek(startKey);
    } else {
      it->SeekFirst();
    }
    uint64_t delivered = 0;
    for (; it->Valid(); it->Next()) {
      s = it->GetStatus();
      if (!s.IsOK()) return s;
      Slice key = it->GetKey();
      if (endKey.size > 0) {
        if (equalBounds) {
          // Equal bounds scan the keys that begin with the bound.
          if (compareSlicePrefix(key, endKey) != 0) return Status();
        } else if (comparator(key, endKey) >= 0) {
          // The end is exclusive, in the configured key order.
          return Status();
        }
      }
      KeyIndexRecord decoded;
      s = decodeKeyIndexValue(it->GetValue(), decoded);
      if (!s.IsOK()) return s;
      Slice meta = decoded.meta;
      Slice value;
      if (fetchValue) {
        if (decoded.isInline) {
          value = decoded.value;
        } else if (decoded.valueLen != 0) {
          bool found = false;
          const uint64_t seqno = impl->config.GetSeqNum(meta);
          s = readSeparatedValue(*kvstore, key, seqno, seqSnapshot, seqBuffer, value, found,
                                 "Value not found on seq index");
          if (!s.IsOK()) return s;
        }
      }
      callHost("the GetRange callback", callback, key, meta, value);
      // A count of n delivers at most n records; 0 means no limit.
      if (count != 0 && ++delivered >= count) return Status();
    }
    return it->GetStatus();
  });
}

}  // namespace krill
