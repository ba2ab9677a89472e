#pragma once

#include <string>
#include <vector>

#include "util/logging.h"

namespace krill {

// What an open found to be left over from earlier work (files superseded or abandoned
// by a crash, older revisions, temporaries of interrupted writes), kept until the open
// is known to succeed. An open that fails then leaves its directory as it found it:
// the files a host needs to salvage from are still there.
//
// Thread safety: none; used only by the thread that opens.
class OpenLeftovers {
 public:
  // `note`, when not empty, is logged at warn as the path is removed.
  void Add(std::string path, std::string note = {});
  bool Contains(const std::string& path) const;
  // Takes `path` off the list: something still needs it.
  void Forget(const std::string& path);
  // Removes every path, file or directory, in the order added, then forgets them. A
  // path already gone is no error; one the system refuses is logged and left (nothing
  // reads a leftover, and the next open finds it again).
  void Remove(Logger* logger);
  // Forgets them all, removing nothing.
  void Clear() { entries.clear(); }

 private:
  struct Entry {
    std::string path;
    std::string note;
  };
  std::vector<Entry> entries;
};

}  // namespace krill
