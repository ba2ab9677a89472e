#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "libkrill/file.h"
#include "libkrill/status.h"

namespace krill {

// The magic that ends a checksummed whole file.
inline constexpr char CHECKSUM[] = "MUSKCEGC";

// Writes `data` as the whole content of `path` (truncating what was there), followed by
// the checksum trailer when `checksum` is set, syncs it and, when the file is new, syncs
// its directory so that the entry survives a power cut. On failure a file this call
// created is removed; a file or directory that existed before is left alone.
Status WriteFile(const FileConstructorFunc& fileConstructor, const std::string& path, const std::string& data,
                 bool checksum, int flags);

// Reads the whole file. With `verify` a missing trailer or a wrong checksum is
// Corruption. The content comes back without the trailer whenever one is present.
std::pair<Status, std::string> ReadFile(const FileConstructorFunc& fileConstructor, const std::string& path,
                                        bool verify);

// {true, stored crc} when the image ends with a checksum trailer, {false, 0} otherwise.
std::pair<bool, uint32_t> fileHasChecksum(const std::string& image);

}  // namespace krill
