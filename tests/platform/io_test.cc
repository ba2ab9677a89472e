/*
 * Exercises the filesystem helpers against real trees made inside a TempDir, covering creation,
 * recursive removal, renaming, directory tests, name searches and basename. Failures are checked
 * by errno value through systemErrorOf, which also requires the std::system_error to be in the
 * system category. A change hook installed through SetChangeHookForTesting records each rename and
 * removal, so one test can check the order in which rmrf deletes. Listings are passed through
 * sorted before comparison, so the tests do not depend on the order the helpers list names in.
 */
#include "platform/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

namespace {

using krill::test::TempDir;

void touch(const std::string& path) {
  // O_CREAT without O_TRUNC opens an existing file and leaves its contents as they are.
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  // An ASSERT in a void helper returns only from touch, not from the calling test, which keeps
  // running after a failed create.
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

bool exists(const std::string& path) {
  struct stat st;
  // Uses lstat rather than stat, so a symbolic link counts as existing even when its target is
  // missing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs f and returns the error value of the std::system_error it throws (-1 if none),
// checking that the error is in the system category.
template <typename F>
int systemErrorOf(F f) {
  try {
    f();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().category(), std::system_category()) << e.what();
    return e.code().value();
  }
  // -1 means nothing was thrown; it cannot be confused with an errno value, which is positive.
  return -1;
}

TEST(MkdirpTest, CreatesMissingParentsAndAcceptsExisting) {
  TempDir dir;
  const std::string deep = dir.File("a/b/c");
  qx::io::mkdirp(deep);
  EXPECT_TRUE(qx::io::isDirectory(deep));
  EXPECT_NO_THROW(qx::io::mkdirp(deep));
  // A trailing slash on a directory that already exists is accepted without error.
  EXPECT_NO_THROW(qx::io::mkdirp(dir.File("a/b/")));
  // Doubled and trailing slashes are tolerated: x//y/ creates the directory x/y.
  qx::io::mkdirp(dir.File("x//y/"));
  EXPECT_TRUE(qx::io::isDirectory(dir.File("x/y")));
}

TEST(MkdirpTest, FailuresThrowSystemErrors) {
  TempDir dir;
  touch(dir.File("file"));
  // A regular file in the way gives ENOTDIR, whether it is the target itself or a parent
  // component.
  EXPECT_EQ(systemErrorOf([&] { qx::io::mkdirp(dir.File("file")); }), ENOTDIR);
  EXPECT_EQ(systemErrorOf([&] { qx::io::mkdirp(dir.File("file/sub")); }), ENOTDIR);
  // An empty path fails with ENOENT instead of succeeding as a no-op.
  EXPECT_EQ(systemErrorOf([&] { qx::io::mkdirp(""); }), ENOENT);
}

TEST(RmrfTest, RemovesTreesAndFiles) {
  TempDir dir;
  qx::io::mkdirp(dir.File("tree/a/b"));
  qx::io::mkdirp(dir.File("tree/empty"));
  touch(dir.File("tree/a/b/leaf"));
  touch(dir.File("tree/top"));
  // One call must remove a nested file, an empty directory and a top-level file, so rmrf has to
  // empty each directory before removing it.
  qx::io::rmrf(dir.File("tree"));
  EXPECT_FALSE(exists(dir.File("tree")));

  touch(dir.File("file"));
  // A plain file is also accepted as the root to remove.
  qx::io::rmrf(dir.File("file"));
  EXPECT_FALSE(exists(dir.File("file")));
}

TEST(RmrfTest, NeverFollowsSymbolicLinksOutOfTheTree) {
  TempDir dir;
  qx::io::mkdirp(dir.File("outside/sub"));
  touch(dir.File("outside/keep"));
  touch(dir.File("outside/sub/keep"));
  touch(dir.File("outside-file"));
  qx::io::mkdirp(dir.File("tree/inner"));
  // Two links point out of the tree, one at the top and one a level down. A link to a file and a
  // dangling link cover deleting outside the tree and failing on a missing target.
  ASSERT_EQ(::symlink(dir.File("outside").c_str(), dir.File("tree/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("outside").c_str(), dir.File("tree/inner/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("outside-file").c_str(), dir.File("tree/filelink").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("nowhere").c_str(), dir.File("tree/dangling").c_str()), 0);

  qx::io::rmrf(dir.File("tree"));
  EXPECT_FALSE(exists(dir.File("tree")));
  // The files behind every link survive, so rmrf removed the links themselves and never descended
  // through them.
  EXPECT_TRUE(exists(dir.File("outside/keep")));
  EXPECT_TRUE(exists(dir.File("outside/sub/keep")));
  EXPECT_TRUE(exists(dir.File("outside-file")));

  // A link handed to rmrf itself is removed as a link.
  ASSERT_EQ(::symlink(dir.File("outside").c_str(), dir.File("toplink").c_str()), 0);
  qx::io::rmrf(dir.File("toplink"));
  EXPECT_FALSE(exists(dir.File("toplink")));
  EXPECT_TRUE(exists(dir.File("outside/keep")));
}

// The hook sees every change before it is made, children before their directory.
std::vector<std::string> seenChanges;
// Appends "change path" strings in call order, for example "remove " followed by the path.
void recordChange(const char* change, const std::string& path) { seenChanges.push_back(std::string(change) + " " + path); }

TEST(RenameTest, MovesATreeAndTheHookSeesEachChange) {
  TempDir dir;
  qx::io::mkdirp(dir.File("tree/sub"));
  touch(dir.File("tree/sub/leaf"));
  seenChanges.clear();
  // The hook is global, so it is cleared before any expectation runs; a failed check then cannot
  // leave it recording for later tests.
  qx::io::SetChangeHookForTesting(recordChange);
  qx::io::rename(dir.File("tree"), dir.File("moved"));
  qx::io::rmrf(dir.File("moved"));
  qx::io::SetChangeHookForTesting(nullptr);
  EXPECT_FALSE(exists(dir.File("tree")));
  EXPECT_FALSE(exists(dir.File("moved")));
  // The rename is reported once, under its source path, while rmrf reports each removal leaf
  // first: the file, then sub, then moved.
  EXPECT_EQ(seenChanges, (std::vector<std::string>{"rename " + dir.File("tree"), "remove " + dir.File("moved/sub/leaf"),
                                                   "remove " + dir.File("moved/sub"), "remove " + dir.File("moved")}));
  // By now the hook is cleared, so this failing rename adds nothing to seenChanges.
  EXPECT_EQ(systemErrorOf([&] { qx::io::rename(dir.File("missing"), dir.File("other")); }), ENOENT);
}

TEST(RmrfTest, MissingPathIsASystemError) {
  TempDir dir;
  EXPECT_EQ(systemErrorOf([&] { qx::io::rmrf(dir.File("missing")); }), ENOENT);
}

TEST(IsDirectoryTest, Kinds) {
  TempDir dir;
  touch(dir.File("file"));
  // dirlink points at the temp directory itself, and isDirectory must follow it to report true.
  ASSERT_EQ(::symlink(dir.Path().c_str(), dir.File("dirlink").c_str()), 0);
  EXPECT_TRUE(qx::io::isDirectory(dir.Path()));
  EXPECT_TRUE(qx::io::isDirectory(dir.File("dirlink")));
  EXPECT_FALSE(qx::io::isDirectory(dir.File("file")));
  // A missing path gives false instead of throwing.
  EXPECT_FALSE(qx::io::isDirectory(dir.File("missing")));
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FindFilesTest, ListsFullPathsOfFilesAndDirectories) {
  TempDir dir;
  // The names make "state." match as a substring in three of them but as a prefix in only two.
  // kvstore-1 also has a child that must not show up in a listing of the top level.
  qx::io::mkdirp(dir.File("kvstore-1/rev-000000001"));
  qx::io::mkdirp(dir.File("kvstore-2"));
  touch(dir.File("state.3"));
  touch(dir.File("state.10"));
  touch(dir.File("sstable.7.data"));
  touch(dir.File("old-state.1"));

  EXPECT_EQ(sorted(qx::io::findFilesContaining(dir.Path(), "kvstore-")),
            (std::vector<std::string>{dir.File("kvstore-1"), dir.File("kvstore-2")}));
  EXPECT_EQ(sorted(qx::io::findFilesContaining(dir.Path(), "state.")),
            (std::vector<std::string>{dir.File("old-state.1"), dir.File("state.10"), dir.File("state.3")}));
  EXPECT_EQ(sorted(qx::io::findFilesWithPrefix(dir.Path(), "state.")),
            (std::vector<std::string>{dir.File("state.10"), dir.File("state.3")}));
  EXPECT_EQ(qx::io::findFilesWithPrefix(dir.Path(), "sstable."), (std::vector<std::string>{dir.File("sstable.7.data")}));
  EXPECT_TRUE(qx::io::findFilesContaining(dir.Path(), "wal").empty());
  // Searches go one level deep and return full paths, so searching inside kvstore-1 finds its rev-
  // directory.
  EXPECT_EQ(qx::io::findFilesContaining(dir.File("kvstore-1"), "rev-"),
            (std::vector<std::string>{dir.File("kvstore-1/rev-000000001")}));
  // "." and ".." are never listed, even for a text that every name contains.
  EXPECT_EQ(qx::io::findFilesContaining(dir.Path(), "").size(), 6u);

  for (const auto& path : qx::io::findFilesWithPrefix(dir.Path(), "state.")) {
    // rfind(x, 0) == 0 tests whether the basename starts with "state.". The prefix must apply to
    // the name, because the full path begins with the temp directory.
    EXPECT_EQ(qx::io::basename(path).rfind("state.", 0), 0u) << path;
  }
}

TEST(FindFilesTest, MissingDirectoryIsASystemError) {
  TempDir dir;
  // Both searches throw ENOENT for a missing directory instead of returning an empty list.
  EXPECT_EQ(systemErrorOf([&] { qx::io::findFilesContaining(dir.File("missing"), "x"); }), ENOENT);
  EXPECT_EQ(systemErrorOf([&] { qx::io::findFilesWithPrefix(dir.File("missing"), "x"); }), ENOENT);
}

TEST(BasenameTest, LastComponent) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Trailing slashes are dropped before the last component is taken. A path of only slashes yields
  // "/", and the empty path yields an empty name.
  const Case cases[] = {
      {"/data/kvstore-1/rev-000000002", "rev-000000002"},
      {"state.12", "state.12"},
      {"a/b/", "b"},
      {"a//b//", "b"},
      {"/", "/"},
      {"//", "/"},
      {"", ""},
      {"/top", "top"},
  };
  for (const auto& c : cases) EXPECT_EQ(qx::io::basename(c.path), c.want) << c.path;
}

}  // namespace
