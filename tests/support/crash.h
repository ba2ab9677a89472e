#pragma once

// Crashes a piece of code in the middle of a file write, in a forked child, so that the
// parent can look at what the crash left on disk and reopen it; and runs code that might
// deadlock in a forked child under a watchdog.

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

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

// The child's side of a report pipe. A child must not use gtest assertions; it says
// what went wrong on standard error and ends with status 3, which the parent reports.
[[noreturn]] inline void FailChild(const std::string& who, const std::string& what) {
  std::cerr << who << ": " << what << std::endl;
  _exit(3);
}

// Sets a child's soft limit on open descriptors and returns the one it replaced, or
// fails the child.
inline rlim_t SetDescriptorLimit(rlim_t soft) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) FailChild("getrlimit", "failed");
  const rlim_t previous = limit.rlim_cur;
  limit.rlim_cur = soft;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) FailChild("setrlimit", "to " + std::to_string(soft) + " failed");
  return previous;
}

// Writes one line whole to the pipe, or fails the child.
inline void ReportLine(int fd, const std::string& line, const std::string& who) {
  std::string text = line + "\n";
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) FailChild(who, "pipe write failed");
    done += static_cast<size_t>(n);
  }
}

// The parent's side: forks `child`, which gets the pipe's write end and must end the
// process itself; hands everything it writes to `feed`, and before each read asks
// `killNow` whether to send SIGKILL (it may sleep first: the moment is the test's
// choice). Returns whether the child was killed, or nothing when the pipe or fork
// failed (a test failure). A child that was not killed must have exited with status 0.
inline std::optional<bool> RunReportingChild(const std::function<void(int)>& child,
                                             const std::function<void(const std::string&)>& feed,
                                             const std::function<bool()>& killNow) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return std::nullopt;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
    _exit(4);  // the child was meant to end the process itself
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    ADD_FAILURE() << "fork failed";
    return std::nullopt;
  }
  bool sent = false;
  char buffer[65536];
  for (;;) {
    if (!sent && killNow()) {
      kill(pid, SIGKILL);
      sent = true;
    }
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    feed(std::string(buffer, static_cast<size_t>(n)));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed; status " << status;
  }
  return killed;
}

// How a child run by RunWithin ended.
struct WatchedChild {
  // SIGALRM ended it: a call did not return in time.
  bool timedOut = false;
  // It returned from its body and exited with status 0.
  bool passed = false;
  // The wait status, for the message of any other end (a crash, a failed check).
  int status = 0;
};

// Runs `body` in a forked child that SIGALRM ends after `seconds`, so that a call that
// never returns (a deadlock) fails the test instead of hanging it. The body reports a
// failure through FailChild; it must not use gtest assertions. Fork from a test that
// runs no threads of its own at that moment.
inline WatchedChild RunWithin(unsigned seconds, const std::function<void()>& body) {
  WatchedChild result;
  std::cout << std::flush;
  std::cerr << std::flush;
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  if (pid == 0) {
    alarm(seconds);
    try {
      body();
    } catch (const std::exception& e) {
      FailChild("child", std::string("exception: ") + e.what());
    } catch (...) {
      FailChild("child", "unknown exception");
    }
    std::cout << std::flush;
    _exit(0);
  }
  if (waitpid(pid, &result.status, 0) != pid) {
    ADD_FAILURE() << "waitpid failed";
    return result;
  }
  result.timedOut = WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGALRM;
  result.passed = WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0;
  return result;
}

// RunWithin as a test step: a child that hangs, crashes or fails a check fails the test,
// naming `what`.
inline void ExpectReturnsWithin(unsigned seconds, const std::string& what, const std::function<void()>& body) {
  const WatchedChild child = RunWithin(seconds, body);
  if (child.timedOut) {
    ADD_FAILURE() << what << ": a call did not return within " << seconds << " s (a deadlock)";
  } else if (!child.passed) {
    ADD_FAILURE() << what << ": the child failed; "
                  << (WIFSIGNALED(child.status) ? "signal " + std::to_string(WTERMSIG(child.status))
                                                : "exit status " + std::to_string(WEXITSTATUS(child.status)));
  }
}

}  // namespace krill::test
