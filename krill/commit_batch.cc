// Commit batches: one transaction on one kvstore, logged, then applied to its trees.

#include <utility>

#include "krill/krill_impl.h"

namespace krill {

Krill::CommitBatch::CommitBatch(Krill* owner, uint16_t kvID, std::shared_ptr<KVStore> kvstore)
    : owner(owner), kvID(kvID), kvstore(std::move(kvstore)), ownerThread(std::this_thread::get_id()) {}

Krill::CommitBatch::~CommitBatch() = default;

}  // namespace krill
