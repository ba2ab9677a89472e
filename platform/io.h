#pragma once

#include <string>
#include <vector>

// Directory services. Failures throw std::system_error in the system category.
namespace qx::io {

// Creates the directory and any missing parents; an existing directory is fine.
void mkdirp(const std::string& path);

// Removes a file, or a directory and everything below it. A symbolic link is removed
// itself and never followed, so removal cannot escape the tree.
void rmrf(const std::string& path);

bool isDirectory(const std::string& path);

// Full paths ("<directory>/<name>") of the directory's entries, files and directories,
// whose names contain `text` / begin with `prefix`. "." and ".." are never listed; the
// order is unspecified.
std::vector<std::string> findFilesContaining(const std::string& directory, const std::string& text);
std::vector<std::string> findFilesWithPrefix(const std::string& directory, const std::string& prefix);

// The last component of a path ("a/b/" gives "b").
std::string basename(const std::string& path);

}  // namespace qx::io
