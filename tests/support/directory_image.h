#pragma once

// Everything a directory holds, to compare before and after code that must not change
// it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace krill::test {

// Relative path of every entry below `root` to "dir" for a directory, or "file:" and
// the file's bytes.
inline std::map<std::string, std::string> DirectoryTreeImage(const std::string& root) {
  std::map<std::string, std::string> image;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      image[name] = "dir";
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    image[name] = "file:" + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return image;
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
