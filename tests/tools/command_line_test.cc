/*
 * Tests parseConfig, the krill_bench argument parser, by feeding it a built argv and capturing
 * both of its output streams. A refused argument list must set exit status 1, print one message on
 * the error stream and the full usage text on the output stream; an accepted list must print
 * nothing and fill BenchmarkConfig. Table-driven cases cover the path rule, option spelling, value
 * presence and each number's allowed range. A sweep checks every number in both its long and short
 * form, and two final tests cover the short forms and repeated parsing.
 */
#include "tools/krill_bench/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace krill {
namespace {

// The usage text must match this exactly on every refusal, including help, which prints no error
// message.
const char* const kUsage =
    "USAGE: krill_bench <path> [options]\n"
    "\n"
    "Options:\n"
    "--kvstores               Number of kvstores\n"
    "--ndocs                  Number of unique docs\n"
    "--batch-size             Write batch size\n"
    "--engine                 Storage engine\n"
    "--engine-config          Engine specific json config\n"
    "--keylen                 Document key length\n"
    "--vallen                 Document val length\n"
    "--nreaders               Number of reader threads\n"
    "--clear-existing         Clear existing data\n"
    "--nwrites                Number of write operations\n"
    "--nreads                 Number of read operations\n"
    "--memquota               Memory quota\n"
    "--fs-cache-size          Max memory available for filesystem cache\n"
    "--benchmark              Benchmark name: readRandom, writeSequential, writeRandom, scanSequence, compactAll, "
    "warmup, rwRandom\n"
    "--stats stats.json       Dump stats to the json file\n";

struct Parsed {
  CommandLine commandLine;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  // The program name becomes argv[0], so the tested arguments start at index 1 as they would from
  // main.
  args.insert(args.begin(), "krill_bench");
  std::vector<char*> argv;
  // The pointers point into args, which stays alive and unresized for the whole parse call.
  for (std::string& arg : args) argv.push_back(arg.data());
  // A null terminator at argv[argc], as main receives it; argc below excludes it.
  argv.push_back(nullptr);
  std::ostringstream out;
  std::ostringstream err;
  CommandLine commandLine = parseConfig(static_cast<int>(args.size()), argv.data(), out, err);
  return {std::move(commandLine), out.str(), err.str()};
}

// Argument lists that end the program before anything runs: the message on standard
// error, the usage text on standard output, status 1.
struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;
};

class CommandLineRefusedTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(CommandLineRefusedTest, PrintsMessageAndUsage) {
  const RefusedCase& c = GetParam();
  const Parsed parsed = parse(c.args);
  ASSERT_TRUE(parsed.commandLine.exitStatus.has_value());
  EXPECT_EQ(*parsed.commandLine.exitStatus, 1);
  EXPECT_EQ(parsed.err, c.err);
  EXPECT_EQ(parsed.out, kUsage);
}

// The path must be the first argument and non-empty; an option in first place counts as no path.
const char* const kNoPath = "Path not entered.\n";

// The refusal of a number: the option, the value as given and the numbers allowed.
std::string refusedNumber(const std::string& option, const std::string& value, const std::string& range) {
  // For example, refusedNumber("--ndocs", "abc", kCount) gives: Invalid options: --ndocs "abc"
  // (expected a whole number from 0 to 2147483647), followed by a newline.
  return "Invalid options: " + option + " \"" + value + "\" (expected a whole number from " + range + ")\n";
}

// The largest 32-bit signed value, 2^31 - 1.
const std::string kCount = "0 to 2147483647";

// Help, long or short, refuses with an empty error message even when valid options follow. "--n"
// is a prefix of several long options (ndocs, nwrites, nreads, nreaders), so it is ambiguous. A
// short option with a missing value is reported under its long name. A value after an option's
// value counts as a stray argument. Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineRefusedTest,
    testing::Values(
        RefusedCase{"NoArguments", {}, kNoPath},
        RefusedCase{"OptionBeforePath", {"--ndocs", "10", "dir"}, kNoPath},
        RefusedCase{"EmptyPath", {"", "--ndocs", "10"}, kNoPath},
        RefusedCase{"Help", {"dir", "--help"}, ""},
        RefusedCase{"ShortHelp", {"dir", "-h", "--ndocs", "5"}, ""},
        RefusedCase{"UnknownOption", {"dir", "--bogus=3"}, "Invalid options: unknown or ambiguous option --bogus\n"},
        RefusedCase{"AmbiguousOption", {"dir", "--n", "3"}, "Invalid options: unknown or ambiguous option --n\n"},
        RefusedCase{"UnknownShortOption", {"dir", "-q"}, "Invalid options: unknown option -q\n"},
        RefusedCase{"FlagWithValue", {"dir", "--clear-existing=yes"},
                    "Invalid options: --clear-existing takes no value\n"},
        RefusedCase{"MissingValue", {"dir", "--ndocs"}, "Invalid options: --ndocs needs a value\n"},
        RefusedCase{"MissingShortValue", {"dir", "-w"}, "Invalid options: --nwrites needs a value\n"},
        RefusedCase{"StrayArgument", {"dir", "--nwrites", "1", "000"}, "Invalid options: unexpected argument 000\n"},
        RefusedCase{"NoDigits", {"dir", "--ndocs", "abc"}, refusedNumber("--ndocs", "abc", kCount)},
        RefusedCase{"EmptyNumber", {"dir", "--nreads="}, refusedNumber("--nreads", "", kCount)},
        // A negative count would otherwise widen into about 2^64 operations.
        RefusedCase{"NegativeCount", {"dir", "--nwrites", "-5"}, refusedNumber("--nwrites", "-5", kCount)},
        RefusedCase{"NegativeShortForm", {"dir", "-r", "-1"}, refusedNumber("--nreads", "-1", kCount)},
        RefusedCase{"NegativeQuota", {"dir", "--memquota", "-1"},
                    refusedNumber("--memquota", "-1", "0 to 9223372036854775807")},
        // Digits followed by anything are refused, not read up to the first other character.
        RefusedCase{"DigitsThenText", {"dir", "--ndocs", "12abc"}, refusedNumber("--ndocs", "12abc", kCount)},
        RefusedCase{"Exponent", {"dir", "--nwrites", "1e6"}, refusedNumber("--nwrites", "1e6", kCount)},
        RefusedCase{"TrailingBlank", {"dir", "--nreaders", "4 "}, refusedNumber("--nreaders", "4 ", kCount)},
        RefusedCase{"Above32Bits", {"dir", "--nwrites", "5000000000"}, refusedNumber("--nwrites", "5000000000", kCount)},
        RefusedCase{"Above64Bits", {"dir", "--memquota", "99999999999999999999"},
                    refusedNumber("--memquota", "99999999999999999999", "0 to 9223372036854775807")},
        RefusedCase{"CacheSizeAbove63Bits", {"dir", "--fs-cache-size", "9223372036854775808"},
                    refusedNumber("--fs-cache-size", "9223372036854775808", "0 to 9223372036854775807")},
        // Kvstore counts are not cut to their low 16 bits (65537 would run with one kvstore).
        RefusedCase{"KVStoresBeyond16Bits", {"dir", "-j", "65537"}, refusedNumber("--kvstores", "65537", "1 to 65535")},
        // Settings the workloads cannot run with.
        RefusedCase{"NoKVStores", {"dir", "--kvstores", "0"}, refusedNumber("--kvstores", "0", "1 to 65535")},
        RefusedCase{"EmptyBatches", {"dir", "--batch-size", "0"}, refusedNumber("--batch-size", "0", "1 to 2147483647")},
        RefusedCase{"KeyLongerThanKeyBuffer", {"dir", "--keylen", "256"}, refusedNumber("--keylen", "256", "0 to 255")},
        RefusedCase{"ValueLongerThanPool", {"dir", "--vallen", "2097153"},
                    refusedNumber("--vallen", "2097153", "0 to 2097152")},
        RefusedCase{"MoreKVStoresThanKrillHolds", {"dir", "--kvstores", "1025"},
                    refusedNumber("--kvstores", "1025", "1 to 1024 for engine krill")}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// Every number is refused when negative, above its range or followed by other text,
// under its own name whichever form was typed.
TEST(CommandLineTest, EveryNumberRefusesNegativeOverflowingAndTrailingText) {
  struct Number {
    const char* longForm;
    const char* shortForm;
    const char* range;
    const char* aboveRange;
  };
  // Each aboveRange is one past the maximum: 2147483648 is 2^31, and 9223372036854775808 is 2^63.
  const Number numbers[] = {
      {"--kvstores", "-j", "1 to 65535", "65536"},
      {"--ndocs", "-n", "0 to 2147483647", "2147483648"},
      {"--batch-size", "-s", "1 to 2147483647", "2147483648"},
      {"--keylen", "-k", "0 to 255", "256"},
      {"--vallen", "-v", "0 to 2097152", "2097153"},
      {"--nreaders", "-x", "0 to 2147483647", "2147483648"},
      {"--nwrites", "-w", "0 to 2147483647", "2147483648"},
      {"--nreads", "-r", "0 to 2147483647", "2147483648"},
      {"--memquota", "-m", "0 to 9223372036854775807", "9223372036854775808"},
      {"--fs-cache-size", "-f", "0 to 9223372036854775807", "9223372036854775808"},
  };
  for (const Number& n : numbers) {
    // Three bad values per number: negative, one past the maximum, and digits followed by a
    // letter.
    for (const std::string& value : {std::string("-5"), std::string(n.aboveRange), std::string("7x")}) {
      for (const char* form : {n.longForm, n.shortForm}) {
        // Adding "--engine none" makes the kvstores values be judged against the 16-bit range "1
        // to 65535" rather than the krill limit of 1024.
        const Parsed parsed = parse({"dir", form, value, "--engine", "none"});
        ASSERT_TRUE(parsed.commandLine.exitStatus.has_value()) << form << " " << value;
        EXPECT_EQ(*parsed.commandLine.exitStatus, 1);
        // Whichever form was typed, the message names the long option.
        EXPECT_EQ(parsed.err, refusedNumber(n.longForm, value, n.range));
        EXPECT_EQ(parsed.out, kUsage);
      }
    }
  }
}

// Argument lists that are accepted: one setting checked per case.
struct AcceptedCase {
  const char* name;
  std::vector<std::string> args;
  // Each case checks just the setting it concerns, through this predicate.
  bool (*check)(const CommandLine&);
};

class CommandLineAcceptedTest : public testing::TestWithParam<AcceptedCase> {};

TEST_P(CommandLineAcceptedTest, FillsTheSetting) {
  const AcceptedCase& c = GetParam();
  const Parsed parsed = parse(c.args);
  // On an unexpected refusal the error text is printed to help diagnose the failure.
  ASSERT_FALSE(parsed.commandLine.exitStatus.has_value()) << parsed.err;
  EXPECT_EQ(parsed.err, "");
  EXPECT_EQ(parsed.out, "");
  EXPECT_TRUE(c.check(parsed.commandLine));
}

// Leading blanks and a plus sign are accepted, although a trailing blank is refused. A kvstore
// count of 1024 is the largest krill takes, while "none" takes up to 65535. A quota above 2^32
// shows the quota is read as 64-bit. A value can follow "=" in the same argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineAcceptedTest,
    testing::Values(
        AcceptedCase{"BlanksAndSign", {"dir", "--ndocs", " +42"}, [](const CommandLine& c) {
                       return c.config.ndocs == 42;
                     }},
        AcceptedCase{"LargestCount", {"dir", "--nwrites", "2147483647"}, [](const CommandLine& c) {
                       return c.config.nwrites == 2147483647u;
                     }},
        AcceptedCase{"ZeroCount", {"dir", "--nreads", "0"}, [](const CommandLine& c) {
                       return c.config.nreads == 0;
                     }},
        AcceptedCase{"KrillHoldsItsLimit", {"dir", "--kvstores", "1024"}, [](const CommandLine& c) {
                       return c.config.kvstores == 1024;
                     }},
        AcceptedCase{"OtherEnginesTakeEvery16BitId",
                     {"dir", "--engine", "none", "--kvstores", "65535"},
                     [](const CommandLine& c) { return c.config.kvstores == 65535; }},
        AcceptedCase{"LongestKey", {"dir", "--keylen", "255"}, [](const CommandLine& c) {
                       return c.config.keylen == 255;
                     }},
        AcceptedCase{"LongestValue", {"dir", "--vallen", "2097152"}, [](const CommandLine& c) {
                       return c.config.vallen == 2097152;
                     }},
        AcceptedCase{"MemoryQuotaIs64Bit", {"dir", "--memquota", "5000000000"}, [](const CommandLine& c) {
                       return c.config.memquota == 5000000000ULL;
                     }},
        AcceptedCase{"LargestQuota", {"dir", "-m", "9223372036854775807"}, [](const CommandLine& c) {
                       return c.config.memquota == 9223372036854775807ULL;
                     }},
        AcceptedCase{"ValueWithEquals", {"dir", "--batch-size=7"}, [](const CommandLine& c) {
                       return c.config.batchSize == 7;
                     }},
        AcceptedCase{"PathOnlyKeepsDefaults", {"dir"}, [](const CommandLine& c) {
                       // A default-constructed config supplies the expected defaults to compare
                       // against.
                       const BenchmarkConfig d;
                       // The length check of 61 pins the default engine configuration without
                       // spelling out its content.
                       return c.config.path == "dir" && c.statsFile.empty() && c.config.ndocs == d.ndocs &&
                              c.config.engine == "krill" && c.config.benchmark == "writeRandom" &&
                              c.config.engineConfig == d.engineConfig && d.engineConfig.size() == 61;
                     }}),
    [](const testing::TestParamInfo<AcceptedCase>& info) { return info.param.name; });

// Every option in its long and its short form fills the same setting.
TEST(CommandLineTest, LongAndShortFormsFillEverySetting) {
  // Covers every option once; --clear-existing and -c take no value, so no value follows them.
  const std::vector<std::string> longForm = {
      "data",       "--kvstores", "3",       "--ndocs",    "11",        "--engine-config", "{}",
      "--batch-size", "5",        "--keylen", "16",        "--vallen",  "100",             "--nreaders",
      "4",          "--clear-existing", "--nwrites", "12", "--nreads",  "13",              "--memquota",
      "268435456",  "--benchmark", "readRandom", "--fs-cache-size", "1000", "--engine",   "none",
      "--stats",    "out.json"};
  const std::vector<std::string> shortForm = {"data", "-j", "3",  "-n", "11",        "-e", "{}",         "-s",
                                              "5",    "-k", "16", "-v", "100",       "-x", "4",          "-c",
                                              "-w",   "12", "-r", "13", "-m",        "268435456",       "-b",
                                              "readRandom", "-f", "1000", "-z", "none", "-o", "out.json"};
  // Both lists must produce identical settings, showing that each short form maps to the same
  // field as its long form.
  for (const auto& args : {longForm, shortForm}) {
    const Parsed parsed = parse(args);
    ASSERT_FALSE(parsed.commandLine.exitStatus.has_value()) << parsed.err;
    const BenchmarkConfig& c = parsed.commandLine.config;
    EXPECT_EQ(c.path, "data");
    EXPECT_EQ(c.kvstores, 3);
    EXPECT_EQ(c.ndocs, 11u);
    EXPECT_EQ(c.engineConfig, "{}");
    EXPECT_EQ(c.batchSize, 5u);
    EXPECT_EQ(c.keylen, 16u);
    EXPECT_EQ(c.vallen, 100u);
    EXPECT_EQ(c.nreaders, 4u);
    EXPECT_TRUE(c.clearExisting);
    EXPECT_EQ(c.nwrites, 12u);
    EXPECT_EQ(c.nreads, 13u);
    EXPECT_EQ(c.memquota, 268435456u);
    EXPECT_EQ(c.benchmark, "readRandom");
    EXPECT_EQ(c.fsCacheSize, 1000u);
    EXPECT_EQ(c.engine, "none");
    EXPECT_EQ(parsed.commandLine.statsFile, "out.json");
  }
}

// The option reader keeps its position between calls; each parse starts afresh.
TEST(CommandLineTest, ParsesAgainFromTheStart) {
  EXPECT_EQ(parse({"dir", "--ndocs", "5"}).commandLine.config.ndocs, 5u);
  // A different value than the first parse, so a result or position carried over from the previous
  // call would show.
  EXPECT_EQ(parse({"dir", "--ndocs", "6"}).commandLine.config.ndocs, 6u);
}

}  // namespace
}  // namespace krill
