#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

#include "libkrill/status.h"

namespace krill {

// Why a file that opening a tree needs could not be read.
//
// An open must tell a failure of the system (descriptors or memory exhausted, an I/O
// error, permission refused) from damaged contents: the first fails the open as it is
// and goes away with its cause; only the second may lead the owner to give the tree up.
enum class FileReadFailure {
  Damaged,  // the contents do not decode, or something else stands in the file's place
  Missing,  // no file at the path
  System,   // the file is there, yet the system refused to hand it over
};

// Classifies `failure`, the Status of reading `path`: a decoding failure is Damaged;
// otherwise the path decides (absent: Missing; a regular file, or one the system
// cannot even look at: System; anything else: Damaged).
FileReadFailure classifyFileReadFailure(const Status& failure, const std::string& path);

// A failure of the system met while a tree was opened. It is a std::system_error, so
// the engine's boundary reports it as IOError; what() is the text alone.
class TreeOpenSystemError : public std::system_error {
 public:
  TreeOpenSystemError(std::errc code, std::string text);
  const char* what() const noexcept override { return text.c_str(); }

 private:
  std::string text;
};

// Thrown by a read-only open when a file it listed is gone by the time it reads it: a
// writer replaced the tree's state meanwhile, and listing again finds files that exist.
class VanishedFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws for `failure` of reading `path`: TreeOpenSystemError for a failure of the
// system, VanishedFileError for a missing file when `readOnly`, and std::logic_error
// (damage) otherwise. `text` says which file of which tree.
[[noreturn]] void throwFileReadFailure(const Status& failure, const std::string& path, bool readOnly,
                                       const std::string& text);

}  // namespace krill
