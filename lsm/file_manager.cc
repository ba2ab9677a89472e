#include "lsm/file_manager.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include "util/descriptor_relief.h"
#include "util/file_impl.h"

namespace krill {

namespace {

// The shard whose mutex this thread holds while it opens a file for that shard; -1 when
// none. Closing idle files then evicts from that shard without locking it again.
thread_local int64_t loadingShard = -1;

class LoadingShard {
 public:
  explicit LoadingShard(uint64_t shard) : previous(loadingShard) { loadingShard = static_cast<int64_t>(shard); }
  ~LoadingShard() { loadingShard = previous; }
  LoadingShard(const LoadingShard&) = delete;
  LoadingShard& operator=(const LoadingShard&) = delete;

 private:
  int64_t previous;
};

}  // namespace

// A cached ManagedFile pointer is only hashed while its ManagedFile lives: the
// destructor evicts it before the object goes away.
uint64_t OpenFileTraits::Hash(ManagedFile* const& file) { return file->GetFileID(); }

std::pair<Status, std::unique_ptr<File>> OpenFileTraits::MakeObject(ManagedFile* const& file) {
  return file->openFile();
}

FileManager& FileManager::GetInstance() {
  // Intentionally never destroyed. Worker threads and objects with static storage may
  // still read, close or destroy table files while the process exits, after static
  // destructors have run; a destroyed cache would then be used after it was freed.
  // The operating system closes the remaining descriptors at exit. The function-local
  // static gives the one-time initialisation guard.
  static FileManager* instance = [] {
    auto* made = new FileManager();
    DescriptorRelief::SetReliever([made] { return made->EvictIdleFiles(); });
    return made;
  }();
  return *instance;
}

FileManager::FileManager() : PartitionedCache(DefaultShardCount, 0) { UpdateBound(); }

uint64_t FileManager::BoundFor(uint64_t descriptorLimit) {
  const uint64_t reserved = std::max(MinReservedDescriptors, descriptorLimit / 4);
  return descriptorLimit > reserved ? std::min(MaxOpenFiles, descriptorLimit - reserved) : 0;
}

uint64_t FileManager::DescriptorLimit() {
  struct rlimit limit {};
  // Without an answer, the limit that gives the largest bound.
  constexpr uint64_t unlimited = MaxOpenFiles * 2;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unlimited;
  return static_cast<uint64_t>(limit.rlim_cur);
}

void FileManager::UpdateBound() {
  const uint64_t next = BoundFor(DescriptorLimit());
  if (bound.exchange(next, std::memory_order_relaxed) == next) return;
  // Whoever sets the shards last sets them from the newest bound, should the limit
  // change again meanwhile.
  std::lock_guard<std::mutex> lock(boundMutex);
  const uint64_t newest = bound.load(std::memory_order_relaxed);
  for (uint64_t i = 0; i < ShardCount(); ++i) GetShard(i).SetCapacity(newest / ShardCount());
}

uint64_t FileManager::EvictIdleFiles() {
  uint64_t closed = 0;
  for (uint64_t i = 0; i < ShardCount(); ++i) {
    Shard& shard = GetShard(i);
    if (loadingShard < 0) {
      closed += shard.EvictIdleObjects();
    } else if (static_cast<uint64_t>(loadingShard) == i) {
      closed += shard.EvictIdleObjectsLocked();
    } else {
      // Two opens waiting for each other's shard would never end.
      closed += shard.TryEvictIdleObjects();
    }
  }
  return closed;
}

std::atomic<uint64_t> ManagedFile::fileCounter{0};

ManagedFile::ManagedFile(FileConstructorFunc fileConstructor, std::string path, BlockCache* blockCache)
    : fileConstructor(std::move(fileConstructor)),
      path(std::move(path)),
      blockCache(blockCache),
      fileManager(FileManager::GetInstance()),
      fileID(fileCounter.fetch_add(1, std::memory_order_relaxed)) {}

ManagedFile::~ManagedFile() {
  DropCache();
  fileManager.DiscardFile(this);
}

std::pair<Status, std::unique_ptr<File>> ManagedFile::openFile() {
  fileManager.UpdateBound();
  LoadingShard loading(fileManager.ShardIndex(this));
  std::unique_ptr<File> file = fileConstructor(path);
  Status status = DescriptorRelief::Open(*file, openFlags.load(std::memory_order_relaxed));
  if (!status.IsOK()) return {std::move(status), nullptr};
  file->SetAccessPattern(static_cast<File::AccessPattern>(accessPattern.load(std::memory_order_relaxed)));
  return {Status(), std::move(file)};
}

Status ManagedFile::Open(int flags) {
  openFlags.store(flags, std::memory_order_relaxed);
  auto [status, handle] = fileManager.AcquireFile(this);
  if (!status.IsOK()) return std::move(status);
  fileManager.ReleaseFile(handle);
  return Status();
}

Status ManagedFile::Read(int64_t offset, uint64_t length, std::unique_ptr<char[]>& out, uint64_t& outLength,
                         uint64_t& bytesRead, bool cache, const ReadTransform& transform) {
  bytesRead = 0;
  auto [status, handle] = fileManager.AcquireFile(this);
  if (!status.IsOK()) return std::move(status);
  File* file = &handle->Value();
  if (blockCache != nullptr) {
    status = blockCache->Read(file, fileID, offset, length, out, outLength, bytesRead, cache, transform);
  } else {
    status = ReadAndTransform(file, offset, length, transform, out, outLength, bytesRead);
  }
  fileManager.ReleaseFile(handle);
  return std::move(status);
}

Status ManagedFile::PinBlock(int64_t offset, uint64_t length, bool cache, const ReadTransform& transform,
                             BlockCache::ObjectHandle*& handle, uint64_t& bytesRead) {
  handle = nullptr;
  bytesRead = 0;
  if (blockCache == nullptr) return Status();
  // A hit needs no open file; only a load reads it.
  Status found = blockCache->Pin(nullptr, fileID, offset, length, cache, transform, handle, bytesRead);
  if (!found.IsOK() || handle != nullptr || !cache) return found;
  auto [status, fileHandle] = fileManager.AcquireFile(this);
  if (!status.IsOK()) return std::move(status);
  status = blockCache->Pin(&fileHandle->Value(), fileID, offset, length, true, transform, handle, bytesRead);
  fileManager.ReleaseFile(fileHandle);
  return std::move(status);
}

bool ManagedFile::TouchBlock(int64_t offset, BlockCache::ObjectHandle* pinned, bool cache) {
  if (blockCache == nullptr) return true;
  if (pinned != nullptr) return blockCache->Touch(pinned, cache);
  blockCache->CountMiss(fileID, offset);
  return true;
}

Status ManagedFile::ReadRaw(int64_t offset, uint64_t length, char* out, uint64_t& bytesRead) {
  bytesRead = 0;
  auto [status, handle] = fileManager.AcquireFile(this);
  if (!status.IsOK()) return std::move(status);
  status = ReadInto(&handle->Value(), offset, length, out, bytesRead);
  fileManager.ReleaseFile(handle);
  return std::move(status);
}

Status ManagedFile::ReadTail(int64_t offset, uint64_t length, char* out, uint64_t& bytesRead) {
  bytesRead = 0;
  auto [status, handle] = fileManager.AcquireFile(this);
  if (!status.IsOK()) return std::move(status);
  File& file = handle->Value();
  const uint64_t blockSize = std::max<uint64_t>(file.GetBlockSize(), 1);
  const uint64_t skip = static_cast<uint64_t>(offset) % blockSize;
  const uint64_t alignedLength = (skip + length + blockSize - 1) / blockSize * blockSize;
  // Aligned to the block size as well, for files read around the page cache.
  std::unique_ptr<char[]> storage(new char[alignedLength + blockSize]);
  const auto address = reinterpret_cast<uintptr_t>(storage.get());
  char* buffer = storage.get() + (blockSize - address % blockSize) % blockSize;
  size_t nread = 0;
  status = file.Read(offset - static_cast<int64_t>(skip), alignedLength, buffer, &nread);
  fileManager.ReleaseFile(handle);
  if (!status.IsOK()) return std::move(status);
  bytesRead = nread;
  if (nread < skip + length) {
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    return Status(Status::IOError, "EOF: " + path + " ends before offset " + std::to_string(end));
  }
  if (length > 0) std::memcpy(out, buffer + skip, length);
  return Status();
}

Status ManagedFile::Size(uint64_t* out) {
  auto [status, handle] = fileManager.AcquireFile(this);
  if (!status.IsOK()) return std::move(status);
  size_t size = 0;
  status = handle->Value().Size(&size);
  fileManager.ReleaseFile(handle);
  if (status.IsOK()) *out = size;
  return std::move(status);
}

Status ManagedFile::CachedSize(uint64_t offset, uint64_t length, uint64_t& out) {
  auto [status, handle] = fileManager.AcquireFile(this);
  if (!status.IsOK()) return std::move(status);
  size_t cached = 0;
  status = handle->Value().CachedSize(offset, length, cached);
  fileManager.ReleaseFile(handle);
  if (status.IsOK()) out = cached;
  return std::move(status);
}

void ManagedFile::SetAccessPattern(File::AccessPattern pattern) {
  auto [status, handle] = fileManager.AcquireFile(this);
  if (!status.IsOK()) return;
  accessPattern.store(static_cast<int>(pattern), std::memory_order_relaxed);
  handle->Value().SetAccessPattern(pattern);
  fileManager.ReleaseFile(handle);
}

void ManagedFile::ReadAhead(int64_t offset, uint64_t length) {
  auto [status, handle] = fileManager.AcquireFile(this);
  if (!status.IsOK()) return;
  handle->Value().ReadAhead(offset, length);
  fileManager.ReleaseFile(handle);
}

Status ManagedFile::Destroy() {
  fileManager.DiscardFile(this);
  return DestroyFile(path);
}

void ManagedFile::DropCache() {
  if (blockCache != nullptr) blockCache->DiscardGroup(fileID + 1);
}

}  // namespace krill
