/*
 * Tests the path, filesystem and JSON helpers: JoinPath's plain joining, Exists on files,
 * directories and dangling links, RemoveAll on trees, single files and absent paths, and how
 * ParseJSON reports success and failure. The filesystem tests build their paths under a
 * test::TempDir through File(), and the touch helper creates the files they need.
 */
#include "util/common.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/io.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

// JoinPath puts exactly one slash between parts and never cleans them up. A trailing slash in a
// part gives a double slash, an empty list gives the empty string, and an empty first part becomes
// a leading slash, as in "" + "/" + "b".
TEST(JoinPathTest, JoinsWithoutNormalising) {
  EXPECT_EQ(JoinPath({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(JoinPath({"a/", "b"}), "a//b");
  EXPECT_EQ(JoinPath({"x"}), "x");
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({"", "b"}), "/b");
}

// Creates the file if it is missing, or leaves an existing one, by opening with O_CREAT and
// closing at once. A failed ASSERT_GE returns only from this void helper, not from the calling
// test.
void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

TEST(ExistsTest, FilesDirectoriesAndMissingPaths) {
  test::TempDir dir;
  EXPECT_TRUE(Exists(dir.Path()));
  touch(dir.File("f"));
  EXPECT_TRUE(Exists(dir.File("f")));
  EXPECT_FALSE(Exists(dir.File("missing")));
  // A dangling link does not exist: stat follows it.
  ASSERT_EQ(::symlink(dir.File("missing").c_str(), dir.File("dangling").c_str()), 0);
  EXPECT_FALSE(Exists(dir.File("dangling")));
}

TEST(RemoveAllTest, RemovesTreesFilesAndIgnoresMissingPaths) {
  test::TempDir dir;
  const std::string tree = dir.File("tree");
  // mkdirp builds two directory levels, so RemoveAll has to descend twice and delete a file at the
  // bottom before the directories can go.
  qx::io::mkdirp(JoinPath({tree, "a", "b"}));
  touch(JoinPath({tree, "a", "b", "leaf"}));
  touch(dir.File("file"));

  RemoveAll(tree);
  EXPECT_FALSE(Exists(tree));
  RemoveAll(dir.File("file"));
  EXPECT_FALSE(Exists(dir.File("file")));
  EXPECT_NO_THROW(RemoveAll(dir.File("never-there")));
  // The parent directory must survive, because RemoveAll removes only the path it is given.
  EXPECT_TRUE(Exists(dir.Path()));
}

TEST(ParseJSONTest, ParsesValidText) {
  auto [status, value] = ParseJSON(R"({"b": [1, 2], "a": "x"})");
  ASSERT_TRUE(status.IsOK()) << status;
  EXPECT_EQ(value["a"], "x");
  EXPECT_EQ(value["b"][1], 2);
}

TEST(ParseJSONTest, BadInputIsInvalidAndNeverThrows) {
  // The NUL case needs the explicit length 7, because the literal alone would end at the embedded
  // NUL.
  const std::string inputs[] = {"{", "", "[1,", "{\"a\":}", "nul", "\xff\xfe", std::string("{\"a\":\0}", 7), "1 2"};
  for (const auto& input : inputs) {
    std::pair<Status, nlohmann::json> result;
    EXPECT_NO_THROW(result = ParseJSON(input)) << input;
    EXPECT_EQ(result.first.ErrorCode(), Status::Invalid) << input;
    EXPECT_TRUE(result.second.is_null()) << input;
    const std::string& message = result.first.Message();
    // rfind with position 0 can only match at index 0, so this is a prefix check. The message must
    // also end with the input itself in single quotes.
    EXPECT_EQ(message.rfind("Unable to json parse:", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(" '" + input + "'")) << message;
  }
}

}  // namespace
}  // namespace krill
