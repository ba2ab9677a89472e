// Arbitrary bytes as a table file: opening, scanning, seeking and probing it must never
// crash, and every failure must be reported as Corruption or IOError.
//
// Byte 0 picks the options: bit 0 versioned key order, bit 1 block cache, bit 2 data
// blocks cached, bit 3 damage a real table instead of taking the bytes as the file.
// Without bit 3 the rest of the input is the file. With it, a table is written (bit 4:
// compressed, bit 5: bloom filter, byte 1: how many items) with blocks small enough for
// several index levels, and the rest of the input is a list of 3-byte edits (u16
// position, xor mask), so the search starts from a sound file and reaches every layer.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lsm/block_cache.h"
#include "lsm/mvcc.h"
#include "lsm/sstable.h"
#include "lsm/sstable_writer.h"

namespace {

// The scratch directory lives as long as the process and is removed at its exit.
class ScratchDir {
 public:
  ScratchDir() {
    // Memory-backed when available: the writer syncs every table it closes.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    dir = base + "/krill_fuzz_sstable_XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    file = dir + "/sstable.1.data";
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string dir;
  std::string file;
};

const std::string& scratchPath() {
  static ScratchDir scratch;
  return scratch.file;
}

std::string versionedKey(int n) {
  std::string key;
  krill::AppendVersionedKey(&key, "key" + std::to_string(1000 + n), 7, krill::Operation::Update);
  return key;
}

// The table's bytes, or empty when writing failed.
std::string damagedTable(const krill::SSTableConfig& base, uint8_t options, const uint8_t* data, size_t size) {
  std::filesystem::remove(base.Path);
  krill::SSTableConfig config = base;
  config.UseCompression = (options & 16) != 0;
  config.EnableBloomFilter = (options & 32) != 0;
  config.DataBlockSize = 64;
  config.IndexBlockSize = 64;
  config.MaxIndexDepth = 3;
  int items = size > 0 ? data[0] : 0;
  {
    krill::SSTableWriter writer(config);
    krill::Status s = writer.Init();
    for (int i = 0; s.IsOK() && i < items; ++i) s = writer.AddKV(versionedKey(i), "value" + std::to_string(i), true);
    if (s.IsOK()) s = writer.Close();
    if (!s.IsOK()) return "";
  }
  std::ifstream in(config.Path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at = 1; at + 3 <= size && !bytes.empty(); at += 3) {
    size_t position = (static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8) % bytes.size();
    bytes[position] = static_cast<char>(bytes[position] ^ data[at + 2]);
  }
  return bytes;
}

void expectDamageCode(const krill::Status& s) {
  if (!s.IsOK() && s.ErrorCode() != krill::Status::Corruption && s.ErrorCode() != krill::Status::IOError) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Per run, so that nothing outlives the run and looks like a leak to the fuzzer.
  krill::BlockCache cache(1 << 20);
  const uint8_t options = data[0];
  krill::SSTableConfig config;
  config.Path = scratchPath();
  config.TableID = 1;
  if (options & 1) {
    config.Comparator = krill::KeyVersionCompare(krill::compareSlice);
    config.IndexComparator = krill::KeyOnlyCompare(krill::compareSlice);
    config.KeyHash = krill::mvccKeyHash;
  }
  std::string bytes = (options & 8) ? damagedTable(config, options, data + 1, size - 1)
                                    : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    std::ofstream out(scratchPath(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
