// Kvstore directories on disk: the scan at open (which revision of each kvstore is
// reopened) and the crash-safe removal of a revision directory.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "krill/boundary.h"
#include "krill/krill_impl.h"
#include "platform/io.h"
#include "util/common.h"
#include "util/file_impl.h"

namespace krill {

namespace {

// The number after `prefix` when `name` is exactly the prefix followed by decimal
// digits that fit 32 bits.
bool parseNumberAfter(std::string_view name, std::string_view prefix, uint32_t& out) {
  if (!name.starts_with(prefix)) return false;
  std::string_view digits = name.substr(prefix.size());
  if (digits.empty()) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

bool Krill::Impl::parseKVStoreIDandRevision(const std::string& path, uint16_t& id, uint32_t& revision) const {
  // Only the last two components are the kvstore's: the data directory's own path may
  // hold the same texts.
  uint32_t parsedID = 0;
  uint32_t parsedRevision = 0;
  if (!parseNumberAfter(lastComponent(path), revisionPrefix, parsedRevision)) return false;
  if (!parseNumberAfter(lastComponent(parentOf(path)), kvstorePrefix, parsedID)) return false;
  if (parsedID > std::numeric_limits<uint16_t>::max()) return false;
  id = static_cast<uint16_t>(parsedID);
  revision = parsedRevision;
  return true;
}

std::vector<std::string> Krill::Impl::getKVStoreDirectoryList() {
  std::vector<std::string> result;
  for (const std::string& entry : qx::io::findFilesContaining(config.Path, kvstorePrefix)) {
    const std::string directory = JoinPath({config.Path, qx::io::basename(entry)});
    uint32_t id = 0;
    if (!qx::io::isDirectory(directory) || !parseNumberAfter(lastComponent(directory), kvstorePrefix, id) ||
        id > std::numeric_limits<uint16_t>::max()) {
      logger->SpdLogger->warn("Krill: Skipping {}: not a kvstore directory", directory);
      continue;
    }

    std::vector<std::pair<uint32_t, std::string>> revisions = listRevisionDirectories(directory);
    // A crash inside DeleteKVStore leaves its renamed revision directory behind.
    if (!config.ReadOnly) {
      for (const std::string& leftover : qx::io::findFilesWithPrefix(directory, deletedRevisionPrefix)) {
        openLeftovers.Add(leftover, "Krill: Removing leftover of a deleted kvstore revision " + leftover);
      }
    }
    if (revisions.empty()) {
      // What a DeleteKVStore of the last revision leaves behind.
      if (!config.ReadOnly) openLeftovers.Add(directory, "Krill: Removing empty kvstore directory " + directory);
      continue;
    }
    // Revisions in descending numeric order: the text order of the 9-digit names breaks
    // at 1000000000.
    std::sort(revisions.begin(), revisions.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    result.push_back(revisions.front().second);
    // A read-only instance removes nothing; it never opens them either.
    for (size_t i = 1; i < revisions.size() && !config.ReadOnly; ++i) {
      openLeftovers.Add(revisions[i].second, "Krill: Removing old kvstore revision " + revisions[i].second);
    }
  }
  return result;
}

std::vector<std::pair<uint32_t, std::string>> Krill::Impl::listRevisionDirectories(
    const std::string& kvstoreDirectory) const {
  std::vector<std::pair<uint32_t, std::string>> revisions;
  for (const std::string& entry : qx::io::findFilesContaining(kvstoreDirectory, revisionPrefix)) {
    const std::string revisionPath = JoinPath({kvstoreDirectory, qx::io::basename(entry)});
    uint32_t revision = 0;
    if (!qx::io::isDirectory(revisionPath) ||
        !parseNumberAfter(lastComponent(revisionPath), revisionPrefix, revision)) {
      logger->SpdLogger->warn("Krill: Skipping {}: not a kvstore revision directory", revisionPath);
      continue;
    }
    revisions.emplace_back(revision, revisionPath);
  }
  return revisions;
}

bool Krill::Impl::hasTreesOnDisk(const std::string& revisionPath) const {
  for (const char* tree : treeDirectories) {
    if (!Exists(JoinPath({revisionPath, tree, "config.json"}))) return false;
  }
  return true;
}

std::string Krill::Impl::getDeletedRevisionPath(uint16_t id, uint32_t revision) const {
  return JoinPath({config.Path, kvstorePrefix + std::to_string(id),
                   deletedRevisionPrefix + fmt::format("{:09d}", revision)});
}

Status Krill::Impl::removeRevisionDirectory(uint16_t id, uint32_t revision) {
  const std::string path = getKVStorePath(id, revision);
  const std::string deleted = getDeletedRevisionPath(id, revision);
  try {
    // An earlier deletion of this revision may have left its directory under the name.
    RemoveAll(deleted);
    if (Exists(path)) {
      qx::io::rename(path, deleted);
      // Until the rename is durable, a crash may bring back the revision whose files the
      // removal below has begun to take away.
      Status s = SyncDir(JoinPath({config.Path, kvstorePrefix + std::to_string(id)}));
      if (!s.IsOK()) return s;
    }
    RemoveAll(deleted);
  } catch (const std::system_error&) {
    return currentExceptionStatus("Unable to remove KVStore " + getKVStorePrefix(id, revision));
  }
  return Status();
}

}  // namespace krill
