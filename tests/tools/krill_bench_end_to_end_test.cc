// krill_bench as a user runs it: the whole program over the real engine in a temporary
// directory.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "tools/krill_bench/command_line.h"
#include "tools/krill_bench/krill_engine.h"

namespace krill::test {
namespace {

// The result of one RunMain call: exit status, captured output and error text, and the parsed
// stats file. The stats stay null unless the run exited 0 and the file opened.
struct Outcome {
  int status;
  std::string out, err;
  nlohmann::json stats;
};

class KrillBenchEndToEndTest : public testing::Test {
 protected:
  // Runs krill_bench on the data directory with `options` and the small workload below.
  Outcome run(const std::string& benchmark, std::vector<std::string> options = {}) {
    // The fixed workload: 200 documents, 16-byte keys, 100-byte values and batches of 100. Options
    // appended after these override them; the second write run's --nwrites 500 takes effect, as
    // the sequence number 3500 shows.
    std::vector<std::string> args = {"krill_bench", path,        "--benchmark", benchmark, "--ndocs",
                                     "200",         "--nwrites", "3000",        "--nreads", "2000",
                                     "--keylen",    "16",        "--vallen",    "100",      "--batch-size",
                                     "100",         "--engine-config", R"({"log_level":"warn"})",
                                     "--stats",     statsFile};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // The argv pointers point into the strings of args, so args must outlive RunMain; the final
    // nullptr follows C's argv convention.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    Outcome outcome;
    outcome.status = RunMain(static_cast<int>(args.size()), argv.data(), out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    std::ifstream stats(statsFile);
    // The stats are parsed only after a run that exited 0, so a file left by an earlier run is
    // never read as this run's result.
    if (stats && outcome.status == 0) outcome.stats = nlohmann::json::parse(stats);
    return outcome;
  }

  // The last sequence number the data directory holds for kvstore 0.
  uint64_t lastSeqNum() {
    // Opens a second engine on the directory the run has already closed, to read kvstore 0's last
    // sequence number.
    BenchmarkConfig config;
    config.path = path;
    config.engineConfig = R"({"log_level":"warn"})";
    KrillEngine engine(config);
    engine.Open();
    const uint64_t seqno = engine.LastSeqNum(0);
    engine.Close();
    return seqno;
  }

  TempDir dir;
  std::string path = dir.File("db");
  std::string statsFile = dir.File("stats.json");
};

TEST_F(KrillBenchEndToEndTest, ReadsFindEveryDocumentWrittenAndASecondRunContinuesTheSequence) {
  // 3000 random puts over 200 keys write every key.
  const Outcome write = run("writeRandom");
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(write.stats["writer"]["Count"], 3000u);
  // Bytes are key plus value for each put: 3000 * (16 + 100) = 348000.
  EXPECT_NE(write.out.find("Writer Stats:\nCount:3000, Bytes:348000, "), std::string::npos) << write.out;
  EXPECT_NE(write.out.find("\nEngineStats:\n{\""), std::string::npos);
  // Each put takes one sequence number, so 3000 puts end at 3000.
  EXPECT_EQ(lastSeqNum(), 3000u);

  const Outcome read = run("readRandom");
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.stats["reader"]["Count"], 2000u);
  EXPECT_FALSE(read.stats["reader"].contains("NotFound")) << read.stats.dump();
  // Every read hits, so each counts a 16-byte key and a 100-byte value: 2000 * 116.
  EXPECT_EQ(read.stats["reader"]["Bytes"], 2000u * 116);
  EXPECT_NE(read.out.find("Reader Stats:\nCount:2000, "), std::string::npos) << read.out;

  const Outcome again = run("writeRandom", {"--nwrites", "500"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(lastSeqNum(), 3500u);

  const Outcome scan = run("scanSequence", {"--nreads", "3"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(scan.stats["reader"]["Count"], 300u);  // three scans of a batch each

  const Outcome mixed = run("rwRandom", {"--nreaders", "2", "--nreads", "500"});
  ASSERT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_EQ(mixed.stats["reader"]["Count"], 1000u);
  EXPECT_FALSE(mixed.stats["reader"].contains("NotFound")) << mixed.stats.dump();
  const uint64_t writes = mixed.stats["writer"]["Count"];
  // The rwRandom writer's count is not fixed in advance, so it is taken from the stats and added
  // to the earlier 3500.
  EXPECT_EQ(lastSeqNum(), 3500u + writes);
}

TEST_F(KrillBenchEndToEndTest, EngineFailureEndsTheRunWithItsMessageAndStatus1) {
  // A regular file where the data directory's parent should be makes the engine's open fail.
  std::ofstream(dir.File("file")) << "not a directory";
  path = dir.File("file") + "/db";
  const Outcome outcome = run("writeRandom");
  EXPECT_EQ(outcome.status, 1);
  // rfind at position 0 checks that the error text begins with this prefix.
  EXPECT_EQ(outcome.err.rfind("krill engine: open of " + path + ": ", 0), 0u) << outcome.err;
  EXPECT_EQ(outcome.out.find("Writer Stats"), std::string::npos);
}

}  // namespace
}  // namespace krill::test
