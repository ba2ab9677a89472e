#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krill/doc_sequence_buffer.h"
#include "krill/wait_for.h"
#include "libkrill/krill.h"
#include "lsm/gc_filter.h"

namespace krill {

// The engine's part in one memory-table flush or compaction of a key index: it collects
// every document version the version filter drops (their sequence-index records are
// then retired by deltas) and, for compactions, asks the host's CompactionCallback
// whether a surviving document is to be dropped. The collected versions reach the
// kvstore's DocSequenceBufferManager in one Add when the context is destroyed.
//
// Thread-safety: used by the one thread running its flush or compaction.
class DocSeqGCContext : public GCContext {
 public:
  using CallbackFactory = std::function<std::unique_ptr<Krill::CompactionCallback>()>;

  // Throws std::invalid_argument "manager cannot be null". `filter` (may be empty)
  // chooses which dropped versions are collected by their metadata. With a non-empty
  // factory its object is made now and Transform is enabled. `hold` (may be null) is
  // the running thread's hold on the kvstore while the host's callback may be called:
  // it ends after the callback object.
  DocSeqGCContext(DocSequenceBufferManager* manager, std::function<bool(const Slice& meta)> filter,
                  const CallbackFactory& makeCallback, std::unique_ptr<ScopedHold> hold = nullptr);
  // Hands the collected versions to the manager, then gives the host's callback the
  // run's final status.
  ~DocSeqGCContext() override;

  void Callback(const Slice& userKey, const Slice& value) override;
  // True when the host's callback drops the document; *out is the value unchanged.
  bool Transform(const Slice& userKey, const Slice& value, std::string& buf, Slice* out) override;
  bool EnableTransform() override { return transform; }

 private:
  // First, so that it is released last.
  std::unique_ptr<ScopedHold> hold;
  bool transform = false;
  std::unique_ptr<Krill::CompactionCallback> compactionCallback;
  DocSequenceBufferManager* manager;
  std::function<bool(const Slice& meta)> filter;
  std::unique_ptr<std::vector<DocSequence>> collected;
};

}  // namespace krill
