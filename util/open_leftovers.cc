/*
 * Keeps the leftovers as a vector in insertion order, with at most one entry per path. Remove
 * walks that vector, logs each note, deletes each path and then clears the list.
 */
#include "util/open_leftovers.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "util/common.h"

namespace krill {

void OpenLeftovers::Add(std::string path, std::string note) {
  // A repeated path keeps its first note and drops the later one.
  if (Contains(path)) return;
  entries.push_back({std::move(path), std::move(note)});
}

bool OpenLeftovers::Contains(const std::string& path) const {
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) { return entry.path == path; });
}

void OpenLeftovers::Forget(const std::string& path) {
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const Entry& entry) { return entry.path == path; }),
                entries.end());
}

void OpenLeftovers::Remove(Logger* logger) {
  for (const Entry& entry : entries) {
    if (!entry.note.empty() && logger != nullptr) logger->SpdLogger->warn("{}", entry.note);
    try {
      // A std::system_error is caught here, so one refused path does not stop the removal of the
      // rest.
      RemoveAll(entry.path);
    } catch (const std::system_error& e) {
      if (logger != nullptr) logger->SpdLogger->warn("Unable to remove {}: {}", entry.path, e.what());
    }
  }
  entries.clear();
}

}  // namespace krill
