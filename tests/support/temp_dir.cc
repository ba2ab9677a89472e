/*
 * Creates a unique directory with mkdtemp under a given base, else TMPDIR, else /tmp, and removes
 * it recursively on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

#include "platform/io.h"

namespace krill::test {

TempDir::TempDir() : TempDir("") {}

TempDir::TempDir(const std::string& base) {
  const char* fallback = getenv("TMPDIR");
  std::string pattern =
      (base.empty() ? std::string(fallback && *fallback ? fallback : "/tmp") : base) + "/krill-test-XXXXXX";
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
