#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "libkrill/export.h"

namespace krill {

// The result of every fallible operation. OK is a null state pointer, so returning
// success costs nothing; a failure owns one heap record {code, message}. Copies are deep.
class KRILL_EXPORT Status {
 public:
  enum Code : int32_t {
    Error = 1,
    Invalid = 2,
    Corruption = 3,
    NotFound = 4,
    IOError = 5,
    Compress = 6,
    Exists = 7,
    NotExists = 8,
    ReadOnly = 9,
    // A file could not be opened for want of descriptors: the file layer's own code,
    // which the engine answers as IOError once closing idle files did not help.
    TooManyOpenFiles = 10,
  };

  Status() = default;
  Status(Code code, std::string message);
  explicit Status(std::string message);
  Status(const Status& other);
  Status& operator=(const Status& other);
  Status(Status&& other) noexcept : state(other.state) { other.state = nullptr; }
  Status& operator=(Status&& other) noexcept;
  ~Status();

  bool IsOK() const { return state == nullptr; }
  // The stored code; 0 for OK.
  int32_t ErrorCode() const { return state ? state->code : 0; }
  // The message alone, without the code's prefix; empty for OK.
  const std::string& Message() const;
  // "OK", or the code's prefix followed by the message.
  std::string String() const;

 private:
  struct State {
    int32_t code;
    std::string message;
  };
  State* state = nullptr;
};

KRILL_EXPORT std::ostream& operator<<(std::ostream& os, const Status& s);

}  // namespace krill
