/*
 * Checks how Status renders its text for each code, including unknown codes, and that copies,
 * assignments and moves keep their own message.
 */
#include "libkrill/status.h"

#include <gtest/gtest.h>

#include <utility>

namespace krill {
namespace {

TEST(StatusTest, StringByCode) {
  struct Case {
    int code;
    const char* want;
  };
  const Case cases[] = {
      {1, "abc"},
      {2, "Invalid: abc"},
      {3, "Corruption: abc"},
      {4, "NotFound: abc"},
      {5, "IOError: abc"},
      {6, "Compress: abc"},
      {7, "Exists: abc"},
      {8, "NotExists: abc"},
      {9, "ReadOnly: abc"},
      {10, "TooManyOpenFiles: abc"},
      {42, "Code(42): abc"},
      {-3, "Code(-3): abc"},
  };
  for (const auto& c : cases) {
    // Named codes print their name and a colon before the message, and code 1 prints the message
    // alone. Any other code, negative ones included, falls back to Code(n).
    Status s(static_cast<Status::Code>(c.code), "abc");
    EXPECT_FALSE(s.IsOK());
    EXPECT_EQ(s.ErrorCode(), c.code);
    EXPECT_EQ(s.String(), c.want) << "code " << c.code;
  }
  EXPECT_EQ(Status().String(), "OK");
  EXPECT_EQ(Status("bare").String(), "bare");
  EXPECT_EQ(Status("bare").ErrorCode(), Status::Error);
}

TEST(StatusTest, CopiesAreDeep) {
  auto* source = new Status(Status::Corruption, "broken block");
  Status copy(*source);
  Status assigned;
  assigned = *source;
  // Reading the copies after the source is deleted shows that they do not depend on the source's
  // message.
  delete source;
  EXPECT_EQ(copy.String(), "Corruption: broken block");
  EXPECT_EQ(assigned.String(), "Corruption: broken block");

  assigned = Status();
  EXPECT_TRUE(assigned.IsOK());

  Status& alias = copy;
  copy = alias;  // self-assignment keeps the record
  EXPECT_EQ(copy.String(), "Corruption: broken block");

  Status moved(std::move(copy));
  EXPECT_EQ(moved.String(), "Corruption: broken block");
}

}  // namespace
}  // namespace krill
