#include "tools/krill_bench/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace krill {
namespace {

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
  args.insert(args.begin(), "krill_bench");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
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
  const char* err;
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

const char* const kNoPath = "Path not entered.\n";
const char* const kInvalid = "Invalid options\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineRefusedTest,
    testing::Values(RefusedCase{"NoArguments", {}, kNoPath},
                    RefusedCase{"OptionBeforePath", {"--ndocs", "10", "dir"}, kNoPath},
                    RefusedCase{"Help", {"dir", "--help"}, ""},
                    RefusedCase{"ShortHelp", {"dir", "-h", "--ndocs", "5"}, ""},
                    RefusedCase{"UnknownOption", {"dir", "--bogus"}, kInvalid},
                    RefusedCase{"UnknownShortOption", {"dir", "-q"}, kInvalid},
                    RefusedCase{"MissingValue", {"dir", "--ndocs"}, kInvalid},
                    RefusedCase{"NoDigits", {"dir", "--ndocs", "abc"}, kInvalid},
                    RefusedCase{"Above32Bits", {"dir", "--nwrites", "5000000000"}, kInvalid},
                    RefusedCase{"Above64Bits", {"dir", "--memquota", "99999999999999999999"}, kInvalid},
                    // Settings the workloads cannot run with.
                    RefusedCase{"NoKVStores", {"dir", "--kvstores", "0"}, kInvalid},
                    RefusedCase{"KVStoresWrappingToZero", {"dir", "-j", "65536"}, kInvalid},
                    RefusedCase{"EmptyBatches", {"dir", "--batch-size", "0"}, kInvalid},
                    RefusedCase{"KeyLongerThanKeyBuffer", {"dir", "--keylen", "256"}, kInvalid},
                    RefusedCase{"NegativeKeyLength", {"dir", "--keylen", "-1"}, kInvalid},
                    RefusedCase{"ValueLongerThanPool", {"dir", "--vallen", "2097153"}, kInvalid},
                    RefusedCase{"MoreKVStoresThanKrillHolds", {"dir", "--kvstores", "1025"}, kInvalid}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// Argument lists that are accepted: one setting checked per case.
struct AcceptedCase {
  const char* name;
  std::vector<std::string> args;
  bool (*check)(const CommandLine&);
};

class CommandLineAcceptedTest : public testing::TestWithParam<AcceptedCase> {};

TEST_P(CommandLineAcceptedTest, FillsTheSetting) {
  const AcceptedCase& c = GetParam();
  const Parsed parsed = parse(c.args);
  ASSERT_FALSE(parsed.commandLine.exitStatus.has_value()) << parsed.err;
  EXPECT_EQ(parsed.err, "");
  EXPECT_EQ(parsed.out, "");
  EXPECT_TRUE(c.check(parsed.commandLine));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineAcceptedTest,
    testing::Values(
        AcceptedCase{"DigitsThenText", {"dir", "--ndocs", "12abc"}, [](const CommandLine& c) {
                       return c.config.ndocs == 12;
                     }},
        AcceptedCase{"BlanksAndSign", {"dir", "--ndocs", " +42"}, [](const CommandLine& c) {
                       return c.config.ndocs == 42;
                     }},
        AcceptedCase{"NegativeWidensWithSign", {"dir", "--nreads", "-1"}, [](const CommandLine& c) {
                       return c.config.nreads == UINT64_MAX;
                     }},
        AcceptedCase{"KVStoresKeepLow16Bits", {"dir", "--kvstores", "65537"}, [](const CommandLine& c) {
                       return c.config.kvstores == 1;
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
        AcceptedCase{"ValueWithEquals", {"dir", "--batch-size=7"}, [](const CommandLine& c) {
                       return c.config.batchSize == 7;
                     }},
        AcceptedCase{"PathOnlyKeepsDefaults", {"dir"}, [](const CommandLine& c) {
                       const BenchmarkConfig d;
                       return c.config.path == "dir" && c.statsFile.empty() && c.config.ndocs == d.ndocs &&
                              c.config.engine == "krill" && c.config.benchmark == "writeRandom" &&
                              c.config.engineConfig == d.engineConfig && d.engineConfig.size() == 61;
                     }}),
    [](const testing::TestParamInfo<AcceptedCase>& info) { return info.param.name; });

// Every option in its long and its short form fills the same setting.
TEST(CommandLineTest, LongAndShortFormsFillEverySetting) {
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
  EXPECT_EQ(parse({"dir", "--ndocs", "6"}).commandLine.config.ndocs, 6u);
}

}  // namespace
}  // namespace krill
