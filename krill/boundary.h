#pragma once

#include <string>

#include "libkrill/status.h"

namespace krill {

// The Status a host sees for the exception being handled; call only inside a catch
// block. Some parts of the engine throw where their design says so (a damaged table,
// tree state or tree "config.json" met while opening, indexes that disagree during a
// scan, a failed directory operation); the facade never lets one reach the host.
//
// System errors (std::system_error, std::bad_alloc) give IOError, a callback the host
// left empty (std::bad_function_call) gives Invalid, and anything else gives Corruption:
// it comes from data on disk that does not read back as written. The message is
// `operation`, ": " and the exception's text, which names the file it concerns.
Status currentExceptionStatus(const std::string& operation) noexcept;

}  // namespace krill
