#pragma once

// The persisted form of Krill::Config ("config.json" in the data directory) and the
// checks an instance makes of its configuration when it opens.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "libkrill/file.h"
#include "libkrill/krill.h"
#include "libkrill/status.h"

namespace krill {

// Name of the instance's configuration file inside its data directory.
inline constexpr char kConfigFileName[] = "config.json";

// An object of the 53 persisted settings, each under its member's name. Signed members
// become signed integers, unsigned ones unsigned integers. CommitPointInterval and
// KVStorePurgerInterval are written as whole minutes (truncated), WALSyncTime as ms.
void to_json(nlohmann::json& j, const Krill::Config& config);

// Reads all 53 keys into `config`; the host logger and the callbacks keep what they
// hold. A missing key or a value of the wrong JSON type throws the JSON library's
// exception. Integers are cut to the member's width; extra keys are ignored.
void from_json(const nlohmann::json& j, Krill::Config& config);

// Writes to_json of `config`, indented by 4 spaces, with the checksum trailer, through
// a temporary file renamed over `path`: a crash leaves no file or the whole file.
Status writeConfigFile(const FileConstructorFunc& fileConstructor, const std::string& path,
                       const Krill::Config& config);

// Reads a file written by writeConfigFile into a default-constructed configuration.
// A damaged file gives the Status of the read or the parse; a file missing a key or
// holding a value of the wrong type gives Corruption naming the file and the key.
// A floating setting stored as null (how a value that was not finite got written) is
// read as its default, and its key is added to `defaultedKeys` when that is given.
std::pair<Status, Krill::Config> readConfigFile(const FileConstructorFunc& fileConstructor,
                                                const std::string& path,
                                                std::vector<std::string>* defaultedKeys = nullptr);

// Compares the settings that fix the on-disk layout, in a fixed order, and stops at the
// first difference: Invalid "Krill Config Validation: <key> Expected <stored> Actual
// <running>". Every other setting may change between opens.
Status verifyConfig(const Krill::Config& stored, const Krill::Config& running);

// Refuses settings that would leave the instance dividing by zero, waiting forever or
// with trees of no levels, and settings that "config.json" could not hold as they are:
// an empty Path; NumFlushers, NumCompactors, LSMNumMemtables, LSMNumLevels,
// LSDNumLevels and LocalNumLevels below 1; an LSMLevelSizeMultiplier of 0; a floating
// setting that is not a finite number in its range (LSDFragmentationRatio at most 1,
// WriteCacheRatio from 0 to 1, LSMBlockWritesThresholdRatio from 0). Invalid names the setting.
Status validateConfig(const Krill::Config& config);

}  // namespace krill
