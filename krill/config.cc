// The instance's "config.json": the checksummed whole file (trailer described in
// util/rw_file.cc) whose content is one JSON object, written with 4-space indentation
// and its keys in byte order, holding the 53 persisted settings of Krill::Config under
// their member names:
//
//   strings and booleans          as JSON strings and booleans
//   signed integer members        signed JSON integers
//   unsigned integer members      unsigned JSON integers
//   double members                JSON floating numbers
//   "CommitPointInterval"         whole minutes (held in ms), signed, truncated
//   "KVStorePurgerInterval"       whole minutes (held in s), signed, truncated
//   "WALSyncTime"                 milliseconds, signed
//
// The file is written once, when an instance first opens an empty directory, and only
// read afterwards, so a duration that is not a whole number of minutes comes back
// shortened; no check compares the durations.

#include "krill/config.h"

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "util/common.h"
#include "util/rw_file.h"

namespace krill {

using nlohmann::json;

Krill::Config::Config() = default;
Krill::Config::Config(const Config& other) = default;
Krill::Config& Krill::Config::operator=(const Config& other) = default;
Krill::Config::~Config() = default;

std::string Krill::Config::ToString() const { return json(*this).dump(); }

namespace {

constexpr int64_t kMsPerMinute = 60000;
constexpr int64_t kSecondsPerMinute = 60;

template <typename T>
void readKey(const json& j, const char* key, T& out) {
  j.at(key).get_to(out);
}

// The stored durations are read as unsigned and scaled back to their held unit.
uint64_t readMinutes(const json& j, const char* key) { return j.at(key).get<uint64_t>(); }

}  // namespace

void to_json(json& j, const Krill::Config& c) {
  j = json{
      {"GroupName", c.GroupName},
      {"ReadOnly", c.ReadOnly},
      {"Path", c.Path},
      {"LogLevel", c.LogLevel},
      {"MaxKVStores", c.MaxKVStores},
      {"MaxKVStoreLSDBufferSize", c.MaxKVStoreLSDBufferSize},
      {"LSDFragmentationRatio", c.LSDFragmentationRatio},
      {"MaxCommitPoints", c.MaxCommitPoints},
      {"CommitPointInterval", static_cast<int64_t>(c.CommitPointInterval.count() / kMsPerMinute)},
      {"MaxPendingCommitPoints", c.MaxPendingCommitPoints},
      {"MinValueSize", c.MinValueSize},
      {"MaxWriteCacheSize", c.MaxWriteCacheSize},
      {"WALBufferSize", c.WALBufferSize},
      {"WALSegmentSize", c.WALSegmentSize},
      {"NumWALBuffers", c.NumWALBuffers},
      {"EnableWAL", c.EnableWAL},
      {"UseCompression", c.UseCompression},
      {"DumpDebugStats", c.DumpDebugStats},
      {"NumFlushers", c.NumFlushers},
      {"NumCompactors", c.NumCompactors},
      {"MemoryQuota", c.MemoryQuota},
      {"WriteCacheRatio", c.WriteCacheRatio},
      {"EnableBlockCache", c.EnableBlockCache},
      {"EnableDirectIO", c.EnableDirectIO},
      {"EnableLSMTreeVerification", c.EnableLSMTreeVerification},
      {"OptimizeBloomFilterForMisses", c.OptimizeBloomFilterForMisses},
      {"WALSyncTime", static_cast<int64_t>(c.WALSyncTime.count())},
      {"EnableDefaultFileStats", c.EnableDefaultFileStats},
      {"KVStorePurgerInterval", static_cast<int64_t>(c.KVStorePurgerInterval.count() / kSecondsPerMinute)},
      {"ActivePurgersLimit", c.ActivePurgersLimit},
      {"EnableUpdateStatusForSet", c.EnableUpdateStatusForSet},
      {"ExpiryFragThreshold", c.ExpiryFragThreshold},
      {"TombstoneFragThreshold", c.TombstoneFragThreshold},
      {"LSMNumMemtables", c.LSMNumMemtables},
      {"LSMMaxSSTableSize", c.LSMMaxSSTableSize},
      {"LSMMaxBaseLevelSize", c.LSMMaxBaseLevelSize},
      {"LSMMaxNumLevel0Tables", c.LSMMaxNumLevel0Tables},
      {"LSMSizeMultiplierBaseLevel", c.LSMSizeMultiplierBaseLevel},
      {"EnableLSDSyncQueue", c.EnableLSDSyncQueue},
      {"KeyTreeBlockSize", c.KeyTreeBlockSize},
      {"SeqTreeBlockSize", c.SeqTreeBlockSize},
      {"KeyTreeMaxIndexDepth", c.KeyTreeMaxIndexDepth},
      {"SeqTreeMaxIndexDepth", c.SeqTreeMaxIndexDepth},
      {"KeyTreeIndexBlockSize", c.KeyTreeIndexBlockSize},
      {"SeqTreeIndexBlockSize", c.SeqTreeIndexBlockSize},
      {"CompactionReadAheadSize", c.CompactionReadAheadSize},
      {"KeyTreeAlignBlocks", c.KeyTreeAlignBlocks},
      {"SeqTreeAlignBlocks", c.SeqTreeAlignBlocks},
      {"LSMLevelSizeMultiplier", c.LSMLevelSizeMultiplier},
      {"LSMBlockWritesThresholdRatio", c.LSMBlockWritesThresholdRatio},
      {"LSMNumLevels", c.LSMNumLevels},
      {"LSDNumLevels", c.LSDNumLevels},
      {"LocalNumLevels", c.LocalNumLevels},
  };
}

void from_json(const json& j, Krill::Config& c) {
  readKey(j, "GroupName", c.GroupName);
  readKey(j, "ReadOnly", c.ReadOnly);
  readKey(j, "Path", c.Path);
  readKey(j, "LogLevel", c.LogLevel);
  readKey(j, "MaxKVStores", c.MaxKVStores);
  readKey(j, "MaxKVStoreLSDBufferSize", c.MaxKVStoreLSDBufferSize);
  readKey(j, "LSDFragmentationRatio", c.LSDFragmentationRatio);
  readKey(j, "MaxCommitPoints", c.MaxCommitPoints);
  c.CommitPointInterval = std::chrono::milliseconds(
      static_cast<int64_t>(readMinutes(j, "CommitPointInterval") * static_cast<uint64_t>(kMsPerMinute)));
  readKey(j, "MaxPendingCommitPoints", c.MaxPendingCommitPoints);
  readKey(j, "MinValueSize", c.MinValueSize);
  readKey(j, "MaxWriteCacheSize", c.MaxWriteCacheSize);
  readKey(j, "WALBufferSize", c.WALBufferSize);
  readKey(j, "WALSegmentSize", c.WALSegmentSize);
  readKey(j, "NumWALBuffers", c.NumWALBuffers);
  readKey(j, "EnableWAL", c.EnableWAL);
  readKey(j, "UseCompression", c.UseCompression);
  readKey(j, "DumpDebugStats", c.DumpDebugStats);
  readKey(j, "NumFlushers", c.NumFlushers);
  readKey(j, "NumCompactors", c.NumCompactors);
  readKey(j, "MemoryQuota", c.MemoryQuota);
  readKey(j, "WriteCacheRatio", c.WriteCacheRatio);
  readKey(j, "EnableBlockCache", c.EnableBlockCache);
  readKey(j, "EnableDirectIO", c.EnableDirectIO);
  readKey(j, "EnableLSMTreeVerification", c.EnableLSMTreeVerification);
  readKey(j, "OptimizeBloomFilterForMisses", c.OptimizeBloomFilterForMisses);
  c.WALSyncTime = std::chrono::milliseconds(static_cast<int64_t>(j.at("WALSyncTime").get<uint64_t>()));
  readKey(j, "EnableDefaultFileStats", c.EnableDefaultFileStats);
  c.KVStorePurgerInterval = std::chrono::seconds(
      static_cast<int64_t>(readMinutes(j, "KVStorePurgerInterval") * static_cast<uint64_t>(kSecondsPerMinute)));
  readKey(j, "ActivePurgersLimit", c.ActivePurgersLimit);
  readKey(j, "EnableUpdateStatusForSet", c.EnableUpdateStatusForSet);
  readKey(j, "ExpiryFragThreshold", c.ExpiryFragThreshold);
  readKey(j, "TombstoneFragThreshold", c.TombstoneFragThreshold);
  readKey(j, "LSMNumMemtables", c.LSMNumMemtables);
  readKey(j, "LSMMaxSSTableSize", c.LSMMaxSSTableSize);
  readKey(j, "LSMMaxBaseLevelSize", c.LSMMaxBaseLevelSize);
  readKey(j, "LSMMaxNumLevel0Tables", c.LSMMaxNumLevel0Tables);
  readKey(j, "LSMSizeMultiplierBaseLevel", c.LSMSizeMultiplierBaseLevel);
  readKey(j, "EnableLSDSyncQueue", c.EnableLSDSyncQueue);
  readKey(j, "KeyTreeBlockSize", c.KeyTreeBlockSize);
  readKey(j, "SeqTreeBlockSize", c.SeqTreeBlockSize);
  readKey(j, "KeyTreeMaxIndexDepth", c.KeyTreeMaxIndexDepth);
  readKey(j, "SeqTreeMaxIndexDepth", c.SeqTreeMaxIndexDepth);
  readKey(j, "KeyTreeIndexBlockSize", c.KeyTreeIndexBlockSize);
  readKey(j, "SeqTreeIndexBlockSize", c.SeqTreeIndexBlockSize);
  readKey(j, "CompactionReadAheadSize", c.CompactionReadAheadSize);
  readKey(j, "KeyTreeAlignBlocks", c.KeyTreeAlignBlocks);
  readKey(j, "SeqTreeAlignBlocks", c.SeqTreeAlignBlocks);
  readKey(j, "LSMLevelSizeMultiplier", c.LSMLevelSizeMultiplier);
  readKey(j, "LSMBlockWritesThresholdRatio", c.LSMBlockWritesThresholdRatio);
  readKey(j, "LSMNumLevels", c.LSMNumLevels);
  readKey(j, "LSDNumLevels", c.LSDNumLevels);
  readKey(j, "LocalNumLevels", c.LocalNumLevels);
}

Status writeConfigFile(const FileConstructorFunc& fileConstructor, const std::string& path,
                       const Krill::Config& config) {
  // Atomic: every later open rejects a torn file, so a crash here must leave none.
  return WriteFile(fileConstructor, path, json(config).dump(4), true,
                   File::OpenFlag::Create | File::OpenFlag::ReadWrite, WriteMode::Atomic);
}

std::pair<Status, Krill::Config> readConfigFile(const FileConstructorFunc& fileConstructor,
                                                const std::string& path) {
  Krill::Config config;
  auto [readStatus, text] = ReadFile(fileConstructor, path, true);
  if (!readStatus.IsOK()) return {readStatus, config};
  auto [parseStatus, stored] = ParseJSON(text);
  if (!parseStatus.IsOK()) return {parseStatus, config};
  from_json(stored, config);
  return {Status(), config};
}

namespace {

std::string valueText(bool v) { return v ? "true" : "false"; }

template <typename T>
std::string valueText(T v) {
  return std::to_string(v);
}

// One setting that must not change between opens, rendered for comparison and message.
struct LayoutSetting {
  std::string_view name;
  std::string (*render)(const Krill::Config&);
};

template <auto Member>
std::string renderMember(const Krill::Config& c) {
  return valueText(c.*Member);
}

// Settings that decide what the files of the instance mean, in the order they are checked.
constexpr std::array<LayoutSetting, 15> kLayoutSettings{{
    {"MaxKVStores", renderMember<&Krill::Config::MaxKVStores>},
    {"WALSegmentSize", renderMember<&Krill::Config::WALSegmentSize>},
    {"EnableWAL", renderMember<&Krill::Config::EnableWAL>},
    {"UseCompression", renderMember<&Krill::Config::UseCompression>},
    {"EnableUpdateStatusForSet", renderMember<&Krill::Config::EnableUpdateStatusForSet>},
    {"EnableLSDSyncQueue", renderMember<&Krill::Config::EnableLSDSyncQueue>},
    {"KeyTreeBlockSize", renderMember<&Krill::Config::KeyTreeBlockSize>},
    {"SeqTreeBlockSize", renderMember<&Krill::Config::SeqTreeBlockSize>},
    {"KeyTreeIndexBlockSize", renderMember<&Krill::Config::KeyTreeIndexBlockSize>},
    {"SeqTreeIndexBlockSize", renderMember<&Krill::Config::SeqTreeIndexBlockSize>},
    {"KeyTreeAlignBlocks", renderMember<&Krill::Config::KeyTreeAlignBlocks>},
    {"SeqTreeAlignBlocks", renderMember<&Krill::Config::SeqTreeAlignBlocks>},
    {"LSMNumLevels", renderMember<&Krill::Config::LSMNumLevels>},
    {"LSDNumLevels", renderMember<&Krill::Config::LSDNumLevels>},
    {"LocalNumLevels", renderMember<&Krill::Config::LocalNumLevels>},
}};

}  // namespace

Status verifyConfig(const Krill::Config& stored, const Krill::Config& running) {
  for (const LayoutSetting& setting : kLayoutSettings) {
    std::string expected = setting.render(stored);
    std::string actual = setting.render(running);
    if (expected != actual) {
      return Status(Status::Invalid,
                    fmt::format("Krill Config Validation: {} Expected {} Actual {}", setting.name, expected, actual));
    }
  }
  return Status();
}

Status validateConfig(const Krill::Config& config) {
  // Queues without workers never run the first flush, so a close waits for it forever.
  if (config.NumFlushers < 1) {
    return Status(Status::Invalid,
                  fmt::format("Krill Config Validation: NumFlushers must be at least 1, got {}", config.NumFlushers));
  }
  if (config.NumCompactors < 1) {
    return Status(Status::Invalid, fmt::format("Krill Config Validation: NumCompactors must be at least 1, got {}",
                                               config.NumCompactors));
  }
  // The write budget is divided among a tree's memory tables.
  if (config.LSMNumMemtables < 1) {
    return Status(Status::Invalid, fmt::format("Krill Config Validation: LSMNumMemtables must be at least 1, got {}",
                                               config.LSMNumMemtables));
  }
  return Status();
}

}  // namespace krill
