#include "support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

#include "platform/io.h"

namespace krill::test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/krill-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path = pattern;
}

TempDir::~TempDir() {
  try {
    qx::io::rmrf(path);
  } catch (...) {
    // A test that already removed its directory is fine.
  }
}

}  // namespace krill::test
