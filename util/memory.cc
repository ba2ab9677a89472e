#include "util/memory.h"

namespace krill {

bool GetProcessRSS(uint64_t& /*rss*/) { return false; }

bool GetSysMemAvailable(uint64_t& /*available*/) { return false; }

bool BlockSysMemory(uint64_t& /*amount*/) { return false; }

}  // namespace krill
