// Arbitrary bytes as a table file: opening, scanning, seeking and probing it must never
// crash, and every failure must be reported as Corruption or IOError.
//
// Byte 0 picks the options (bit 0: versioned key order, bit 1: block cache, bit 2: data
// blocks cached); the rest is the file.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lsm/block_cache.h"
#include "lsm/mvcc.h"
#include "lsm/sstable.h"

namespace {

const std::string& scratchPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/krill_fuzz_sstable_XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    return std::string(dir) + "/sstable.1.data";
  }();
  return path;
}

void expectDamageCode(const krill::Status& s) {
  if (!s.IsOK() && s.ErrorCode() != krill::Status::Corruption && s.ErrorCode() != krill::Status::IOError) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static krill::BlockCache cache(1 << 20);
  const uint8_t options = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    std::ofstream out(scratchPath(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  krill::SSTableConfig config;
  config.Path = scratchPath();
  config.TableID = 1;
  if (options & 1) {
    config.Comparator = krill::KeyVersionCompare(krill::compareSlice);
    config.IndexComparator = krill::KeyOnlyCompare(krill::compareSlice);
    config.KeyHash = krill::mvccKeyHash;
  }
  config.BlockCache = (options & 2) ? &cache : nullptr;
  config.CacheDataBlocks = (options & 4) != 0;

  krill::SSTable table(config);
  krill::Status s = table.Open();
  expectDamageCode(s);
  if (!s.IsOK()) return 0;

  std::vector<std::string> probes = {table.Low().ToString(), table.High().ToString(), ""};
  for (size_t at = 0; at + 12 <= bytes.size() && probes.size() < 8; at += bytes.size() / 5 + 1) {
    probes.push_back(bytes.substr(at, 12));
  }

  auto it = table.NewIterator();
  size_t n = 0;
  for (it->SeekFirst(); it->Valid() && n < 100000; it->Next(), ++n) {
    (void)it->GetKey();
    (void)it->GetValue();
  }
  expectDamageCode(it->GetStatus());

  krill::ReadBuffer buffer;
  for (const auto& probe : probes) {
    bool mayExist = false;
    expectDamageCode(table.KeyMayExist(probe, &mayExist));
    it->Seek(probe);
    if (it->Valid()) it->Next();
    it->Find(probe, &buffer);
    if (it->Valid()) (void)it->GetValue();
    expectDamageCode(it->GetStatus());
  }
  table.EvictMemory();
  bool mayExist = false;
  expectDamageCode(table.KeyMayExist(table.Low(), &mayExist));
  return 0;
}
