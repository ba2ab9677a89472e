/*
 * Tests the JSON form of LSMTreeConfig. nonDefaultConfig sets every persisted member to a chosen
 * value. The tests then check three things: that EncodeJSON writes exactly the persisted keys with
 * the right JSON kinds, that DecodeJSON brings those members back through a text round trip while
 * unpersisted members keep their defaults, and that DecodeJSON throws when any key is missing or
 * has the wrong kind.
 */
#include "lsm/lsm_tree_config.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace krill {
namespace {

// The exact key set EncodeJSON must write. The decode test removes or retypes each of these in
// turn.
const std::set<std::string> kPersistedKeys = {
    "BlockWritesThresholdRatio", "EnableBloomFilter", "EnableCompactVerification", "InitMeta",
    "InitWALOffset", "LevelSizeMultiplier", "MaxBaseLevelSize", "MaxConcurrentCompactions",
    "MaxMemtableSize", "MaxNumLevel0Tables", "MaxPersistentSnapshots", "MaxSSTableSize",
    "NumLevels", "NumMemtables", "Path", "SSTableDataBlockSize",
    "SizeMultiplierBaseLevel", "UID", "UseCompression"};

LSMTreeConfig nonDefaultConfig() {
  LSMTreeConfig config;
  config.Path = "/data/kvstore-1/rev-000000001/keyIndex";
  config.InitWALOffset = {7, 8192};
  config.InitMeta = "1500";
  config.UID = "kvstore-1-keyIndex";
  config.MaxMemtableSize = 11;
  config.NumMemtables = 3;
  config.MaxSSTableSize = 12;
  config.MaxBaseLevelSize = 13;
  config.MaxNumLevel0Tables = 14;
  // A negative value makes the encoding keep a signed integer rather than an unsigned one.
  config.SizeMultiplierBaseLevel = -2;
  config.SSTableDataBlockSize = 15;
  config.EnableBloomFilter = false;
  config.LevelSizeMultiplier = 16;
  // A fraction shows that the value stays a float through the round trip.
  config.BlockWritesThresholdRatio = 2.5;
  config.NumLevels = 7;
  config.UseCompression = false;
  config.MaxConcurrentCompactions = 9;
  config.EnableCompactVerification = false;
  config.MaxPersistentSnapshots = 17;
  return config;
}

TEST(LSMTreeConfigTest, EncodesExactlyThePersistedKeysWithTheirKinds) {
  nlohmann::json j = nonDefaultConfig().EncodeJSON();
  std::set<std::string> keys;
  for (auto& [key, value] : j.items()) keys.insert(key);
  EXPECT_EQ(keys, kPersistedKeys);

  EXPECT_TRUE(j["Path"].is_string());
  EXPECT_EQ(j["InitWALOffset"], (nlohmann::json{{"SegID", 7}, {"SegOffset", 8192}}));
  EXPECT_TRUE(j["MaxMemtableSize"].is_number_unsigned());
  EXPECT_TRUE(j["SizeMultiplierBaseLevel"].is_number_integer());
  EXPECT_EQ(j["SizeMultiplierBaseLevel"], -2);
  EXPECT_TRUE(j["BlockWritesThresholdRatio"].is_number_float());
  EXPECT_TRUE(j["UseCompression"].is_boolean());
}

TEST(LSMTreeConfigTest, DecodeRestoresThePersistedMembersOnly) {
  LSMTreeConfig original = nonDefaultConfig();
  original.CompactionWaitMicros = 5;  // not persisted
  original.IsLSD = true;              // not persisted

  // Through text, as the file carries it.
  nlohmann::json parsed = nlohmann::json::parse(original.EncodeJSON().dump(4));
  LSMTreeConfig decoded;
  decoded.DecodeJSON(parsed);

  // Comparing the two encodings checks every persisted member in one step.
  EXPECT_EQ(decoded.EncodeJSON(), original.EncodeJSON());
  EXPECT_EQ(decoded.InitWALOffset, original.InitWALOffset);
  EXPECT_EQ(decoded.BlockWritesThresholdRatio, 2.5);
  // Unpersisted members keep the value of a freshly constructed config, not the original's.
  EXPECT_EQ(decoded.CompactionWaitMicros, LSMTreeConfig().CompactionWaitMicros);
  EXPECT_FALSE(decoded.IsLSD);
}

TEST(LSMTreeConfigTest, DecodeRequiresEveryKeyWithItsKind) {
  nlohmann::json full = nonDefaultConfig().EncodeJSON();
  for (const auto& key : kPersistedKeys) {
    SCOPED_TRACE(key);
    nlohmann::json missing = full;
    missing.erase(key);
    LSMTreeConfig config;
    EXPECT_THROW(config.DecodeJSON(missing), nlohmann::json::exception);

    nlohmann::json wrongKind = full;
    // An array matches none of the kinds the keys use (string, object, number, boolean), so it is
    // the wrong kind for every key.
    wrongKind[key] = nlohmann::json::array();
    EXPECT_THROW(config.DecodeJSON(wrongKind), nlohmann::json::exception);
  }
}

}  // namespace
}  // namespace krill
