#include "util/file_impl_stats.h"

#include <cassert>
#include <functional>
#include <thread>
#include <utility>

namespace krill {

namespace {

using LatencyTimer = GenericBlockTimer<KrillFileStats::LatencyHistogram, KrillFileStats::Micros>;

// Hashed once per thread, on its first recorded operation, so picking a shard costs one
// modulo afterwards and a thread always lands in the same shard.
uint64_t currThreadID() {
  thread_local const uint64_t id = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return id;
}

}  // namespace

FileWithStats::FileWithStats(Shards* shards, std::unique_ptr<File> file)
    : shards(shards), file(std::move(file)) {
  assert(this->shards != nullptr);
  assert(this->file != nullptr);
}

KrillFileStats* FileWithStats::threadShard() const {
  // An empty shard list would make the modulo divide by zero; record nothing instead.
  if (shards->empty()) return nullptr;
  return (*shards)[currThreadID() % shards->size()].get();
}

Status FileWithStats::Open(int flags) { return file->Open(flags); }

Status FileWithStats::Size(size_t* out) { return file->Size(out); }

Status FileWithStats::Read(int64_t offset, size_t n, char* buf, size_t* nread) {
  KrillFileStats* shard = threadShard();
  if (shard == nullptr) return file->Read(offset, n, buf, nread);
  // The requested size is what counts, whether or not the read succeeds.
  shard->ReadSize.add(n, 1);
  shard->ReadBytes.fetch_add(n, std::memory_order_relaxed);
  LatencyTimer timer(&shard->ReadLatency);
  return file->Read(offset, n, buf, nread);
}

Status FileWithStats::Write(int64_t offset, const char* data, size_t n) {
  KrillFileStats* shard = threadShard();
  if (shard == nullptr) return file->Write(offset, data, n);
  shard->WriteSize.add(n, 1);
  shard->WriteBytes.fetch_add(n, std::memory_order_relaxed);
  LatencyTimer timer(&shard->WriteLatency);
  return file->Write(offset, data, n);
}

Status FileWithStats::Sync() {
  KrillFileStats* shard = threadShard();
  LatencyTimer timer(shard ? &shard->SyncLatency : nullptr);
  return file->Sync();
}

Status FileWithStats::Close() { return file->Close(); }

Status FileWithStats::Destroy() {
  KrillFileStats* shard = threadShard();
  LatencyTimer timer(shard ? &shard->DestroyLatency : nullptr);
  return file->Destroy();
}

Status FileWithStats::Mmap(char** out) { return file->Mmap(out); }

Status FileWithStats::Munmap() { return file->Munmap(); }

Status FileWithStats::CachedSize(size_t offset, size_t len, size_t& out) { return file->CachedSize(offset, len, out); }

}  // namespace krill
