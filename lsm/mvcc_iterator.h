#pragma once

#include <cstdint>
#include <string>

#include "lsm/iterator.h"
#include "lsm/mvcc.h"

namespace krill {

// Presents an iterator of plain user keys as versioned keys that all carry one sequence
// number and one operation: the shape of a sorted bulk write. Supports only a full scan
// from SeekFirst; Seek throws std::runtime_error "unimplemented".
//
// Used by one thread; the source is not owned and must outlive the adaptor.
class mvccIteratorAdaptor : public Iterator {
 public:
  mvccIteratorAdaptor(Iterator* source, Operation op, int64_t seqno)
      : source(source), op(op), seqno(seqno) {}

  void SeekFirst() override { source->SeekFirst(); }
  void Seek(const Slice& key) override;
  bool Valid() override { return source->Valid(); }
  void Next() override { source->Next(); }
  // Valid until the next GetKey or the adaptor's destruction.
  Slice GetKey() override;
  Slice GetValue() override { return source->GetValue(); }
  Status GetStatus() override { return source->GetStatus(); }

 private:
  Iterator* source;
  Operation op;
  int64_t seqno;
  std::string keyBuffer;
};

}  // namespace krill
