#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "libkrill/file.h"
#include "libkrill/status.h"

namespace krill {

// Opening an engine file or directory when the process has no descriptor left (EMFILE
// or ENFILE, code TooManyOpenFiles). Most of the engine's descriptors are idle table
// files in the open-file cache, which lives in a layer above the file layer: it
// registers here how to close them, and every opening the engine makes goes through
// here, which asks for that relief and tries again before it gives up: files (tables
// read and written, state and configuration files, log segments) through Open,
// directories synced or locked through Retry, and the directory listings and removals
// of the platform layer through the retry hook installed there.
//
// Thread safety: every function may be called from any thread at once.
class DescriptorRelief {
 public:
  // Closes idle descriptors and returns how many it closed.
  using Reliever = std::function<uint64_t()>;

  // Opens with too many open files are tried this often in all; an attempt after a
  // relief that closed nothing first waits this long, for descriptors that other
  // threads are about to close.
  static constexpr int OpenAttempts = 11;
  static constexpr std::chrono::milliseconds RetryDelay{100};

  // Installs the reliever (the open-file cache, when it is made); replaces any before.
  static void SetReliever(Reliever reliever);
  // Runs the reliever; 0 when none is installed.
  static uint64_t Relieve();

  // file.Open(flags); while that fails with TooManyOpenFiles, relieves and tries again,
  // OpenAttempts times in all. A failure that remains is returned as IOError with the
  // file's own text, which names the file: running out of descriptors is a failing
  // system call like any other to the engine's callers. Other failures are returned at
  // once and unchanged.
  static Status Open(File& file, int flags);
  // The same for any other opening: `open` makes one attempt and answers
  // TooManyOpenFiles, with a text naming what it opens, when descriptors ran out.
  static Status Retry(const std::function<Status()>& open);
  // The policy of both, for openings that do not answer a Status: call it after the
  // `attempt`-th attempt in a row (from 1) failed for want of descriptors. False when
  // that was the last of OpenAttempts; otherwise it relieves, waits RetryDelay when
  // that closed nothing, and answers true: try again.
  static bool BeforeRetry(int attempt);
};

}  // namespace krill
