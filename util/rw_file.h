#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "libkrill/file.h"
#include "libkrill/status.h"

namespace krill {

// The magic that ends a checksummed whole file.
inline constexpr char CHECKSUM[] = "MUSKCEGC";

// How WriteFile puts the file at its path.
enum class WriteMode {
  // Written under its own name. A crash part-way leaves a torn file: only for files
  // whose readers cope with one (numbered state files, where the newest unreadable one
  // is skipped).
  InPlace,
  // Written whole under the temporary name TempPathFor(path) in the same directory,
  // synced, renamed over `path`, then the directory synced: a crash leaves either no
  // file at `path` or the whole file, and at most a temporary file beside it.
  Atomic,
};

// Writes `data` as the whole content of `path` (truncating what was there), followed by
// the checksum trailer when `checksum` is set, syncs it and, when the file is new, syncs
// its directory so that the entry survives a power cut. On failure a file this call
// created is removed (in Atomic mode, the temporary file too); a file or directory that
// existed before is left alone.
Status WriteFile(const FileConstructorFunc& fileConstructor, const std::string& path, const std::string& data,
                 bool checksum, int flags, WriteMode mode = WriteMode::InPlace);

// The temporary name an Atomic WriteFile of `path` writes first: "<path>.tmp".
std::string TempPathFor(const std::string& path);

// Removes the temporary file that a crash during an Atomic WriteFile of `path` left
// behind; nothing when there is none. Best effort: a temporary that cannot be removed
// is overwritten by the next Atomic write of `path`, and no reader looks at it.
void RemoveTempFile(const std::string& path);

// Reads the whole file. With `verify` a missing trailer or a wrong checksum is
// Corruption. The content comes back without the trailer whenever one is present.
std::pair<Status, std::string> ReadFile(const FileConstructorFunc& fileConstructor, const std::string& path,
                                        bool verify);

// {true, stored crc} when the image ends with a checksum trailer, {false, 0} otherwise.
std::pair<bool, uint32_t> fileHasChecksum(const std::string& image);

}  // namespace krill
