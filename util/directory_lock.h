#pragma once

#include <string>

#include "libkrill/status.h"

namespace krill {

// An exclusive advisory lock on a directory, held from a successful Lock until Unlock or
// the object's destruction: one writer per data directory, among the instances of this
// process and those of others. The lock is taken on the directory itself, so no lock
// file appears inside it, and the system drops it when the process dies. A child the
// host forks shares the lock until it exits or runs another program.
//
// Thread-safety: Lock is called once, by the owner, before the object is shared; Unlock
// by the owner only.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();

  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Locks the existing directory at path without waiting. IOError when another holder
  // has it locked, or when it cannot be opened or locked.
  Status Lock(const std::string& path);
  // Releases the lock now; nothing when none is held.
  void Unlock();

 private:
  int fd = -1;
};

}  // namespace krill
