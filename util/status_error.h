#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "libkrill/status.h"

namespace krill {

// A Status code of a failing system call rather than of data that does not read back
// as written.
inline bool IsSystemFailure(int32_t code) { return code == Status::IOError || code == Status::TooManyOpenFiles; }

// Thrown by code whose design throws where others return a Status (opening a tree), in
// place of a plain std::logic_error, when the failure came as a Status: it keeps that
// Status's code, so that whoever turns the exception back into a Status can tell a
// failing system call (IOError, TooManyOpenFiles) from damaged data. The text is
// `what`, which includes the Status's own text.
class StatusError : public std::logic_error {
 public:
  StatusError(const std::string& what, int32_t code) : std::logic_error(what), code(code) {}

  int32_t Code() const noexcept { return code; }

 private:
  int32_t code;
};

}  // namespace krill
