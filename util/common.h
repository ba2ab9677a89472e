#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "libkrill/slice.h"
#include "libkrill/status.h"

namespace krill {

// The parts joined with "/" between neighbours, without normalisation.
std::string JoinPath(std::initializer_list<std::string> parts);

// True when stat() of the path succeeds.
bool Exists(const std::string& path);

// Removes a file or a whole directory tree when the path exists; a missing path is not
// an error. A std::system_error from the removal passes through.
void RemoveAll(const std::string& path);

// Parses the whole text. Never throws for bad input: a parse error gives Invalid
// "Unable to json parse:<library text> '<input>'" and a null value.
std::pair<Status, nlohmann::json> ParseJSON(const std::string& text);

// MurmurHash3_x86_32 of the key with the engine's seed 0x1234567.
void MurmurHash(const Slice& key, uint32_t* out);

}  // namespace krill
