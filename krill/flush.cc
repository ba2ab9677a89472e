// Memory-table flushes of a kvstore's trees with their commit information.

#include "krill/kvstore.h"
#include "krill/wal_records.h"

namespace krill {

void KVStore::FlushMemTables(WALOffset& offset, FlushMode mode, bool wait) {
  const std::string commitId = encodeCommitId(maxSeqno);
  // The sequence index last: a key-index state never names a commit the sequence index
  // could not have reached.
  for (LSMTree* tree : {keyIndex.get(), localIndex.get(), seqIndex.get()}) {
    (void)tree->UpdateCommitInfo(commitId, offset);
    tree->Flush(mode, wait, nullptr);
  }
}

}  // namespace krill
