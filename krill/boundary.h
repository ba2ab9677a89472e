#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "libkrill/status.h"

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

// An exception that left a host callback, named: the host's own failure, which the
// boundary reports as such rather than as damaged data.
class HostCallbackError : public std::runtime_error {
 public:
  HostCallbackError(const char* callback, const std::string& what)
      : std::runtime_error(std::string(callback) + " threw: " + what) {}
};

// Calls the host's `callback` with `args`; an exception it lets out comes back as a
// HostCallbackError naming it. An empty std::function throws std::bad_function_call,
// which passes unchanged: a callback that is not set is reported as such.
template <class Callback, class... Args>
decltype(auto) callHost(const char* name, const Callback& callback, Args&&... args) {
  try {
    return callback(std::forward<Args>(args)...);
  } catch (const std::bad_function_call&) {
    throw;
  } catch (const std::exception& e) {
    throw HostCallbackError(name, e.what());
  } catch (...) {
    throw HostCallbackError(name, "an exception that is not a std::exception");
  }
}

}  // namespace krill
