/*
 * Runs each Benchmark workload against a RecordingEngine and checks, from the shared EngineRecord
 * and the returned JSON, which engine calls each workload makes, with which keys, kvstores and
 * counts. The fixture uses 8-byte keys and 16-byte values, so each put counts 24 bytes. A
 * RandomGenerator built from the same config replays the draws a workload made, which lets the
 * tests predict random keys and kvstores. Report text is collected in an ostringstream for checks
 * on its layout.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tools/recording_engine.h"
#include "tools/krill_bench/benchmark.h"
#include "tools/krill_bench/random_generator.h"

namespace krill::test {
namespace {

// Runs one workload against a RecordingEngine.
class WorkloadTest : public testing::Test {
 protected:
  WorkloadTest() {
    config.path = "unused-by-the-recording-engine";
    config.keylen = 8;
    config.vallen = 16;
  }

  nlohmann::json run() {
    // The engines the factory makes share record, which outlives the engine that Run destroys.
    Benchmark bench(config, RecordingEngine::Factory(record), report);
    return bench.Run();
  }

  BenchmarkConfig config;
  std::shared_ptr<EngineRecord> record = std::make_shared<EngineRecord>();
  std::ostringstream report;
};

TEST_F(WorkloadTest, WriteSequentialSpreadsTheKeysOverKVStoresAndSyncsAcrossThem) {
  config.benchmark = "writeSequential";
  config.ndocs = 1000;
  config.nwrites = 10000;
  config.kvstores = 3;
  config.batchSize = 10;
  const nlohmann::json result = run();

  // 1000 docs over 3 kvstores is 333 per kvstore by integer division, so 999 puts. Kvstore k gets
  // keys 0 to 332, written as 8-digit zero-padded numbers.
  ASSERT_EQ(record->puts.size(), 999u);
  for (size_t i = 0; i < record->puts.size(); ++i) {
    const auto& put = record->puts[i];
    EXPECT_EQ(put.kv, i / 333) << i;
    char key[16];
    std::snprintf(key, sizeof(key), "%08zu", i % 333);
    EXPECT_EQ(put.key, key) << i;
    EXPECT_EQ(put.valueSize, 16u);
  }
  // A sync after every 10th put counted across kvstores, none at the end.
  ASSERT_EQ(record->syncs.size(), 99u);
  // Syncs come after puts 10, 20, ... up to 990; the 9 puts after that get no sync, which leaves
  // 99 syncs.
  for (size_t i = 0; i < record->syncs.size(); ++i) EXPECT_EQ(record->syncs[i], 10 * (i + 1));
  EXPECT_EQ(record->contextsCreated, 1);
  EXPECT_EQ(record->contextsDestroyed, 1);
  EXPECT_EQ(record->opens, 1);
  EXPECT_EQ(record->closes, 1);

  EXPECT_EQ(result["writer"]["Count"], 999);
  // Each put counts its 8-byte key and 16-byte value: 999 * 24.
  EXPECT_EQ(result["writer"]["Bytes"], 999 * 24);
  EXPECT_FALSE(result.contains("reader"));
}

TEST_F(WorkloadTest, WriteRandomRoundsUpToWholeBatchesOverKVStoresInTurn) {
  config.benchmark = "writeRandom";
  config.nwrites = 25;
  config.batchSize = 10;
  config.kvstores = 2;
  config.ndocs = 1000;
  const nlohmann::json result = run();

  // 25 writes round up to 3 batches of 10, and batch i goes to kvstore i % 2.
  ASSERT_EQ(record->puts.size(), 30u);
  EXPECT_EQ(record->syncs, (std::vector<size_t>{10, 20, 30}));
  RandomGenerator expected(config);
  for (size_t i = 0; i < record->puts.size(); ++i) {
    EXPECT_EQ(record->puts[i].kv, (i / 10) % 2) << i;
    // The keys are the fixed-seed draws from [0, ndocs / kvstores - 1].
    EXPECT_EQ(record->puts[i].key, expected.GetKey(8).ToString()) << i;
    // 1000 docs over 2 kvstores gives 500 keys each, so every key is below 500.
    EXPECT_LT(std::stoull(record->puts[i].key), 500u);
  }
  EXPECT_EQ(result["writer"]["Count"], 30);
  EXPECT_EQ(result["writer"]["Bytes"], 30 * 24);
}

TEST_F(WorkloadTest, WriteRandomWithNoWritesPutsNothing) {
  config.benchmark = "writeRandom";
  config.nwrites = 0;
  const nlohmann::json result = run();
  EXPECT_TRUE(record->puts.empty());
  EXPECT_TRUE(record->syncs.empty());
  EXPECT_EQ(result["writer"]["Count"], 0);
}

// A miss moves only the key: the value left over from the previous hit is not counted.
TEST_F(WorkloadTest, ReadRandomCountsValueBytesOnlyForHits) {
  config.benchmark = "readRandom";
  config.nreads = 10;
  config.kvstores = 3;
  config.ndocs = 300;
  const nlohmann::json result = run();

  // The recording engine hits on each context's 1st, 3rd, ... get, so 5 of the 10 reads hit.
  ASSERT_EQ(record->gets.size(), 10u);
  RandomGenerator expected(config);
  for (const auto& get : record->gets) {
    EXPECT_EQ(get.key, expected.GetKey(8).ToString());  // the key is drawn before the kvstore
    EXPECT_EQ(get.kv, expected.GetKVStore());
  }
  const nlohmann::json& reader = result["reader"];
  EXPECT_EQ(reader["Count"], 10);
  EXPECT_EQ(reader["NotFound"], 5);
  // Every read counts its 8-byte key, and only a hit adds its 100-byte value: 80 + 500 = 580.
  EXPECT_EQ(reader["Bytes"], 10 * 8 + 5 * RecordingEngine::kFoundValueSize);
  EXPECT_FALSE(result.contains("writer"));
  EXPECT_NE(report.str().find("Reader Stats:\nNotFound:5, Count:10, Bytes:580, "), std::string::npos)
      << report.str();
}

TEST_F(WorkloadTest, ScanSequenceScansEachKVStoreFromTheStart) {
  config.benchmark = "scanSequence";
  config.nreads = 7;
  config.kvstores = 3;
  config.batchSize = 4;
  const nlohmann::json result = run();

  // 7 / 3 gives 2 scans per kvstore, taken kvstore by kvstore in order.
  ASSERT_EQ(record->iterates.size(), 6u);  // 7 / 3 scans per kvstore
  for (size_t i = 0; i < record->iterates.size(); ++i) {
    const auto& it = record->iterates[i];
    EXPECT_TRUE(it.nullContext);
    EXPECT_EQ(it.kv, i / 2);
    EXPECT_EQ(it.startSeq, 0u);
    // The end sequence number is the same 10000000 for every scan.
    EXPECT_EQ(it.endSeq, 10000000u);
    EXPECT_EQ(it.count, 4u);
  }
  // The recording engine delivers min(4, 5) = 4 records per scan, each of 38 bytes.
  EXPECT_EQ(result["reader"]["Count"], 6 * 4);
  EXPECT_EQ(result["reader"]["Bytes"], 6 * 4 * RecordingEngine::kScanRecordBytes);
}

TEST_F(WorkloadTest, ScanSequenceWithFewerReadsThanKVStoresScansNothing) {
  config.benchmark = "scanSequence";
  config.nreads = 2;
  config.kvstores = 3;
  const nlohmann::json result = run();
  // 2 / 3 rounds down to 0 scans per kvstore.
  EXPECT_TRUE(record->iterates.empty());
  EXPECT_EQ(result["reader"]["Count"], 0);
}

TEST_F(WorkloadTest, ReadWriteRandomWithoutReadersStopsTheWriterAtOnce) {
  config.benchmark = "rwRandom";
  config.nreaders = 0;
  // Even a writer that stops at once creates and destroys its one context.
  const nlohmann::json result = run();
  EXPECT_TRUE(record->puts.empty());
  EXPECT_TRUE(record->syncs.empty());
  EXPECT_EQ(record->contextsCreated, 1);
  EXPECT_EQ(record->contextsDestroyed, 1);
  EXPECT_EQ(result["writer"]["Count"], 0);
  EXPECT_FALSE(result.contains("reader"));
}

TEST_F(WorkloadTest, CompactAllIsOneSampleOfEveryDocument) {
  config.benchmark = "compactAll";
  config.ndocs = 50;
  const nlohmann::json result = run();
  EXPECT_EQ(record->compactions, 1);
  EXPECT_EQ(record->opens, 1);
  // Count and bytes cover all 50 documents at 24 bytes each.
  EXPECT_EQ(result["writer"]["Count"], 50);
  EXPECT_EQ(result["writer"]["Bytes"], 50 * 24);
}

// The warmup opens the engine itself, inside the timed workload.
TEST_F(WorkloadTest, WarmupOpensTheEngineOnce) {
  config.benchmark = "warmup";
  config.ndocs = 50;
  const nlohmann::json result = run();
  EXPECT_EQ(record->opens, 1);
  EXPECT_EQ(record->closes, 1);
  EXPECT_EQ(result["writer"]["Count"], 50);
  // The warmup counts the documents but no bytes.
  EXPECT_EQ(result["writer"]["Bytes"], 0);
}

TEST_F(WorkloadTest, ReportEndsWithTheEngineStatistics) {
  config.benchmark = "writeRandom";
  config.nwrites = 10;
  run();
  const std::string text = report.str();
  // The report begins with a separator and ends with the engine's Stats text.
  EXPECT_EQ(text.rfind("\n-------------------------------------------------------------\n", 0), 0u) << text;
  const std::string tail = "-------------------------------------------------------------\n\nEngineStats:\n{\"recorded\":true}\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(WorkloadTest, UnknownWorkloadIsRefusedBeforeTheEngineIsMade) {
  config.benchmark = "readSequential";
  try {
    run();
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid benchmark: readSequential");
  }
  // The engine was never opened, because the workload name is checked before the engine is made.
  EXPECT_EQ(record->opens, 0);
}

// An engine failure on a workload thread reaches the caller of Run instead of ending
// the process.
TEST_F(WorkloadTest, EngineFailureOnAWorkloadThreadLeavesRun) {
  struct FailingEngine : RecordingEngine {
    using RecordingEngine::RecordingEngine;
    // Every sync throws, so the first batch's sync ends the run.
    void Sync(void*) override { throw std::runtime_error("sync failed: disk full"); }
  };
  config.benchmark = "writeRandom";
  config.nwrites = 30;
  Benchmark bench(config, [this](const BenchmarkConfig&) { return std::make_unique<FailingEngine>(record); },
                  report);
  try {
    bench.Run();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "sync failed: disk full");
  }
  // Only the first batch of 10 puts was made before its sync threw, and the engine was never
  // closed.
  EXPECT_EQ(record->puts.size(), 10u);
  EXPECT_EQ(record->closes, 0);
}

}  // namespace
}  // namespace krill::test
