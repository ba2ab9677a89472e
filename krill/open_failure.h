#pragma once

#include <exception>
#include <string>

#include "libkrill/status.h"

namespace krill {

// The Status of an exception raised while files on disk are opened or changed (a tree's
// open, a directory made or removed): IOError for a system error, Corruption for
// anything else, which is a file whose content cannot be used. The text is `context`,
// ": " and the exception's own, which names the file.
Status OpenFailureStatus(const std::exception& e, const std::string& context);

}  // namespace krill
