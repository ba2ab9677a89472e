#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libkrill/file.h"
#include "libkrill/status.h"

namespace krill::test {

// Decides which file operations fail. One injector is shared by every file made through
// FaultFileConstructor, so a test can arm it before the code under test creates its
// files and read the call counts afterwards. Calls are counted per operation across all
// files whose path contains the filter (every path by default). Thread-safe.
class FaultInjector {
 public:
  enum class Op { Open, Read, Write, Sync, Close, Size, Mmap, Destroy };

  // The n-th (1-based) call of `op` from now on fails with `status`.
  void FailNth(Op op, int n, Status status = injectedError());
  // Every call of `op` from now on fails.
  void FailAlways(Op op, Status status = injectedError());
  // The n-th write from now on writes the first half of its bytes, then fails: the
  // torn write a crash leaves behind.
  void TearNthWrite(int n, Status status = injectedError());
  // The n-th write from now on reaches the file at its full length but with some of its
  // 512-byte sectors (aligned in the file) lost, reading as zeros, then fails: the torn
  // write of storage that keeps part of a page. `seed` picks the sectors, at least one
  // of those the write covers whole and that hold more than zeros.
  void LoseSectorsOfNthWrite(int n, uint64_t seed, Status status = injectedError());
  // Runs `action` right after a torn write's bytes reached the file, before the failure
  // is returned: a crash test ends its process there, so nothing cleans up after it.
  void OnTornWrite(std::function<void()> action);
  // Only paths containing `substring` are affected and counted.
  void OnlyPaths(std::string substring);
  void Clear();

  // Calls of `op` seen so far on matching paths (failed ones included).
  int Calls(Op op) const;

  // Used by FaultFile: counts the call and says how it must fail.
  struct Verdict {
    Status status;       // OK: pass the call through
    bool tear = false;   // for a write: pass half of it through first
    // With tear: pass the whole write through with sectors lost, chosen by this seed.
    std::optional<uint64_t> lostSectorsSeed;
  };
  Verdict Check(Op op, const std::string& path);
  // Used by FaultFile after a torn write's bytes were written.
  void TornWriteDone();

  static Status injectedError() { return Status(Status::IOError, "injected fault"); }

 private:
  struct Rule {
    int remaining = 0;  // calls left before the failing one; -1 for always
    bool tear = false;
    Status status;
    std::optional<uint64_t> lostSectorsSeed;
  };
  mutable std::mutex mu;
  std::string pathFilter;
  std::map<Op, Rule> rules;
  std::map<Op, int> calls;
  std::function<void()> tornWriteAction;
};

// A File that asks the injector before every operation and otherwise forwards to the
// inner file. Same thread-safety as the inner file.
class FaultFile : public File {
 public:
  FaultFile(std::unique_ptr<File> inner, std::string path, std::shared_ptr<FaultInjector> injector)
      : inner(std::move(inner)), path(std::move(path)), injector(std::move(injector)) {}

  Status Open(int flags) override;
  Status Size(size_t* out) override;
  Status Read(int64_t offset, size_t n, char* buf, size_t* nread) override;
  Status Write(int64_t offset, const char* data, size_t n) override;
  Status Sync() override;
  Status Close() override;
  Status Destroy() override;
  Status Mmap(char** out) override;
  Status Munmap() override { return inner->Munmap(); }
  void SetAccessPattern(AccessPattern pattern) override { inner->SetAccessPattern(pattern); }
  void ReadAhead(int64_t offset, size_t n) override { inner->ReadAhead(offset, n); }
  Status CachedSize(size_t offset, size_t len, size_t& out) override { return inner->CachedSize(offset, len, out); }
  size_t GetBlockSize() override { return inner->GetBlockSize(); }

 private:
  std::unique_ptr<File> inner;
  std::string path;
  std::shared_ptr<FaultInjector> injector;
};

// A file constructor whose files are `inner`'s (real files by default) wrapped in
// FaultFiles that consult `injector`.
FileConstructorFunc FaultFileConstructor(std::shared_ptr<FaultInjector> injector, FileConstructorFunc inner = {});

}  // namespace krill::test
