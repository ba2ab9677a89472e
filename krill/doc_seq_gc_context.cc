#include "krill/doc_seq_gc_context.h"

#include <stdexcept>
#include <utility>

#include "krill/boundary.h"
#include "krill/value.h"

namespace krill {

DocSeqGCContext::DocSeqGCContext(DocSequenceBufferManager* manager, std::function<bool(const Slice& meta)> filter,
                                 const CallbackFactory& makeCallback, std::unique_ptr<ScopedHold> hold)
    : hold(std::move(hold)), manager(manager), filter(std::move(filter)) {
  if (!manager) throw std::invalid_argument("manager cannot be null");
  if (makeCallback) {
    // Host code on a worker: whatever it throws comes back named, as a std::exception,
    // which the compaction reports and survives.
    compactionCallback = makeCallback();
    transform = true;
  }
}

DocSeqGCContext::~DocSeqGCContext() {
  if (collected && !collected->empty()) manager->Add(std::move(collected));
  if (compactionCallback) compactionCallback->status = FinalStatus;
}

void DocSeqGCContext::Callback(const Slice& /*userKey*/, const Slice& value) {
  if (!collected) collected = std::make_unique<std::vector<DocSequence>>();
  KeyIndexRecord record;
  // Not a document's record: there is no sequence-index record to retire.
  if (!decodeKeyIndexValue(value, record).IsOK()) return;
  if (filter && !filter(record.meta)) return;
  const uint64_t seqno = manager->GetSeqNumFunc()(record.meta);
  collected->push_back(DocSequence{seqno, record.isInline ? 0 : record.valueLen});
}

bool DocSeqGCContext::Transform(const Slice& userKey, const Slice& value, std::string& /*buf*/, Slice* out) {
  *out = value;
  if (!compactionCallback) return false;
  KeyIndexRecord record;
  if (!decodeKeyIndexValue(value, record).IsOK()) return false;
  Slice scratch;
  return callHost("Krill::CompactionCallback", [&] { return (*compactionCallback)(userKey, record.meta, scratch); });
}

}  // namespace krill
