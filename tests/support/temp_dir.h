#pragma once

#include <string>

namespace krill::test {

// A fresh directory under the system's temporary directory, removed with everything
// in it when the object goes away.
class TempDir {
 public:
  TempDir();
  // Under `base` instead; an empty one means the default.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  // Path() joined with a name.
  std::string File(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

}  // namespace krill::test
