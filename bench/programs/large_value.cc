// Cost of one large value on its whole road: written through a commit batch, executed,
// synced into tables, the instance reopened (log replay of anything not in tables), and
// read back. Prints each phase's wall time and the process's peak resident size so far.
//
//   bench_large_value <MiB> [directory] [--no-sync]
//
// With --no-sync the instance is closed after a log sync only, so the reopen replays
// the value from the log instead of reading it from a table.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "libkrill/krill.h"

namespace {

using krill::Krill;
using krill::Slice;
using krill::Status;

double peakRSSMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// The peak resident size since the last ResetPhasePeak (Linux: VmHWM, reset through
// clear_refs); -1 where that is not available.
double phasePeakMiB() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  double kib = -1;
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtod(line + 6, nullptr);
  }
  std::fclose(status);
  return kib < 0 ? -1 : kib / 1024.0;
}

void resetPhasePeak() {
  std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
  if (clear == nullptr) return;
  std::fputs("5", clear);
  std::fclose(clear);
}

void check(const Status& s, const char* what) {
  if (!s.IsOK()) {
    std::fprintf(stderr, "%s: %s\n", what, s.String().c_str());
    std::exit(1);
  }
}

Krill::Config configFor(const std::string& path) {
  Krill::Config config;
  config.Path = path;
  config.LogLevel = "warn";
  config.GetSeqNum = [](const Slice& meta) {
    uint64_t seqno = 0;
    for (size_t i = 0; i < meta.size && i < 8; ++i) seqno = (seqno << 8) | static_cast<uint8_t>(meta.data[i]);
    return seqno;
  };
  return config;
}

class Phases {
 public:
  Phases() : start(Clock::now()), last(start) {}
  void Mark(const char* name) {
    const auto now = Clock::now();
    std::printf("%-8s %8.3f s   phase peak RSS %8.1f MiB   peak RSS so far %8.1f MiB\n", name,
                seconds(last, now), phasePeakMiB(), peakRSSMiB());
    std::fflush(stdout);
    resetPhasePeak();
    last = Clock::now();
  }
  void Total() { std::printf("%-8s %8.3f s\n", "total", seconds(start, Clock::now())); }

 private:
  using Clock = std::chrono::steady_clock;
  static double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  }
  Clock::time_point start;
  Clock::time_point last;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <MiB> [directory] [--no-sync]\n", argv[0]);
    return 2;
  }
  const size_t size = static_cast<size_t>(std::strtoull(argv[1], nullptr, 10)) << 20;
  std::string path = "/tmp/krill_large_value";
  bool syncTables = true;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-sync") == 0) {
      syncTables = false;
    } else {
      path = argv[i];
    }
  }
  std::filesystem::remove_all(path);

  // The host's own copy of the value, touched so that it is resident.
  std::string value(size, '\0');
  for (size_t i = 0; i < size; ++i) value[i] = static_cast<char>(i * 131 + (i >> 12));
  const std::string meta("\0\0\0\0\0\0\0\1", 8);
  std::printf("value    %zu bytes (%.0f MiB), host copy resident: peak RSS %.1f MiB\n", size,
              static_cast<double>(size) / 1048576.0, peakRSSMiB());

  resetPhasePeak();
  Phases phases;
  {
    Krill krill(configFor(path));
    check(krill.Open(), "Open");
    phases.Mark("open");
    std::unique_ptr<Krill::CommitBatch> batch;
    check(krill.NewCommitBatch(1, batch, 1), "NewCommitBatch");
    check(batch->Set(Slice("big"), Slice(meta), Slice(value)), "Set");
    phases.Mark("set");
    check(krill.ExecuteCommitBatch(std::move(batch)), "ExecuteCommitBatch");
    phases.Mark("execute");
    check(syncTables ? krill.Sync() : krill.SyncCommitBatches(true), "Sync");
    phases.Mark("sync");
  }
  phases.Mark("close");
  {
    Krill krill(configFor(path));
    check(krill.Open(), "reopen");
    phases.Mark("reopen");
    Krill::FetchBuffer keyBuf, seqBuf;
    Slice gotMeta, gotValue;
    bool found = false;
    check(krill.Get(1, Slice("big"), keyBuf, seqBuf, gotMeta, gotValue, found), "Get");
    phases.Mark("get");
    if (!found || gotValue.size != size || std::memcmp(gotValue.data, value.data(), size) != 0) {
      std::fprintf(stderr, "value read back differs\n");
      return 1;
    }
  }
  phases.Mark("close");
  phases.Total();
  std::filesystem::remove_all(path);
  return 0;
}
