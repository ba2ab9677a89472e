#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace krill {

// The one way the engine calls host code. Whatever a host callback throws (any type) is
// caught where it is called and goes on as a HostCallbackError naming the callback: a
// std::exception, so every layer's failure path (a flush, a compaction, a purge step, a
// facade call) takes it and makes it a Status of code Error naming the callback, and no
// throw of a foreign type can pass a layer that only catches std::exception, leave a
// worker's task half done or reach a destructor.

// An exception that left a host callback, named: the host's own failure, which the
// engine reports as such rather than as damaged data or a failed system call.
class HostCallbackError : public std::runtime_error {
 public:
  HostCallbackError(const char* callback, const std::string& what)
      : std::runtime_error(std::string(callback) + " threw: " + what) {}
};

// Calls the host's `callback` with `args`; an exception it lets out comes back as a
// HostCallbackError naming it. One that is already a HostCallbackError (a guarded
// callback called through another guard) passes unchanged. An empty std::function
// throws std::bad_function_call, which passes unchanged too: a callback that is not set
// is reported as such.
template <class Callback, class... Args>
decltype(auto) callHost(const char* name, const Callback& callback, Args&&... args) {
  try {
    return callback(std::forward<Args>(args)...);
  } catch (const std::bad_function_call&) {
    throw;
  } catch (const HostCallbackError&) {
    throw;
  } catch (const std::exception& e) {
    throw HostCallbackError(name, e.what());
  } catch (...) {
    throw HostCallbackError(name, "an exception that is not a std::exception");
  }
}

// `callback` with every call going through callHost under `name`; an empty one stays
// empty, so that "is it set" tests still answer. For callbacks the engine hands down to
// layers that know nothing of the host. `name` must outlive the result (a literal).
template <class Result, class... Args>
std::function<Result(Args...)> guardHost(const char* name, std::function<Result(Args...)> callback) {
  if (!callback) return callback;
  return [name, callback = std::move(callback)](Args... args) -> Result {
    return callHost(name, callback, std::forward<Args>(args)...);
  };
}

}  // namespace krill
