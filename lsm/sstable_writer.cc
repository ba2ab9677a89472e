// Writes table files in the format described at the top of sstable_format.h.

#include "lsm/sstable_writer.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "util/bloom_filter.h"
#include "util/common.h"
#include "util/descriptor_relief.h"
#include "util/file_impl.h"

namespace krill {

namespace {

// Every 1 MiB appended the file is synced, bounding the dirty data a table write leaves
// to the operating system.
constexpr uint64_t kSyncInterval = 1048576;
constexpr size_t kDirectBufferSize = 524288;
constexpr size_t kDirectAlignment = 4096;
constexpr float kBloomFalsePositiveRate = 0.01f;
constexpr size_t kMaxKeyLength = 65535;
constexpr uint64_t kMaxBlockSize = UINT32_MAX;

std::string parentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

SSTableWriter::SSTableWriter(const SSTableConfig& cfg) : config(cfg) {
  if (config.DirectIOWrites) directBuffer = std::make_unique<Buffer>(kDirectBufferSize, static_cast<int>(kDirectAlignment));
}

SSTableWriter::~SSTableWriter() {
  if (file) file->Close();
  if (!closed && ownsPath) {
    try {
      RemoveAll(config.Path);
    } catch (const std::exception&) {
      // A destructor cannot report; the file is left for the tree's cleanup at open.
    }
  }
}

Status SSTableWriter::Init() {
  aggregated = KVAggregatedStats(config.ExtractOp, config.LogicalSizeEstimator);
  if (config.MakeUserStatsBuilder) userStats = config.MakeUserStatsBuilder();
  dataBuilder = std::make_unique<BlockBuilder>(static_cast<uint32_t>(config.DataBlockSize), BlockType::Data);
  if (Exists(config.Path)) return Status(Status::Invalid, "SSTable already exists");

  // Exclusive as well: a file that appears between the check and the open is someone
  // else's, and the failed open must not lead the destructor to remove it.
  int flags = File::OpenFlag::Create | File::OpenFlag::WriteOnly | File::OpenFlag::Exclusive;
  if (config.DirectIOWrites) flags |= File::OpenFlag::Direct;
  auto f = config.FileConstructor(config.Path);
  Status s = DescriptorRelief::Open(*f, flags);
  if (!s.IsOK()) return s;
  file = std::move(f);
  ownsPath = true;
  return s;
}

Status SSTableWriter::AddKV(const Slice& key, const Slice& value, bool canSplit) {
  if (!file || !dataBuilder) return Status(Status::Invalid, "SSTable writer is not open: " + config.Path);
  if (key.size > kMaxKeyLength) {
    return Status(Status::Invalid, "key of " + std::to_string(key.size) + " bytes exceeds the table limit of " +
                                       std::to_string(kMaxKeyLength) + ": " + config.Path);
  }
  // Stored block lengths and the entry offsets inside a block are 32-bit. A data block
  // grows until a split is allowed, so an item that could take it past 4 GiB (one huge
  // value, or many versions of a key that cannot be split) is refused here rather than
  // written with a cut length.
  if (value.size > kMaxBlockSize || !blockHasRoomFor(key, value)) {
    return Status(Status::Invalid, "item of " + std::to_string(key.size + value.size) +
                                       " bytes would make a data block larger than 4 GiB: " + config.Path);
  }
  if (firstKey.empty()) firstKey.assign(key.data, key.size);
  lastKey.assign(key.data, key.size);

  Status result;
  dataBuilder->AddKV(key, value);
  if (dataBuilder->Size() > config.DataBlockSize && canSplit) {
    result = indexAndWrite(*dataBuilder, BlockType::Data, levelBuilders);
    ++stats.NDataBlockWrites;
  }

  aggregated.Update(key, value);
  if (userStats) userStats->Update(key, value);
  if (config.EnableBloomFilter) {
    uint32_t h = 0;
    config.KeyHash(key, &h);
    // All versions of a user key hash alike; the filter is sized by distinct keys.
    if (hashes.empty() || hashes.back() != h) hashes.push_back(h);
  }
  ++stats.NInserts;
  stats.NBytesIncoming += key.size + value.size;
  return result;
}

bool SSTableWriter::blockHasRoomFor(const Slice& key, const Slice& value) const {
  // Size() counts the staged entries, their offsets, the count and the type byte; the
  // built block adds at most a shared prefix (no longer than a key) and its u16 length.
  const uint64_t current = dataBuilder->Size() == 0 ? 5 : dataBuilder->Size();
  const uint64_t entry = 2 + uint64_t(key.size) + uint64_t(value.size) + 4;
  return current + entry + kMaxKeyLength + 2 <= kMaxBlockSize;
}

std::unique_ptr<BlockBuilder> SSTableWriter::newIndexBuilder(uint64_t reserve) const {
  return std::make_unique<BlockBuilder>(static_cast<uint32_t>(reserve), BlockType::Index);
}

Status SSTableWriter::indexAndWrite(BlockBuilder& block, BlockType type, LevelList& levels) {
  if (levels.empty() || (config.MaxIndexDepth > 1 && levels.back()->Size() > config.IndexBlockSize)) {
    levels.push_back(newIndexBuilder(config.DataBlockSize));
  }
  return indexAndWriteInto(block, type, *levels.back());
}

Status SSTableWriter::indexAndWriteInto(BlockBuilder& block, BlockType type, BlockBuilder& parent) {
  std::string key = block.FirstKey();
  BlockPointer pointer;
  Status s = writeBlock(block.Build(), type, &pointer);
  // The entry goes in even after a failed write: the index stays in step with the
  // blocks, and the failure itself is what the caller acts on.
  char encoded[sstable::kBlockPointerSize];
  pointer.EncodeTo(encoded);
  parent.AddKV(key, Slice(encoded, sizeof(encoded)));
  return s;
}

Status SSTableWriter::writeBlock(const Slice& block, BlockType type, BlockPointer* out) {
  Slice payload = block;
  bool compressed = false;
  if (config.UseCompression) {
    compressionBuffer.Grow(snappy::MaxCompressedLength(block.size));
    size_t compressedLength = 0;
    snappy::RawCompress(block.data, block.size, compressionBuffer.BeginPtr(), &compressedLength);
    if (compressedLength < block.size) {
      payload = Slice(compressionBuffer.BeginPtr(), compressedLength);
      compressed = true;
    }
  }
  if (payload.size > kMaxBlockSize) {
    Status s(Status::Invalid, "block of " + std::to_string(payload.size) + " bytes is larger than 4 GiB: " + config.Path);
    if (writeError.IsOK()) writeError = s;
    return s;
  }
  if (type == BlockType::RootIndex || type == BlockType::Index) totalIndexLength += payload.size;

  char header[sstable::kBlockHeaderSize];
  sstable::EncodeFrameHeader(header, payload, compressed, type);
  *out = BlockPointer(type, size, static_cast<uint32_t>(payload.size));

  Status s = appendToFile(header, sizeof(header));
  if (s.IsOK()) s = appendToFile(payload.data, payload.size);
  if (s.IsOK() && config.AlignBlocks) s = appendPadding(sstable::RoundUp(size, sstable::kBlockAlignment) - size);
  return s;
}

Status SSTableWriter::appendToFile(const char* data, size_t n) {
  Status s;
  if (directBuffer) {
    s = writeDirect(data, n);
  } else {
    uint64_t start = size;
    s = file->Write(static_cast<int64_t>(start), data, n);
    if (s.IsOK() && start - syncMark >= kSyncInterval) {
      s = file->Sync();
      ++stats.NSyncs;
      syncMark = start;
    }
    stats.NWriteBytes += n;
    ++stats.NWriteIOs;
  }
  size += n;
  if (!s.IsOK() && writeError.IsOK()) writeError = s;
  return s;
}

// Buffered writes leave the gap unwritten (it reads as zero bytes); direct writes need
// the zeros in the buffer.
Status SSTableWriter::appendPadding(size_t n) {
  if (n == 0) return Status();
  if (!directBuffer) {
    size += n;
    return Status();
  }
  static const char zeros[kDirectAlignment] = {};
  Status s;
  while (n > 0 && s.IsOK()) {
    size_t chunk = n < sizeof(zeros) ? n : sizeof(zeros);
    s = appendToFile(zeros, chunk);
    n -= chunk;
  }
  return s;
}

Status SSTableWriter::writeDirect(const char* data, size_t n) {
  while (n > 0) {
    size_t chunk = std::min(n, static_cast<size_t>(directBuffer->GetUnused()));
    directBuffer->CopyInto(data, chunk);
    data += chunk;
    n -= chunk;
    if (directBuffer->GetUsed() == kDirectBufferSize) {
      Status s = file->Write(static_cast<int64_t>(directOffset), directBuffer->BeginPtr(), kDirectBufferSize);
      directOffset += kDirectBufferSize;
      stats.NWriteBytes += kDirectBufferSize;
      ++stats.NWriteIOs;
      directBuffer->Reset();
      if (!s.IsOK()) return s;
    }
  }
  return Status();
}

Status SSTableWriter::writeIndex(BlockPointer* root) {
  rootIndexStart = size;
  auto rootBuilder = newIndexBuilder(config.IndexBlockSize);
  LevelList current = std::move(levelBuilders);
  levelBuilders.clear();
  LevelList next;
  // A depth of 0 would drop every first-level builder and leave the data unreachable.
  const uint64_t depth = std::max<uint64_t>(config.MaxIndexDepth, 1);
  for (uint64_t level = 0; level < depth; ++level) {
    if (current.empty()) break;
    if (current.size() == 1) {
      rootBuilder = std::move(current.front());
      break;
    }
    for (auto& builder : current) {
      Status s = level == depth - 1 ? indexAndWriteInto(*builder, BlockType::Index, *rootBuilder)
                                    : indexAndWrite(*builder, BlockType::Index, next);
      ++stats.NIndexBlockWrites;
      if (!s.IsOK()) return s;
    }
    current = std::move(next);
    next.clear();
  }
  Status s = writeBlock(rootBuilder->Build(), BlockType::RootIndex, root);
  ++stats.NIndexBlockWrites;
  rootIndexLength = size - rootIndexStart;
  return s;
}

Status SSTableWriter::writeMetaBlock(BlockPointer* meta) {
  Slice userBytes = userStats ? userStats->Encode() : Slice();
  std::string kvs = aggregated.Encode();
  std::string start = std::to_string(rootIndexStart);
  std::string length = std::to_string(rootIndexLength);
  std::string total = std::to_string(totalIndexLength);
  dataBuilder->AddKV(firstKey, lastKey);
  dataBuilder->AddKV(sstable::kMetaKVs, kvs);
  dataBuilder->AddKV(sstable::kMetaStats, userBytes);
  dataBuilder->AddKV(sstable::kMetaRootIndexStart, start);
  dataBuilder->AddKV(sstable::kMetaRootIndexLen, length);
  dataBuilder->AddKV(sstable::kMetaTotalIndexLen, total);
  return writeBlock(dataBuilder->Build(), BlockType::Data, meta);
}

Status SSTableWriter::writeBloomFilter(BlockPointer* bloom) {
  *bloom = BlockPointer();
  if (!config.EnableBloomFilter || hashes.empty()) return Status();
  BloomFilterBuilder builder(hashes.size(), kBloomFalsePositiveRate);
  for (uint32_t h : hashes) builder.AddHash(h);
  dataBuilder->AddKV(sstable::kBloomKey, builder.Build());
  return writeBlock(dataBuilder->Build(), BlockType::Data, bloom);
}

Status SSTableWriter::writeFooter(const SSTableFooter& footer) {
  std::string bytes = footer.Encode();
  uint64_t footerOffset = sstable::RoundUp(size, sstable::kFooterAlignment);
  if (directBuffer) {
    // The tail of the direct buffer goes out padded to the alignment unit; the footer
    // goes in a whole aligned unit of its own.
    size_t tail = directBuffer->GetUsed();
    if (tail > 0) {
      size_t padded = sstable::RoundUp(tail, kDirectAlignment);
      std::memset(directBuffer->CurPtr(), 0, padded - tail);
      Status s = file->Write(static_cast<int64_t>(directOffset), directBuffer->BeginPtr(), padded);
      stats.NWriteBytes += padded;
      ++stats.NWriteIOs;
      if (!s.IsOK()) return s;
      directOffset += padded;
      directBuffer->Reset();
    }
    directBuffer->Zero();
    std::memcpy(directBuffer->BeginPtr(), bytes.data(), bytes.size());
    size = footerOffset;
    Status s = file->Write(static_cast<int64_t>(size), directBuffer->BeginPtr(), kDirectAlignment);
    stats.NWriteBytes += kDirectAlignment;
    ++stats.NWriteIOs;
    if (!s.IsOK()) return s;
  } else {
    size = footerOffset;
    Status s = file->Write(static_cast<int64_t>(size), bytes.data(), bytes.size());
    stats.NWriteBytes += bytes.size();
    ++stats.NWriteIOs;
    if (!s.IsOK()) return s;
  }
  // Direct writes bypass the page cache but not the device cache or the file's size in
  // its metadata, so they are synced as well.
  Status s = file->Sync();
  ++stats.NSyncs;
  return s;
}

Status SSTableWriter::finish() {
  if (dataBuilder->Size() != 0) {
    Status s = indexAndWrite(*dataBuilder, BlockType::Data, levelBuilders);
    ++stats.NDataBlockWrites;
    if (!s.IsOK()) return s;
  }
  // A block lost earlier leaves a hole that the index points into.
  if (!writeError.IsOK()) return writeError;
  SSTableFooter footer;
  Status s = writeIndex(&footer.RootIndex);
  if (s.IsOK()) s = writeMetaBlock(&footer.Meta);
  if (s.IsOK()) s = writeBloomFilter(&footer.Bloom);
  if (s.IsOK()) s = writeFooter(footer);
  return s;
}

Status SSTableWriter::Close() {
  if (!file || !dataBuilder) return Status(Status::Invalid, "SSTable writer is not open: " + config.Path);
  Status s = finish();
  Status closeStatus = file->Close();
  file.reset();
  if (s.IsOK()) s = closeStatus;
  // The new name must be durable before the table is reported written: a tree state
  // that lists the table may be written right after.
  if (s.IsOK()) s = SyncDir(parentDirectory(config.Path));
  closed = s.IsOK();
  return s;
}

}  // namespace krill
