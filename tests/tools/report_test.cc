/*
 * Tests the benchmark's figures and output: BenchStats text and JSON, WriteReport's layout and
 * amplification figures, and RunMain's handling of the stats file and of errors. The BenchStats
 * tests fill threads with a fixed span and all-14 us latencies, so every printed number can be
 * worked out by hand. Merge joins the spans, counts and histograms of several threads. The RunMain
 * tests pass in a RecordingEngine factory, so no real store is touched, and the shared record
 * shows whether the engine was ever opened or written.
 */
#include "tools/krill_bench/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/raw_file.h"
#include "support/temp_dir.h"
#include "tools/krill_bench/bench_stats.h"
#include "tools/krill_bench/command_line.h"
#include "tools/recording_engine.h"

namespace krill::test {
namespace {

// The separator between report blocks, with a newline on each side.
const std::string kSeparator = "\n-------------------------------------------------------------\n";

// A thread that ran 2.5 s starting at 1 s: secs = (2500 + 0.01) / 1000.
constexpr int64_t kStart = 1000000000;
// Times are in nanoseconds, so this 2.5e9 span prints as Duration:2500ms.
constexpr int64_t kEnd = kStart + 2500000000;
constexpr double kSecs = 2.50001;

// Latencies all 14 us: the bucket [10, 20) with average 14 puts the percentiles at
// 14 + 6 * (pct - 0.5) / 0.5 above the median.
const char* const kLatency14 =
    "{\n"
    "    \"p50\": 14,\n"
    "    \"p80\": 17,\n"
    "    \"p90\": 18,\n"
    "    \"p95\": 19,\n"
    "    \"p99\": 19,\n"
    "    \"p99.9\": 19,\n"
    "    \"p99.99\": 19\n"
    "}";

// Every latency sample is 14 us, so the percentiles come out as kLatency14.
void fillThread(BenchStats& thread, uint64_t count, uint64_t bytes, uint64_t notFound) {
  thread.start = kStart;
  thread.end = kEnd;
  thread.count = count;
  thread.bytes = bytes;
  thread.notFound = notFound;
  for (uint64_t i = 0; i < count; ++i) thread.latency.hist.add(14);
}

// Merges one thread filled as above into an aggregate.
void mergeThread(BenchStats& total, uint64_t count, uint64_t bytes, uint64_t notFound) {
  BenchStats thread;
  fillThread(thread, count, bytes, notFound);
  total.Merge(thread);
}

TEST(BenchStatsTest, TextAndJSONOfKnownFigures) {
  BenchStats writer;
  mergeThread(writer, 1000, 1048576, 0);

  // 1000 docs / 2.50001 s = 399.998 docs/s, and 1048576 bytes (1 MB) / 2.50001 s = 0.399998 MB/s.
  // The duration prints as whole milliseconds.
  EXPECT_EQ(writer.String(),
            std::string("Count:1000, Bytes:1048576, Duration:2500ms\nThroughput:399.998 docs/s, 0.399998 MB/s\n"
                        "Latency (us):\n") +
                kLatency14 + "\n");
  const nlohmann::json want = {{"Count", 1000},
                               {"Bytes", 1048576},
                               {"Duration", 2500},
                               {"Throughput", 1000 / kSecs},
                               {"MBps", 1.0 / kSecs},
                               {"Latency(us)", nlohmann::json::parse(kLatency14)}};
  // The JSON holds the unrounded quotients, while the text shows them to six significant digits.
  EXPECT_EQ(writer.JSON(), want);
}

TEST(BenchStatsTest, MissesComeFirstAndOnlyWhenThereAreAny) {
  BenchStats reader;
  mergeThread(reader, 500, 4000, 7);
  // rfind at position 0 checks that NotFound leads the line, ahead of Count.
  EXPECT_EQ(reader.String().rfind("NotFound:7, Count:500, Bytes:4000, Duration:2500ms\n", 0), 0u);
  EXPECT_EQ(reader.JSON()["NotFound"], 7);
}

TEST(BenchStatsTest, ZeroDurationDividesByTenMicroseconds) {
  BenchStats stats;
  stats.start = stats.end = kStart;
  stats.count = 3;
  EXPECT_EQ(stats.JSON()["Duration"], 0);
  // With a zero span the divisor is 10 us: 3 / 0.00001 = 300000 docs/s.
  EXPECT_DOUBLE_EQ(stats.JSON()["Throughput"].get<double>(), 3 / 0.00001);
  // Stats filled directly, without Merge, have no latency JSON.
  EXPECT_TRUE(stats.JSON()["Latency(us)"].is_null());  // nothing merged
}

// The aggregate's percentiles are those of every merged thread's samples together,
// not those of the last thread merged.
TEST(BenchStatsTest, MergeCombinesSpansCountsAndLatencies) {
  BenchStats fast;
  fast.start = 2000;
  fast.end = 9000;
  fast.count = 3;
  fast.bytes = 30;
  fast.notFound = 1;
  for (int i = 0; i < 3; ++i) fast.latency.hist.add(14);
  BenchStats slow;
  slow.start = 1000;
  slow.end = 5000;
  slow.count = 1;
  slow.bytes = 10;
  slow.latency.hist.add(5014);

  BenchStats all;
  all.Merge(fast);
  all.Merge(slow);
  // The merged span runs from the earliest start to the latest end: 1000 to 9000.
  EXPECT_EQ(all.start, 1000);
  EXPECT_EQ(all.end, 9000);
  EXPECT_EQ(all.count, 4u);
  EXPECT_EQ(all.bytes, 40u);
  EXPECT_EQ(all.notFound, 1u);

  BenchStats together;
  for (int i = 0; i < 3; ++i) together.latency.hist.add(14);
  together.latency.hist.add(5014);
  // The merged percentiles equal those of a single histogram holding all four samples.
  EXPECT_EQ(all.latencyJSON, together.latency.JSON());
  EXPECT_EQ(all.latencyJSON["p50"], 16);    // 14 + 6 * (0.5 - 0.375) / (0.75 - 0.375)
  EXPECT_EQ(all.latencyJSON["p99"], 5019);  // 5014 + 6 * (0.99 - 0.875) / 0.125
  EXPECT_NE(all.latencyJSON, slow.latency.JSON());
}

TEST(ReportTest, WriterAndReaderBlocksThenEngineStatistics) {
  BenchStats writer;
  mergeThread(writer, 1000, 1048576, 0);
  BenchStats reader;
  mergeThread(reader, 500, 4000, 7);
  ReportInput input;
  input.writer = &writer;
  input.reader = &reader;
  input.engineStats = "{\"a\":1}";

  std::ostringstream out;
  const nlohmann::json result = WriteReport(input, out);
  // The writer and reader blocks each follow a separator and end with a blank line; two separators
  // then lead to the engine statistics.
  EXPECT_EQ(out.str(), kSeparator + "Writer Stats:\n" + writer.String() + "\n" + kSeparator + "Reader Stats:\n" +
                           reader.String() + "\n" + kSeparator + kSeparator + "\nEngineStats:\n{\"a\":1}\n");
  // Without amplification flags, the returned JSON holds only the writer and reader objects.
  EXPECT_EQ(result, nlohmann::json({{"writer", writer.JSON()}, {"reader", reader.JSON()}}));
}

TEST(ReportTest, AmplificationFigures) {
  BenchStats writer;
  mergeThread(writer, 1000, 1048576, 0);
  BenchStats reader;
  mergeThread(reader, 500, 4000, 0);
  ReportInput input;
  input.writer = &writer;
  input.reader = &reader;
  input.showWriteAmp = input.showReadAmp = input.showSpaceAmp = true;
  input.before.writeBytes = 100;
  input.after.writeBytes = 100 + 2 * 1048577;  // twice the written bytes plus one
  input.before.readIOs = 10;
  input.after.readIOs = 1010;
  input.before.readBytes = 0;
  input.after.readBytes = 2048000;
  input.diskUsed = 3000;
  input.dataSize = 1001;

  std::ostringstream out;
  const nlohmann::json result = WriteReport(input, out);
  // Reads: 1000 IOs over 500 reads gives ReadIOAmp 2, and 2048000 bytes over 500 reads gives 4096
  // per read. SpaceAmp is 3000 / 1001, shown as 2.997 in the text.
  const std::string figures = "WriteAmp:2 ReadIOAmp:2 BytesPerRead:4096 DiskUsed:3000 DataSize:1001 SpaceAmp:2.997 ";
  // The figures line sits between two separators and is followed by empty engine stats, since
  // engineStats was left unset.
  EXPECT_NE(out.str().find(kSeparator + figures + kSeparator + "\nEngineStats:\n\n"), std::string::npos) << out.str();
  EXPECT_EQ(result["WriteAmp"], 2.0);
  EXPECT_EQ(result["ReadIOAmp"], 2.0);
  EXPECT_EQ(result["BytesPerRead"], 4096.0);
  EXPECT_EQ(result["DiskUsed"], 3000u);
  EXPECT_EQ(result["DataSize"], 1001u);
  EXPECT_DOUBLE_EQ(result["SpaceAmp"].get<double>(), 3000.0 / 1001);
}

TEST(ReportTest, NothingToShowGivesNull) {
  std::ostringstream out;
  // With no blocks and no figures, the result is null and the output keeps only the separators and
  // the EngineStats header.
  EXPECT_TRUE(WriteReport(ReportInput{}, out).is_null());
  EXPECT_EQ(out.str(), kSeparator + kSeparator + "\nEngineStats:\n\n");
}

// RunMain over argument lists: the exit status, the error text and the stats file.
class RunMainTest : public testing::Test {
 protected:
  // Prepends the program name and runs with the recording engine instead of the real one.
  int runMain(std::vector<std::string> args) {
    args.insert(args.begin(), "krill_bench");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return RunMain(static_cast<int>(args.size()), argv.data(), out, err, RecordingEngine::Factory(record));
  }

  TempDir dir;
  std::shared_ptr<EngineRecord> record = std::make_shared<EngineRecord>();
  std::ostringstream out;
  std::ostringstream err;
};

TEST_F(RunMainTest, WritesTheResultToTheStatsFile) {
  const std::string stats = dir.File("stats.json");
  { std::ofstream(stats) << "old content that is longer than nothing"; }
  ASSERT_EQ(runMain({dir.Path(), "--nwrites", "20", "--stats", stats}), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  const std::string text = test::ReadRawFile(stats);
  const nlohmann::json result = nlohmann::json::parse(text);
  // The file holds exactly dump(4) of the result.
  EXPECT_EQ(text, result.dump(4));  // 4-space indentation, no trailing newline
  EXPECT_EQ(result["writer"]["Count"], 20);
}

// A stats file that cannot be written is refused before the run, not after it, also
// when the data directory has yet to be made.
TEST_F(RunMainTest, StatsFileThatCannotBeWrittenIsRefusedBeforeTheRun) {
  // The cases: a missing parent folder, a path that is a directory, a folder the run would not
  // make, and a subfolder inside a data directory the run would make.
  const struct {
    std::string data;
    std::string file;
    std::string reason;
  } cases[] = {{dir.Path(), dir.File("missing/stats.json"), "No such file or directory"},
               {dir.Path(), dir.Path(), "Is a directory"},
               {dir.File("new/data"), dir.File("other/stats.json"), "No such file or directory"},
               {dir.File("new2/data"), dir.File("new2/data/sub/stats.json"), "No such file or directory"}};
  for (const auto& c : cases) {
    // err is shared by the cases, so it is emptied before each one.
    err.str("");
    EXPECT_EQ(runMain({c.data, "--nwrites", "20", "--stats", c.file}), 1);
    EXPECT_EQ(err.str(), "Unable to write stats file: " + c.file + " (" + c.reason + ")\n");
    // The record is shared by all cases, so zero opens after each case shows that no case reached
    // the engine.
    EXPECT_EQ(record->opens, 0);
    EXPECT_TRUE(record->puts.empty());
  }
  // Folders made only to try the file are gone again.
  EXPECT_FALSE(std::filesystem::exists(dir.File("new")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("new2")));
}

// The run makes the data directory with its parents, so a stats file beside it or in
// it is accepted although none of them exists yet.
TEST_F(RunMainTest, StatsFileInAFolderTheRunMakesIsWritten) {
  const struct {
    std::string data;
    std::string file;
  } cases[] = {{dir.File("a/data"), dir.File("a/stats.json")}, {dir.File("b/data"), dir.File("b/data/stats.json")}};
  for (const auto& c : cases) {
    err.str("");
    ASSERT_EQ(runMain({c.data, "--nwrites", "20", "--stats", c.file}), 0) << c.file << ": " << err.str();
    EXPECT_EQ(nlohmann::json::parse(test::ReadRawFile(c.file))["writer"]["Count"], 20) << c.file;
  }
}

// Trying the file leaves nothing behind: a run that fails afterwards leaves no new file
// and an old file as it was.
TEST_F(RunMainTest, TryingTheStatsFileLeavesItAsItWas) {
  const std::string fresh = dir.File("fresh.json");
  // The invalid benchmark fails the run after the stats file was tried.
  EXPECT_EQ(runMain({dir.Path(), "--benchmark", "nope", "--stats", fresh}), 1);
  EXPECT_FALSE(std::filesystem::exists(fresh));

  const std::string old = dir.File("old.json");
  { std::ofstream(old) << "old content"; }
  EXPECT_EQ(runMain({dir.Path(), "--benchmark", "nope", "--stats", old}), 1);
  EXPECT_EQ(test::ReadRawFile(old), "old content");
}

TEST_F(RunMainTest, ExceptionOutOfTheRunIsPrintedWithStatusOne) {
  EXPECT_EQ(runMain({dir.Path(), "--benchmark", "nope"}), 1);
  EXPECT_EQ(err.str(), "Invalid benchmark: nope\n");
}

TEST_F(RunMainTest, OptionErrorStopsBeforeTheRun) {
  EXPECT_EQ(runMain({dir.Path(), "--nwrites", "-5"}), 1);
  // The option range is 0 to 2147483647, and a negative number is refused with the value quoted.
  EXPECT_EQ(err.str(), "Invalid options: --nwrites \"-5\" (expected a whole number from 0 to 2147483647)\n");
  EXPECT_EQ(record->opens, 0);
}

}  // namespace
}  // namespace krill::test
