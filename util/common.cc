/*
 * Helpers for joining paths, checking and removing filesystem entries, and parsing JSON into a
 * Status rather than letting the library's exception escape.
 */
#include "util/common.h"

#include <sys/stat.h>

#include "platform/io.h"

namespace krill {

std::string JoinPath(std::initializer_list<std::string> parts) {
  std::string out;
  // Empty before the first part, so {"a","b"} gives "a/b" and no parts give an empty string.
  const char* separator = "";
  for (const auto& part : parts) {
    out += separator;
    out += part;
    separator = "/";
  }
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void RemoveAll(const std::string& path) {
  if (Exists(path)) qx::io::rmrf(path);
}

std::pair<Status, nlohmann::json> ParseJSON(const std::string& text) {
  try {
    return {Status(), nlohmann::json::parse(text)};
  } catch (const nlohmann::json::exception& e) {
    return {Status(Status::Invalid, std::string("Unable to json parse:") + e.what() + " '" + text + "'"),
            nlohmann::json()};
  }
}

}  // namespace krill
