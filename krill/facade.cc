// The public boundary: no public operation lets an exception reach the host, and none
// but Open works on an instance that is not open. The operations here only forward to
// the instance's state; the others take the same checks where they are defined.

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "krill/krill_impl.h"

namespace krill {

Status Krill::Impl::exceptionStatus(const char* operation) const noexcept {
  Status s = currentExceptionStatus(operation);
  logger->SpdLogger->critical("{}", s.String());
  return s;
}

Status Krill::Impl::refuseWhileThisThreadHoldsTheCommitLock(const char* operation) const {
  if (!commitLock.HeldByThisThread()) return Status();
  if (const char* holder = commitLock.OperationOfThisThread()) {
    return Status(Status::Invalid, std::string(operation) + ": called while " + holder +
                                       " is in progress on this thread (from its callback); it holds the commit "
                                       "lock until it returns, so call this after it returns");
  }
  return Status(Status::Invalid,
                std::string(operation) + ": this thread still holds an open batch; execute or abort it first");
}

ScopedWait Krill::Impl::waitForHolders(const char* operation, const KVStore& kvstore, unsigned kinds) {
  return ScopedWait(resources->waitFor, operation, &kvstore, kinds);
}

// ---- Lifecycle --------------------------------------------------------------------------

Status Krill::Open() {
  const bool first = !impl->isOpen;
  Status s = impl->catching("Krill::Open", [this] { return impl->Open(); });
  // A refused second call leaves an open instance open.
  if (s.IsOK()) {
    impl->openSucceeded = true;
    impl->gate->Open();
  } else if (first) {
    impl->gate->OpenFailed();
  }
  return s;
}

// ---- Kvstore registry -----------------------------------------------------------------

Status Krill::CreateKVStore(uint16_t id, uint32_t revision) {
  return impl->guard("Krill::CreateKVStore", [&] {
    // Refused whatever is on disk: a read-only instance shows the kvstores its Open
    // found, as they were then, and makes nothing. Its Open reopens them through the
    // engine's own path, not this one.
    if (impl->config.ReadOnly) return Status(Status::ReadOnly, "No CreateKVStore in ReadOnly mode.");
    return impl->CreateKVStore(id, revision);
  });
}

bool Krill::KVStoreExists(uint16_t id) {
  return impl->guardValue("Krill::KVStoreExists", false, [&] { return impl->getKVStore(id).first.IsOK(); });
}

uint32_t Krill::GetKVStoreRevision(uint16_t id) {
  return impl->guardValue("Krill::GetKVStoreRevision", uint32_t{0}, [&] {
    auto [s, kvstore] = impl->getKVStore(id);
    return s.IsOK() ? kvstore->revision : 0;
  });
}

std::vector<uint16_t> Krill::GetKVStoreList() {
  return impl->guardValue("Krill::GetKVStoreList", std::vector<uint16_t>(), [&] { return impl->GetKVStoreList(); });
}

std::pair<Status, uint32_t> Krill::SoftDeleteKVStore(uint16_t id) {
  uint32_t revision = 0;
  Status s = impl->guard("Krill::SoftDeleteKVStore", [&] {
    Status deleted;
    std::tie(deleted, revision) = impl->SoftDeleteKVStore(id);
    return deleted;
  });
  if (!s.IsOK()) revision = 0;
  return {std::move(s), revision};
}

Status Krill::DeleteKVStore(uint16_t id, uint32_t revision) {
  return impl->guard("Krill::DeleteKVStore", [&] { return impl->DeleteKVStore(id, revision); });
}

// ---- Sync, commit points and rollback ------------------------------------------------------

Status Krill::SyncCommitBatches(bool force) {
  return impl->guard("Krill::SyncCommitBatches", [&] { return impl->SyncCommitBatches(force); });
}

Status Krill::Sync() {
  return impl->guard("Krill::Sync", [&] { return impl->Sync(); });
}

Status Krill::NewPersistentSnapshot(uint16_t id) {
  return impl->guard("Krill::NewPersistentSnapshot", [&] { return impl->NewPersistentSnapshot(id); });
}

Status Krill::GetRollbackPoint(uint16_t id, uint64_t seqno, bool& found, CommitPoint& point) {
  found = false;
  return impl->guard("Krill::GetRollbackPoint", [&] { return impl->GetRollbackPoint(id, seqno, found, point); });
}

Status Krill::Rollback(uint16_t id, uint64_t seqno, RollbackCallback callback) {
  return impl->guard("Krill::Rollback", [&] { return impl->Rollback(id, seqno, std::move(callback)); });
}

}  // namespace krill
