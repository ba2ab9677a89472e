/*
 * Checks that hexDump replaces both outputs with lowercase hex pairs and a printable form of the
 * first n bytes. A byte outside space to tilde shows as a space, and an n of zero or less gives
 * empty strings.
 */
#include "util/hexdump.h"

#include <gtest/gtest.h>

#include <string>

namespace krill {
namespace {

TEST(HexDumpTest, HexAndPrintableForms) {
  struct Case {
    std::string bytes;
    int32_t n;
    const char* hex;
    const char* ascii;
  };
  const Case cases[] = {
      {"A\n", 2, "410a", "A "},
      {std::string("\x00\x7f\x80\xff", 4), 4, "007f80ff", "    "},  // high bytes are not printable
      {"abc", 2, "6162", "ab"},
      {"abc", 0, "", ""},
      {"abc", -1, "", ""},
      {" ~", 2, "207e", " ~"},
  };
  for (const auto& c : cases) {
    std::string hex = "stale", ascii = "stale";
    hexDump(c.bytes.data(), c.n, hex, ascii);
    EXPECT_EQ(hex, c.hex);
    EXPECT_EQ(ascii, c.ascii);
  }
}

}  // namespace
}  // namespace krill
