#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "krill/config.h"
#include "krill/krill_impl.h"
#include "krill/thread_pool.h"
#include "platform/io.h"
#include "support/crash.h"
#include "support/directory_image.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"
#include "tests/lsm/lsm_tree_test_util.h"
#include "tests/krill/krill_test_util.h"
#include "util/common.h"
#include "util/file_impl.h"
#include "util/rw_file.h"

namespace krill {
namespace {

using test::engineConfig;

// ---- Memory budget ------------------------------------------------------------------

struct BudgetCase {
  const char* name;
  uint64_t quota;
  uint64_t maxWriteCache;
  uint64_t memtables;
  bool blockCache;
  double writeCacheRatio;
  uint64_t bfSize;
  uint64_t indexSize;
  uint64_t wantWriteCache;
  uint64_t wantPartition;
};

TEST(KrillMemoryBudget, SplitsTheQuotaBetweenMemoryTablesAndBlockCache) {
  const std::vector<BudgetCase> cases = {
      {"defaults", 64ull << 20, 64ull << 20, 2, false, 0.2, 0, 0, 33554432, 0},
      {"capped by MaxWriteCacheSize", 1ull << 30, 64ull << 20, 2, false, 0.2, 0, 0, 33554432, 0},
      {"bloom filters come first", 64ull << 20, 64ull << 20, 1, false, 0.2, 4ull << 20, 0, 60ull << 20, 0},
      {"quota below the bloom filters", 1000, 64ull << 20, 2, true, 0.2, 2000, 5000, 0, 0},
      {"block cache sized to the index", 104857600, 64ull << 20, 2, true, 0.2, 10485760, 52428800, 20971520,
       819200},
      {"block cache capped at its share", 100ull << 20, 200ull << 20, 1, true, 0.5, 0, 1ull << 40, 50ull << 20,
       (50ull << 20) / 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Krill::Config config = engineConfig(dir.Path());
    config.MaxWriteCacheSize = c.maxWriteCache;
    config.LSMNumMemtables = c.memtables;
    config.EnableBlockCache = c.blockCache;
    config.WriteCacheRatio = c.writeCacheRatio;
    Krill krill(config);
    Krill::Impl& impl = KrillTestAccess::Impl(krill);
    impl.lastBFSize = c.bfSize;
    impl.lastIndexSize = c.indexSize;
    krill.SetMemoryQuota(c.quota);
    EXPECT_EQ(impl.memoryQuota.load(), c.quota);
    EXPECT_EQ(impl.writeCacheSize.load(), c.wantWriteCache);
    BlockCache* cache = impl.resources->blockCache.get();
    ASSERT_EQ(cache != nullptr, c.blockCache);
    if (cache) {
      ASSERT_EQ(cache->ShardCount(), 64u);
      for (uint64_t i = 0; i < cache->ShardCount(); ++i) EXPECT_EQ(cache->GetShard(i).GetCapacity(), c.wantPartition);
    }
  }
}

TEST(KrillMemoryBudget, ConstructionComputesTheBudgetWithEmptyBlockCache) {
  test::TempDir dir;
  Krill::Config config = engineConfig(dir.Path());
  config.EnableBlockCache = true;
  Krill krill(config);
  Krill::Impl& impl = KrillTestAccess::Impl(krill);
  EXPECT_EQ(impl.writeCacheSize.load(), 33554432u);
  BlockCache* cache = impl.resources->blockCache.get();
  for (uint64_t i = 0; i < cache->ShardCount(); ++i) EXPECT_EQ(cache->GetShard(i).GetCapacity(), 0u);
}

TEST(KrillMemoryBudget, NoMemoryTablesDoesNotDivideByZeroBeforeOpenRefusesIt) {
  test::TempDir dir;
  Krill::Config config = engineConfig(dir.Path());
  config.LSMNumMemtables = 0;
  Krill krill(config);
  Status s = krill.Open();
  EXPECT_EQ(s.ErrorCode(), Status::Invalid);
  EXPECT_NE(s.Message().find("LSMNumMemtables"), std::string::npos) << s.String();
}

// An instance that reads before its first flush cycle (a read-only one never has one)
// still gets a block cache sized from the tables it opened.
TEST(KrillMemoryBudget, OpenSizesTheBlockCacheFromTheTablesItOpened) {
  test::TempDir dir;
  Krill::Config config = engineConfig(dir.Path());
  config.EnableBlockCache = true;
  {
    Krill writer(config);
    ASSERT_TRUE(writer.Open().IsOK());
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(writer.NewCommitBatch(1, batch, 1).IsOK());
    for (uint64_t i = 1; i <= 200; ++i) {
      // Inline values: a read touches only the key index, whose blocks are all cached.
      ASSERT_TRUE(batch->Set("key-" + std::to_string(1000 + i), test::metaOf(i), std::string(8, 'v')).IsOK());
    }
    ASSERT_TRUE(writer.ExecuteCommitBatch(std::move(batch)).IsOK());
    ASSERT_TRUE(writer.Sync().IsOK());
  }
  {
    // Recovery replays the log into table files.
    Krill writer(config);
    ASSERT_TRUE(writer.Open().IsOK());
  }

  config.ReadOnly = true;
  Krill reader(config);
  ASSERT_TRUE(reader.Open().IsOK());
  Krill::Impl& impl = KrillTestAccess::Impl(reader);
  BlockCache* cache = impl.resources->blockCache.get();
  ASSERT_NE(cache, nullptr);
  EXPECT_GT(impl.lastIndexSize.load(), 0u);
  EXPECT_GT(impl.lastBFSize.load(), 0u);
  // What SetMemoryQuota would compute from the stored sizes.
  const uint64_t partition = cache->GetShard(0).GetCapacity();
  EXPECT_GT(partition, 0u);
  EXPECT_EQ(partition, impl.lastIndexSize.load() / cache->ShardCount());
  for (uint64_t i = 0; i < cache->ShardCount(); ++i) EXPECT_EQ(cache->GetShard(i).GetCapacity(), partition);

  // Fresh buffers each time: a buffer keeps the blocks of its last read.
  auto get = [&] {
    Krill::FetchBuffer keyBuf, seqBuf;
    Slice meta, value;
    bool found = false;
    ASSERT_TRUE(reader.Get(1, std::string("key-1100"), keyBuf, seqBuf, meta, value, found).IsOK());
    ASSERT_TRUE(found);
    EXPECT_EQ(value.ToString(), std::string(8, 'v'));
  };
  get();
  const uint64_t hits = cache->GetHits();
  const uint64_t misses = cache->GetMisses();
  EXPECT_GT(misses, 0u);
  get();
  EXPECT_GT(cache->GetHits(), hits);
  EXPECT_EQ(cache->GetMisses(), misses);
  EXPECT_GT(cache->GetUsed(), 0u);
}

// ---- Construction and Open -------------------------------------------------------------

TEST(KrillLifecycle, ConstructorRunsTheSetupHookOnceAndLogsTheConfiguration) {
  test::TempDir dir;
  test::CapturedLog log;
  Krill::Config config = engineConfig(dir.Path());
  int hookRuns = 0;
  config.TaskSetupHook = [&hookRuns] { ++hookRuns; };
  config.ExternalSpdLogger = log.logger;
  Krill krill(config);
  EXPECT_EQ(hookRuns, 1);
  EXPECT_NE(log.Text().find("[info] Config:" + config.ToString()), std::string::npos) << log.Text();
}

TEST(KrillLifecycle, OpenOfAFreshPathWritesTheConfigurationAndTheLog) {
  test::TempDir dir;
  const std::string path = dir.File("data/instance");
  Krill krill(engineConfig(path));
  ASSERT_TRUE(krill.Open().IsOK());
  EXPECT_TRUE(qx::io::isDirectory(JoinPath({path, "wal"})));
  auto [s, text] = ReadFile(DefaultFileConstructor, JoinPath({path, "config.json"}), true);
  ASSERT_TRUE(s.IsOK()) << s.String();
  EXPECT_NE(text.find("\n    \"ActivePurgersLimit\": 4"), std::string::npos) << text;
  EXPECT_TRUE(krill.GetKVStoreList().empty());
}

TEST(KrillLifecycle, OpenIsRefusedTheSecondTime) {
  test::TempDir dir;
  Krill good(engineConfig(dir.File("good")));
  ASSERT_TRUE(good.Open().IsOK());
  EXPECT_EQ(good.Open().String(), "Invalid: Krill is already open");

  // A failed open leaves the instance good only for destruction.
  Krill::Config config = engineConfig(dir.File("bad"));
  config.NumFlushers = 0;
  Krill bad(config);
  EXPECT_FALSE(bad.Open().IsOK());
  EXPECT_EQ(bad.Open().String(), "Invalid: Krill is already open");
}

TEST(KrillLifecycle, OpenRefusesSettingsThatLeaveWorkUndone) {
  struct Case {
    const char* setting;
    std::function<void(Krill::Config&)> apply;
  };
  std::vector<Case> cases = {
      {"NumFlushers", [](Krill::Config& c) { c.NumFlushers = 0; }},
      {"NumCompactors", [](Krill::Config& c) { c.NumCompactors = -1; }},
      {"LSMNumMemtables", [](Krill::Config& c) { c.LSMNumMemtables = 0; }},
      // Trees without levels used to open and then crash at the first write.
      {"LSMNumLevels", [](Krill::Config& c) { c.LSMNumLevels = 0; }},
      {"LSMNumLevels", [](Krill::Config& c) { c.LSMNumLevels = -1; }},
      {"LSDNumLevels", [](Krill::Config& c) { c.LSDNumLevels = 0; }},
      {"LSDNumLevels", [](Krill::Config& c) { c.LSDNumLevels = -1; }},
      {"LocalNumLevels", [](Krill::Config& c) { c.LocalNumLevels = 0; }},
      {"LSMLevelSizeMultiplier", [](Krill::Config& c) { c.LSMLevelSizeMultiplier = 0; }},
      // Every write would stall for ever.
      {"LSMBlockWritesThresholdRatio", [](Krill::Config& c) { c.LSMBlockWritesThresholdRatio = -1; }},
      // A share of the budget beyond all of it, or below none; the constructor splits
      // the budget with it before Open refuses it.
      {"WriteCacheRatio", [](Krill::Config& c) {
         c.EnableBlockCache = true;
         c.WriteCacheRatio = 1.5;
       }},
      {"WriteCacheRatio", [](Krill::Config& c) {
         c.EnableBlockCache = true;
         c.WriteCacheRatio = -0.5;
       }},
      {"LSDFragmentationRatio", [](Krill::Config& c) { c.LSDFragmentationRatio = 2; }},
  };
  // Values "config.json" cannot hold: they used to be written as null, which no later
  // writable Open could read.
  using Member = double Krill::Config::*;
  const std::vector<std::pair<const char*, Member>> floating = {
      {"LSDFragmentationRatio", &Krill::Config::LSDFragmentationRatio},
      {"WriteCacheRatio", &Krill::Config::WriteCacheRatio},
      {"ExpiryFragThreshold", &Krill::Config::ExpiryFragThreshold},
      {"TombstoneFragThreshold", &Krill::Config::TombstoneFragThreshold},
      {"LSMBlockWritesThresholdRatio", &Krill::Config::LSMBlockWritesThresholdRatio},
  };
  for (const auto& entry : floating) {
    const Member member = entry.second;
    for (double value : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
      cases.push_back({entry.first, [member, value](Krill::Config& c) { c.*member = value; }});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    test::TempDir dir;
    const std::string path = dir.File("krill");
    Krill::Config config = engineConfig(path);
    c.apply(config);
    const size_t threadsBefore = ThreadPool::NumThreads();
    Krill krill(config);
    Status s = krill.Open();
    EXPECT_EQ(s.ErrorCode(), Status::Invalid);
    EXPECT_NE(s.Message().find(c.setting), std::string::npos) << s.String();
    EXPECT_EQ(ThreadPool::NumThreads(), threadsBefore);
    EXPECT_FALSE(Exists(path));
  }
}

// Odd settings that work are kept: each opens, takes batches on all three trees,
// compacts, syncs and reads back after a reopen.
TEST(KrillLifecycle, OddSettingsThatWorkAreAccepted) {
  struct Case {
    const char* name;
    void (*apply)(Krill::Config&);
  };
  const std::vector<Case> cases = {
      {"one level per tree", [](Krill::Config& c) {
         c.LSMNumLevels = 1;
         c.LSDNumLevels = 1;
         c.LocalNumLevels = 1;
       }},
      {"zero-sized tables and blocks", [](Krill::Config& c) {
         c.LSMMaxSSTableSize = 0;
         c.LSMMaxBaseLevelSize = 0;
         c.LSMMaxNumLevel0Tables = 0;
         c.KeyTreeBlockSize = 0;
         c.SeqTreeIndexBlockSize = 0;
         c.KeyTreeMaxIndexDepth = 0;
       }},
      {"smallest fan-out, zero and negative multipliers and ratios", [](Krill::Config& c) {
         c.LSMLevelSizeMultiplier = 1;
         c.LSMSizeMultiplierBaseLevel = -1;
         c.LSMBlockWritesThresholdRatio = 0;
         c.LSDFragmentationRatio = -1;
         c.WriteCacheRatio = 0;
       }},
      {"floating settings at the edges of their ranges", [](Krill::Config& c) {
         c.EnableBlockCache = true;
         c.WriteCacheRatio = 1;
         c.LSDFragmentationRatio = 1;
         c.ExpiryFragThreshold = -1;
         c.TombstoneFragThreshold = std::numeric_limits<double>::max();
         c.LSMBlockWritesThresholdRatio = std::numeric_limits<double>::max();
       }},
      {"no commit points, buffers or budget", [](Krill::Config& c) {
         c.MaxCommitPoints = 0;
         c.MaxKVStoreLSDBufferSize = -1;
         c.MinValueSize = -1;
         c.MaxWriteCacheSize = 0;
         c.MemoryQuota = 0;
         c.NumWALBuffers = 0;
         c.ActivePurgersLimit = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Krill::Config config = engineConfig(dir.Path());
    c.apply(config);
    {
      Krill krill(config);
      ASSERT_TRUE(krill.Open().IsOK());
      for (uint64_t round = 0; round < 4; ++round) {
        std::unique_ptr<Krill::CommitBatch> batch;
        ASSERT_TRUE(krill.NewCommitBatch(1, batch, 1).IsOK());
        for (uint64_t i = 0; i < 50; ++i) {
          const uint64_t seqno = round * 50 + i + 1;
          ASSERT_TRUE(batch->Set("key" + std::to_string(seqno % 60), test::metaOf(seqno), std::string(100, 'v')).IsOK());
        }
        ASSERT_TRUE(batch->SetLocal("local" + std::to_string(round), "value").IsOK());
        ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
        ASSERT_TRUE(krill.SyncCommitBatches(true).IsOK());
      }
      for (auto type : {Krill::StoreType::KeyIndex, Krill::StoreType::SeqIndex, Krill::StoreType::LocalIndex}) {
        // NotFound: background compactions left nothing to compact.
        Status compacted = krill.CompactKVStore(1, type);
        ASSERT_TRUE(compacted.IsOK() || compacted.ErrorCode() == Status::NotFound) << compacted.String();
      }
      ASSERT_TRUE(krill.Sync().IsOK());
    }
    Krill krill(config);
    ASSERT_TRUE(krill.Open().IsOK());
    Krill::FetchBuffer keyBuf, seqBuf;
    Slice meta, value;
    bool found = false;
    ASSERT_TRUE(krill.Get(1, "key7", keyBuf, seqBuf, meta, value, found).IsOK());
    EXPECT_TRUE(found);
    ASSERT_TRUE(krill.GetLocal(1, "local3", keyBuf, value, found).IsOK());
    EXPECT_TRUE(found);
  }
}

TEST(KrillLifecycle, KVStoresWithoutConfigurationAreRefused) {
  test::TempDir dir;
  qx::io::mkdirp(dir.File("kvstore-3/rev-000000001"));
  Krill krill(engineConfig(dir.Path()));
  EXPECT_EQ(krill.Open().String(), "NotFound: Krill config file '" + dir.Path() +
                                       "' not found but there appears to be some kvstores present.");
}

TEST(KrillLifecycle, ReadOnlyOpenNeitherWritesTheConfigurationNorMakesAPool) {
  test::TempDir dir;
  {
    Krill writer(engineConfig(dir.Path()));
    ASSERT_TRUE(writer.Open().IsOK());
  }
  ASSERT_EQ(::remove(dir.File("config.json").c_str()), 0);
  const size_t threadsBefore = ThreadPool::NumThreads();
  Krill::Config config = engineConfig(dir.Path());
  config.ReadOnly = true;
  Krill reader(config);
  ASSERT_TRUE(reader.Open().IsOK());
  EXPECT_FALSE(Exists(dir.File("config.json")));
  EXPECT_EQ(ThreadPool::NumThreads(), threadsBefore);
  EXPECT_EQ(KrillTestAccess::Impl(reader).resources->threadPool, nullptr);
}

// A read-only Open of a directory that no writable Open has finished (one may be under
// way beside it) finds nothing written: no log, no kvstores. It shows an empty instance,
// with the log on or off, and changes nothing; a Path that does not exist is IOError.
TEST(KrillLifecycle, ReadOnlyOpenOfADirectoryNoWriterFinished) {
  struct Case {
    const char* name;
    std::function<void(const test::TempDir&, bool log)> setUp;  // what lies at dir/"db"
    int32_t wantOpen;                                            // a Status code, 0 for OK
    std::vector<uint16_t> wantKVStores;
  };
  const std::vector<Case> cases = {
      {"an empty directory", [](const test::TempDir& dir, bool) { qx::io::mkdirp(dir.File("db")); }, 0, {}},
      {"kvstores whose log directory is gone",
       [](const test::TempDir& dir, bool log) {
         Krill::Config config = engineConfig(dir.File("db"));
         config.EnableWAL = log;
         {
           Krill writer(config);
           ASSERT_TRUE(writer.Open().IsOK());
           ASSERT_TRUE(test::commitOne(writer, 2, "a", "v").IsOK());
           ASSERT_TRUE(writer.Sync().IsOK());
         }
         RemoveAll(dir.File("db/wal"));
       },
       0,
       {2}},
      {"no directory", [](const test::TempDir&, bool) {}, Status::IOError, {}},
  };
  for (const Case& c : cases) {
    for (bool log : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (log ? ", log on" : ", log off"));
      test::TempDir dir;
      c.setUp(dir, log);
      const auto before = test::DirectoryImage(dir.Path());
      {
        Krill::Config config = engineConfig(dir.File("db"));
        config.EnableWAL = log;
        config.ReadOnly = true;
        Krill reader(config);
        const Status s = reader.Open();
        EXPECT_EQ(s.ErrorCode(), c.wantOpen) << s;
        if (s.IsOK()) {
          EXPECT_EQ(reader.GetKVStoreList(), c.wantKVStores);
          uint64_t seqno = 0;
          EXPECT_EQ(reader.GetMaxSeqno(7, seqno).ErrorCode(), Status::NotExists);
          for (uint16_t id : c.wantKVStores) {
            test::Documents documents;
            ASSERT_TRUE(test::documentsOf(reader, id, documents).IsOK());
            EXPECT_EQ(documents, (test::Documents{{"a", {1, "v"}}}));
          }
        } else {
          EXPECT_NE(s.Message().find(dir.File("db")), std::string::npos) << s;
        }
      }
      EXPECT_EQ(test::ImageDifference(before, test::DirectoryImage(dir.Path())), "");
    }
  }
}

TEST(KrillLifecycle, ReopenChecksTheStoredLayoutSettings) {
  test::TempDir dir;
  {
    Krill krill(engineConfig(dir.Path()));
    ASSERT_TRUE(krill.Open().IsOK());
  }
  Krill::Config changed = engineConfig(dir.Path());
  changed.WALSegmentSize = 32u << 20;
  changed.MemoryQuota = 1u << 20;  // may change between opens
  Krill krill(changed);
  EXPECT_EQ(krill.Open().String(),
            "Invalid: Krill Config Validation: WALSegmentSize Expected 67108864 Actual 33554432");
}

// A directory written when floating settings that were not finite were accepted holds
// null for them, in the instance's "config.json" (all five) and in every tree's (the
// stall ratio). Such a directory opens, writable or read-only, with every document, and
// a warn line names each file and setting read as a default.
TEST(KrillLifecycle, ADirectoryHoldingNullSettingsOpensWithEveryDocument) {
  struct Case {
    const char* name;
    bool instanceFile;
    bool treeFiles;
    bool readOnly;
  };
  const std::vector<Case> cases = {
      {"instance file, writable", true, false, false},
      {"tree files, writable", false, true, false},
      {"tree files, read-only", false, true, true},
      {"both, writable", true, true, false},
      {"both, read-only", true, true, true},
  };
  const std::vector<std::string> trees = {"keyIndex", "seqIndex", "localIndex"};
  auto rewrite = [](const std::string& path, const std::vector<std::string>& keys) {
    auto [readStatus, text] = ReadFile(DefaultFileConstructor, path, true);
    ASSERT_TRUE(readStatus.IsOK()) << readStatus;
    nlohmann::json j = nlohmann::json::parse(text);
    for (const std::string& key : keys) j[key] = nullptr;
    ASSERT_TRUE(WriteFile(DefaultFileConstructor, path, j.dump(4), true,
                          File::OpenFlag::Create | File::OpenFlag::ReadWrite)
                    .IsOK());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string large(200, 'v');
    {
      Krill krill(engineConfig(dir.Path()));
      ASSERT_TRUE(krill.Open().IsOK());
      std::unique_ptr<Krill::CommitBatch> batch;
      ASSERT_TRUE(krill.NewCommitBatch(1, batch, 1).IsOK());
      for (uint64_t seqno = 1; seqno <= 100; ++seqno) {
        ASSERT_TRUE(batch->Set("key" + std::to_string(seqno), test::metaOf(seqno), large).IsOK());
      }
      ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
      ASSERT_TRUE(krill.SyncCommitBatches(true).IsOK());
      ASSERT_TRUE(krill.Sync().IsOK());
    }
    const std::string instanceFile = dir.File("config.json");
    if (c.instanceFile) {
      rewrite(instanceFile, {"ExpiryFragThreshold", "LSDFragmentationRatio", "LSMBlockWritesThresholdRatio",
                             "TombstoneFragThreshold", "WriteCacheRatio"});
    }
    if (c.treeFiles) {
      for (const std::string& tree : trees) {
        rewrite(dir.File("kvstore-1/rev-000000001/" + tree + "/config.json"), {"BlockWritesThresholdRatio"});
      }
    }

    test::CapturedLog log;
    Krill::Config config = engineConfig(dir.Path());
    config.ExternalSpdLogger = log.logger;
    config.ReadOnly = c.readOnly;
    {
      Krill krill(config);
      ASSERT_TRUE(krill.Open().IsOK());
      Krill::FetchBuffer keyBuf, seqBuf;
      for (uint64_t seqno = 1; seqno <= 100; ++seqno) {
        Slice meta, value;
        bool found = false;
        ASSERT_TRUE(krill.Get(1, "key" + std::to_string(seqno), keyBuf, seqBuf, meta, value, found).IsOK());
        ASSERT_TRUE(found) << seqno;
        EXPECT_EQ(value.ToString(), large);
      }
      if (!c.readOnly) {
        std::unique_ptr<Krill::CommitBatch> batch;
        ASSERT_TRUE(krill.NewCommitBatch(1, batch, 1).IsOK());
        ASSERT_TRUE(batch->Set("later", test::metaOf(101), large).IsOK());
        ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
        ASSERT_TRUE(krill.Sync().IsOK());
      }
    }
    const std::string text = log.Text();
    // The instance's file is read by a writable open only.
    const bool instanceRead = c.instanceFile && !c.readOnly;
    EXPECT_EQ(text.find("[warning] Krill config file " + instanceFile + " holds null for WriteCacheRatio; read as its "
                        "default 0.2") != std::string::npos,
              instanceRead)
        << text;
    for (const std::string& tree : trees) {
      const std::string treeFile = dir.File("kvstore-1/rev-000000001/" + tree + "/config.json");
      EXPECT_EQ(text.find(treeFile + " holds null for BlockWritesThresholdRatio; read as the requested 8") !=
                    std::string::npos,
                c.treeFiles)
          << text;
    }
    // The files stay as they were; the next writable open reads them the same way.
    Krill again(engineConfig(dir.Path()));
    ASSERT_TRUE(again.Open().IsOK());
  }
}

// A crash while a "config.json" is first written (the instance's at its first open, or a
// tree's when a kvstore is created) leaves no torn file, which every later open would
// reject: the next open writes it anew and the instance opens.
TEST(KrillLifecycle, ACrashWhileAConfigurationIsFirstWrittenLeavesAnInstanceThatOpens) {
  struct Case {
    const char* name;
    std::string file;  // relative to the data directory
    bool createKVStore;
  };
  const std::vector<Case> cases = {
      {"the instance's", "config.json", false},
      {"a new kvstore's key index", "kvstore-2/rev-000000001/keyIndex/config.json", true},
  };
  for (const Case& c : cases) {
    for (int tornWrite : {1, 2}) {  // the content, the trailer
      SCOPED_TRACE(std::string(c.name) + ", write " + std::to_string(tornWrite));
      test::TempDir dir;
      const std::string file = dir.File(c.file);
      ASSERT_TRUE(test::CrashAtTornWrite(file, tornWrite, [&](const FileConstructorFunc& files) {
        Krill::Config config = engineConfig(dir.Path());
        config.FileConstructor = files;
        Krill krill(config);
        if (!krill.Open().IsOK()) return;
        if (c.createKVStore) krill.CreateKVStore(2, 1);
      }));
      EXPECT_FALSE(Exists(file));

      Krill krill(engineConfig(dir.Path()));
      try {
        Status s = krill.Open();
        ASSERT_TRUE(s.IsOK()) << s.String();
      } catch (const std::exception& e) {
        FAIL() << "the instance does not open: " << e.what();
      }
      auto [s, text] = ReadFile(DefaultFileConstructor, file, true);
      EXPECT_TRUE(s.IsOK()) << s.String();
      EXPECT_FALSE(Exists(TempPathFor(file)));
      EXPECT_EQ(krill.GetKVStoreList(), c.createKVStore ? std::vector<uint16_t>{2} : std::vector<uint16_t>{});
    }
  }
}

TEST(KrillLifecycle, ALeftoverTemporaryConfigurationIsRemovedByAWritableOpenOnly) {
  test::TempDir dir;
  {
    Krill krill(engineConfig(dir.Path()));
    ASSERT_TRUE(krill.Open().IsOK());
  }
  const std::string stored = test::ReadRawFile(dir.File("config.json"));
  test::WriteRawFile(dir.File("config.json.tmp"), "{\n    \"ActivePurgersLimit\": ");

  Krill::Config readOnly = engineConfig(dir.Path());
  readOnly.ReadOnly = true;
  {
    Krill krill(readOnly);
    ASSERT_TRUE(krill.Open().IsOK());
  }
  EXPECT_TRUE(Exists(dir.File("config.json.tmp")));
  {
    Krill krill(engineConfig(dir.Path()));
    ASSERT_TRUE(krill.Open().IsOK());
  }
  EXPECT_FALSE(Exists(dir.File("config.json.tmp")));
  EXPECT_EQ(test::ReadRawFile(dir.File("config.json")), stored);
}

// ---- Kvstores across close and reopen -------------------------------------------------------

TEST(KrillLifecycle, KVStoresSurviveCloseAndReopen) {
  test::TempDir dir;
  {
    Krill krill(engineConfig(dir.Path()));
    ASSERT_TRUE(krill.Open().IsOK());
    ASSERT_TRUE(krill.CreateKVStore(5, 3).IsOK());
    ASSERT_TRUE(krill.CreateKVStore(1, 1).IsOK());
    ASSERT_TRUE(krill.CreateKVStore(9, 1).IsOK());
    ASSERT_TRUE(krill.SoftDeleteKVStore(9).first.IsOK());
  }
  Krill krill(engineConfig(dir.Path()));
  ASSERT_TRUE(krill.Open().IsOK());
  // A soft-deleted kvstore is still on disk and comes back.
  EXPECT_EQ(krill.GetKVStoreList(), (std::vector<uint16_t>{1, 5, 9}));
  EXPECT_EQ(krill.GetKVStoreRevision(5), 3u);
  EXPECT_EQ(krill.GetKVStoreRevision(1), 1u);
}

// Destroying an instance flushes no memory table and writes no tree state and no log:
// the only files it may add are sequence-index tables of pending deltas, which no state
// lists. Executed batches that SyncCommitBatches synced to the log come back at the next
// Open by replay; with no log sync due, a key holds the value of one of its batches.
// Small memory tables, so that flushes run and hand superseded versions on as deltas.
TEST(KrillLifecycle, DestructionFlushesNothingAndReplayKeepsWhatTheLogHolds) {
  struct Case {
    const char* name;
    std::chrono::milliseconds walSyncTime;
    bool synced;
  };
  for (const Case& c : {Case{"synced to the log", std::chrono::milliseconds(0), true},
                        Case{"no log sync due", std::chrono::hours(1), false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Krill::Config config = engineConfig(dir.Path());
    config.WALSyncTime = c.walSyncTime;
    config.MaxWriteCacheSize = 8192;
    config.MemoryQuota = 16384;
    constexpr int kKeys = 50;
    constexpr int kRounds = 4;
    auto keyOf = [](int i) { return "key-" + std::to_string(i); };
    auto valueOf = [](int i) { return std::string(64 + i % 7, static_cast<char>('a' + i % 26)); };
    std::map<std::string, std::string> beforeClose;
    {
      Krill krill(config);
      ASSERT_TRUE(krill.Open().IsOK());
      for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<Krill::CommitBatch> batch;
        ASSERT_TRUE(krill.NewCommitBatch(1, batch, 1).IsOK());
        for (int i = 0; i < kKeys; ++i) {
          const auto seqno = static_cast<uint64_t>(round * kKeys + i + 1);
          ASSERT_TRUE(batch->Set(keyOf(i), test::metaOf(seqno), valueOf(round + i)).IsOK());
        }
        ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
        ASSERT_TRUE(krill.SyncCommitBatches(false).IsOK());
      }
      // Flushes already queued finish before the trees close; only then does the close
      // begin.
      std::shared_ptr<KVStore> kvstore = KrillTestAccess::Impl(krill).getKVStore(1).second;
      ASSERT_NE(kvstore, nullptr);
      for (LSMTree* tree : {kvstore->keyIndex.get(), kvstore->seqIndex.get(), kvstore->localIndex.get()}) {
        while (LSMTreeTestAccess::PendingFlushes(*tree) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      kvstore.reset();
      beforeClose = test::DirectoryImage(dir.Path());
    }
    std::istringstream changes(test::ImageDifference(beforeClose, test::DirectoryImage(dir.Path())));
    for (std::string line; std::getline(changes, line);) {
      const bool deltaTable = line.starts_with("created kvstore-1/rev-000000001/seqIndex/sstable.") &&
                              line.ends_with(".data");
      EXPECT_TRUE(deltaTable) << line;
    }

    Krill krill(config);
    ASSERT_TRUE(krill.Open().IsOK());
    Krill::FetchBuffer keyBuf, seqBuf;
    for (int i = 0; i < kKeys; ++i) {
      Slice meta, value;
      bool found = false;
      ASSERT_TRUE(krill.Get(1, keyOf(i), keyBuf, seqBuf, meta, value, found).IsOK());
      if (c.synced) {
        ASSERT_TRUE(found) << i;
        EXPECT_EQ(value.ToString(), valueOf(kRounds - 1 + i)) << i;
      } else if (found) {
        int round = 0;
        while (round < kRounds && value.ToString() != valueOf(round + i)) ++round;
        EXPECT_LT(round, kRounds) << i << ": " << value.ToString();
      }
    }
  }
}

// Without a host logger the instance, its log and its trees write to standard error at
// the configured level; "off" keeps every line away, even the debug line of a kvstore
// held past the instance, which "debug" lets through.
TEST(KrillLifecycle, LogLevelOffSilencesEveryLine) {
  struct Case {
    const char* level;
    bool printsHeld;
  };
  for (const Case& c : {Case{"off", false}, Case{"debug", true}}) {
    SCOPED_TRACE(c.level);
    test::TempDir dir;
    Krill::Config config = engineConfig(dir.Path());
    config.LogLevel = c.level;
    testing::internal::CaptureStderr();
    auto krill = std::make_unique<Krill>(config);
    ASSERT_TRUE(krill->Open().IsOK());
    ASSERT_TRUE(test::commitOne(*krill, 4, "key", "value").IsOK());
    std::shared_ptr<KVStore> held = KrillTestAccess::Impl(*krill).getKVStore(4).second;
    ASSERT_NE(held, nullptr);
    krill.reset();  // reports the kvstore still held
    held.reset();
    const std::string output = testing::internal::GetCapturedStderr();
    if (c.printsHeld) {
      EXPECT_NE(output.find("[debug]: KVStore-4 : Reference count is 2"), std::string::npos) << output;
    } else {
      EXPECT_EQ(output, "");
    }
  }
}

// A host that still holds a kvstore when the instance goes keeps what the kvstore reads
// through, but the kvstore closes with the instance: it reads on, refuses transactions,
// writes, flushes and syncs, and leaves the directory as it was, also when released.
TEST(KrillLifecycle, KVStoreHeldPastTheInstanceClosesWithIt) {
  test::TempDir dir;
  test::CapturedLog log;
  Krill::Config config = engineConfig(dir.Path());
  config.ExternalSpdLogger = log.logger;
  auto krill = std::make_unique<Krill>(config);
  ASSERT_TRUE(krill->Open().IsOK());
  ASSERT_TRUE(test::commitOne(*krill, 4, "key", "value").IsOK());
  std::shared_ptr<KVStore> held = KrillTestAccess::Impl(*krill).getKVStore(4).second;
  ASSERT_NE(held, nullptr);
  krill.reset();
  EXPECT_NE(log.Text().find("[debug] KVStore-4 : Reference count is 2"), std::string::npos) << log.Text();

  const auto before = test::DirectoryImage(dir.Path());
  Slice meta;
  bool found = false;
  ASSERT_TRUE(held->KeyExists("key", held->lookupBuffer, meta, found, nullptr).IsOK());
  EXPECT_TRUE(found);
  EXPECT_EQ(held->config->Path, dir.Path());
  EXPECT_EQ(held->BeginTxn().ErrorCode(), Status::Invalid);
  EXPECT_EQ(held->keyIndex->Do(Operation::Update, Slice(std::string_view("key")), Slice(std::string_view("other")))
                .ErrorCode(),
            Status::Invalid);
  held->keyIndex->Flush(FlushMode::SyncRegular, true, nullptr);
  EXPECT_EQ(held->Sync().ErrorCode(), Status::Invalid);
  EXPECT_EQ(test::DirectoryImage(dir.Path()), before);
  held.reset();
  EXPECT_EQ(test::DirectoryImage(dir.Path()), before);
}

// ---- What a host holds past the instance ------------------------------------------------

// Key "k<n>".
std::string rangeKey(uint64_t n) {
  std::string key = std::to_string(n);
  key.insert(0, 1, 'k');
  return key;
}

// The value of document `seqno`: long enough to live in the sequence index.
std::string rangeValue(uint64_t seqno) {
  std::string value = "value-";
  value += std::to_string(seqno);
  value.append(64, '.');
  return value;
}

// Documents 1..n of kvstore 1, key "k<seqno % 40>", each value in the sequence index,
// in batches of 10, each batch synced.
Status writeRange(Krill& krill, uint64_t first, uint64_t last) {
  for (uint64_t seqno = first; seqno <= last;) {
    std::unique_ptr<Krill::CommitBatch> batch;
    Status s = krill.NewCommitBatch(1, batch, 1);
    for (uint64_t end = std::min(last, seqno + 9); s.IsOK() && seqno <= end; ++seqno) {
      s = batch->Set(rangeKey(seqno % 40), test::metaOf(seqno), rangeValue(seqno));
    }
    if (s.IsOK()) s = krill.ExecuteCommitBatch(std::move(batch));
    if (s.IsOK()) s = krill.Sync();
    if (!s.IsOK()) return s;
  }
  return Status();
}

// Every key k0..k39 of kvstore 1 holds the value of the highest sequence number up to
// `last` that names it, or is absent when none does.
void expectRange(Krill& krill, uint64_t last) {
  Krill::FetchBuffer keyBuf, seqBuf;
  for (uint64_t key = 0; key < 40; ++key) {
    const uint64_t back = (last + 40 - key) % 40;
    Slice meta, value;
    bool found = false;
    ASSERT_TRUE(krill.Get(1, rangeKey(key), keyBuf, seqBuf, meta, value, found).IsOK());
    ASSERT_EQ(found, back < last) << key;
    if (found) {
      EXPECT_EQ(value.ToString(), rangeValue(last - back)) << key;
    }
  }
}

// The log lines of `text` above debug level (as CapturedLog writes them).
std::string linesAboveDebug(const std::string& text) {
  std::string above;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const char* level : {"[info] ", "[warning] ", "[error] ", "[critical] "}) {
      if (line.rfind(level, 0) == 0) above.append(line).append("\n");
    }
  }
  return above;
}

// Whatever a host still holds when the instance is destroyed: released afterwards it
// touches nothing freed and writes nothing into the directory, and the directory is
// free for the next instance at once, while the host still holds it. Holding a view or
// an iterator, which the host may, is no reason for a line above debug level; a batch
// left open is (the destruction aborts it).
TEST(KrillLifecycle, WhatAHostHoldsPastTheInstanceLeavesTheDirectoryFree) {
  struct Held {
    std::vector<std::shared_ptr<Snapshot>> views;
    std::unique_ptr<Krill::SeqIterator> iterator;
    std::unique_ptr<Krill::CommitBatch> batch;
  };
  struct Case {
    const char* name;
    // Runs on the instance after documents 1..100 (commit points at 25 and 50); what it
    // leaves in `held` outlives the instance.
    void (*hold)(Krill& krill, Held& held);
    // The last sequence number the kvstore holds afterwards.
    uint64_t last;
    // Neither the destruction nor the release afterwards logs above debug level.
    bool quiet;
  };
  const std::vector<Case> cases = {
      {"rollback views", [](Krill& krill, Held& held) {
         auto keep = [&held](const Slice&, uint64_t, std::shared_ptr<Snapshot>& keySnapshot,
                             std::shared_ptr<Snapshot>& seqSnapshot) {
           held.views.push_back(keySnapshot);
           held.views.push_back(seqSnapshot);
         };
         // Views hold pictures of the trees' tables, read through the instance's block
         // cache and file statistics; the first rollback's are carried over the trees'
         // restart.
         ASSERT_TRUE(krill.Rollback(1, 50, keep).IsOK());
         const size_t first = held.views.size();
         ASSERT_GT(first, 0u);
         ASSERT_TRUE(krill.Rollback(1, 25, keep).IsOK());
         ASSERT_GT(held.views.size(), first);
       }, 25, true},
      {"sequence iterator, never used", [](Krill& krill, Held& held) {
         held.iterator = krill.NewSeqIterator(1);
         ASSERT_NE(held.iterator, nullptr);
       }, 100, true},
      {"sequence iterator in the middle of a scan", [](Krill& krill, Held& held) {
         held.iterator = krill.NewSeqIterator(1);
         ASSERT_NE(held.iterator, nullptr);
         held.iterator->Seek(20, 90);
         ASSERT_TRUE(held.iterator->Valid());
         ASSERT_TRUE(krill.CompactKVStore(1, Krill::StoreType::SeqIndex).IsOK());
       }, 100, true},
      {"what a failed NewCommitBatch hands out", [](Krill& krill, Held& held) {
         // The log's transaction is left open, so the next batch cannot begin one.
         std::unique_ptr<Krill::CommitBatch> aborted;
         ASSERT_TRUE(krill.NewCommitBatch(1, aborted, 1).IsOK());
         ASSERT_TRUE(krill.AbortCommitBatch(std::move(aborted), true).IsOK());
         EXPECT_EQ(krill.NewCommitBatch(1, held.batch, 1).ErrorCode(), Status::Invalid);
       }, 100, false},
      {"open batch without writes", [](Krill& krill, Held& held) {
         ASSERT_TRUE(krill.NewCommitBatch(1, held.batch, 1).IsOK());
       }, 100, false},
      {"open batch with writes, aborted by the destruction", [](Krill& krill, Held& held) {
         ASSERT_TRUE(krill.NewCommitBatch(1, held.batch, 1).IsOK());
         for (uint64_t seqno = 101; seqno <= 150; ++seqno) {
           ASSERT_TRUE(held.batch->Set(rangeKey(seqno % 40), test::metaOf(seqno), "aborted").IsOK());
         }
       }, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Krill::Config config = engineConfig(dir.Path());
    config.MaxCommitPoints = 3;
    // Tables an iterator holds read through the instance's block cache and file
    // statistics.
    config.EnableBlockCache = true;
    config.EnableDefaultFileStats = true;
    test::CapturedLog log;
    config.ExternalSpdLogger = log.logger;
    Held held;
    size_t destroyedFrom = 0;
    {
      Krill krill(config);
      ASSERT_TRUE(krill.Open().IsOK());
      ASSERT_TRUE(writeRange(krill, 1, 25).IsOK());
      ASSERT_TRUE(krill.NewPersistentSnapshot(1).IsOK());
      ASSERT_TRUE(writeRange(krill, 26, 50).IsOK());
      ASSERT_TRUE(krill.NewPersistentSnapshot(1).IsOK());
      ASSERT_TRUE(writeRange(krill, 51, 100).IsOK());
      c.hold(krill, held);
      if (::testing::Test::HasFatalFailure()) return;
      destroyedFrom = log.Text().size();
    }
    if (c.quiet) {
      EXPECT_EQ(linesAboveDebug(log.Text().substr(destroyedFrom)), "");
    }
    // The next instance opens at once and writes, reusing table numbers.
    {
      Krill krill(config);
      ASSERT_TRUE(krill.Open().IsOK());
      expectRange(krill, c.last);
      ASSERT_TRUE(writeRange(krill, c.last + 1, c.last + 100).IsOK());
    }
    const auto before = test::DirectoryImage(dir.Path());
    const size_t releasedFrom = log.Text().size();
    if (held.batch) {
      // The refusal every call gets once its instance is being destroyed, or is gone.
      const Status s = held.batch->Set("late", test::metaOf(1000), "late");
      EXPECT_EQ(s.ErrorCode(), Status::Invalid);
      EXPECT_EQ(s.Message(), "Krill is not open: it is being destroyed (the instance of " + dir.Path() + ")");
    }
    if (held.iterator) {
      // A scan may go on over what the iterator holds, or end with a Status; it never
      // writes.
      for (held.iterator->Seek(0, UINT64_MAX); held.iterator->Valid(); held.iterator->Next()) {
      }
    }
    held = Held();
    if (c.quiet) {
      EXPECT_EQ(linesAboveDebug(log.Text().substr(releasedFrom)), "");
    }
    EXPECT_EQ(test::DirectoryImage(dir.Path()), before) << test::ImageDifference(before, test::DirectoryImage(dir.Path()));
    Krill krill(config);
    ASSERT_TRUE(krill.Open().IsOK());
    expectRange(krill, c.last + 100);
  }
}

// ---- One writer per directory ------------------------------------------------------------

// One document in its own batch, made durable.
Status writeDocument(Krill& krill, const std::string& key, uint64_t seqno) {
  std::unique_ptr<Krill::CommitBatch> batch;
  Status s = krill.NewCommitBatch(1, batch, 1);
  if (s.IsOK()) s = batch->Set(key, test::metaOf(seqno), "value-" + key);
  if (s.IsOK()) s = krill.ExecuteCommitBatch(std::move(batch));
  if (s.IsOK()) s = krill.Sync();
  return s;
}

void expectDocuments(const std::string& path, const std::vector<std::string>& keys) {
  Krill krill(engineConfig(path));
  ASSERT_TRUE(krill.Open().IsOK());
  Krill::FetchBuffer keyBuf, seqBuf;
  for (const std::string& key : keys) {
    Slice meta, value;
    bool found = false;
    ASSERT_TRUE(krill.Get(1, key, keyBuf, seqBuf, meta, value, found).IsOK());
    ASSERT_TRUE(found) << key;
    EXPECT_EQ(value.ToString(), "value-" + key);
  }
}

// What a refused writable open must look like; it must not have touched the directory.
void expectRefused(const std::string& path) {
  const auto before = test::DirectoryImage(path);
  {
    Krill second(engineConfig(path));
    Status s = second.Open();
    EXPECT_EQ(s.ErrorCode(), Status::IOError) << s.String();
    EXPECT_NE(s.Message().find(path), std::string::npos) << s.String();
    EXPECT_NE(s.Message().find("another instance holds it"), std::string::npos) << s.String();
  }
  EXPECT_EQ(test::DirectoryImage(path), before);
}

TEST(KrillLifecycle, ASecondWritableInstanceOfADirectoryIsRefused) {
  test::TempDir dir;
  {
    Krill first(engineConfig(dir.Path()));
    ASSERT_TRUE(first.Open().IsOK());
    ASSERT_TRUE(writeDocument(first, "a", 1).IsOK());
    expectRefused(dir.Path());
    {
      // A reader takes no lock.
      Krill::Config config = engineConfig(dir.Path());
      config.ReadOnly = true;
      Krill reader(config);
      ASSERT_TRUE(reader.Open().IsOK());
    }
    // The first goes on writing, and the lock stays with it.
    ASSERT_TRUE(writeDocument(first, "b", 2).IsOK());
    expectRefused(dir.Path());
  }
  // Released with the instance.
  expectDocuments(dir.Path(), {"a", "b"});
}

// The writer is another process; the system drops its lock when it is killed.
TEST(KrillLifecycle, AnotherProcessCannotOpenTheDirectoryBesideItsWriter) {
  test::TempDir dir;
  const std::string path = dir.Path();
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toParent[0]);
    close(toChild[1]);
    const std::string who = "writer";
    Krill krill(engineConfig(path));
    Status s = krill.Open();
    if (!s.IsOK()) test::FailChild(who, s.String());
    for (const char* key : {"a", "b"}) {
      s = writeDocument(krill, key, key[0] == 'a' ? 1 : 2);
      if (!s.IsOK()) test::FailChild(who, s.String());
      test::ReportLine(toParent[1], key, who);
      char go;
      if (read(toChild[0], &go, 1) != 1) test::FailChild(who, "pipe read failed");
    }
    _exit(0);
  }
  close(toParent[1]);
  close(toChild[0]);
  FILE* reports = fdopen(toParent[0], "r");
  ASSERT_NE(reports, nullptr);
  char line[16];
  ASSERT_NE(fgets(line, sizeof(line), reports), nullptr);
  EXPECT_STREQ(line, "a\n");
  expectRefused(path);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  ASSERT_NE(fgets(line, sizeof(line), reports), nullptr);
  EXPECT_STREQ(line, "b\n");
  expectRefused(path);

  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  fclose(reports);
  close(toChild[1]);
  expectDocuments(path, {"a", "b"});
}

}  // namespace
}  // namespace krill
