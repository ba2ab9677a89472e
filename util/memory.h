#pragma once

#include <cstdint>

// Memory probes for the benchmark program. This build measures and blocks nothing:
// each returns false ("not available") and leaves its argument untouched, and the
// benchmark then skips its memory blocking. Thread-safe.
namespace krill {

// Resident set size of this process, in bytes.
bool GetProcessRSS(uint64_t& rss);

// Memory the system could still hand out, in bytes.
bool GetSysMemAvailable(uint64_t& available);

// Takes `amount` bytes away from the system for the rest of the process's life.
bool BlockSysMemory(uint64_t& amount);

}  // namespace krill
