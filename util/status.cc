/*
 * Status keeps its code and message in a heap State owned through one pointer, and a null pointer
 * means OK, so an OK Status allocates nothing. Copies duplicate the State, moves hand the pointer
 * over and leave the source OK. String prefixes the message with the code's name.
 */
#include "libkrill/status.h"

namespace krill {

Status::Status(Code code, std::string message) : state(new State{code, std::move(message)}) {}

Status::Status(std::string message) : state(new State{Error, std::move(message)}) {}

Status::Status(const Status& other) : state(other.state ? new State(*other.state) : nullptr) {}

Status& Status::operator=(const Status& other) {
  // A self-assignment, or a copy between two OK values, returns without touching the heap.
  if (this == &other || (state == nullptr && other.state == nullptr)) return *this;
  // The copy is made before the old State is deleted, so a failed allocation leaves this Status
  // unchanged.
  State* copy = other.state ? new State(*other.state) : nullptr;
  delete state;
  state = copy;
  return *this;
}

Status& Status::operator=(Status&& other) noexcept {
  if (this != &other) {
    delete state;
    state = other.state;
    other.state = nullptr;
  }
  return *this;
}

Status::~Status() { delete state; }

const std::string& Status::Message() const {
  // A static empty string lets an OK Status return a reference with no State behind it.
  static const std::string empty;
  return state ? state->message : empty;
}

std::string Status::String() const {
  if (!state) return "OK";
  const char* prefix = nullptr;
  switch (state->code) {
    case Error: prefix = ""; break;
    case Invalid: prefix = "Invalid: "; break;
    case Corruption: prefix = "Corruption: "; break;
    case NotFound: prefix = "NotFound: "; break;
    case IOError: prefix = "IOError: "; break;
    case Compress: prefix = "Compress: "; break;
    case Exists: prefix = "Exists: "; break;
    case NotExists: prefix = "NotExists: "; break;
    case ReadOnly: prefix = "ReadOnly: "; break;
    case TooManyOpenFiles: prefix = "TooManyOpenFiles: "; break;
    default:
      // A code without a named prefix is shown as its number, for example "Code(42): message".
      return "Code(" + std::to_string(state->code) + "): " + state->message;
  }
  return prefix + state->message;
}

std::ostream& operator<<(std::ostream& os, const Status& s) { return os << s.String(); }

}  // namespace krill
