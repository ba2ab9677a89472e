#pragma once

// Everything a directory holds, to compare before and after code that must not change
// it, or to put files back as they were.

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "support/raw_file.h"

namespace krill::test {

// Every entry below `root` by its path relative to `root`: a file with its bytes, a
// directory with a trailing '/' and no bytes. Empty when `root` does not exist.
inline std::map<std::string, std::string> DirectoryImage(const std::string& root) {
  std::map<std::string, std::string> image;
  std::error_code missing;
  std::filesystem::recursive_directory_iterator entries(root, missing);
  if (missing) return image;
  for (const auto& entry : entries) {
    const std::string name = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      image[name + "/"] = "";
    } else {
      image[name] = ReadRawFile(entry.path().string());
    }
  }
  return image;
}

// Makes `root` hold exactly `image`: entries it lacks are removed, the others written
// back as they were.
inline void PutDirectoryImage(const std::string& root, const std::map<std::string, std::string>& image) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  for (const auto& [name, bytes] : image) {
    const std::filesystem::path path = std::filesystem::path(root) / name;
    if (name.ends_with('/')) {
      std::filesystem::create_directories(path);
    } else {
      std::filesystem::create_directories(path.parent_path());
      WriteRawFile(path.string(), bytes);
    }
  }
}

// The entries of `after` that differ from `before`, one per line, for a failure message.
inline std::string ImageDifference(const std::map<std::string, std::string>& before,
                                   const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, content] : before) {
    auto found = after.find(name);
    if (found == after.end()) {
      out += "removed " + name + "\n";
    } else if (found->second != content) {
      out += "changed " + name + "\n";
    }
  }
  for (const auto& [name, content] : after) {
    if (!before.contains(name)) out += "created " + name + "\n";
  }
  return out;
}

}  // namespace krill::test
