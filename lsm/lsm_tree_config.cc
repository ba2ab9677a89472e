// The tree's "config.json": one JSON object rendered with its keys in byte order and an
// indentation of 4 spaces, followed by the checksum trailer of util/rw_file.h (crc32c of
// the text, then "MUSKCEGC"). Exactly these 19 keys, all required when read:
//
//   "BlockWritesThresholdRatio"  number (double)
//   "EnableBloomFilter"          boolean
//   "EnableCompactVerification"  boolean
//   "InitMeta"                   string
//   "InitWALOffset"              object {"SegID": unsigned, "SegOffset": unsigned}
//   "LevelSizeMultiplier"        signed integer
//   "MaxBaseLevelSize"           unsigned integer
//   "MaxConcurrentCompactions"   signed integer
//   "MaxMemtableSize"            unsigned integer
//   "MaxNumLevel0Tables"         unsigned integer
//   "MaxPersistentSnapshots"     unsigned integer
//   "MaxSSTableSize"             unsigned integer
//   "NumLevels"                  signed integer
//   "NumMemtables"               unsigned integer
//   "Path"                       string
//   "SSTableDataBlockSize"       unsigned integer
//   "SizeMultiplierBaseLevel"    signed integer
//   "UID"                        string
//   "UseCompression"             boolean
//
// The file is written once, when the tree is first opened, and never rewritten.

#include "lsm/lsm_tree_config.h"

namespace krill {

nlohmann::json LSMTreeConfig::EncodeJSON() const {
  nlohmann::json j;
  j["Path"] = Path;
  j["InitWALOffset"] = InitWALOffset.EncodeJSON();
  j["InitMeta"] = InitMeta;
  j["UID"] = UID;
  j["MaxMemtableSize"] = MaxMemtableSize;
  j["NumMemtables"] = NumMemtables;
  j["MaxSSTableSize"] = MaxSSTableSize;
  j["MaxBaseLevelSize"] = MaxBaseLevelSize;
  j["MaxNumLevel0Tables"] = MaxNumLevel0Tables;
  j["SizeMultiplierBaseLevel"] = SizeMultiplierBaseLevel;
  j["SSTableDataBlockSize"] = SSTableDataBlockSize;
  j["EnableBloomFilter"] = EnableBloomFilter;
  j["LevelSizeMultiplier"] = LevelSizeMultiplier;
  j["BlockWritesThresholdRatio"] = BlockWritesThresholdRatio;
  j["NumLevels"] = NumLevels;
  j["UseCompression"] = UseCompression;
  j["MaxConcurrentCompactions"] = MaxConcurrentCompactions;
  j["EnableCompactVerification"] = EnableCompactVerification;
  j["MaxPersistentSnapshots"] = MaxPersistentSnapshots;
  return j;
}

void LSMTreeConfig::DecodeJSON(const nlohmann::json& j) {
  Path = j.at("Path").get<std::string>();
  nlohmann::json offset = j.at("InitWALOffset");
  InitWALOffset.DecodeJSON(offset);
  InitMeta = j.at("InitMeta").get<std::string>();
  UID = j.at("UID").get<std::string>();
  MaxMemtableSize = j.at("MaxMemtableSize").get<uint64_t>();
  NumMemtables = j.at("NumMemtables").get<uint64_t>();
  MaxSSTableSize = j.at("MaxSSTableSize").get<uint64_t>();
  MaxBaseLevelSize = j.at("MaxBaseLevelSize").get<uint64_t>();
  MaxNumLevel0Tables = j.at("MaxNumLevel0Tables").get<uint64_t>();
  SizeMultiplierBaseLevel = j.at("SizeMultiplierBaseLevel").get<int>();
  SSTableDataBlockSize = j.at("SSTableDataBlockSize").get<uint64_t>();
  EnableBloomFilter = j.at("EnableBloomFilter").get<bool>();
  LevelSizeMultiplier = j.at("LevelSizeMultiplier").get<int>();
  BlockWritesThresholdRatio = j.at("BlockWritesThresholdRatio").get<double>();
  NumLevels = j.at("NumLevels").get<int>();
  UseCompression = j.at("UseCompression").get<bool>();
  MaxConcurrentCompactions = j.at("MaxConcurrentCompactions").get<int>();
  EnableCompactVerification = j.at("EnableCompactVerification").get<bool>();
  MaxPersistentSnapshots = j.at("MaxPersistentSnapshots").get<uint64_t>();
}

}  // namespace krill
