// Exceptions met at the public boundary, turned into the Status a host sees.

#include "krill/boundary.h"

#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

namespace krill {

Status currentExceptionStatus(const std::string& operation) noexcept {
  Status::Code code = Status::Corruption;
  std::string text;
  try {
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
  return Status(code, operation + ": " + text);
}

}  // namespace krill
