/*
 * Tests KrillEngine, the benchmark's adapter over the Krill store, on its own: how the JSON engine
 * config maps onto Krill::Config, and how puts, syncs, reads, scans and reopenings behave in a
 * temporary directory. It also checks how failed opens, failed log writes and failed kvstore
 * creation turn into exceptions. The fixture builds each engine from a config with two kvstores
 * and warn-level logging. A test may open, use and close several engines in turn on the same
 * directory, and each later open sees what the earlier ones committed. Failure tests install a
 * fault-injecting file constructor through KrillConfig() between construction and Open.
 */
#include "tools/krill_bench/krill_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fault_file.h"
#include "support/temp_dir.h"

namespace krill::test {
namespace {

using namespace std::string_view_literals;

// A KrillEngine over a fresh directory with small, quiet settings.
class KrillEngineTest : public testing::Test {
 protected:
  KrillEngineTest() {
    config.path = dir.File("db");
    // Two kvstores, so tests can use ids 0 and 1, while 7 stays outside the table.
    config.kvstores = 2;
    config.engineConfig = R"({"log_level":"warn"})";
  }

  // The engine comes back already opened; the test must Close it.
  std::unique_ptr<KrillEngine> open() {
    auto engine = std::make_unique<KrillEngine>(config);
    engine->Open();
    return engine;
  }

  // Encodes seqno as 8 little-endian bytes, where byte i holds bits 8i to 8i+7; for example, 6
  // becomes 0x06 followed by seven zero bytes. The test expects each record's metadata to match
  // this encoding of its own sequence number.
  static std::string seqBytes(uint64_t seqno) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(seqno >> (8 * i));
    return bytes;
  }

  struct Record {
    std::string key, meta, value;
    uint64_t seqno;
  };
  // Scans with a null context over the whole sequence range 0 to UINT64_MAX. ToString copies each
  // Slice, so every Record owns its bytes. A count of 0 delivers every record, as the scan test
  // shows.
  static std::vector<Record> scan(KrillEngine& engine, uint16_t kvID, uint64_t count) {
    std::vector<Record> records;
    engine.Iterate(nullptr, kvID, 0, UINT64_MAX, count,
                   [&](const Slice& key, const Slice& meta, const Slice& value, uint64_t seqno) {
                     records.push_back({key.ToString(), meta.ToString(), value.ToString(), seqno});
                   });
    return records;
  }

  TempDir dir;
  BenchmarkConfig config;
};

// Engine-config texts and the settings they give; every other setting keeps Krill's default.
TEST(KrillEngineConfigTest, FillsTheSettingsOfTheKeyTable) {
  BenchmarkConfig bench;
  bench.path = "/some/dir";
  bench.memquota = 123456789;
  bench.engineConfig = "{}";
  // A default Krill::Config, used to check the settings the engine config does not touch.
  const Krill::Config defaults;
  {
    KrillEngine engine(bench);
    const Krill::Config& c = engine.KrillConfig();
    EXPECT_EQ(c.Path, "/some/dir");
    EXPECT_EQ(c.MemoryQuota, 123456789u);
    EXPECT_TRUE(c.EnableBlockCache);
    EXPECT_FALSE(c.DumpDebugStats);
    EXPECT_EQ(c.MaxCommitPoints, 0);
    EXPECT_EQ(c.LogLevel, "info");
    EXPECT_EQ(c.MinValueSize, 64);
    EXPECT_FALSE(c.EnableUpdateStatusForSet);
    EXPECT_FALSE(c.KeyTreeAlignBlocks);
    EXPECT_FALSE(c.SeqTreeAlignBlocks);
    EXPECT_FALSE(c.EnableDirectIO);
    EXPECT_EQ(c.MaxKVStores, defaults.MaxKVStores);
    EXPECT_EQ(c.WALSyncTime, defaults.WALSyncTime);
    ASSERT_TRUE(c.GetSeqNum);
    // GetSeqNum reads the 8 metadata bytes little-endian: 01 02 00 00 00 00 00 80 gives
    // 0x8000000000000201.
    EXPECT_EQ(c.GetSeqNum(Slice(std::string("\x01\x02\0\0\0\0\0\x80", 8))), 0x8000000000000201ull);
  }
  // align_blocks sets both tree flags; value_separation_minsize maps to MinValueSize and
  // enable_lookup_on_set maps to EnableUpdateStatusForSet. The unknown key is ignored, not
  // refused.
  bench.engineConfig = R"({"dump_debug_stats":true, "max_commit_points":3, "log_level":"error",
      "value_separation_minsize":16, "enable_lookup_on_set":true, "align_blocks":true,
      "enable_directio":true, "unknown_key":[1,2]})";
  KrillEngine engine(bench);
  const Krill::Config& c = engine.KrillConfig();
  EXPECT_TRUE(c.DumpDebugStats);
  EXPECT_EQ(c.MaxCommitPoints, 3);
  EXPECT_EQ(c.LogLevel, "error");
  EXPECT_EQ(c.MinValueSize, 16);
  EXPECT_TRUE(c.EnableUpdateStatusForSet);
  EXPECT_TRUE(c.KeyTreeAlignBlocks);
  EXPECT_TRUE(c.SeqTreeAlignBlocks);
  EXPECT_TRUE(c.EnableDirectIO);
}

TEST(KrillEngineConfigTest, RefusesTextsThatDoNotParse) {
  // Empty, truncated and non-JSON texts, a value of the wrong type and an array at the top level
  // must all throw invalid_argument with the same prefix.
  for (const char* text : {"", "{", "not json", R"({"log_level":5})", R"({"max_commit_points":"3"})", "[1]"}) {
    BenchmarkConfig bench;
    bench.engineConfig = text;
    try {
      KrillEngine engine(bench);
      // ADD_FAILURE records the failure but lets the loop go on to the remaining texts.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Unable to parse json engine config:", 0), 0u) << e.what();
    }
  }
}

TEST(KrillEngineConfigTest, SequenceNumberOfShortMetadataReadsOnlyItsBytes) {
  EXPECT_EQ(KrillEngine::getSeqNum(Slice()), 0u);
  // Metadata shorter than 8 bytes is read only as far as it goes, little-endian: 05 01 gives
  // 0x105, and empty metadata gives 0.
  EXPECT_EQ(KrillEngine::getSeqNum(Slice(std::string("\x05\x01", 2))), 0x105u);
}

TEST_F(KrillEngineTest, DocumentsCarryIncreasingSequenceNumbersThatASecondRunContinues) {
  {
    auto engine = open();
    void* ctx = engine->CreateContext();
    for (int i = 0; i < 5; ++i) engine->Put(ctx, 0, "key" + std::to_string(i), "value" + std::to_string(i));
    // The six puts take sequence numbers 1 to 6, so this one gets 6.
    engine->Put(ctx, 0, "key0"sv, "newer"sv);  // a second version of key0
    engine->Sync(ctx);
    engine->DestroyContext(ctx);

    std::string value = "untouched";
    void* reader = engine->CreateContext();
    EXPECT_TRUE(engine->Get(reader, 0, "key0"sv, value));
    EXPECT_EQ(value, "newer");
    EXPECT_FALSE(engine->Get(reader, 0, "absent"sv, value));
    EXPECT_EQ(value, "newer");  // a miss leaves the string as it was
    // Kvstore 1 is a separate key space, so key0 is not found there.
    EXPECT_FALSE(engine->Get(reader, 1, "key0"sv, value));
    engine->DestroyContext(reader);

    // Records come in sequence order, which is why the newer key0, with seqno 6, is last.
    const std::vector<Record> records = scan(*engine, 0, 0);
    ASSERT_EQ(records.size(), 5u);  // key0's first version is superseded
    for (const Record& r : records) EXPECT_EQ(r.meta, seqBytes(r.seqno));
    EXPECT_EQ(records.back().key, "key0");
    EXPECT_EQ(records.back().seqno, 6u);
    engine->Close();
  }
  auto engine = open();
  // The reopened engine resumes at 6 for kvstore 0, and the unused kvstore 1 reports 0.
  EXPECT_EQ(engine->LastSeqNum(0), 6u);
  EXPECT_EQ(engine->LastSeqNum(1), 0u);
  void* ctx = engine->CreateContext();
  engine->Put(ctx, 0, "key9"sv, "value9"sv);
  // Only DestroyContext and Close follow this put, with no Sync, yet the next open sees it at
  // seqno 7.
  engine->DestroyContext(ctx);
  engine->Close();

  engine = open();
  EXPECT_EQ(engine->LastSeqNum(0), 7u);
  const std::vector<Record> records = scan(*engine, 0, 0);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().key, "key9");
  EXPECT_EQ(records.back().seqno, 7u);
  engine->Close();
}

TEST_F(KrillEngineTest, SwitchingKVStoresCommitsTheOpenBatchWithItsSequenceNumber) {
  {
    auto engine = open();
    void* ctx = engine->CreateContext();
    engine->Put(ctx, 0, "a"sv, "1"sv);
    engine->Put(ctx, 1, "b"sv, "2"sv);  // commits kvstore 0's batch
    engine->Put(ctx, 0, "c"sv, "3"sv);  // commits kvstore 1's batch
    engine->Put(ctx, 0, "d"sv, "4"sv);
    // The batches before the last are committed without any sync.
    std::string value;
    void* reader = engine->CreateContext();
    EXPECT_TRUE(engine->Get(reader, 0, "a"sv, value));
    EXPECT_TRUE(engine->Get(reader, 1, "b"sv, value));
    EXPECT_FALSE(engine->Get(reader, 0, "d"sv, value));  // still in the open batch
    engine->DestroyContext(reader);
    engine->DestroyContext(ctx);  // commits the last batch, without a sync
    engine->Close();
  }
  auto engine = open();
  // Kvstore 0 got a, c and d, hence 3; kvstore 1 got only b, hence 1. Both survive Close without
  // any Sync.
  EXPECT_EQ(engine->LastSeqNum(0), 3u);
  EXPECT_EQ(engine->LastSeqNum(1), 1u);
  engine->Close();
}

TEST_F(KrillEngineTest, ScansStopAfterCountRecordsAndMissingKVStoresDeliverNothing) {
  auto engine = open();
  void* ctx = engine->CreateContext();
  for (int i = 0; i < 10; ++i) engine->Put(ctx, 1, "key" + std::to_string(i), "v"sv);
  engine->Sync(ctx);  // also syncs with no batch open
  engine->Sync(ctx);
  engine->DestroyContext(ctx);

  // The count caps the records delivered; a count above the number of records delivers all 10.
  EXPECT_EQ(scan(*engine, 1, 3).size(), 3u);
  EXPECT_EQ(scan(*engine, 1, 0).size(), 10u);
  EXPECT_EQ(scan(*engine, 1, 50).size(), 10u);
  EXPECT_TRUE(scan(*engine, 0, 0).empty());
  EXPECT_TRUE(scan(*engine, 7, 0).empty());  // no such kvstore

  // Compaction keeps every record of kvstore 1.
  engine->CompactAll();
  EXPECT_EQ(scan(*engine, 1, 0).size(), 10u);

  const nlohmann::json stats = nlohmann::json::parse(engine->Stats());
  // NSets counts the 10 puts. Stats is a single line of JSON, the form the report prints after
  // "EngineStats:".
  EXPECT_EQ(stats["NSets"], 10u);
  EXPECT_EQ(engine->Stats().find('\n'), std::string::npos);
  engine->Close();
}

TEST_F(KrillEngineTest, FailedOpenThrowsWithTheStatusText) {
  // A regular file where a parent directory should be makes the open fail.
  std::ofstream(dir.File("file")) << "not a directory";
  config.path = dir.File("file") + "/db";
  KrillEngine engine(config);
  try {
    engine.Open();
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("krill engine: open of " + config.path + ": "), std::string::npos)
        << e.what();
  }
}

// Failing log writes surface as exceptions from the sync and the batches after it, never
// as a hang on the commit mutex; the data directory then opens with what was synced.
TEST_F(KrillEngineTest, FailedLogWritesThrowFromSyncAndLaterBatches) {
  // The injector is shared with the file constructor and armed only later, so the first put and
  // sync succeed.
  auto injector = std::make_shared<FaultInjector>();
  {
    KrillEngine engine(config);
    // Set after construction and before Open, so the files Open creates go through the injector.
    engine.KrillConfig().FileConstructor = FaultFileConstructor(injector);
    engine.Open();
    void* ctx = engine.CreateContext();
    engine.Put(ctx, 0, "durable"sv, "1"sv);
    engine.Sync(ctx);

    // Faults apply only to paths containing "/wal/", the log; the other files keep working.
    injector->OnlyPaths("/wal/");
    injector->FailAlways(FaultInjector::Op::Write);
    engine.Put(ctx, 0, "lost"sv, "2"sv);
    try {
      engine.Sync(ctx);
      FAIL() << "sync succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("injected fault"), std::string::npos) << e.what();
    }
    // The log has latched its error: the next batch is refused, and the one after too.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        engine.Put(ctx, 0, "refused"sv, "3"sv);
        engine.Sync(ctx);
        FAIL() << "batch accepted on a failed log";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("krill engine: ", 0), 0u) << e.what();
      }
    }
    engine.DestroyContext(ctx);
    // Close also reports the failed log.
    EXPECT_THROW(engine.Close(), std::runtime_error);
  }
  // With the injector cleared, the reopen works normally and finds the value synced before the
  // fault.
  injector->Clear();
  auto engine = open();
  std::string value;
  void* reader = engine->CreateContext();
  EXPECT_TRUE(engine->Get(reader, 0, "durable"sv, value));
  engine->DestroyContext(reader);
  engine->Close();
}

TEST_F(KrillEngineTest, FailedKVStoreCreationThrows) {
  // An id outside the engine's table (the command line refuses it; the engine must too).
  config.kvstores = static_cast<uint16_t>(Krill::Config().MaxKVStores + 1);
  try {
    open();
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("krill engine: creation of kvstore " +
                                         std::to_string(Krill::Config().MaxKVStores) + ": Invalid"),
              std::string::npos)
        << e.what();
  }

  // A kvstore whose files cannot be made.
  config.kvstores = 2;
  config.path = dir.File("faulty");
  auto injector = std::make_shared<FaultInjector>();
  // Only opens of paths containing "kvstore-1" fail, so kvstore 0 is created first. Catching
  // std::exception accepts any exception type, as long as its message carries the injected text.
  injector->OnlyPaths("kvstore-1");
  injector->FailAlways(FaultInjector::Op::Open);
  KrillEngine engine(config);
  engine.KrillConfig().FileConstructor = FaultFileConstructor(injector);
  try {
    engine.Open();
    FAIL() << "opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("injected fault"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace krill::test
