// A soak at constant live data: the same keys overwritten again and again with
// separated values beside syncs, commit points, rollbacks, compactions, purges, a
// kvstore made and deleted, and reopens. Once warm, the files on disk, the tree
// pictures and the memory their tables hold must level off rather than grow with the
// work done. KRILL_SOAK_LIVES sets how many instance lives the run spans (each a fixed
// amount of work), for long local runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "krill_test_util.h"
#include "platform/io.h"
#include "support/model_knobs.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

namespace fs = std::filesystem;
using test::commitOne;
using test::engineConfig;
using test::metaOf;
using test::TempDir;

constexpr uint16_t kLiveKVStores = 2;
constexpr uint16_t kPassingKVStore = 2;
constexpr int kKeysPerKVStore = 500;
constexpr int kDocsPerBatch = 32;
constexpr int kBatchesPerLife = 300;
// Values are 100 to 4000 bytes long, evenly spread.
constexpr double kMeanValueSize = 2050;

std::string keyName(int key) {
  std::string name = std::to_string(key);
  name.insert(0, 6 - std::min<size_t>(name.size(), 6), '0');
  return name;
}

// What a life leaves behind once synced.
struct Level {
  uint64_t directoryBytes = 0;
  uint64_t files = 0;
  uint64_t activeDiskUsage = 0;
  uint64_t totalDiskUsage = 0;
  uint64_t tableMemory = 0;
};

Level measure(Krill& krill, const std::string& path) {
  Level level;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    if (!entry.is_regular_file()) continue;
    ++level.files;
    level.directoryBytes += entry.file_size();
  }
  Krill::KrillStats stats;
  krill.GetStats(stats);
  level.activeDiskUsage = stats.ActiveDiskUsage;
  level.totalDiskUsage = stats.TotalDiskUsage;
  level.tableMemory = stats.TotalIndexBlocksSize + stats.TotalBloomFilterMemUsed;
  return level;
}

Krill::Config soakConfig(const std::string& path) {
  Krill::Config config = engineConfig(path);
  config.MaxCommitPoints = 2;
  config.CommitPointInterval = std::chrono::milliseconds(0);
  // Small memory tables and log segments, so that a short run goes through many.
  config.MemoryQuota = 4 << 20;
  config.MaxWriteCacheSize = 1 << 20;
  config.WALSegmentSize = 1u << 20;
  // The log is written by its buffers and by each Sync, not at every batch.
  config.WALSyncTime = std::chrono::milliseconds(60000);
  config.KVStorePurgerInterval = std::chrono::seconds(0);
  return config;
}

// One batch of overwrites of random keys with values of 100 to 4000 bytes.
void overwrite(Krill& krill, uint16_t id, std::mt19937_64& random) {
  std::uniform_int_distribution<int> keyOf(0, kKeysPerKVStore - 1);
  std::uniform_int_distribution<size_t> sizeOf(100, 4000);  // kMeanValueSize on average
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill.NewCommitBatch(id, batch, 1).IsOK());
  uint64_t seqno = 0;
  ASSERT_TRUE(krill.GetMaxSeqno(id, seqno).IsOK());
  for (int doc = 0; doc < kDocsPerBatch; ++doc) {
    // Values that do not compress, so that the tables' sizes are the data's.
    std::string value(sizeOf(random), '\0');
    for (char& c : value) c = static_cast<char>(random());
    const std::string key = keyName(keyOf(random));
    ASSERT_TRUE(batch->Set(key, metaOf(++seqno), value).IsOK());
  }
  ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
  ASSERT_TRUE(krill.SyncCommitBatches(false).IsOK());
}

// Back to the newest kept commit point below the kvstore's newest write, if any.
void rollBack(Krill& krill, uint16_t id) {
  uint64_t max = 0;
  ASSERT_TRUE(krill.GetMaxSeqno(id, max).IsOK());
  bool found = false;
  Krill::CommitPoint point;
  ASSERT_TRUE(krill.GetRollbackPoint(id, max - 1, found, point).IsOK());
  if (found) {
    ASSERT_TRUE(krill.Rollback(id, max - 1, nullptr).IsOK());
  }
}

// A kvstore that comes and goes, under a revision of its own.
void passingKVStore(Krill& krill, uint32_t revision) {
  ASSERT_TRUE(krill.CreateKVStore(kPassingKVStore, revision).IsOK());
  for (int key = 0; key < 50; ++key) {
    ASSERT_TRUE(commitOne(krill, kPassingKVStore, keyName(key), std::string(500, 'p'), revision).IsOK());
  }
  ASSERT_TRUE(krill.Sync().IsOK());
  ASSERT_TRUE(krill.DeleteKVStore(kPassingKVStore, revision).IsOK());
}

// One instance life: open, a fixed amount of mixed work, Sync, measure, close.
void live(const std::string& path, std::mt19937_64& random, int life, std::vector<Level>& levels) {
  Krill krill(soakConfig(path));
  ASSERT_TRUE(krill.Open().IsOK());
  for (uint16_t id = 0; id < kLiveKVStores; ++id) {
    if (!krill.KVStoreExists(id)) {
      ASSERT_TRUE(krill.CreateKVStore(id, 1).IsOK());
    }
  }
  for (int batchNo = 0; batchNo < kBatchesPerLife; ++batchNo) {
    const uint16_t id = static_cast<uint16_t>(batchNo % kLiveKVStores);
    ASSERT_NO_FATAL_FAILURE(overwrite(krill, id, random));
    if (batchNo % 25 == 24) {
      ASSERT_TRUE(krill.Sync().IsOK());
    }
    if (batchNo % 60 == 30) {
      ASSERT_TRUE(krill.NewPersistentSnapshot(id).IsOK());
    }
    if (batchNo % 200 == 100) {
      ASSERT_NO_FATAL_FAILURE(rollBack(krill, id));
    }
    if (batchNo % 200 == 150) {
      ASSERT_TRUE(krill.CompactKVStore(id, Krill::StoreType::KeyIndex).IsOK());
      ASSERT_TRUE(krill.CompactKVStore(id, Krill::StoreType::SeqIndex).IsOK());
    }
    if (batchNo % 300 == 50) {
      ASSERT_TRUE(krill.PurgeKVStore(id, true).IsOK());
    }
    if (batchNo == kBatchesPerLife / 2) {
      ASSERT_NO_FATAL_FAILURE(passingKVStore(krill, static_cast<uint32_t>(life + 1)));
    }
  }
  ASSERT_TRUE(krill.Sync().IsOK());
  levels.push_back(measure(krill, path));
}

// The mean of a member over lives [from, to).
template <typename Member>
double meanOf(const std::vector<Level>& levels, size_t from, size_t to, Member member) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(levels[i].*member);
  return sum / static_cast<double>(to - from);
}

TEST(SteadyDisk, FilesDiskAndTableMemoryLevelOffAtConstantLiveData) {
  const int lives = static_cast<int>(test::ModelSettingFromEnvironment("KRILL_SOAK_LIVES", 6));
  ASSERT_GE(lives, 3);
  // The soak measures space, not durability: in memory where the system offers it, it
  // does not wait for the disk at every state and table it writes.
  TempDir dir(qx::io::isDirectory("/dev/shm") ? "/dev/shm" : "");
  std::mt19937_64 random(51);
  std::vector<Level> levels;
  for (int life = 0; life < lives; ++life) {
    ASSERT_NO_FATAL_FAILURE(live(dir.Path(), random, life, levels));
    const Level& now = levels.back();
    std::cout << "life " << life << ": directory " << now.directoryBytes << " bytes in " << now.files
              << " files; tables of the pictures " << now.activeDiskUsage << " bytes, of every kept state "
              << now.totalDiskUsage << "; table memory " << now.tableMemory << std::endl;
  }
  // The first life warms up; the later half of the rest must hold the level of the
  // earlier half. Growth with the work done shows as a steady climb; the ups and downs
  // of compactions stay well inside the bound.
  const size_t warm = 1;
  const size_t middle = warm + (levels.size() - warm) / 2;
  auto check = [&](const char* what, auto member) {
    const double early = meanOf(levels, warm, middle, member);
    const double late = meanOf(levels, middle, levels.size(), member);
    EXPECT_LE(late, early * 1.5) << what << " grows: " << early << " on average, then " << late;
  };
  check("directory bytes", &Level::directoryBytes);
  check("files", &Level::files);
  check("tables of the pictures", &Level::activeDiskUsage);
  check("tables of every kept state", &Level::totalDiskUsage);
  check("table memory", &Level::tableMemory);
  // And the level itself: the pictures' tables hold the live data, some versions it
  // replaced that compaction has yet to reach, and little else.
  const double live = kLiveKVStores * kKeysPerKVStore * kMeanValueSize;
  EXPECT_LE(meanOf(levels, warm, levels.size(), &Level::activeDiskUsage), 5 * live)
      << "the pictures' tables hold far more than the live data";
}

}  // namespace
}  // namespace krill
