// Exceptions met at the public boundary, turned into the Status a host sees.

#include "krill/boundary.h"

#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace krill {

Status currentExceptionStatus(const std::string& operation) noexcept {
  // Stays Corruption for a std::exception of no more specific type, whose catch below sets only
  // the text.
  Status::Code code = Status::Corruption;
  std::string text;
  try {
    // Rethrows the exception being handled so the catch clauses below can sort it;
    // std::system_error, std::bad_alloc and std::bad_function_call all derive from std::exception,
    // so their clauses must come before its clause.
    throw;
  } catch (const std::system_error& e) {
    code = Status::IOError;
    text = e.what();
  } catch (const std::bad_alloc&) {
    code = Status::IOError;
    text = "out of memory";
  } catch (const std::bad_function_call&) {
    code = Status::Invalid;
    text = "a Krill::Config callback this operation needs (such as GetSeqNum or IsTombstone) is not set";
  } catch (const HostCallbackError& e) {
    code = Status::Error;
    text = e.what();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    code = Status::Error;
    text = "unknown exception";
  }
  // For example, operation "Krill::Open" with std::bad_alloc gives IOError "Krill::Open: out of
  // memory".
  return Status(code, operation + ": " + text);
}

void guardHostCallbacks(Krill::Config& config, Logger& logger) {
  config.Comparator = guardHost("Config::Comparator", std::move(config.Comparator));
  config.MakeCompactionCallback = guardHost("Config::MakeCompactionCallback", std::move(config.MakeCompactionCallback));
  config.TaskSetupHook = guardHost("Config::TaskSetupHook", std::move(config.TaskSetupHook));
  config.GetSeqNum = guardHost("Config::GetSeqNum", std::move(config.GetSeqNum));
  config.GetExpiryTime = guardHost("Config::GetExpiryTime", std::move(config.GetExpiryTime));
  config.IsTombstone = guardHost("Config::IsTombstone", std::move(config.IsTombstone));
  config.IsValueSeparable = guardHost("Config::IsValueSeparable", std::move(config.IsValueSeparable));
  // An empty callback is left empty, not wrapped.
  if (config.MemoryUsageCallback) {
    // The wrapper owns the host's callback by move; only exceptions derived from std::exception
    // are logged and swallowed, and anything else still leaves it.
    config.MemoryUsageCallback = [told = std::move(config.MemoryUsageCallback), out = &logger](size_t bytes,
                                                                                                bool allocated) {
      try {
        callHost("Config::MemoryUsageCallback", told, bytes, allocated);
      } catch (const std::exception& e) {
        out->SpdLogger->critical("{} (ignored)", e.what());
      }
    };
  }
}

}  // namespace krill
