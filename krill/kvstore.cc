#include "krill/kvstore.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "krill/boundary.h"
#include "krill/value.h"

namespace krill {

KVStore::KVStore(std::shared_ptr<InstanceResources> shared)
    : resources(std::move(shared)),
      config(&resources->config),
      wal(resources->wal.get()),
      lastPurgeTime(std::chrono::steady_clock::now()) {}

KVStore::~KVStore() {
  {
    // A tree's worker may be in StateWritten: it ends before any tree goes.
    std::lock_guard<std::mutex> lock(agreedMutex);
    agreeOnStateWrites = false;
  }
  // A batch left open cannot be finished any more; an exception here would leave the
  // trees in a transaction nobody ends.
  if (inTxn) {
    try {
      AbortTxn();
    } catch (...) {
      std::terminate();
    }
  }
  // A read snapshot publishes into its tree's watermark as it goes: before the trees.
  keySnapshot.reset();
  // The key index first: its queued flushes and compactions hand superseded sequence
  // numbers to the delta-buffer manager. (A read-only tree runs no background work.)
  keyIndex.reset();
  // Then the manager writes what it can and waits for its tasks, which write into the
  // sequence index; only then may the sequence index go.
  if (docSeqManager && !config->ReadOnly) {
    docSeqManager->Flush();
    docSeqManager->Close();
  }
  seqSnapshot.reset();
  localSnapshot.reset();
  if (docSeqManager) docSeqManager->Detach();
  // Its queued flushes call back into the manager (SeqFlushCallback): destroying it
  // here waits for them while the manager still exists.
  seqIndex.reset();
  localIndex.reset();
}

int KVStore::HoldBackQueuedWork() {
  int pending = 0;
  for (LSMTree* tree : {keyIndex.get(), seqIndex.get(), localIndex.get()}) {
    if (tree) pending += tree->HoldBackQueuedWork();
  }
  return pending;
}

void KVStore::ReleaseQueuedWork() {
  for (LSMTree* tree : {keyIndex.get(), seqIndex.get(), localIndex.get()}) {
    if (tree) tree->ReleaseQueuedWork();
  }
}

Status KVStore::BeginHandCompaction(const char* operation) {
  std::unique_lock<std::mutex> lock(handCompactionMutex);
  if (treesRestarting) {
    lock.unlock();
    // The rollback took its hold before it began the restart, so the record names it.
    ScopedWait restart(resources->waitFor, operation, this, static_cast<unsigned>(Held::Rollback));
    if (!restart.status.IsOK()) return restart.status;
    lock.lock();
    handCompactionCond.wait(lock, [this] { return !treesRestarting; });
  }
  ++handCompactions;
  return Status();
}

void KVStore::EndHandCompaction() {
  {
    std::lock_guard<std::mutex> lock(handCompactionMutex);
    --handCompactions;
  }
  handCompactionCond.notify_all();
}

KVStore::TreeRestart::TreeRestart(KVStore& kvstore) : kvstore(kvstore) {
  std::unique_lock<std::mutex> lock(kvstore.handCompactionMutex);
  kvstore.treesRestarting = true;
  kvstore.handCompactionCond.wait(lock, [&kvstore] { return kvstore.handCompactions == 0; });
}

KVStore::TreeRestart::~TreeRestart() {
  {
    std::lock_guard<std::mutex> lock(kvstore.handCompactionMutex);
    kvstore.treesRestarting = false;
  }
  kvstore.handCompactionCond.notify_all();
}

void KVStore::Close() {
  if (inTxn) AbortTxn();
  if (keyIndex) keyIndex->Close();
  if (docSeqManager && !config->ReadOnly) {
    docSeqManager->Flush();
    docSeqManager->Close();
  }
  if (seqIndex) seqIndex->Close();
  if (localIndex) localIndex->Close();
  wal = nullptr;
}

void KVStore::RemoveOpenLeftovers() {
  for (LSMTree* tree : {keyIndex.get(), seqIndex.get(), localIndex.get()}) {
    if (tree) tree->RemoveOpenLeftovers();
  }
  std::lock_guard<std::mutex> lock(agreedMutex);
  agreeOnStateWrites = !config->ReadOnly;
}

void KVStore::StateWritten() {
  std::lock_guard<std::mutex> lock(agreedMutex);
  if (agreeOnStateWrites) updateAgreedState();
}

void KVStore::MakeOpenAdditions() {
  for (LSMTree* tree : {keyIndex.get(), seqIndex.get(), localIndex.get()}) {
    if (tree) tree->MakeOpenAdditions();
  }
}

Status KVStore::BeginTxn() {
  Status refused;
  for (LSMTree* tree : {keyIndex.get(), seqIndex.get(), localIndex.get()}) {
    Status s = tree->BeginTxn();
    if (!s.IsOK()) refused = s;
  }
  if (!refused.IsOK()) {
    for (LSMTree* tree : {keyIndex.get(), seqIndex.get(), localIndex.get()}) {
      try {
        tree->EndTxn();
      } catch (...) {
        // The tree that refused has no transaction to end.
      }
    }
    return refused;
  }
  inTxn = true;
  return Status();
}

void KVStore::EndTxn() {
  keyIndex->EndTxn();
  seqIndex->EndTxn();
  localIndex->EndTxn();
  inTxn = false;
}

void KVStore::AbortTxn() {
  keyIndex->AbortTxn();
  seqIndex->AbortTxn();
  localIndex->AbortTxn();
  inTxn = false;
}

void KVStore::CreateSnapshot() {
  std::lock_guard<std::mutex> lock(snapshotMutex);
  keySnapshot = keyIndex->NewSnapshot();
  seqSnapshot = seqIndex->NewSnapshot();
  localSnapshot = localIndex->NewSnapshot();
}

Status KVStore::RetireOutrankedDocuments(const std::vector<uint64_t>& seqnos) {
  struct Document {
    std::string key;
    uint64_t seqno;
    uint32_t valueLen;
  };
  std::vector<Document> documents;
  LookupBuffer seqBuffer;
  char seqKeyBytes[kSeqnoKeySize];
  for (uint64_t seqno : seqnos) {
    Slice bytes;
    bool found = false;
    Status s = seqIndex->Get(encodeSeqno(seqno, seqKeyBytes), nullptr, seqBuffer, bytes, found, false);
    if (!s.IsOK()) return s;
    if (!found) continue;
    SeqIndexRecord record;
    s = decodeSeqIndexValue(bytes, record);
    if (!s.IsOK()) return Status(Status::Corruption, prefix + ": " + s.Message());
    // A deletion names no current version, and a retired record is a delta by now.
    if (record.kind != SeqRecordKind::Document) continue;
    documents.push_back(Document{record.key.ToString(), seqno, static_cast<uint32_t>(record.value.size)});
  }
  std::stable_sort(documents.begin(), documents.end(),
                   [](const Document& a, const Document& b) { return a.key < b.key; });
  char deltaBytes[kDeltaValueSize];
  for (size_t first = 0, end; first < documents.size(); first = end) {
    end = first + 1;
    while (end < documents.size() && documents[end].key == documents[first].key) ++end;
    // One document of the key: the current one, or one a later deletion hides.
    if (end - first == 1) continue;
    Slice meta;
    bool found = false;
    Status s = KeyExists(documents[first].key, lookupBuffer, meta, found, nullptr);
    if (!s.IsOK()) return s;
    if (!found) continue;
    const uint64_t current = config->GetSeqNum(meta);
    for (size_t i = first; i < end; ++i) {
      if (documents[i].seqno <= current) continue;
      s = seqIndex->Do(Operation::Delta, encodeSeqno(documents[i].seqno, seqKeyBytes),
                       encodeSeqIndexDelta(documents[i].valueLen, deltaBytes));
      if (!s.IsOK()) return s;
    }
  }
  return Status();
}

uint64_t KVStore::GetBloomFilterSize() { return keyIndex->GetBloomFilterSize(); }

uint64_t KVStore::GetIndexSize() { return keyIndex->GetDataSize() + seqIndex->GetIndexBlocksSize(); }

WALOffset KVStore::GetRestartWALOffset() {
  WALOffset oldest = keyIndex->GetPersistedWALOffset();
  oldest = std::min(oldest, seqIndex->GetPersistedWALOffset());
  return std::min(oldest, localIndex->GetPersistedWALOffset());
}

std::array<std::vector<StateIdentity>, 3> KVStore::StateIdentities() {
  return {keyIndex->GetStateIdentities(), seqIndex->GetStateIdentities(), localIndex->GetStateIdentities()};
}

std::optional<StateIdentity> KVStore::SharedState() {
  const std::array<std::vector<StateIdentity>, 3> held = StateIdentities();
  auto holds = [](const std::vector<StateIdentity>& identities, const StateIdentity& identity) {
    return std::find(identities.begin(), identities.end(), identity) != identities.end();
  };
  // The trees take commits in one order, so the key index's order is theirs.
  for (auto it = held[0].rbegin(); it != held[0].rend(); ++it) {
    if (holds(held[1], *it) && holds(held[2], *it)) return *it;
  }
  return std::nullopt;
}

Status KVStore::AgreeAtOpen(bool adopt) {
  std::optional<StateIdentity> shared = SharedState();
  if (!shared) return Status(Status::NotFound, "KVStore " + prefix + ": its trees share no written commit");
  std::array<LSMTree*, 3> trees{keyIndex.get(), seqIndex.get(), localIndex.get()};
  if (config->ReadOnly) {
    // A tree rolled back past the shared commit, the others not yet: with the log the
    // rollback's states name a commit of their own, which the trees share only once
    // all three are rolled back. The shared commit is older than both ends of it.
    for (LSMTree* tree : trees) {
      if (tree->RolledBackPast(*shared)) {
        return Status(Status::NotFound, "KVStore " + prefix + ": a tree is rolled back past the commit its trees share");
      }
    }
  }
  if (adopt) {
    for (LSMTree* tree : trees) {
      Status s = tree->OpenAtState(*shared);
      if (!s.IsOK()) return s;
    }
  }
  if (!config->ReadOnly) {
    std::vector<LSMTree*> keeping;
    for (LSMTree* tree : trees) {
      if (tree->KeepState(*shared)) keeping.push_back(tree);
    }
    // A tree without a written state shares only its initial identity, which it cannot
    // keep: taken as agreed, the commit would never be kept, and the first state another
    // tree writes would drop it. It is agreed once all three have written it
    // (WriteInitialStates, then UpdateAgreedState).
    if (keeping.size() != trees.size()) {
      for (LSMTree* tree : keeping) tree->ReleaseState(*shared);
      return Status();
    }
  }
  agreedState = shared;
  return Status();
}

void KVStore::UpdateAgreedState() {
  if (config->ReadOnly) return;
  std::lock_guard<std::mutex> lock(agreedMutex);
  updateAgreedState();
}

void KVStore::updateAgreedState() {
  std::optional<StateIdentity> shared = SharedState();
  if (!shared || shared == agreedState) return;
  std::array<LSMTree*, 3> trees{keyIndex.get(), seqIndex.get(), localIndex.get()};
  // The new commit is kept in all three before the old one goes anywhere: a tree that
  // replaced it meanwhile leaves the old one kept.
  for (size_t i = 0; i < trees.size(); ++i) {
    if (trees[i]->KeepState(*shared)) continue;
    for (size_t j = 0; j < i; ++j) trees[j]->ReleaseState(*shared);
    return;
  }
  if (agreedState) {
    for (LSMTree* tree : trees) tree->ReleaseState(*agreedState);
  }
  agreedState = shared;
}

Status KVStore::WriteInitialStates() {
  for (LSMTree* tree : {keyIndex.get(), seqIndex.get(), localIndex.get()}) {
    if (!tree->GetAllPersistentSnapshots().empty()) continue;
    Status s = tree->Sync(false);
    if (!s.IsOK()) return s;
  }
  UpdateAgreedState();
  return Status();
}

void KVStore::UpdateMaxSeqno(uint64_t seqno) {
  // Only the writer thread raises it; readers only load.
  if (seqno > maxSeqno.load()) maxSeqno.store(seqno);
}

}  // namespace krill
