/*
 * Open, Size, Read, Write, Sync, Close, Destroy and Mmap each first ask the shared FaultInjector
 * through Check, which counts the call when the path matches the filter and applies the rule armed
 * for that operation. An OK verdict forwards the call to the inner file; any other status is
 * returned in its place. A rule is either a countdown that is erased once it fires or a permanent
 * failure marked by remaining -1. A failing write can first put half its bytes, or all of them
 * with some sectors zeroed, into the inner file, then runs the torn-write action before it reports
 * the failure. One mutex guards all injector state.
 */
#include "support/fault_file.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "util/file_impl.h"

namespace krill::test {

namespace {

constexpr int64_t kSectorSize = 512;

// Zeroes some of the sectors that the write of `bytes` at `offset` covers whole. Only
// sectors holding a byte other than zero are drawn (losing the others changes nothing):
// each with odds of one in four, and one at least.
void loseSectors(int64_t offset, std::string& bytes, uint64_t seed) {
  // Rounds the offset up to the next sector boundary in the file: offset 700 gives (700 + 511) /
  // 512 * 512 = 1024, so the first 324 bytes form a partial sector that is never zeroed.
  const int64_t first = (offset + kSectorSize - 1) / kSectorSize * kSectorSize;
  std::vector<size_t> written;
  // Only sectors lying wholly inside the write are candidates: 2000 bytes at offset 700 give
  // candidates at 324, 836 and 1348, and the trailing 140 bytes are skipped.
  for (auto at = size_t(first - offset); at + size_t(kSectorSize) <= bytes.size(); at += size_t(kSectorSize)) {
    const auto begin = bytes.begin() + int64_t(at);
    if (std::any_of(begin, begin + kSectorSize, [](char c) { return c != 0; })) written.push_back(at);
  }
  // With no non-zero sector the write passes through unchanged, and no draws are made.
  if (written.empty()) return;
  // The choice depends only on the seed and the candidate count, so a seed reproduces the same
  // lost sectors for the same bytes.
  std::mt19937_64 rng(seed);
  std::vector<bool> lost(written.size());
  for (size_t i = 0; i < lost.size(); i++) lost[i] = rng() % 4 == 0;
  // Forces at least one loss; the index drawn may already be marked, which leaves the count
  // unchanged.
  lost[rng() % written.size()] = true;
  for (size_t i = 0; i < lost.size(); i++) {
    if (lost[i]) std::fill_n(bytes.begin() + int64_t(written[i]), kSectorSize, '\0');
  }
}

}  // namespace

void FaultInjector::FailNth(Op op, int n, Status status) {
  std::lock_guard<std::mutex> lock(mu);
  // Stores n - 1 passing calls before the failure, so n = 1 fails the very next matching call; the
  // new rule replaces any earlier rule for the same operation.
  rules[op] = Rule{n - 1, false, std::move(status), std::nullopt};
}

void FaultInjector::FailAlways(Op op, Status status) {
  std::lock_guard<std::mutex> lock(mu);
  // -1 is the marker Check treats as never expiring.
  rules[op] = Rule{-1, false, std::move(status), std::nullopt};
}

void FaultInjector::TearNthWrite(int n, Status status) {
  std::lock_guard<std::mutex> lock(mu);
  // Shares the Write slot with FailNth and FailAlways, so arming one of them replaces the other.
  rules[Op::Write] = Rule{n - 1, true, std::move(status), std::nullopt};
}

void FaultInjector::LoseSectorsOfNthWrite(int n, uint64_t seed, Status status) {
  std::lock_guard<std::mutex> lock(mu);
  // The seed is what makes Write zero sectors across the full length instead of writing half.
  rules[Op::Write] = Rule{n - 1, true, std::move(status), seed};
}

void FaultInjector::OnTornWrite(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mu);
  tornWriteAction = std::move(action);
}

void FaultInjector::TornWriteDone() {
  // The action is copied under the lock and run outside it, so it may call back into the injector
  // (for example Clear) without locking the non-recursive mutex twice.
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(mu);
    action = tornWriteAction;
  }
  if (action) action();
}

void FaultInjector::OnlyPaths(std::string substring) {
  std::lock_guard<std::mutex> lock(mu);
  pathFilter = std::move(substring);
}

void FaultInjector::Clear() {
  std::lock_guard<std::mutex> lock(mu);
  rules.clear();
  calls.clear();
  pathFilter.clear();
  tornWriteAction = nullptr;
}

// A find lookup is used because operator[] would insert into the map in a const method; an
// operation never seen reads 0.
int FaultInjector::Calls(Op op) const {
  std::lock_guard<std::mutex> lock(mu);
  auto it = calls.find(op);
  return it == calls.end() ? 0 : it->second;
}

FaultInjector::Verdict FaultInjector::Check(Op op, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu);
  // An empty filter matches every path, since find of an empty string returns 0; a non-matching
  // call is neither counted nor failed.
  if (path.find(pathFilter) == std::string::npos) return {};
  // Counting happens before the rule lookup, so failed calls are included in Calls.
  calls[op]++;
  auto it = rules.find(op);
  if (it == rules.end()) return {};
  Rule& rule = it->second;
  if (rule.remaining < 0) return {rule.status, rule.tear, rule.lostSectorsSeed};
  // While the countdown is positive the call passes and only the counter moves.
  if (rule.remaining > 0) {
    rule.remaining--;
    return {};
  }
  Verdict verdict{rule.status, rule.tear, rule.lostSectorsSeed};
  rules.erase(it);  // a one-shot fault
  return verdict;
}

Status FaultFile::Open(int flags) {
  auto verdict = injector->Check(FaultInjector::Op::Open, path);
  return verdict.status.IsOK() ? inner->Open(flags) : verdict.status;
}

Status FaultFile::Size(size_t* out) {
  auto verdict = injector->Check(FaultInjector::Op::Size, path);
  return verdict.status.IsOK() ? inner->Size(out) : verdict.status;
}

Status FaultFile::Read(int64_t offset, size_t n, char* buf, size_t* nread) {
  auto verdict = injector->Check(FaultInjector::Op::Read, path);
  return verdict.status.IsOK() ? inner->Read(offset, n, buf, nread) : verdict.status;
}

Status FaultFile::Write(int64_t offset, const char* data, size_t n) {
  auto verdict = injector->Check(FaultInjector::Op::Write, path);
  if (verdict.status.IsOK()) return inner->Write(offset, data, n);
  // Sector loss writes all n bytes from a zeroed copy, leaving the caller's buffer untouched; the
  // inner write's own status is discarded, and the caller sees the injected one.
  if (verdict.tear && verdict.lostSectorsSeed) {
    std::string bytes(data, n);
    loseSectors(offset, bytes, *verdict.lostSectorsSeed);
    inner->Write(offset, bytes.data(), n);
    // The hook runs only after the damaged bytes are in the inner file, so a test that ends its
    // process here leaves exactly the torn state.
    injector->TornWriteDone();
  } else if (verdict.tear) {
    // Half rounds down: a 1-byte write leaves nothing, and a 7-byte write leaves 3.
    inner->Write(offset, data, n / 2);
    injector->TornWriteDone();
  }
  return verdict.status;
}

Status FaultFile::Sync() {
  auto verdict = injector->Check(FaultInjector::Op::Sync, path);
  return verdict.status.IsOK() ? inner->Sync() : verdict.status;
}

Status FaultFile::Close() {
  // The inner file is closed even when the close is reported as failed, as a real
  // descriptor is.
  auto verdict = injector->Check(FaultInjector::Op::Close, path);
  Status s = inner->Close();
  return verdict.status.IsOK() ? s : verdict.status;
}

Status FaultFile::Destroy() {
  auto verdict = injector->Check(FaultInjector::Op::Destroy, path);
  return verdict.status.IsOK() ? inner->Destroy() : verdict.status;
}

Status FaultFile::Mmap(char** out) {
  auto verdict = injector->Check(FaultInjector::Op::Mmap, path);
  return verdict.status.IsOK() ? inner->Mmap(out) : verdict.status;
}

FileConstructorFunc FaultFileConstructor(std::shared_ptr<FaultInjector> injector, FileConstructorFunc inner) {
  // An empty inner constructor falls back to real files.
  if (!inner) inner = DefaultFileConstructor;
  // The shared pointer is captured by value, so every file made here sees the same rules and
  // counts, and the injector outlives them.
  return [injector = std::move(injector), inner = std::move(inner)](const std::string& path) -> std::unique_ptr<File> {
    return std::make_unique<FaultFile>(inner(path), path, injector);
  };
}

}  // namespace krill::test
