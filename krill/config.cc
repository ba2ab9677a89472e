// The instance's "config.json": the checksummed whole file (trailer described in
// util/rw_file.cc) whose content is one JSON object, written with 4-space indentation
// and its keys in byte order, holding the 53 persisted settings of Krill::Config under
// their member names:
//
//   strings and booleans          as JSON strings and booleans
//   signed integer members        signed JSON integers
//   unsigned integer members      unsigned JSON integers
//   double members                JSON floating numbers, always finite (JSON has no
//                                 form for the others; Open refuses them)
//   "CommitPointInterval"         whole minutes (held in ms), signed, truncated
//   "KVStorePurgerInterval"       whole minutes (held in s), signed, truncated
//   "WALSyncTime"                 milliseconds, signed
//
// The file is written once, when an instance first opens an empty directory, and only
// read afterwards, so a duration that is not a whole number of minutes comes back
// shortened; no check compares the durations. Earlier releases wrote a floating setting
// that was not finite as null; such a null reads as the setting's default.

#include "krill/config.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>
#include <type_traits>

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

// Every persisted setting but the three durations, under its member's name: the one list
// both directions walk, so a key cannot be written and not read. Config is Krill::Config,
// const when writing.
template <typename Config, typename Visit>
void forEachPlainSetting(Config& c, Visit&& visit) {
  visit("GroupName", c.GroupName);
  visit("ReadOnly", c.ReadOnly);
  visit("Path", c.Path);
  visit("LogLevel", c.LogLevel);
  visit("MaxKVStores", c.MaxKVStores);
  visit("MaxKVStoreLSDBufferSize", c.MaxKVStoreLSDBufferSize);
  visit("LSDFragmentationRatio", c.LSDFragmentationRatio);
  visit("MaxCommitPoints", c.MaxCommitPoints);
  visit("MaxPendingCommitPoints", c.MaxPendingCommitPoints);
  visit("MinValueSize", c.MinValueSize);
  visit("MaxWriteCacheSize", c.MaxWriteCacheSize);
  visit("WALBufferSize", c.WALBufferSize);
  visit("WALSegmentSize", c.WALSegmentSize);
  visit("NumWALBuffers", c.NumWALBuffers);
  visit("EnableWAL", c.EnableWAL);
  visit("UseCompression", c.UseCompression);
  visit("DumpDebugStats", c.DumpDebugStats);
  visit("NumFlushers", c.NumFlushers);
  visit("NumCompactors", c.NumCompactors);
  visit("MemoryQuota", c.MemoryQuota);
  visit("WriteCacheRatio", c.WriteCacheRatio);
  visit("EnableBlockCache", c.EnableBlockCache);
  visit("EnableDirectIO", c.EnableDirectIO);
  visit("EnableLSMTreeVerification", c.EnableLSMTreeVerification);
  visit("OptimizeBloomFilterForMisses", c.OptimizeBloomFilterForMisses);
  visit("EnableDefaultFileStats", c.EnableDefaultFileStats);
  visit("ActivePurgersLimit", c.ActivePurgersLimit);
  visit("EnableUpdateStatusForSet", c.EnableUpdateStatusForSet);
  visit("ExpiryFragThreshold", c.ExpiryFragThreshold);
  visit("TombstoneFragThreshold", c.TombstoneFragThreshold);
  visit("LSMNumMemtables", c.LSMNumMemtables);
  visit("LSMMaxSSTableSize", c.LSMMaxSSTableSize);
  visit("LSMMaxBaseLevelSize", c.LSMMaxBaseLevelSize);
  visit("LSMMaxNumLevel0Tables", c.LSMMaxNumLevel0Tables);
  visit("LSMSizeMultiplierBaseLevel", c.LSMSizeMultiplierBaseLevel);
  visit("EnableLSDSyncQueue", c.EnableLSDSyncQueue);
  visit("KeyTreeBlockSize", c.KeyTreeBlockSize);
  visit("SeqTreeBlockSize", c.SeqTreeBlockSize);
  visit("KeyTreeMaxIndexDepth", c.KeyTreeMaxIndexDepth);
  visit("SeqTreeMaxIndexDepth", c.SeqTreeMaxIndexDepth);
  visit("KeyTreeIndexBlockSize", c.KeyTreeIndexBlockSize);
  visit("SeqTreeIndexBlockSize", c.SeqTreeIndexBlockSize);
  visit("CompactionReadAheadSize", c.CompactionReadAheadSize);
  visit("KeyTreeAlignBlocks", c.KeyTreeAlignBlocks);
  visit("SeqTreeAlignBlocks", c.SeqTreeAlignBlocks);
  visit("LSMLevelSizeMultiplier", c.LSMLevelSizeMultiplier);
  visit("LSMBlockWritesThresholdRatio", c.LSMBlockWritesThresholdRatio);
  visit("LSMNumLevels", c.LSMNumLevels);
  visit("LSDNumLevels", c.LSDNumLevels);
  visit("LocalNumLevels", c.LocalNumLevels);
}

}  // namespace

void to_json(json& j, const Krill::Config& c) {
  j = json::object();
  forEachPlainSetting(c, [&j](const char* key, const auto& member) { j[key] = member; });
  j["CommitPointInterval"] = static_cast<int64_t>(c.CommitPointInterval.count() / kMsPerMinute);
  j["WALSyncTime"] = static_cast<int64_t>(c.WALSyncTime.count());
  j["KVStorePurgerInterval"] = static_cast<int64_t>(c.KVStorePurgerInterval.count() / kSecondsPerMinute);
}

void from_json(const json& j, Krill::Config& c) {
  forEachPlainSetting(c, [&j](const char* key, auto& member) { readKey(j, key, member); });
  c.CommitPointInterval = std::chrono::milliseconds(
      static_cast<int64_t>(readMinutes(j, "CommitPointInterval") * static_cast<uint64_t>(kMsPerMinute)));
  c.WALSyncTime = std::chrono::milliseconds(static_cast<int64_t>(j.at("WALSyncTime").get<uint64_t>()));
  c.KVStorePurgerInterval = std::chrono::seconds(
      static_cast<int64_t>(readMinutes(j, "KVStorePurgerInterval") * static_cast<uint64_t>(kSecondsPerMinute)));
}

Status writeConfigFile(const FileConstructorFunc& fileConstructor, const std::string& path,
                       const Krill::Config& config) {
  // Atomic: every later open rejects a torn file, so a crash here must leave none.
  return WriteFile(fileConstructor, path, json(config).dump(4), true,
                   File::OpenFlag::Create | File::OpenFlag::ReadWrite, WriteMode::Atomic);
}

namespace {

// The key from_json stops at, tried one at a time in its order; empty when every key reads.
std::string firstUnreadableKey(const json& j) {
  Krill::Config scratch;
  std::string failed;
  auto tryKey = [&failed](const char* key, auto&& read) {
    if (!failed.empty()) return;
    try {
      read();
    } catch (const json::exception&) {
      failed = key;
    }
  };
  forEachPlainSetting(scratch, [&](const char* key, auto& member) { tryKey(key, [&] { readKey(j, key, member); }); });
  for (const char* key : {"CommitPointInterval", "WALSyncTime", "KVStorePurgerInterval"}) {
    tryKey(key, [&] { readMinutes(j, key); });
  }
  return failed;
}

}  // namespace

std::pair<Status, Krill::Config> readConfigFile(const FileConstructorFunc& fileConstructor,
                                                const std::string& path,
                                                std::vector<std::string>* defaultedKeys) {
  Krill::Config config;
  auto [readStatus, text] = ReadFile(fileConstructor, path, true);
  if (!readStatus.IsOK()) return {readStatus, config};
  auto parsed = ParseJSON(text);
  if (!parsed.first.IsOK()) return {parsed.first, config};
  json& stored = parsed.second;
  // Earlier releases accepted floating settings that were not finite and wrote them as
  // null. The stored floating settings are never compared at reopen, so the default
  // stands in for such a value.
  if (stored.is_object()) {
    const Krill::Config defaults;
    forEachPlainSetting(defaults, [&](const char* key, const auto& member) {
      if constexpr (std::is_floating_point_v<std::remove_cvref_t<decltype(member)>>) {
        auto entry = stored.find(key);
        if (entry == stored.end() || !entry->is_null()) return;
        *entry = member;
        if (defaultedKeys) defaultedKeys->push_back(key);
      }
    });
  }
  try {
    from_json(stored, config);
  } catch (const std::exception& e) {
    // A key missing or of the wrong type.
    const std::string key = firstUnreadableKey(stored);
    return {Status(Status::Corruption, "Invalid Krill config file " + path + ": " +
                                           (key.empty() ? "" : "setting " + key + ": ") + e.what()),
            config};
  }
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

namespace {

// Invalid, naming the setting, when a count is below 1.
template <typename T>
Status requireAtLeastOne(std::string_view name, T value) {
  if (value >= 1) return Status();
  return Status(Status::Invalid,
                fmt::format("Krill Config Validation: {} must be at least 1, got {}", name, value));
}

// A floating setting and the closed range in which it means something.
struct FloatingRange {
  std::string_view name;
  double Krill::Config::*member;
  double low;
  double high;
  std::string_view text;
};

constexpr double kUnbounded = std::numeric_limits<double>::max();

constexpr std::array<FloatingRange, 5> kFloatingRanges{{
    // The level above the bottom targets this share of the bottom level, a size that
    // must stay below the bottom's; 0 or less turns the rule off.
    {"LSDFragmentationRatio", &Krill::Config::LSDFragmentationRatio, -kUnbounded, 1, "at most 1"},
    // The budget's share kept from the block cache; beyond 0 to 1 the cache's share
    // would be negative or larger than the budget.
    {"WriteCacheRatio", &Krill::Config::WriteCacheRatio, 0, 1, "from 0 to 1"},
    // Compared with a table's share of expired items or of tombstones: any number works.
    {"ExpiryFragThreshold", &Krill::Config::ExpiryFragThreshold, -kUnbounded, kUnbounded, ""},
    {"TombstoneFragThreshold", &Krill::Config::TombstoneFragThreshold, -kUnbounded, kUnbounded, ""},
    // A write stalls while level 0 is above this ratio, which no compaction brings below 0.
    {"LSMBlockWritesThresholdRatio", &Krill::Config::LSMBlockWritesThresholdRatio, 0, kUnbounded, "not below 0"},
}};

}  // namespace

Status validateConfig(const Krill::Config& config) {
  if (config.Path.empty()) return Status(Status::Invalid, "Krill::Config Path is empty");
  // Queues without workers never run the first flush, so a close waits for it forever.
  if (Status s = requireAtLeastOne("NumFlushers", config.NumFlushers); !s.IsOK()) return s;
  if (Status s = requireAtLeastOne("NumCompactors", config.NumCompactors); !s.IsOK()) return s;
  // The write budget is divided among a tree's memory tables.
  if (Status s = requireAtLeastOne("LSMNumMemtables", config.LSMNumMemtables); !s.IsOK()) return s;
  // A tree without levels has nowhere to put its first flushed table.
  if (Status s = requireAtLeastOne("LSMNumLevels", config.LSMNumLevels); !s.IsOK()) return s;
  if (Status s = requireAtLeastOne("LSDNumLevels", config.LSDNumLevels); !s.IsOK()) return s;
  if (Status s = requireAtLeastOne("LocalNumLevels", config.LocalNumLevels); !s.IsOK()) return s;
  // Level targets divide by the fan-out.
  if (config.LSMLevelSizeMultiplier == 0) {
    return Status(Status::Invalid, "Krill Config Validation: LSMLevelSizeMultiplier must not be 0");
  }
  for (const FloatingRange& range : kFloatingRanges) {
    const double value = config.*range.member;
    // NaN fails both comparisons; infinities fail the finite test. Neither can be written
    // to "config.json", which has no form for them.
    if (std::isfinite(value) && value >= range.low && value <= range.high) continue;
    return Status(Status::Invalid, fmt::format("Krill Config Validation: {} must be a finite number{}{}, got {}",
                                               range.name, range.text.empty() ? "" : " ", range.text, value));
  }
  return Status();
}

}  // namespace krill
