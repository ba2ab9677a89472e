#include "util/disk.h"

namespace krill {

int GetIODevice(const std::string& /*path*/, IODevice& /*device*/) { return 0; }

int GetIOStats(const IODevice& /*device*/, IOStats& /*stats*/) { return 0; }

int GetDiskUsed(const std::string& /*path*/, uint64_t& used) {
  used = 0;
  return 0;
}

}  // namespace krill
