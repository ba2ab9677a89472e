#pragma once

// Crashes a piece of code in the middle of a file write, in a forked child, so that the
// parent can look at what the crash left on disk and reopen it.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "libkrill/file.h"
#include "support/fault_file.h"

namespace krill::test {

// Runs `body` in a forked child, handing it a file constructor whose n-th write
// (1-based, counted on paths containing `pathFilter`) writes the first half of its
// bytes and ends the child on the spot: nothing cleans up after it, as after a power
// cut or SIGKILL. True when the child ended at that write; false when the body returned
// or threw first, or the fork failed. The body must not use gtest assertions (a child's
// failures never reach the parent).
inline bool CrashAtTornWrite(const std::string& pathFilter, int n,
                             const std::function<void(const FileConstructorFunc&)>& body) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    auto injector = std::make_shared<FaultInjector>();
    injector->OnlyPaths(pathFilter);
    injector->OnTornWrite([] { _exit(0); });
    injector->TearNthWrite(n);
    try {
      body(FaultFileConstructor(injector));
    } catch (...) {
    }
    _exit(1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace krill::test
