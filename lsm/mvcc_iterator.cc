#include "lsm/mvcc_iterator.h"

#include <stdexcept>

namespace krill {

void mvccIteratorAdaptor::Seek(const Slice&) { throw std::runtime_error("unimplemented"); }

Slice mvccIteratorAdaptor::GetKey() {
  // The buffer keeps its capacity across calls, so a scan allocates only while keys grow.
  keyBuffer.clear();
  AppendVersionedKey(&keyBuffer, source->GetKey(), static_cast<uint64_t>(seqno), op);
  return Slice(keyBuffer);
}

}  // namespace krill
