#include "lsm/sstable.h"

#include <charconv>
#include <string_view>
#include <thread>
#include <utility>

#include "lsm/sstable_block_decoder.h"
#include "lsm/sstable_iterator.h"

namespace krill {

namespace {

constexpr int kMetaEntries = 6;

// The meta block's numbers are plain decimal text; anything else is not ours.
bool parseDecimal(const Slice& text, uint64_t* out) {
  const char* end = text.data + text.size;
  auto [ptr, ec] = std::from_chars(text.data, end, *out);
  return text.size > 0 && ec == std::errc() && ptr == end;
}

}  // namespace

SSTable::SSTable(const SSTableConfig& cfg, std::shared_ptr<TableStats> stats)
    : config(cfg),
      aggregated(cfg.ExtractOp, cfg.LogicalSizeEstimator),
      tableStats(std::move(stats)),
      indexDecoder([](const char* data, uint64_t length, std::unique_ptr<char[]>& out, uint64_t& outLength) {
        return DecodeFramedBlock(data, length, true, out, outLength);
      }),
      dataDecoder([](const char* data, uint64_t length, std::unique_ptr<char[]>& out, uint64_t& outLength) {
        return DecodeFramedBlock(data, length, false, out, outLength);
      }) {}

SSTable::~SSTable() {
  if (opened && tableStats) {
    tableStats->IndexBlocksSize -= indexSize;
    tableStats->DiskUsage -= fileSize;
    if (auto filter = currentFilter()) tableStats->BloomFilterMemUsed -= filter->Size();
  }
  // Replaced tables go with their last holder; a failure leaves a stray file that the
  // tree's purge of unknown files removes later.
  if (file && GetState() == State::Obsolete && (!config.OwnsDirectory || config.OwnsDirectory->load())) {
    (void)file->Destroy();
  }
}

Status SSTable::Open() {
  file = std::make_unique<ManagedFile>(config.FileConstructor, config.Path, config.BlockCache);
  int flags = File::OpenFlag::ReadOnly;
  if (config.DirectIOReads) flags |= File::OpenFlag::Direct;
  Status s = file->Open(flags);
  if (!s.IsOK()) return s;
  file->SetAccessPattern(File::AccessPattern::Default);
  s = init();
  if (!s.IsOK()) return s;
  if (tableStats) {
    tableStats->IndexBlocksSize += indexSize;
    tableStats->DiskUsage += fileSize;
    if (auto filter = currentFilter()) tableStats->BloomFilterMemUsed += filter->Size();
  }
  opened = true;
  return Status();
}

Status SSTable::init() {
  SSTableFooter footer;
  Status s = readFooter(&footer);
  if (s.IsOK()) s = readMetaBlock(footer.Meta);
  if (s.IsOK()) {
    bloomPointer = footer.Bloom;
    s = loadBloomFilter();
  }
  if (s.IsOK()) root = footer.RootIndex;
  return s;
}

Status SSTable::readFooter(SSTableFooter* footer) {
  Status s = file->Size(&fileSize);
  if (!s.IsOK()) return s;
  uint64_t offset = fileSize / sstable::kFooterAlignment * sstable::kFooterAlignment;
  std::string where = "sstable:" + std::to_string(config.TableID) + " footer at offset:" + std::to_string(offset);
  // A file cut short inside its footer is as damaged as one with a wrong checksum.
  if (fileSize < offset + sstable::kFooterSize) {
    return Status(Status::Corruption, where + ": file of " + std::to_string(fileSize) + " bytes ends inside it");
  }
  // The footer ends the file, so a read rounded up to the file's block size would pass
  // its end.
  char bytes[sstable::kFooterSize];
  uint64_t bytesRead = 0;
  s = file->ReadTail(static_cast<int64_t>(offset), sstable::kFooterSize, bytes, bytesRead);
  if (!s.IsOK()) return s;
  Stats.NReadBytes += bytesRead;
  Stats.NReadIOs += 1;
  if (!SSTableFooter::Decode(Slice(bytes, sstable::kFooterSize), footer)) return Status(Status::Corruption, where);
  return Status();
}

// Entries are taken by position: the labels are not in key order and the block's prefix
// compression may have changed them.
Status SSTable::readMetaBlock(const BlockPointer& meta) {
  Block block;
  BlockMemory memory;
  Status s = readBlock(meta, &block, memory, Stats, false);
  if (!s.IsOK()) return s;
  auto corrupt = [&](const std::string& what) {
    return Status(Status::Corruption, "sstable:" + std::to_string(config.TableID) +
                                          " meta block at offset:" + std::to_string(meta.Offset()) + ": " + what);
  };
  if (block.NumItems() < kMetaEntries) {
    return corrupt("expected " + std::to_string(kMetaEntries) + " entries, found " + std::to_string(block.NumItems()));
  }
  std::string keyBuffer;
  lowKey = block.GetKey(0, keyBuffer).ToString();
  highKey = block.GetValue(0).ToString();
  s = aggregated.Decode(block.GetValue(1));
  if (!s.IsOK()) return corrupt(s.Message());
  userStats = block.GetValue(2).ToString();
  struct {
    std::string_view name;
    uint64_t* out;
  } numbers[] = {{sstable::kMetaRootIndexStart, &rootIndexStart},
                 {sstable::kMetaRootIndexLen, &rootIndexLength},
                 {sstable::kMetaTotalIndexLen, &indexSize}};
  for (int i = 0; i < 3; ++i) {
    Slice text = block.GetValue(3 + i);
    if (!parseDecimal(text, numbers[i].out)) {
      return corrupt(std::string(numbers[i].name) + " is not a decimal number: '" + text.ToString() + "'");
    }
  }
  return Status();
}

Status SSTable::loadBloomFilter() {
  if (bloomPointer.Length() == 0) {
    bloomState.store(NoFilter, std::memory_order_release);
    return Status();
  }
  Block block;
  BlockMemory memory;
  Status s = readBlock(bloomPointer, &block, memory, Stats, false);
  if (!s.IsOK()) return s;
  // A filter the bloom reader rejects (or a block without one) still answers "may
  // exist" for every key, which is always a correct answer.
  auto filter = std::make_shared<const BloomFilter>(block.NumItems() > 0 ? block.GetValue(0) : Slice());
  // A reload is counted before the state says Loaded, so an eviction right after it
  // never subtracts a size that was not yet added. The first load is counted by Open.
  if (opened && tableStats) tableStats->BloomFilterMemUsed += filter->Size();
  {
    std::lock_guard<std::mutex> lock(bloomMutex);
    bloom = std::move(filter);
  }
  bloomState.store(Loaded, std::memory_order_release);
  return Status();
}

std::shared_ptr<const BloomFilter> SSTable::currentFilter() const {
  std::lock_guard<std::mutex> lock(bloomMutex);
  return bloom;
}

Status SSTable::reloadBloomFilter() {
  // Whatever way a failed load leaves (an error or an exception), the state must not
  // stay Loading, or every other prober would wait for ever. A successful load has
  // already handed the state on, possibly to an eviction, which must not be disturbed.
  struct BackToEvicted {
    std::atomic<uint8_t>& word;
    bool loaded = false;
    ~BackToEvicted() {
      if (!loaded) word.store(Evicted, std::memory_order_release);
    }
  } guard{bloomState};
  Status s = loadBloomFilter();
  guard.loaded = s.IsOK();
  return s;
}

Status SSTable::KeyMayExist(const Slice& key, bool* mayExist) {
  *mayExist = true;
  for (;;) {
    uint8_t current = bloomState.load(std::memory_order_acquire);
    if (current == NoFilter) return Status();
    if (current == Loaded) {
      // The reference keeps the filter alive even if it is evicted meanwhile.
      std::shared_ptr<const BloomFilter> filter = currentFilter();
      if (filter) {
        uint32_t hash = 0;
        config.KeyHash(key, &hash);
        *mayExist = filter->HashMayExist(hash);
        return Status();
      }
      // Evicted between the two reads; look at the state again.
    } else if (current == Evicted) {
      uint8_t expected = Evicted;
      if (bloomState.compare_exchange_strong(expected, Loading)) {
        if (!reloadBloomFilter().IsOK()) return Status(Status::Invalid, "Bloom filter state invalid");
        continue;
      }
    }
    std::this_thread::yield();
  }
}

void SSTable::EvictMemory() {
  uint8_t expected = Loaded;
  if (bloomState.compare_exchange_strong(expected, Loading)) {
    std::shared_ptr<const BloomFilter> dropped;
    {
      std::lock_guard<std::mutex> lock(bloomMutex);
      dropped.swap(bloom);
    }
    if (dropped && tableStats) tableStats->BloomFilterMemUsed -= dropped->Size();
    bloomState.store(Evicted, std::memory_order_release);
  }
  if (file) file->DropCache();
}

uint64_t SSTable::LogicalSize() const {
  return aggregated.LogicalSize != 0 ? aggregated.LogicalSize : Size();
}

uint64_t SSTable::BloomFilterSize() const {
  if (bloomState.load(std::memory_order_acquire) != Loaded) return 0;
  auto filter = currentFilter();
  return filter ? filter->Size() : 0;
}

void SSTable::SetState(State newState) {
  state.store(newState, std::memory_order_release);
  if (newState == State::Compacting && file) file->SetAccessPattern(File::AccessPattern::CompactionInput);
}

std::unique_ptr<Iterator> SSTable::NewIterator() { return std::make_unique<SSTableIterator>(this); }

void SSTable::ReuseIterator(std::unique_ptr<Iterator>& iterator) {
  if (auto* reusable = dynamic_cast<SSTableIterator*>(iterator.get())) {
    reusable->Reset(this);
  } else {
    iterator = NewIterator();
  }
}

std::string SSTable::String() const {
  return "ID:" + std::to_string(config.TableID) + " Range:(" + config.KeyStringer(Slice(lowKey)) + ", " +
         config.KeyStringer(Slice(highKey)) + ") Size:" + std::to_string(Size()) +
         " LogicalSize:" + std::to_string(LogicalSize());
}

Status SSTable::GetCachedStats(uint64_t& cached, uint64_t& total, bool indexOnly) {
  uint64_t start = 0;
  if (indexOnly) {
    total = rootIndexLength;
    start = rootIndexStart;
  } else {
    uint64_t current = 0;
    if (file->Size(&current).IsOK()) total = current;
  }
  return file->CachedSize(start, total, cached);
}

Status SSTable::blockError(const Status& s, uint64_t offset) const {
  return Status(static_cast<Status::Code>(s.ErrorCode()),
                s.Message() + ": sstable: " + std::to_string(config.TableID) + " at offset:" + std::to_string(offset));
}

Status SSTable::readBlock(const BlockPointer& pointer, Block* out, BlockMemory& memory, ReaderStats& stats,
                          bool cache, ReadBuffer* area) {
  out->Reset(Slice(), nullptr);
  bool isIndex = pointer.Type() == BlockType::RootIndex || pointer.Type() == BlockType::Index;
  uint64_t offset = pointer.Offset();
  uint64_t length = pointer.Length() + sstable::kBlockHeaderSize;
  // A damaged pointer must not send a read (and an allocation) past the file.
  if (offset > fileSize || length > fileSize - offset) {
    return blockError(Status(Status::Corruption, "Block of " + std::to_string(length) + " bytes beyond the end of the file of " +
                                                     std::to_string(fileSize) + " bytes"),
                      offset);
  }
  BlockCache::ObjectHandle* handle = nullptr;
  uint64_t bytesRead = 0;
  Status s = file->PinBlock(static_cast<int64_t>(offset), length, cache && (isIndex || config.CacheDataBlocks),
                            isIndex ? indexDecoder : dataDecoder, handle, bytesRead);
  if (!s.IsOK()) return blockError(s, offset);
  Slice bytes;
  if (handle != nullptr) {
    // Served from the cached form in place: the checksum was verified when it was loaded.
    memory.Pin(handle);
    stats.NReadBytes += bytesRead;
    stats.NReadIOs += 1;
    s = DecodeCachedForm(memory.Pinned(), memory, &bytes);
  } else {
    memory.Unpin();
    char* frame;
    if (area != nullptr && length <= area->capacity) {
      frame = area->data;
      area->length = length;
    } else {
      frame = memory.Raw(length);
    }
    s = file->ReadRaw(static_cast<int64_t>(offset), length, frame, bytesRead);
    if (!s.IsOK()) return blockError(s, offset);
    stats.NReadBytes += bytesRead;
    stats.NReadIOs += 1;
    s = DecodeFrame(frame, length, memory, &bytes);
  }
  if (!s.IsOK()) return blockError(s, offset);
  out->Reset(bytes, nullptr);
  return Status();
}

bool SSTable::reuseBlock(const BlockPointer& pointer, BlockMemory& memory, ReaderStats& stats, bool cache) {
  const bool isIndex = pointer.Type() == BlockType::RootIndex || pointer.Type() == BlockType::Index;
  const bool cachedKind = isIndex || config.CacheDataBlocks;
  BlockCache::ObjectHandle* pinned = memory.PinnedHandle();
  // Held in memory of its own although the table caches its kind: read with caching off.
  if (pinned == nullptr && cachedKind && config.BlockCache != nullptr) return false;
  if (!file->TouchBlock(static_cast<int64_t>(pointer.Offset()), pinned, cache && cachedKind)) return false;
  stats.NReadIOs += 1;
  return true;
}

}  // namespace krill
