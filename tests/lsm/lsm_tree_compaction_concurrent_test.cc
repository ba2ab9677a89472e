/*
 * Runs an LSMTree with its own flush and compaction workers under concurrent load. Two reader
 * threads keep taking the current picture and scanning every table. A purger thread runs purge
 * passes whose predicate matches every key. The main thread writes 40 rounds of 50 updates,
 * flushing after each round. A final flush is followed by stopping the threads through the shared
 * flag. The test then waits for compactions and checks that the picture verifies, that no
 * compaction failed and that at least one ran.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lsm/lsm_tree.h"
#include "lsm_tree_test_util.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using Access = LSMTreeTestAccess;

// Readers walk published pictures while a writer flushes, several compactions run on
// the workers and purge passes rewrite tables beside them.
TEST(LSMTreeCompactionConcurrentTest, ReadersBesideWritesCompactionsAndPurges) {
  test::TempDir dir;
  LSMTreeConfig config = test::TestTreeConfig(dir.Path());
  config.OwnCompactionWorkers = true;
  config.OwnFlushWorker = true;
  config.MaxConcurrentCompactions = 3;
  config.NumLevels = 4;
  // Tiny tables, a small base level and a level-0 limit of two make this write volume start many
  // compactions.
  config.MaxSSTableSize = 4096;
  config.MaxBaseLevelSize = 8192;
  config.MaxNumLevel0Tables = 2;
  config.PurgePredicate = [](const Slice&) { return true; };
  config.MakeUserStatsBuilder = nullptr;
  auto tree = std::make_unique<LSMTree>(config);

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto picture = Access::Picture(*tree);
        for (int level = 0; level < picture->NumLevels(); ++level) {
          for (const auto& table : picture->GetAllTables(level)) {
            auto iterator = table->NewIterator();
            for (iterator->SeekFirst(); iterator->Valid(); iterator->Next()) {
            }
            EXPECT_TRUE(iterator->GetStatus().IsOK());
          }
        }
      }
    });
  }
  std::thread purger([&] {
    while (!done) tree->RunPurger(true);
  });

  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 50; ++i) {
      // (round*37 + i*11) % 400 spreads each round over the 400 keys, so later rounds overwrite
      // earlier keys. The value's letter changes each round.
      std::string key = "key" + std::to_string((round * 37 + i * 11) % 400);
      ASSERT_TRUE(tree->Do(Operation::Update, key, std::string(64, 'a' + round % 26)).IsOK());
    }
    tree->Flush(FlushMode::SyncWhenDue, false, nullptr);
  }
  tree->Flush(FlushMode::SyncRegular, true, nullptr);
  // The flag is set only after the last flush, and all threads are joined before the tree is
  // reset, because they capture it by reference.
  done = true;
  purger.join();
  for (auto& reader : readers) reader.join();
  tree->WaitForCompactionCompletion();
  EXPECT_TRUE(Access::Verify(*tree, Access::Picture(*tree)));
  EXPECT_EQ(Access::Stats(*tree).NFailedCompacts, 0u);
  EXPECT_GT(Access::Stats(*tree).NCompacts, 0u);
  tree.reset();
}

}  // namespace
}  // namespace krill
