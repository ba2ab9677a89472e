#pragma once

#include <string>

#include "libkrill/krill.h"
#include "libkrill/status.h"
#include "util/host_callback.h"
#include "util/logging.h"

namespace krill {

// The Status a host sees for the exception being handled; call only inside a catch
// block. Some parts of the engine throw where their design says so (a damaged table,
// tree state or tree "config.json" met while opening, indexes that disagree during a
// scan, a failed directory operation); the facade never lets one reach the host.
//
// System errors (std::system_error, among them a tree open refused by the system, and
// std::bad_alloc) give IOError, a callback the host left empty
// (std::bad_function_call) gives Invalid, an exception a host callback let out
// (HostCallbackError) gives Error, and anything else gives Corruption: it comes from
// data on disk that does not read back as written. The message is `operation`, ": "
// and the exception's text, which names the file or the callback it concerns.
Status currentExceptionStatus(const std::string& operation) noexcept;

// Puts every host callback of the instance's own copy of the configuration behind
// callHost (util/host_callback.h), so that whichever layer or thread calls it meets
// only a named HostCallbackError. The MemoryUsageCallback, a notice that nothing waits
// for and that memory tables also give as they are freed (in destructors), instead has
// whatever it throws logged at critical level on `logger`, which must outlive the
// callbacks, and goes on.
void guardHostCallbacks(Krill::Config& config, Logger& logger);

}  // namespace krill
