/*
 * Wraps POSIX directory calls so that failures throw std::system_error with errno and the failing
 * path. Directory opens go through openRetrying, which asks an installable hook on EMFILE or
 * ENFILE before giving up. rmrf and rename report each entry to a test-only hook just before
 * changing it. Removal walks the tree by descriptor from an open directory and unlinks symbolic
 * links instead of following them. The two find functions share one listing loop that filters
 * names with a predicate.
 */
#include "platform/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <system_error>

namespace qx::io {
namespace {

// Atomic, so a hook may be installed while other threads load it; null means none.
std::atomic<ChangeHook> changeHook{nullptr};
std::atomic<OpenRetryHook> openRetryHook{nullptr};

void beforeChange(const char* change, const std::string& path) {
  if (ChangeHook hook = changeHook.load()) hook(change, path);
}

[[noreturn]] void throwErrno(int err, const std::string& what) {
  throw std::system_error(err, std::system_category(), what);
}

// Runs `open` (one attempt, answering `failed` with errno set when it fails) again for
// as long as it fails for want of descriptors and the retry hook says to try again.
// errno is that of the last attempt.
template <typename Open, typename Result>
Result openRetrying(Open open, Result failed) {
  // attempt counts consecutive failures starting at 1, which is the number the hook receives.
  for (int attempt = 1;; ++attempt) {
    Result result = open();
    if (result != failed) return result;
    // errno is saved at once because the hook may close descriptors or wait, which can overwrite
    // it. It is restored before returning so the caller reports the open's own error.
    const int err = errno;
    const OpenRetryHook hook = openRetryHook.load();
    if ((err != EMFILE && err != ENFILE) || hook == nullptr || !hook(attempt)) {
      errno = err;
      return result;
    }
  }
}

// Removes the entries below an open directory, never following links: entries are
// examined with fstatat(AT_SYMLINK_NOFOLLOW) and descended through openat(O_NOFOLLOW).
void removeContents(int dirfd, const std::string& path) {
  // fdopendir takes over dirfd only on success, so on failure it is closed here.
  DIR* dir = fdopendir(dirfd);
  if (dir == nullptr) {
    int err = errno;
    close(dirfd);
    throwErrno(err, "rmrf: cannot list " + path);
  }
  // Closes the stream, and dirfd with it, on every exit, including exceptions thrown from the
  // recursion.
  struct Closer {
    DIR* d;
    ~Closer() { closedir(d); }
  } closer{dir};
  while (true) {
    // readdir returns null both at the end and on error, and clearing errno first tells the two
    // apart.
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throwErrno(errno, "rmrf: cannot list " + path);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished after readdir listed it leaves nothing to remove.
      if (errno == ENOENT) continue;
      throwErrno(errno, "rmrf: cannot stat " + path + "/" + name);
    }
    // Because of AT_SYMLINK_NOFOLLOW, a link to a directory is not S_ISDIR here and is unlinked
    // below like a file.
    if (S_ISDIR(st.st_mode)) {
      int child = openRetrying(
          [&] { return openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }, -1);
      if (child < 0) throwErrno(errno, "rmrf: cannot open " + path + "/" + name);
      // Children go first because AT_REMOVEDIR fails on a non-empty directory; the recursive call
      // takes over child and closes it.
      removeContents(child, path + "/" + name);
      beforeChange("remove", path + "/" + name);
      if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        throwErrno(errno, "rmrf: cannot remove " + path + "/" + name);
      continue;
    }
    beforeChange("remove", path + "/" + name);
    if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      throwErrno(errno, "rmrf: cannot remove " + path + "/" + name);
    }
  }
}

std::vector<std::string> listMatching(const std::string& directory,
                                      const std::function<bool(const std::string&)>& match) {
  // closedir is the deleter, so each throw below still closes the stream.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(
      openRetrying([&] { return opendir(directory.c_str()); }, static_cast<DIR*>(nullptr)), closedir);
  if (dir == nullptr) throwErrno(errno, "cannot list " + directory);
  std::vector<std::string> out;
  while (true) {
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      // A listing cut short would make callers miss files (a log segment, a state file).
      if (errno != 0) throwErrno(errno, "cannot list " + directory);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (match(name)) out.push_back(directory + "/" + name);
  }
  return out;
}

}  // namespace

void mkdirp(const std::string& path) {
  if (path.empty()) throwErrno(ENOENT, "mkdirp: empty path");
  // Creates each prefix that ends before a '/', then the whole path. Starting at 1 skips the empty
  // prefix of an absolute path, so "/a/b" tries "/a", then "/a/b".
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) throwErrno(errno, "mkdirp: " + prefix);
  }
  // mkdir also gives EEXIST for a plain file, so the result is checked to be a directory.
  if (!isDirectory(path)) throwErrno(ENOTDIR, "mkdirp: " + path);
}

void rmrf(const std::string& path) {
  struct stat st;
  // lstat, so a symbolic link given as path is treated as a non-directory and unlinked itself.
  if (lstat(path.c_str(), &st) != 0) throwErrno(errno, "rmrf: " + path);
  if (!S_ISDIR(st.st_mode)) {
    beforeChange("remove", path);
    if (unlink(path.c_str()) != 0) throwErrno(errno, "rmrf: " + path);
    return;
  }
  // O_NOFOLLOW makes this fail if path became a link after the lstat.
  int fd = openRetrying([&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }, -1);
  if (fd < 0) throwErrno(errno, "rmrf: " + path);
  removeContents(fd, path);
  beforeChange("remove", path);
  if (rmdir(path.c_str()) != 0) throwErrno(errno, "rmrf: " + path);
}

void rename(const std::string& from, const std::string& to) {
  beforeChange("rename", from);
  if (std::rename(from.c_str(), to.c_str()) != 0) throwErrno(errno, "rename: " + from + " to " + to);
}

void SetChangeHookForTesting(ChangeHook hook) { changeHook.store(hook); }

void SetOpenRetryHook(OpenRetryHook hook) { openRetryHook.store(hook); }

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> findFilesContaining(const std::string& directory, const std::string& text) {
  return listMatching(directory, [&](const std::string& name) { return name.find(text) != std::string::npos; });
}

std::vector<std::string> findFilesWithPrefix(const std::string& directory, const std::string& prefix) {
  return listMatching(directory, [&](const std::string& name) { return name.starts_with(prefix); });
}

// For "a/b/", end is 2 and the last '/' before it is at 1, giving substr(2, 1) = "b". An all-slash
// path gives "/".
std::string basename(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  size_t start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace qx::io
