#include "wal/segment_bytes.h"

#include <cassert>

namespace krill::wal {

Status SegmentBytes::Load(File& file, bool copy) {
  assert(!Held() && mapped == nullptr);
  size_t fileSize = 0;
  Status s = file.Size(&fileSize);
  if (!s.IsOK() || fileSize == 0) return s;
  if (!copy) {
    char* base = nullptr;
    s = file.Mmap(&base);
    if (!s.IsOK()) return s;
    mapped = &file;
    data = base;
    size = fileSize;
    return Status();
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(fileSize);
  size_t got = 0;
  s = file.Read(0, fileSize, buffer.get(), &got);
  if (!s.IsOK()) return s;
  copied = std::move(buffer);
  data = copied.get();
  size = got;
  return Status();
}

void SegmentBytes::Release() {
  // An unmap failure leaves nothing to do for a reader that is done with the bytes.
  if (mapped != nullptr) (void)mapped->Munmap();
  mapped = nullptr;
  copied.reset();
  data = nullptr;
  size = 0;
}

}  // namespace krill::wal
