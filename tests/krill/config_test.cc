/*
 * Checks how Krill::Config is persisted and checked. It covers the JSON conversion both ways, the
 * config file with its checksum trailer, verifyConfig (which refuses changes to layout settings
 * between a stored and a running configuration) and validateConfig (which refuses unusable
 * values). The table returned by settings() drives most cases: each row names a persisted key, the
 * JSON kind it must be written as, its default and a changed value. withChanged, changedConfig and
 * with build the configurations the cases compare. kLayoutKeys lists, in check order, the keys
 * verifyConfig must refuse.
 */
#include "krill/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/fault_file.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"
#include "util/common.h"
#include "util/file_impl.h"
#include "util/rw_file.h"

namespace krill {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The JSON type a setting must be written as. hasKind maps each kind to an nlohmann::json
// predicate, and Signed excludes unsigned integers, so a member written as unsigned fails a Signed
// row.
enum class Kind { String, Bool, Signed, Unsigned, Float };

// Every persisted setting: its key, the JSON type it is written as, the value a default
// configuration writes, and a different value (durations in whole minutes).
struct Setting {
  const char* key;
  Kind kind;
  // defaultValue must equal what json(Krill::Config()) writes for the key, and changedValue what
  // json(changedConfig()) writes. WALSyncTime is the one duration kept in milliseconds (250 for
  // 250ms).
  json defaultValue;
  json changedValue;
};

// Built once on first call and returned by reference. The rows are in byte order of their keys,
// which is the order nlohmann::json's default object keeps, so "KVStorePurgerInterval" sorts
// before "KeyTreeAlignBlocks".
const std::vector<Setting>& settings() {
  // 53 rows. WritesExactlyThePersistedSettingsWithTheirTypes asserts that count, so a new
  // persisted member needs a row here and a line in changedConfig.
  static const std::vector<Setting> all = {
      {"ActivePurgersLimit", Kind::Unsigned, 4, 7},
      {"CommitPointInterval", Kind::Signed, 2, 3},
      {"CompactionReadAheadSize", Kind::Unsigned, 131072, 262144},
      {"DumpDebugStats", Kind::Bool, false, true},
      {"EnableBlockCache", Kind::Bool, false, true},
      {"EnableDefaultFileStats", Kind::Bool, false, true},
      {"EnableDirectIO", Kind::Bool, false, true},
      {"EnableLSDSyncQueue", Kind::Bool, true, false},
      {"EnableLSMTreeVerification", Kind::Bool, false, true},
      {"EnableUpdateStatusForSet", Kind::Bool, true, false},
      {"EnableWAL", Kind::Bool, true, false},
      {"ExpiryFragThreshold", Kind::Float, 0.25, 0.5},
      {"GroupName", Kind::String, "default", "other"},
      {"KVStorePurgerInterval", Kind::Signed, 60, 5},
      {"KeyTreeAlignBlocks", Kind::Bool, false, true},
      {"KeyTreeBlockSize", Kind::Unsigned, 4096, 8192},
      {"KeyTreeIndexBlockSize", Kind::Unsigned, 4096, 16384},
      {"KeyTreeMaxIndexDepth", Kind::Unsigned, 3, 4},
      {"LSDFragmentationRatio", Kind::Float, 0.25, 0.125},
      {"LSDNumLevels", Kind::Signed, 5, 6},
      {"LSMBlockWritesThresholdRatio", Kind::Float, 8.0, 4.0},
      {"LSMLevelSizeMultiplier", Kind::Signed, 10, 8},
      {"LSMMaxBaseLevelSize", Kind::Unsigned, 4194304, 8388608},
      {"LSMMaxNumLevel0Tables", Kind::Unsigned, 16, 12},
      {"LSMMaxSSTableSize", Kind::Unsigned, 2097152, 1048576},
      {"LSMNumLevels", Kind::Signed, 5, 7},
      {"LSMNumMemtables", Kind::Unsigned, 2, 3},
      {"LSMSizeMultiplierBaseLevel", Kind::Signed, 1, 2},
      {"LocalNumLevels", Kind::Signed, 3, 4},
      {"LogLevel", Kind::String, "debug", "warn"},
      {"MaxCommitPoints", Kind::Signed, 5, 9},
      {"MaxKVStoreLSDBufferSize", Kind::Signed, 8192, 4096},
      {"MaxKVStores", Kind::Unsigned, 1024, 64},
      {"MaxPendingCommitPoints", Kind::Unsigned, 2, 3},
      {"MaxWriteCacheSize", Kind::Unsigned, 67108864, 33554432},
      {"MemoryQuota", Kind::Unsigned, 67108864, 134217728},
      {"MinValueSize", Kind::Signed, 32, 64},
      {"NumCompactors", Kind::Signed, 4, 2},
      {"NumFlushers", Kind::Signed, 4, 3},
      {"NumWALBuffers", Kind::Signed, 1, 4},
      {"OptimizeBloomFilterForMisses", Kind::Bool, true, false},
      {"Path", Kind::String, "", "/data/krill"},
      {"ReadOnly", Kind::Bool, false, true},
      {"SeqTreeAlignBlocks", Kind::Bool, false, true},
      {"SeqTreeBlockSize", Kind::Unsigned, 4096, 32768},
      {"SeqTreeIndexBlockSize", Kind::Unsigned, 4096, 2048},
      {"SeqTreeMaxIndexDepth", Kind::Unsigned, 3, 2},
      {"TombstoneFragThreshold", Kind::Float, 0.25, 0.75},
      {"UseCompression", Kind::Bool, true, false},
      {"WALBufferSize", Kind::Unsigned, 2097152, 1048576},
      {"WALSegmentSize", Kind::Unsigned, 67108864, 33554432},
      {"WALSyncTime", Kind::Signed, 0, 250},
      {"WriteCacheRatio", Kind::Float, 0.2, 0.4},
  };
  return all;
}

// The settings an instance refuses to see changed at reopen, in the order it checks them.
const std::vector<std::string> kLayoutKeys = {
    "MaxKVStores",           "WALSegmentSize",        "EnableWAL",          "UseCompression",
    "EnableUpdateStatusForSet", "EnableLSDSyncQueue", "KeyTreeBlockSize",   "SeqTreeBlockSize",
    "KeyTreeIndexBlockSize", "SeqTreeIndexBlockSize", "KeyTreeAlignBlocks", "SeqTreeAlignBlocks",
    "LSMNumLevels",          "LSDNumLevels",          "LocalNumLevels",
};

// Builds the object the table predicts for the defaults (changed false) or for changedConfig
// (changed true). Object keys sort themselves, so comparing it with json(config) does not depend
// on row order.
json jsonOf(const std::vector<Setting>& table, bool changed) {
  json j = json::object();
  for (const Setting& s : table) j[s.key] = changed ? s.changedValue : s.defaultValue;
  return j;
}

// The defaults with the given keys set to their changed values.
Krill::Config withChanged(const std::vector<std::string>& keys) {
  // Starts from the full JSON of the defaults, because from_json throws out_of_range on any
  // missing key. A key absent from the table is never set, so a misspelt key silently yields plain
  // defaults.
  json j = json(Krill::Config());
  for (const Setting& s : settings()) {
    for (const std::string& key : keys) {
      if (key == s.key) j[key] = s.changedValue;
    }
  }
  Krill::Config config;
  // Going through from_json gives the changed values the same conversion a file read does, e.g.
  // CommitPointInterval 3 becomes 3 minutes.
  from_json(j, config);
  return config;
}

// Every persisted member set in code to the changed value of the table above.
Krill::Config changedConfig() {
  // Must stay in step with the changedValue column, which
  // WritesExactlyThePersistedSettingsWithTheirTypes compares key by key. 3min is written as 3,
  // 5min as 5 and 250ms as 250.
  Krill::Config c;
  c.GroupName = "other";
  c.ReadOnly = true;
  c.Path = "/data/krill";
  c.LogLevel = "warn";
  c.MaxKVStores = 64;
  c.MaxKVStoreLSDBufferSize = 4096;
  c.LSDFragmentationRatio = 0.125;
  c.MaxCommitPoints = 9;
  c.CommitPointInterval = 3min;
  c.MaxPendingCommitPoints = 3;
  c.MinValueSize = 64;
  c.MaxWriteCacheSize = 33554432;
  c.WALBufferSize = 1048576;
  c.WALSegmentSize = 33554432;
  c.NumWALBuffers = 4;
  c.EnableWAL = false;
  c.UseCompression = false;
  c.DumpDebugStats = true;
  c.NumFlushers = 3;
  c.NumCompactors = 2;
  c.MemoryQuota = 134217728;
  c.WriteCacheRatio = 0.4;
  c.EnableBlockCache = true;
  c.EnableDirectIO = true;
  c.EnableLSMTreeVerification = true;
  c.OptimizeBloomFilterForMisses = false;
  c.WALSyncTime = 250ms;
  c.EnableDefaultFileStats = true;
  c.KVStorePurgerInterval = 5min;
  c.ActivePurgersLimit = 7;
  c.EnableUpdateStatusForSet = false;
  c.ExpiryFragThreshold = 0.5;
  c.TombstoneFragThreshold = 0.75;
  c.LSMNumMemtables = 3;
  c.LSMMaxSSTableSize = 1048576;
  c.LSMMaxBaseLevelSize = 8388608;
  c.LSMMaxNumLevel0Tables = 12;
  c.LSMSizeMultiplierBaseLevel = 2;
  c.EnableLSDSyncQueue = false;
  c.KeyTreeBlockSize = 8192;
  c.SeqTreeBlockSize = 32768;
  c.KeyTreeMaxIndexDepth = 4;
  c.SeqTreeMaxIndexDepth = 2;
  c.KeyTreeIndexBlockSize = 16384;
  c.SeqTreeIndexBlockSize = 2048;
  c.CompactionReadAheadSize = 262144;
  c.KeyTreeAlignBlocks = true;
  c.SeqTreeAlignBlocks = true;
  c.LSMLevelSizeMultiplier = 8;
  c.LSMBlockWritesThresholdRatio = 4.0;
  c.LSMNumLevels = 7;
  c.LSDNumLevels = 6;
  c.LocalNumLevels = 4;
  return c;
}

// The defaults with set applied to them.
template <typename Set>
Krill::Config with(Set set) {
  // Set is any callable taking a Krill::Config&, so each case table entry can build its
  // configuration in one expression from a generic lambda.
  Krill::Config c;
  set(c);
  return c;
}

bool hasKind(const json& v, Kind kind) {
  switch (kind) {
    case Kind::String: return v.is_string();
    case Kind::Bool: return v.is_boolean();
    // is_number_integer also holds for unsigned values, so the second test is needed to tell a
    // member written from a signed type from one written from an unsigned type.
    case Kind::Signed: return v.is_number_integer() && !v.is_number_unsigned();
    case Kind::Unsigned: return v.is_number_unsigned();
    case Kind::Float: return v.is_number_float();
  }
  // Reached only for a value outside the enumerators.
  return false;
}

// The count is checked on both sides: 53 table rows, and 53 keys in the written object, so a key
// missing from to_json and an extra key both fail.
TEST(ConfigJsonTest, WritesExactlyThePersistedSettingsWithTheirTypes) {
  ASSERT_EQ(settings().size(), 53u);
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "defaults");
    json j = changed ? json(changedConfig()) : json(Krill::Config());
    EXPECT_EQ(j, jsonOf(settings(), changed));
    std::set<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.insert(key);
    EXPECT_EQ(keys.size(), 53u);
    for (const Setting& s : settings()) {
      ASSERT_TRUE(j.contains(s.key)) << s.key;
      // type_name names the JSON type actually written, e.g. "string" where a number was expected.
      EXPECT_TRUE(hasKind(j[s.key], s.kind)) << s.key << " written as " << j[s.key].type_name();
    }
  }
}

TEST(ConfigJsonTest, RoundTripThroughText) {
  for (const Krill::Config& original : {Krill::Config(), changedConfig()}) {
    // dump(4) gives the same indented text the config file holds, so this round trip exercises the
    // parser on that layout.
    auto [status, parsed] = ParseJSON(json(original).dump(4));
    ASSERT_TRUE(status.IsOK()) << status;
    Krill::Config back;
    from_json(parsed, back);
    EXPECT_EQ(json(back), json(original));
    // The members are compared directly because JSON equality alone cannot show a unit lost on
    // reading: 3min written as 3 must come back as 180000ms, not 3ms.
    EXPECT_EQ(back.CommitPointInterval, original.CommitPointInterval);
    EXPECT_EQ(back.KVStorePurgerInterval, original.KVStorePurgerInterval);
    EXPECT_EQ(back.WALSyncTime, original.WALSyncTime);
  }
}

// Changing one key at a time shows each key is read into its own member and no other.
TEST(ConfigJsonTest, ReadsEachKeyIntoItsOwnSetting) {
  for (const Setting& s : settings()) {
    json j = json(Krill::Config());
    // Only this one key differs from the defaults. If from_json read it into the wrong member,
    // json(config) would differ from j at two keys.
    j[s.key] = s.changedValue;
    Krill::Config config;
    from_json(j, config);
    EXPECT_EQ(json(config), j) << s.key;
  }
}

// from_json touches only the persisted members. The logger and callbacks already in config
// survive, and an unknown key such as SomethingNewer is skipped instead of throwing.
TEST(ConfigJsonTest, ReadingKeepsLoggerAndCallbacksAndIgnoresExtraKeys) {
  auto logger = std::make_shared<spdlog::logger>("host");
  Krill::Config config;
  config.ExternalSpdLogger = logger;
  config.GetSeqNum = [](const Slice&) { return uint64_t{42}; };
  json j = json(changedConfig());
  j["SomethingNewer"] = 1;
  from_json(j, config);
  EXPECT_EQ(config.ExternalSpdLogger, logger);
  ASSERT_TRUE(config.GetSeqNum);
  EXPECT_EQ(config.GetSeqNum(Slice()), 42u);
  // 64 comes from changedConfig, showing that the JSON was really read despite the extra key.
  EXPECT_EQ(config.MaxKVStores, 64);
}

// Each key is checked twice: erased, which gives out_of_range, and set to a value of another JSON
// type, which gives type_error.
TEST(ConfigJsonTest, MissingKeyOrWrongTypeThrows) {
  for (const Setting& s : settings()) {
    json missing = json(Krill::Config());
    missing.erase(s.key);
    Krill::Config config;
    EXPECT_THROW(from_json(missing, config), json::out_of_range) << s.key;

    json wrong = json(Krill::Config());
    // String settings get the number 7 and every other kind gets the string "7", so the value's
    // type always differs from the expected one.
    wrong[s.key] = s.kind == Kind::String ? json(7) : json("7");
    EXPECT_THROW(from_json(wrong, config), json::type_error) << s.key;
  }
}

// CommitPointInterval and KVStorePurgerInterval are stored in whole minutes, cut down on writing:
// 90000ms is 1.5 minutes, stored as 1 and read back as 60000ms, and 59999ms is stored as 0. The
// purger default 3600s is stored as 60. WALSyncTime keeps milliseconds: 1500ms is stored as 1500.
TEST(ConfigJsonTest, DurationsAreStoredInTheirUnits) {
  struct Case {
    const char* name;
    Krill::Config config;
    const char* key;
    int64_t stored;
    std::chrono::milliseconds readBack;
  };
  const std::vector<Case> cases = {
      {"default commit interval", Krill::Config(), "CommitPointInterval", 2, 120000ms},
      {"commit interval 90 s", with([](auto& c) { c.CommitPointInterval = 90000ms; }), "CommitPointInterval", 1,
       60000ms},
      {"commit interval under a minute", with([](auto& c) { c.CommitPointInterval = 59999ms; }),
       "CommitPointInterval", 0, 0ms},
      {"default purger interval", Krill::Config(), "KVStorePurgerInterval", 60, 3600s},
      {"purger interval 90 s", with([](auto& c) { c.KVStorePurgerInterval = 90s; }), "KVStorePurgerInterval", 1,
       60s},
      {"purger interval 59 s", with([](auto& c) { c.KVStorePurgerInterval = 59s; }), "KVStorePurgerInterval", 0,
       0s},
      {"default log sync time", Krill::Config(), "WALSyncTime", 0, 0ms},
      {"log sync time 1.5 s", with([](auto& c) { c.WALSyncTime = 1500ms; }), "WALSyncTime", 1500, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = json(c.config);
    EXPECT_EQ(j[c.key], c.stored);
    auto [status, parsed] = ParseJSON(j.dump());
    ASSERT_TRUE(status.IsOK()) << status;
    Krill::Config back;
    from_json(parsed, back);
    std::string key = c.key;
    // Picks the member by key name, since each case holds its key as text.
    std::chrono::milliseconds held = key == "CommitPointInterval"     ? back.CommitPointInterval
                                     : key == "KVStorePurgerInterval" ? back.KVStorePurgerInterval
                                                                      : back.WALSyncTime;
    EXPECT_EQ(held, c.readBack);
  }
}

TEST(ConfigJsonTest, ToStringIsOneCompactLineInKeyOrder) {
  std::string line = Krill::Config().ToString();
  // rfind at position 0 is a prefix test. The first two keys in byte order open the line, with the
  // interval in minutes (2).
  EXPECT_EQ(line.rfind("{\"ActivePurgersLimit\":4,\"CommitPointInterval\":2,", 0), 0u) << line;
  // No space or newline anywhere, so ToString is a compact dump with no indent.
  EXPECT_EQ(line.find_first_of(" \n"), std::string::npos) << line;
  auto [status, parsed] = ParseJSON(line);
  ASSERT_TRUE(status.IsOK()) << status;
  EXPECT_EQ(parsed, json(Krill::Config()));
}

// The source is destroyed before the copy's hook runs, so the copy must hold its own
// std::function. calls still lives in this frame.
TEST(ConfigJsonTest, CopyClonesCallbacksAndSharesLogger) {
  auto logger = std::make_shared<spdlog::logger>("host");
  auto source = std::make_unique<Krill::Config>(changedConfig());
  source->ExternalSpdLogger = logger;
  int calls = 0;
  source->TaskSetupHook = [&calls] { calls++; };
  Krill::Config copy(*source);
  source.reset();
  copy.TaskSetupHook();
  EXPECT_EQ(calls, 1);
  // The shared_ptr compares equal, so both configurations point at the one logger object.
  EXPECT_EQ(copy.ExternalSpdLogger, logger);
  EXPECT_EQ(json(copy), json(changedConfig()));
}

class ConfigFileTest : public ::testing::Test {
 protected:
  // A fresh temporary directory per test, so each case starts without a config file.
  std::string path() const { return dir.File(kConfigFileName); }

  test::TempDir dir;
  FileConstructorFunc basic = DefaultFileConstructor;
};

TEST_F(ConfigFileTest, IndentedJsonWithChecksumTrailer) {
  ASSERT_TRUE(writeConfigFile(basic, path(), changedConfig()).IsOK());
  std::string image = test::ReadRawFile(path());
  std::string text = json(changedConfig()).dump(4);
  // The file is the dump(4) text followed by 12 bytes. The last eight are the fixed literal
  // checked next; the four before them are not checked here.
  ASSERT_EQ(image.size(), text.size() + 12);
  EXPECT_EQ(image.substr(0, text.size()), text);
  EXPECT_EQ(image.substr(text.size() + 4), "MUSKCEGC");
  // fileHasChecksum accepts the whole image as written.
  EXPECT_TRUE(fileHasChecksum(image).first);
  // The file text starts with the changed values: 7 purgers and a commit interval of 3 (minutes),
  // indented by four spaces.
  EXPECT_EQ(text.rfind("{\n    \"ActivePurgersLimit\": 7,\n    \"CommitPointInterval\": 3,", 0), 0u) << text;

  auto [status, back] = readConfigFile(basic, path());
  ASSERT_TRUE(status.IsOK()) << status;
  EXPECT_EQ(json(back), json(changedConfig()));
}

TEST_F(ConfigFileTest, DamagedFilesAreRefused) {
  ASSERT_TRUE(writeConfigFile(basic, path(), Krill::Config()).IsOK());
  const std::string good = test::ReadRawFile(path());
  std::string flipped = good;
  // One bit flipped in the JSON text, so the trailer no longer matches the content.
  flipped[10] ^= 0x01;

  struct Case {
    const char* name;
    std::string image;
    int32_t code;
  };
  // All three cases are Corruption: a bit flipped under the checksum, the text with no trailer,
  // and a file with no bytes at all.
  const std::vector<Case> cases = {
      {"content changed under its checksum", flipped, Status::Corruption},
      {"trailer cut off", good.substr(0, good.size() - 12), Status::Corruption},
      {"empty file", "", Status::Corruption},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteRawFile(path(), c.image);
    auto [status, config] = readConfigFile(basic, path());
    EXPECT_EQ(status.ErrorCode(), c.code) << status;
  }

  // Checksummed but not JSON: the parser's refusal.
  ASSERT_TRUE(WriteFile(basic, path(), "{\"MaxKVStores\":", true, File::OpenFlag::Create | File::OpenFlag::ReadWrite)
                  .IsOK());
  // A parse failure is reported as Invalid, distinct from the Corruption of a trailer that does
  // not match.
  EXPECT_EQ(readConfigFile(basic, path()).first.ErrorCode(), Status::Invalid);

  test::TempDir empty;
  // A fresh directory holds no config file; only a non-OK status is required, not a particular
  // code.
  EXPECT_FALSE(readConfigFile(basic, empty.File(kConfigFileName)).first.IsOK());
}

// The out_of_range that from_json throws for a missing key comes back as a Corruption status
// naming both the file path and the key.
TEST_F(ConfigFileTest, FileMissingAKeyIsCorruption) {
  json j = json(Krill::Config());
  j.erase("LocalNumLevels");
  ASSERT_TRUE(WriteFile(basic, path(), j.dump(4), true, File::OpenFlag::Create | File::OpenFlag::ReadWrite).IsOK());
  Status s = readConfigFile(basic, path()).first;
  EXPECT_EQ(s.ErrorCode(), Status::Corruption) << s;
  EXPECT_NE(s.Message().find("Invalid Krill config file " + path() + ": "), std::string::npos) << s;
  EXPECT_NE(s.Message().find("LocalNumLevels"), std::string::npos) << s;
}

TEST_F(ConfigFileTest, FailedWriteIsReturned) {
  auto injector = std::make_shared<test::FaultInjector>();
  // Only the first write fails, which is enough for writeConfigFile to return IOError and leave no
  // file at the path.
  injector->FailNth(test::FaultInjector::Op::Write, 1);
  Status s = writeConfigFile(test::FaultFileConstructor(injector), path(), Krill::Config());
  EXPECT_EQ(s.ErrorCode(), Status::IOError) << s;
  EXPECT_FALSE(Exists(path()));
}

// Each persisted setting changed alone: the layout settings are refused with the stored
// value as expected and the running one as actual, every other one is accepted.
TEST(VerifyConfigTest, EachSettingChangedAlone) {
  // The stored side is the defaults, so the message's Expected value is the default and its Actual
  // value is the changed one. Both are printed as JSON dumps, e.g. "EnableWAL Expected true Actual
  // false".
  const Krill::Config stored;
  for (const Setting& s : settings()) {
    SCOPED_TRACE(s.key);
    Status status = verifyConfig(stored, withChanged({s.key}));
    bool layout = std::find(kLayoutKeys.begin(), kLayoutKeys.end(), s.key) != kLayoutKeys.end();
    if (layout) {
      EXPECT_EQ(status.ErrorCode(), Status::Invalid);
      EXPECT_EQ(status.Message(), std::string("Krill Config Validation: ") + s.key + " Expected " +
                                      s.defaultValue.dump() + " Actual " + s.changedValue.dump());
    } else {
      EXPECT_TRUE(status.IsOK()) << status;
    }
  }
}

// None of these members is persisted, so verifyConfig compares none of them.
TEST(VerifyConfigTest, CallbacksAndLoggerMayChange) {
  Krill::Config running;
  running.ExternalSpdLogger = std::make_shared<spdlog::logger>("host");
  running.Comparator = [](const Slice&, const Slice&) { return 0; };
  running.MakeCompactionCallback = [] { return std::unique_ptr<Krill::CompactionCallback>(); };
  running.TaskSetupHook = [] {};
  running.MemoryUsageCallback = [](size_t, bool) {};
  running.FileConstructor = DefaultFileConstructor;
  running.GetSeqNum = [](const Slice&) { return uint64_t{1}; };
  running.GetExpiryTime = [](const Slice&) { return uint64_t{1}; };
  running.IsTombstone = [](const Slice&) { return true; };
  running.IsValueSeparable = [](const Slice&) { return true; };
  EXPECT_TRUE(verifyConfig(Krill::Config(), running).IsOK());
}

// With the i-th and every later layout setting changed, the i-th is named.
TEST(VerifyConfigTest, FirstDifferenceInCheckOrderIsNamed) {
  ASSERT_EQ(kLayoutKeys.size(), 15u);
  for (size_t i = 0; i < kLayoutKeys.size(); i++) {
    // Changes keys i through 14 together. Only the first difference in verifyConfig's own order is
    // named: at i = 13, LSDNumLevels and LocalNumLevels both differ and LSDNumLevels must be
    // named.
    std::vector<std::string> changed(kLayoutKeys.begin() + static_cast<std::ptrdiff_t>(i), kLayoutKeys.end());
    Status status = verifyConfig(Krill::Config(), withChanged(changed));
    EXPECT_EQ(status.Message().rfind("Krill Config Validation: " + kLayoutKeys[i] + " Expected ", 0), 0u) << status;
  }
}

// String() puts the code's name, "Invalid: ", before the message and gives just "OK" on success.
TEST(VerifyConfigTest, MessagesAsTheHostSeesThem) {
  struct Case {
    const char* name;
    Krill::Config stored;
    Krill::Config running;
    const char* text;
  };
  // 32u << 20 is 33554432, half the default segment size. In "two changed", MaxKVStores comes
  // first in check order, so it is the key named. LocalNumLevels -1 prints signed, and the uint64
  // maximum prints in full.
  const std::vector<Case> cases = {
      {"segment size", Krill::Config(), with([](auto& c) { c.WALSegmentSize = 32u << 20; }),
       "Invalid: Krill Config Validation: WALSegmentSize Expected 67108864 Actual 33554432"},
      {"compression", Krill::Config(), with([](auto& c) { c.UseCompression = false; }),
       "Invalid: Krill Config Validation: UseCompression Expected true Actual false"},
      {"sync queue", with([](auto& c) { c.EnableLSDSyncQueue = false; }), Krill::Config(),
       "Invalid: Krill Config Validation: EnableLSDSyncQueue Expected false Actual true"},
      {"two changed", Krill::Config(), with([](auto& c) {
         c.MaxKVStores = 16;
         c.LocalNumLevels = 2;
       }),
       "Invalid: Krill Config Validation: MaxKVStores Expected 1024 Actual 16"},
      {"signed levels", Krill::Config(), with([](auto& c) { c.LocalNumLevels = -1; }),
       "Invalid: Krill Config Validation: LocalNumLevels Expected 3 Actual -1"},
      {"full 64-bit size", Krill::Config(),
       with([](auto& c) { c.KeyTreeBlockSize = std::numeric_limits<uint64_t>::max(); }),
       "Invalid: Krill Config Validation: KeyTreeBlockSize Expected 4096 Actual 18446744073709551615"},
      {"unchanged", changedConfig(), changedConfig(), "OK"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifyConfig(c.stored, c.running).String(), c.text) << c.name;
  }
}

// The stored copy is what comes back from the file, not the object that wrote it.
TEST_F(ConfigFileTest, VerifyAgainstTheStoredFile) {
  // The stored side is the copy read back from the file, not the object that wrote it.
  ASSERT_TRUE(writeConfigFile(basic, path(), Krill::Config()).IsOK());
  auto [status, stored] = readConfigFile(basic, path());
  ASSERT_TRUE(status.IsOK()) << status;
  Krill::Config running;
  running.MemoryQuota = 1 << 20;
  running.NumFlushers = 1;
  running.LogLevel = "info";
  // Memory, flusher and log-level changes are not layout settings, so they are accepted.
  EXPECT_TRUE(verifyConfig(stored, running).IsOK());
  running.LSDNumLevels = 4;
  // LSDNumLevels is a layout setting: 5 stored, 4 running.
  EXPECT_EQ(verifyConfig(stored, running).Message(), "Krill Config Validation: LSDNumLevels Expected 5 Actual 4");
}

// Each count must be at least 1 and is printed signed when it is not. The fan-out must not be 0.
// LSMBlockWritesThresholdRatio may be 0 but not negative.
TEST(ValidateConfigTest, RefusesSettingsWithoutWorkersMemoryTablesOrLevels) {
  struct Case {
    const char* name;
    Krill::Config config;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"defaults", Krill::Config(), "OK"},
      {"no path", Krill::Config(), "Invalid: Krill::Config Path is empty"},
      {"one of each", with([](auto& c) {
         c.NumFlushers = 1;
         c.NumCompactors = 1;
         c.LSMNumMemtables = 1;
       }),
       "OK"},
      {"no flushers", with([](auto& c) { c.NumFlushers = 0; }),
       "Invalid: Krill Config Validation: NumFlushers must be at least 1, got 0"},
      {"negative flushers", with([](auto& c) { c.NumFlushers = -2; }),
       "Invalid: Krill Config Validation: NumFlushers must be at least 1, got -2"},
      {"no compactors", with([](auto& c) { c.NumCompactors = 0; }),
       "Invalid: Krill Config Validation: NumCompactors must be at least 1, got 0"},
      {"no memory tables", with([](auto& c) { c.LSMNumMemtables = 0; }),
       "Invalid: Krill Config Validation: LSMNumMemtables must be at least 1, got 0"},
      {"one level each", with([](auto& c) {
         c.LSMNumLevels = 1;
         c.LSDNumLevels = 1;
         c.LocalNumLevels = 1;
       }),
       "OK"},
      {"no key-index levels", with([](auto& c) { c.LSMNumLevels = 0; }),
       "Invalid: Krill Config Validation: LSMNumLevels must be at least 1, got 0"},
      {"negative key-index levels", with([](auto& c) { c.LSMNumLevels = -1; }),
       "Invalid: Krill Config Validation: LSMNumLevels must be at least 1, got -1"},
      {"no sequence-index levels", with([](auto& c) { c.LSDNumLevels = 0; }),
       "Invalid: Krill Config Validation: LSDNumLevels must be at least 1, got 0"},
      {"negative local-index levels", with([](auto& c) { c.LocalNumLevels = -3; }),
       "Invalid: Krill Config Validation: LocalNumLevels must be at least 1, got -3"},
      {"no level fan-out", with([](auto& c) { c.LSMLevelSizeMultiplier = 0; }),
       "Invalid: Krill Config Validation: LSMLevelSizeMultiplier must not be 0"},
      {"writes never stall below level 0 empty", with([](auto& c) { c.LSMBlockWritesThresholdRatio = 0; }), "OK"},
      {"writes always stall", with([](auto& c) { c.LSMBlockWritesThresholdRatio = -1; }),
       "Invalid: Krill Config Validation: LSMBlockWritesThresholdRatio must be a finite number not below 0, got -1"},
  };
  for (const Case& c : cases) {
    // Every instance needs a directory; the defaults name none.
    Krill::Config config = c.config;
    // Only the "no path" case keeps the empty default path; every other case gets one, so it fails
    // only on its own setting.
    if (std::string_view(c.name) != "no path") config.Path = "/krill";
    EXPECT_EQ(validateConfig(config).String(), c.text) << c.name;
  }
}

// kMax is the largest finite double; -kMax, the most negative finite double, is used alongside it.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();

// Every floating setting against the values that cannot be written as JSON numbers and
// against the edges of its range. A refused one is named with its range.
TEST(ValidateConfigTest, FloatingSettingsMustBeFiniteAndInRange) {
  // member points at the double that is set. range is the text after "finite number" in the
  // refusal; it is empty for the two thresholds that accept any finite value.
  struct Case {
    const char* key;
    double Krill::Config::*member;
    std::vector<double> accepted;
    std::vector<double> refused;
    const char* range;
  };
  const std::vector<Case> cases = {
      {"LSDFragmentationRatio", &Krill::Config::LSDFragmentationRatio, {-kMax, -1, 0, 0.5, 1}, {1.5, kMax}, " at most 1"},
      {"WriteCacheRatio", &Krill::Config::WriteCacheRatio, {0, 0.2, 1}, {-0.1, 1.5, -kMax, kMax}, " from 0 to 1"},
      {"ExpiryFragThreshold", &Krill::Config::ExpiryFragThreshold, {-kMax, -1, 0, 2, kMax}, {}, ""},
      {"TombstoneFragThreshold", &Krill::Config::TombstoneFragThreshold, {-kMax, -1, 0, 2, kMax}, {}, ""},
      {"LSMBlockWritesThresholdRatio", &Krill::Config::LSMBlockWritesThresholdRatio, {0, 8, kMax}, {-1, -kMax},
       " not below 0"},
  };
  for (const Case& c : cases) {
    std::vector<double> refused = c.refused;
    // Infinity, negative infinity and NaN are added to every refused list, since JSON has no
    // number for them.
    refused.insert(refused.end(), {kInf, -kInf, kNaN});
    for (double value : c.accepted) {
      Krill::Config config;
      config.Path = "/krill";
      config.*c.member = value;
      EXPECT_TRUE(validateConfig(config).IsOK()) << c.key << " " << value;
    }
    for (double value : refused) {
      Krill::Config config;
      config.Path = "/krill";
      config.*c.member = value;
      // The expected text is built with the same fmt call on the same value, so how each double is
      // spelt is not pinned here, only the message layout.
      EXPECT_EQ(validateConfig(config).String(), fmt::format("Invalid: Krill Config Validation: {} must be a finite "
                                                             "number{}, got {}",
                                                             c.key, c.range, value));
    }
  }
}

// Whatever validates is written as it is held: every numeric setting at the edges of its
// type (and beyond what its member holds, which the JSON conversion cuts), written and
// read back, gives the same settings and no null. The durations compare in their stored
// whole units.
TEST_F(ConfigFileTest, EverySettingThatValidatesReadsBackAsWritten) {
  // Values past int32 and up to the uint64 maximum reach members that cannot hold them. At most 32
  // integer settings by 8 values and 5 floating ones by 12 values, i.e. 316 tries, reach the
  // write, so the bound of 200 below needs most of them to validate.
  const std::vector<json> integers = {0,
                                      1,
                                      -1,
                                      std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max(),
                                      std::numeric_limits<int64_t>::min(),
                                      std::numeric_limits<int64_t>::max(),
                                      std::numeric_limits<uint64_t>::max()};
  const std::vector<json> floats = {0.0, -0.0, 0.1, 1.0, -1.0, 2.0, kMax, -kMax,
                                    std::numeric_limits<double>::denorm_min(), kInf, -kInf, kNaN};
  size_t written = 0;
  for (const Setting& s : settings()) {
    if (s.kind == Kind::String || s.kind == Kind::Bool) continue;
    for (const json& value : s.kind == Kind::Float ? floats : integers) {
      SCOPED_TRACE(std::string(s.key) + " = " + value.dump());
      json j = json(Krill::Config());
      j[s.key] = value;
      Krill::Config held;
      from_json(j, held);
      // Set after reading, because the empty default path would otherwise fail validation.
      held.Path = "/krill";
      // Settings refused elsewhere for what they would do, not for how they are stored.
      if (!validateConfig(held).IsOK()) continue;
      ASSERT_TRUE(writeConfigFile(basic, path(), held).IsOK());
      auto [status, back] = readConfigFile(basic, path());
      ASSERT_TRUE(status.IsOK()) << status;
      auto [textStatus, text] = ReadFile(basic, path(), true);
      ASSERT_TRUE(textStatus.IsOK()) << textStatus;
      // nlohmann::json writes NaN and infinities as null, so a validated value must never produce
      // that text.
      EXPECT_EQ(text.find("null"), std::string::npos) << text;
      EXPECT_EQ(json(back), json(held));
      if (s.kind == Kind::Float) {
        // The dumped text is compared as well because JSON equality treats -0.0 and 0.0 as equal,
        // while the dumps differ in the sign.
        EXPECT_EQ(json(back)[s.key].dump(), json(held)[s.key].dump());
      }
      ++written;
      // Removed so that each round's write starts with no file present.
      std::filesystem::remove(path());
    }
  }
  EXPECT_GT(written, 200u);
}

// A file written when floating settings that were not finite were accepted holds null
// for them: each is read as its default and reported. Any other value of the wrong kind
// is refused, naming the file and the key.
TEST_F(ConfigFileTest, NullFloatingSettingsReadAsDefaultsOtherWrongValuesAreNamed) {
  // Listed in byte order, so the sorted list of defaulted keys compares directly with this vector.
  const std::vector<std::string> floatingKeys = {"ExpiryFragThreshold", "LSDFragmentationRatio",
                                                 "LSMBlockWritesThresholdRatio", "TombstoneFragThreshold",
                                                 "WriteCacheRatio"};
  // Written with the checksum, so readConfigFile gets past the trailer check and reaches the
  // setting values.
  auto store = [&](const json& j) {
    std::filesystem::remove(path());
    ASSERT_TRUE(
        WriteFile(basic, path(), j.dump(4), true, File::OpenFlag::Create | File::OpenFlag::ReadWrite).IsOK());
  };
  for (const std::string& key : floatingKeys) {
    json j = json(changedConfig());
    j[key] = nullptr;
    store(j);
    std::vector<std::string> defaulted;
    // The third argument collects the keys that were read as their defaults.
    auto [status, back] = readConfigFile(basic, path(), &defaulted);
    ASSERT_TRUE(status.IsOK()) << status;
    EXPECT_EQ(defaulted, std::vector<std::string>{key});
    json expected = json(changedConfig());
    // Expected: every changed value except the nulled key, which is back at its default.
    expected[key] = json(Krill::Config())[key];
    EXPECT_EQ(json(back), expected) << key;
  }
  json allNull = json(Krill::Config());
  for (const std::string& key : floatingKeys) allNull[key] = nullptr;
  store(allNull);
  std::vector<std::string> defaulted;
  auto [status, back] = readConfigFile(basic, path(), &defaulted);
  ASSERT_TRUE(status.IsOK()) << status;
  // Sorted because the order in which defaulted keys are reported is not pinned.
  std::sort(defaulted.begin(), defaulted.end());
  EXPECT_EQ(defaulted, floatingKeys);
  EXPECT_EQ(json(back), json(Krill::Config()));

  struct Refused {
    const char* key;
    json value;
  };
  // null is a fallback only for floating settings. Null for an integer, bool, string or duration
  // key, and a floating or duration value given as text, are refused as Corruption naming the file
  // and the setting.
  const std::vector<Refused> refused = {
      {"MaxKVStores", nullptr}, {"UseCompression", nullptr}, {"GroupName", nullptr},
      {"WriteCacheRatio", "0.2"}, {"WALSyncTime", nullptr},  {"KVStorePurgerInterval", "60"},
  };
  for (const Refused& r : refused) {
    json j = json(Krill::Config());
    j[r.key] = r.value;
    store(j);
    Status s = readConfigFile(basic, path()).first;
    EXPECT_EQ(s.ErrorCode(), Status::Corruption) << r.key;
    EXPECT_EQ(s.Message().rfind("Invalid Krill config file " + path() + ": setting " + r.key + ": ", 0), 0u) << s;
  }
}

}  // namespace
}  // namespace krill
