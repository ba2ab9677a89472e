/*
 * Sorts a failed read of a tree file into Damaged, Missing or System and throws the matching
 * exception. The Status code decides first, and only a plain IOError goes on to look at what the
 * path holds now.
 */
#include "lsm/open_failure.h"

#include <filesystem>
#include <utility>

namespace krill {

FileReadFailure classifyFileReadFailure(const Status& failure, const std::string& path) {
  switch (failure.ErrorCode()) {
    case Status::TooManyOpenFiles:
      return FileReadFailure::System;
    case Status::IOError:
      break;
    default:
      return FileReadFailure::Damaged;
  }
  std::error_code error;
  const std::filesystem::file_status found = std::filesystem::status(path, error);
  // This is tested before `error`, so a missing path counts as Missing whatever the error code
  // holds.
  if (found.type() == std::filesystem::file_type::not_found) return FileReadFailure::Missing;
  // A path the system cannot examine, or a regular file that still failed to read, is System; a
  // directory or any other kind of entry standing at the path is Damaged.
  if (error || found.type() == std::filesystem::file_type::regular) return FileReadFailure::System;
  return FileReadFailure::Damaged;
}

TreeOpenSystemError::TreeOpenSystemError(std::errc code, std::string text)
    : std::system_error(std::make_error_code(code)), text(std::move(text)) {}

void throwFileReadFailure(const Status& failure, const std::string& path, bool readOnly, const std::string& text) {
  switch (classifyFileReadFailure(failure, path)) {
    case FileReadFailure::System:
      throw TreeOpenSystemError(
          failure.ErrorCode() == Status::TooManyOpenFiles ? std::errc::too_many_files_open : std::errc::io_error,
          text);
    case FileReadFailure::Missing:
      if (readOnly) throw VanishedFileError(text);
      break;
    case FileReadFailure::Damaged:
      break;
  }
  throw std::logic_error(text);
}

}  // namespace krill
