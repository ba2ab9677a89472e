/*
 * Runs krill_bench workloads against a recording engine and checks, from the recorded gets, puts,
 * syncs and contexts, how the reader threads and the writer share the work.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/krill_bench/benchmark.h"
#include "tools/recording_engine.h"

namespace krill::test {
namespace {

// Groups the read keys by context in recorded order; the tests expect one context per reader
// thread.
std::map<int, std::vector<std::string>> keysByContext(const EngineRecord& record) {
  std::map<int, std::vector<std::string>> keys;
  for (const auto& get : record.gets) keys[get.context].push_back(get.key);
  return keys;
}

// Readers of "rwRandom" all draw the same key sequence; the writer keeps writing whole
// batches beside them and stops once every reader is done.
TEST(BenchmarkConcurrentTest, ReadWriteRandomRunsReadersBesideOneWriter) {
  auto record = std::make_shared<EngineRecord>();
  BenchmarkConfig config;
  config.benchmark = "rwRandom";
  config.nreaders = 3;
  config.nreads = 500;
  config.batchSize = 5;
  config.kvstores = 2;
  std::ostringstream report;
  Benchmark bench(config, RecordingEngine::Factory(record), report);
  const nlohmann::json result = bench.Run();

  const auto keys = keysByContext(*record);
  ASSERT_EQ(keys.size(), 3u);
  // Each reader must read all 500 keys, in the same order as the first context's sequence.
  for (const auto& [context, sequence] : keys) {
    EXPECT_EQ(sequence.size(), 500u);
    EXPECT_EQ(sequence, keys.begin()->second) << context;
  }
  EXPECT_EQ(record->puts.size() % 5, 0u);
  // Exactly one sync per batch of 5 puts.
  EXPECT_EQ(record->syncs.size() * 5, record->puts.size());
  // Three reader contexts plus one for the writer, each destroyed after the run.
  EXPECT_EQ(record->contextsCreated, 4);
  EXPECT_EQ(record->contextsDestroyed, 4);

  EXPECT_EQ(result["reader"]["Count"], 3 * 500);
  // The report is expected to count exactly half of each reader's 500 lookups as not found.
  EXPECT_EQ(result["reader"]["NotFound"], 3 * 250);
  // The writer's reported count must equal the puts the engine actually received.
  EXPECT_EQ(result["writer"]["Count"], record->puts.size());
}

TEST(BenchmarkConcurrentTest, ReadRandomThreadsReadTheSameKeys) {
  auto record = std::make_shared<EngineRecord>();
  BenchmarkConfig config;
  config.benchmark = "readRandom";
  config.nreaders = 4;
  config.nreads = 500;
  std::ostringstream report;
  Benchmark bench(config, RecordingEngine::Factory(record), report);
  const nlohmann::json result = bench.Run();

  const auto keys = keysByContext(*record);
  ASSERT_EQ(keys.size(), 4u);
  for (const auto& [context, sequence] : keys) EXPECT_EQ(sequence, keys.begin()->second) << context;
  EXPECT_EQ(result["reader"]["Count"], 4 * 500);
}

}  // namespace
}  // namespace krill::test
