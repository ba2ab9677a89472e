// Recovery at Open: every kvstore found on disk is reopened.

#include "krill/krill_impl.h"

namespace krill {

Status Krill::Impl::recovery() {
  for (const std::string& path : getKVStoreDirectoryList()) {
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
    Status s = CreateKVStore(id, revision);
    if (!s.IsOK()) {
      logger->SpdLogger->critical("Krill::recovery CreateKVStore({}) failed - {}", id, s.String());
      continue;
    }
  }
  return Status();
}

}  // namespace krill
