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

// Renames a file or directory in one step (rename(2)); an existing empty directory or
// file at `to` is replaced.
void rename(const std::string& from, const std::string& to);

bool isDirectory(const std::string& path);

// Called before every entry rmrf removes and before every rename, with "remove" or
// "rename" and the path affected: crash tests end the process there to leave a removal
// half done. Null (the default) for none. Set it while no other thread changes files.
using ChangeHook = void (*)(const char* change, const std::string& path);
void SetChangeHookForTesting(ChangeHook hook);

// Asked when opening a directory (to list or remove it) failed because the process or
// the system ran out of descriptors (EMFILE, ENFILE), with the number of attempts in a
// row that failed so far: true to try again (the hook may close descriptors first and
// wait), false to fail. Null (the default) fails at once. Installed by the layer that
// knows which descriptors may be closed; may be set at any time.
using OpenRetryHook = bool (*)(int attempt);
void SetOpenRetryHook(OpenRetryHook hook);

// Full paths ("<directory>/<name>") of the directory's entries, files and directories,
// whose names contain `text` / begin with `prefix`. "." and ".." are never listed; the
// order is unspecified.
std::vector<std::string> findFilesContaining(const std::string& directory, const std::string& text);
std::vector<std::string> findFilesWithPrefix(const std::string& directory, const std::string& prefix);

// The last component of a path ("a/b/" gives "b").
std::string basename(const std::string& path);

}  // namespace qx::io
