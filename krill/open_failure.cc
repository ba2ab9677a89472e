/*
 * Maps an exception to a Status by its dynamic type: IOError for any std::system_error, Corruption
 * otherwise.
 */
#include "krill/open_failure.h"

#include <system_error>

namespace krill {

Status OpenFailureStatus(const std::exception& e, const std::string& context) {
  const bool system = dynamic_cast<const std::system_error*>(&e) != nullptr;
  return Status(system ? Status::IOError : Status::Corruption, context + ": " + e.what());
}

}  // namespace krill
