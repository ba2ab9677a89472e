#include "util/descriptor_relief.h"

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/io.h"

namespace krill {

namespace {

// The installed reliever. A shared pointer lets a caller run it without holding the
// mutex, inside which the reliever's own locks must not nest. Never destroyed, like the
// open-file cache it calls: workers may still open files while the process exits.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<const DescriptorRelief::Reliever> reliever;
};

Installed& installed() {
  static auto* state = new Installed();
  return *state;
}

// The platform layer's directory openings follow the same policy; installed as the
// library loads, before any engine code runs.
[[maybe_unused]] const bool platformRetryInstalled = [] {
  qx::io::SetOpenRetryHook(&DescriptorRelief::BeforeRetry);
  return true;
}();

std::shared_ptr<const DescriptorRelief::Reliever> currentReliever() {
  std::lock_guard<std::mutex> lock(installed().mutex);
  return installed().reliever;
}

}  // namespace

void DescriptorRelief::SetReliever(Reliever reliever) {
  auto next = std::make_shared<const Reliever>(std::move(reliever));
  std::lock_guard<std::mutex> lock(installed().mutex);
  installed().reliever = std::move(next);
}

uint64_t DescriptorRelief::Relieve() {
  std::shared_ptr<const Reliever> reliever = currentReliever();
  return reliever && *reliever ? (*reliever)() : 0;
}

bool DescriptorRelief::BeforeRetry(int attempt) {
  if (attempt >= OpenAttempts) return false;
  if (Relieve() == 0) std::this_thread::sleep_for(RetryDelay);
  return true;
}

Status DescriptorRelief::Retry(const std::function<Status()>& open) {
  Status status;
  for (int attempt = 1;; ++attempt) {
    status = open();
    if (status.IsOK() || status.ErrorCode() != Status::TooManyOpenFiles) return status;
    if (!BeforeRetry(attempt)) break;
  }
  return Status(Status::IOError, status.Message());
}

Status DescriptorRelief::Open(File& file, int flags) {
  return Retry([&file, flags] { return file.Open(flags); });
}

}  // namespace krill
