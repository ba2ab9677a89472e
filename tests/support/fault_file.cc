#include "support/fault_file.h"

#include "util/file_impl.h"

namespace krill::test {

void FaultInjector::FailNth(Op op, int n, Status status) {
  std::lock_guard<std::mutex> lock(mu);
  rules[op] = Rule{n - 1, false, std::move(status)};
}

void FaultInjector::FailAlways(Op op, Status status) {
  std::lock_guard<std::mutex> lock(mu);
  rules[op] = Rule{-1, false, std::move(status)};
}

void FaultInjector::TearNthWrite(int n, Status status) {
  std::lock_guard<std::mutex> lock(mu);
  rules[Op::Write] = Rule{n - 1, true, std::move(status)};
}

void FaultInjector::OnTornWrite(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mu);
  tornWriteAction = std::move(action);
}

void FaultInjector::TornWriteDone() {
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

int FaultInjector::Calls(Op op) const {
  std::lock_guard<std::mutex> lock(mu);
  auto it = calls.find(op);
  return it == calls.end() ? 0 : it->second;
}

FaultInjector::Verdict FaultInjector::Check(Op op, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu);
  if (path.find(pathFilter) == std::string::npos) return {};
  calls[op]++;
  auto it = rules.find(op);
  if (it == rules.end()) return {};
  Rule& rule = it->second;
  if (rule.remaining < 0) return {rule.status, rule.tear};
  if (rule.remaining > 0) {
    rule.remaining--;
    return {};
  }
  Verdict verdict{rule.status, rule.tear};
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
  if (verdict.tear) {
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
  if (!inner) inner = DefaultFileConstructor;
  return [injector = std::move(injector), inner = std::move(inner)](const std::string& path) -> std::unique_ptr<File> {
    return std::make_unique<FaultFile>(inner(path), path, injector);
  };
}

}  // namespace krill::test
