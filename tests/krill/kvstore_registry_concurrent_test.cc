#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "krill/krill_impl.h"
#include "support/model_knobs.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"
#include "util/common.h"

namespace krill {
namespace {

// A holder of the kvstore being deleted may still look its id up: the deletion waits
// for it without holding the id's lock.
TEST(KVStoreRegistryConcurrent, DeleteWaitsForHoldersWithoutBlockingLookups) {
  test::TempDir dir;
  Krill krill(test::engineConfig(dir.Path()));
  ASSERT_TRUE(krill.Open().IsOK());
  Krill::Impl& impl = KrillTestAccess::Impl(krill);
  ASSERT_TRUE(krill.CreateKVStore(7, 1).IsOK());
  std::shared_ptr<KVStore> held = impl.getKVStore(7).second;

  Status deleted;
  std::thread deleter([&] { deleted = krill.DeleteKVStore(7, 1); });
  auto pending = [&] {
    std::lock_guard<std::shared_timed_mutex> lock(impl.kvstoreTableLock);
    return impl.pendingDeletes.contains(Krill::Impl::KVStoreKey{7, 1});
  };
  while (!pending()) std::this_thread::yield();

  EXPECT_FALSE(krill.KVStoreExists(7));
  EXPECT_EQ(krill.CreateKVStore(7, 1).String(),
            "Exists: KVStore ID:kvstore-7/rev-000000001 is being deleted;Unable to CreateKVStore");
  ASSERT_TRUE(krill.CreateKVStore(7, 2).IsOK());
  EXPECT_TRUE(Exists(dir.File("kvstore-7/rev-000000001")));

  held.reset();
  deleter.join();
  EXPECT_TRUE(deleted.IsOK()) << deleted.String();
  EXPECT_FALSE(Exists(dir.File("kvstore-7/rev-000000001")));
  EXPECT_EQ(krill.GetKVStoreRevision(7), 2u);
  EXPECT_FALSE(pending());
}

// Read-only instances opened again and again beside a writer that creates, fills and
// deletes kvstores, and syncs, compacts and purges one that stays: they make no tree
// under a revision the writer is removing, so every step of the writer succeeds; they
// report what they cannot read as a Status; and an open that succeeds lists the kvstore
// that stays, although the writer keeps replacing its tree states and tables.
TEST(KVStoreRegistryConcurrent, ReadOnlyOpensBesideAWriterThatCreatesAndDeletes) {
  test::TempDir dir;
  test::CapturedLog log;
  Krill::Config config = test::engineConfig(dir.Path());
  config.ExternalSpdLogger = log.logger;
  Krill writer(config);
  ASSERT_TRUE(writer.Open().IsOK());
  constexpr uint16_t kStays = 9;
  uint64_t staysSeqno = 0;
  auto fillStays = [&] {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(writer.NewCommitBatch(kStays, batch, 1).IsOK());
    for (int k = 0; k < 20; ++k) {
      ++staysSeqno;
      ASSERT_TRUE(batch->Set("key" + std::to_string(k), test::metaOf(staysSeqno), std::string(100, 'v')).IsOK());
    }
    ASSERT_TRUE(writer.ExecuteCommitBatch(std::move(batch)).IsOK());
    ASSERT_TRUE(writer.Sync().IsOK());
    ASSERT_TRUE(writer.CompactKVStore(kStays, Krill::StoreType::KeyIndex).IsOK());
    ASSERT_TRUE(writer.PurgeKVStore(kStays, true).IsOK());
  };
  fillStays();

  std::atomic<bool> done{false};
  std::atomic<int> readerOpens{0};
  std::atomic<int> readerOpensWithoutTheKVStore{0};
  std::string readerError;
  std::thread reader([&] {
    Krill::Config readOnly = config;
    readOnly.ReadOnly = true;
    while (!done.load() || readerOpens.load() == 0) {
      try {
        Krill krill(readOnly);
        if (krill.Open().IsOK() && !krill.KVStoreExists(kStays)) ++readerOpensWithoutTheKVStore;
        (void)krill.GetKVStoreList();
      } catch (const std::exception& e) {
        readerError = e.what();
        return;
      }
      ++readerOpens;
    }
  });

  for (uint32_t round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto id = static_cast<uint16_t>(round % 3);
    ASSERT_TRUE(writer.CreateKVStore(id, round).IsOK());
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(writer.NewCommitBatch(id, batch, 1).IsOK());
    ASSERT_TRUE(batch->Set(std::string("key"), test::metaOf(round), std::string("value")).IsOK());
    ASSERT_TRUE(writer.ExecuteCommitBatch(std::move(batch)).IsOK());
    ASSERT_TRUE(writer.Sync().IsOK());
    Status s = writer.DeleteKVStore(id, round);
    ASSERT_TRUE(s.IsOK()) << s.String();
    fillStays();
  }
  done = true;
  reader.join();
  EXPECT_EQ(readerError, "");
  EXPECT_GT(readerOpens.load(), 0);
  EXPECT_EQ(readerOpensWithoutTheKVStore.load(), 0);
}

// A deletion on another thread than the writer's fences the older revisions of its id
// (a soft-deleted one, one whose own deletion still waits for a holder) while the writer
// writes and syncs the log. A copy taken before the older revision's deletion ends is
// what a kill then leaves: it reopens with that revision holding its own documents
// alone, and every batch the writer logged.
TEST(KVStoreRegistryConcurrent, ADeletionFencesOlderRevisionsBesideTheWriter) {
  test::TempDir dir;
  test::TempDir killed;
  Krill::Config config = test::engineConfig(dir.Path());
  config.WALSyncTime = std::chrono::milliseconds(0);
  auto write = [](Krill& krill, uint16_t id, uint32_t revision, const std::string& key, uint64_t seqno) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill.NewCommitBatch(id, batch, revision).IsOK());
    ASSERT_TRUE(batch->Set(Slice(key), Slice(test::metaOf(seqno)), Slice(key)).IsOK());
    ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
    ASSERT_TRUE(krill.SyncCommitBatches(false).IsOK());
  };
  std::atomic<int> written{0};
  {
    Krill krill(config);
    ASSERT_TRUE(krill.Open().IsOK());
    Krill::Impl& impl = KrillTestAccess::Impl(krill);
    write(krill, 5, 1, "rev1", 1);
    std::shared_ptr<KVStore> held = impl.getKVStore(5).second;
    Status olderDeleted;
    std::thread olderDeleter([&] { olderDeleted = krill.DeleteKVStore(5, 1); });
    auto pending = [&] {
      std::lock_guard<std::shared_timed_mutex> lock(impl.kvstoreTableLock);
      return impl.pendingDeletes.contains(Krill::Impl::KVStoreKey{5, 1});
    };
    while (!pending()) std::this_thread::yield();
    write(krill, 5, 2, "rev2", 2);

    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (uint64_t seqno = 1; !done.load() || seqno < 20; ++seqno) {
        write(krill, 1, 1, std::string(1, 'k').append(std::to_string(seqno)), seqno);
        written = static_cast<int>(seqno);
      }
    });
    Status s = krill.DeleteKVStore(5, 2);
    EXPECT_TRUE(s.IsOK()) << s.String();
    done = true;
    writer.join();
    std::filesystem::copy(dir.Path(), killed.Path(), std::filesystem::copy_options::recursive |
                                                          std::filesystem::copy_options::overwrite_existing);
    held.reset();
    olderDeleter.join();
    EXPECT_TRUE(olderDeleted.IsOK()) << olderDeleted.String();
  }

  config.Path = killed.Path();
  Krill krill(config);
  ASSERT_TRUE(krill.Open().IsOK());
  ASSERT_EQ(krill.GetKVStoreRevision(5), 1u);
  std::vector<std::string> keys;
  ASSERT_TRUE(krill.GetRange(5, Slice(), Slice(), [&](Slice& key, Slice&, Slice&) { keys.push_back(key.ToString()); },
                             false, 0)
                  .IsOK());
  EXPECT_EQ(keys, std::vector<std::string>{"rev1"});
  uint64_t maxSeqno = 0;
  ASSERT_TRUE(krill.GetMaxSeqno(1, maxSeqno).IsOK());
  EXPECT_EQ(maxSeqno, static_cast<uint64_t>(written.load()));
}

// Two revisions of one id deleted at once, the lower soft-deleted (the higher one's
// deletion persists its trees first, while the lower one's deletion removes its
// directory), beside batches, Syncs, commit points, rollbacks and purges whose `done`
// calls in on another kvstore. On sound files every deletion answers OK.
// KRILL_MODEL_STEPS sets the number of rounds.
TEST(KVStoreRegistryConcurrent, DeletionsBesidePurgesRollbacksAndSyncsAnswerOK) {
  test::TempDir dir;
  Krill::Config config = test::engineConfig(dir.Path());
  config.LogLevel = "error";
  config.WALSyncTime = std::chrono::milliseconds(0);
  config.MaxWriteCacheSize = 16 << 10;
  Krill krill(config);
  ASSERT_TRUE(krill.Open().IsOK());
  auto write = [&](uint16_t id, uint32_t revision, uint64_t seqno) {
    std::unique_ptr<Krill::CommitBatch> batch;
    Status s = krill.NewCommitBatch(id, batch, revision);
    for (uint64_t k = 0; s.IsOK() && k < 4; ++k) {
      const std::string key = "key" + std::to_string((seqno + k) % 16);
      s = batch->Set(Slice(key), Slice(test::metaOf(seqno + k)), Slice(std::string(200, 'v')));
    }
    if (s.IsOK()) s = krill.ExecuteCommitBatch(std::move(batch));
    return s;
  };

  std::atomic<bool> stop{false};
  std::atomic<int> dones{0};
  std::string backgroundFailure;
  std::thread background([&] {
    uint64_t seqno = 1;
    for (uint64_t round = 0; !stop.load(); ++round) {
      Status s = write(0, 1, seqno);
      seqno += 4;
      if (s.IsOK() && round % 3 == 0) s = krill.Sync();
      if (s.IsOK() && round % 4 == 1) s = krill.NewPersistentSnapshot(0);
      if (s.IsOK() && round % 9 == 8) {
        s = krill.Rollback(0, seqno - 8, nullptr);
        if (s.ErrorCode() == Status::NotFound) s = Status();
        uint64_t highest = 0;
        if (s.IsOK()) s = krill.GetMaxSeqno(0, highest);
        seqno = highest + 1;
      }
      if (s.IsOK() && round % 5 == 2) {
        s = krill.PurgeKVStore(0, Slice("key0"), Slice("key9"), [&] {
          (void)krill.GetKVStoreList();
          ++dones;
        }, false);
      }
      if (!s.IsOK()) {
        backgroundFailure = s.String();
        return;
      }
    }
  });

  const int rounds = test::ModelSteps(6);
  for (int round = 0; round < rounds && !testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint32_t lower = static_cast<uint32_t>(2 * round + 1);
    ASSERT_TRUE(write(2, lower, 1).IsOK());
    ASSERT_TRUE(krill.SoftDeleteKVStore(2).first.IsOK());
    ASSERT_TRUE(write(2, lower + 1, 1).IsOK());
    Status lowerDeleted;
    Status higherDeleted;
    std::thread deleteLower([&] { lowerDeleted = krill.DeleteKVStore(2, lower); });
    std::thread deleteHigher([&] { higherDeleted = krill.DeleteKVStore(2, lower + 1); });
    deleteLower.join();
    deleteHigher.join();
    EXPECT_TRUE(lowerDeleted.IsOK()) << lowerDeleted.String();
    EXPECT_TRUE(higherDeleted.IsOK()) << higherDeleted.String();
  }
  stop = true;
  background.join();
  EXPECT_EQ(backgroundFailure, "");
}

// A deletion of a revision that is absent, or soft-deleted, races the creation of that
// id on another thread, by NewCommitBatch or by CreateKVStore, at the same revision or
// the next. Only an OK deletion of a revision that was absent can have taken the
// creator's kvstore; otherwise every document the creator executed is there after a
// sync and a reopen, and nothing else. KRILL_MODEL_STEPS sets the number of rounds.
TEST(KVStoreRegistryConcurrent, DeletingAnAbsentOrSoftDeletedRevisionKeepsAKVStoreCreatedMeanwhile) {
  constexpr uint16_t kIdsPerInstance = 8;
  constexpr int kDocuments = 20;
  const int rounds = test::ModelSteps(192);
  std::mt19937 random(40);

  struct Round {
    bool softDeleted = false;  // else absent when the race starts
    bool throughCreate = false;  // CreateKVStore, then the batch; else the batch alone
    uint32_t creatorRevision = 1;
    int deleterDelay = 0;  // spins before the deletion, to sweep the race's window
    Status deleted;
    std::map<std::string, std::string> executed;
  };

  for (int first = 0; first < rounds; first += kIdsPerInstance) {
    test::TempDir dir;
    test::CapturedLog log;
    Krill::Config config = test::engineConfig(dir.Path());
    config.ExternalSpdLogger = log.logger;
    std::vector<Round> plan(static_cast<size_t>(std::min<int>(kIdsPerInstance, rounds - first)));
    {
      Krill krill(config);
      ASSERT_TRUE(krill.Open().IsOK());
      for (size_t index = 0; index < plan.size(); ++index) {
        const auto id = static_cast<uint16_t>(index);
        Round& round = plan[index];
        const int variant = first + static_cast<int>(index);
        round.softDeleted = variant % 2 == 1;
        round.throughCreate = variant / 2 % 2 == 1;
        round.creatorRevision = round.softDeleted && variant / 4 % 2 == 1 ? 2 : 1;
        round.deleterDelay = static_cast<int>(random() % 4000);
        SCOPED_TRACE("round " + std::to_string(variant));
        if (round.softDeleted) {
          ASSERT_TRUE(test::commitOne(krill, id, "soft-deleted", "gone with its revision").IsOK());
          ASSERT_TRUE(krill.SoftDeleteKVStore(id).first.IsOK());
        }

        std::atomic<int> ready{0};
        auto startTogether = [&ready] {
          ++ready;
          while (ready.load() < 2) {
          }
        };
        std::thread deleter([&] {
          startTogether();
          std::atomic<int> spins{0};
          while (spins.fetch_add(1, std::memory_order_relaxed) < round.deleterDelay) {
          }
          round.deleted = krill.DeleteKVStore(id, 1);
        });
        startTogether();
        Status created;
        if (round.throughCreate) created = krill.CreateKVStore(id, round.creatorRevision);
        std::unique_ptr<Krill::CommitBatch> batch;
        if (created.IsOK()) created = krill.NewCommitBatch(id, batch, round.creatorRevision);
        if (created.IsOK()) {
          // The batch's kvstore is a new one, numbered from 1. It may be deleted while
          // the batch is open: the batch holds it, and the deletion waits for it.
          std::map<std::string, std::string> written;
          Status executed;
          for (int k = 0; k < kDocuments && executed.IsOK(); ++k) {
            const std::string key = "key" + std::to_string(k);
            written[key] = "value " + std::to_string(variant) + "/" + std::to_string(k);
            executed = batch->Set(key, test::metaOf(static_cast<uint64_t>(k) + 1), written[key]);
          }
          if (executed.IsOK()) executed = krill.ExecuteCommitBatch(std::move(batch));
          EXPECT_TRUE(executed.IsOK()) << executed.String();
          if (executed.IsOK()) round.executed = std::move(written);
        } else {
          // Refused only while the soft-deleted revision is still there, or deleted
          // between its creation and the batch's lookup of it.
          EXPECT_TRUE(created.ErrorCode() == Status::Exists || created.ErrorCode() == Status::NotExists)
              << created.String();
        }
        deleter.join();
        if (round.softDeleted) {
          EXPECT_TRUE(round.deleted.IsOK()) << round.deleted.String();
        } else {
          EXPECT_TRUE(round.deleted.IsOK() || round.deleted.ErrorCode() == Status::NotExists) << round.deleted.String();
        }
      }
      Status synced = krill.Sync();
      EXPECT_TRUE(synced.IsOK()) << synced.String();
    }

    Krill krill(config);
    ASSERT_TRUE(krill.Open().IsOK());
    for (size_t index = 0; index < plan.size(); ++index) {
      const auto id = static_cast<uint16_t>(index);
      const Round& round = plan[index];
      SCOPED_TRACE("round " + std::to_string(first + static_cast<int>(index)) + ": deletion answered " +
                   round.deleted.String());
      // The one case in which the creator's kvstore may be gone, rightly.
      if (!round.softDeleted && round.deleted.IsOK()) continue;
      std::map<std::string, std::string> found;
      if (krill.KVStoreExists(id)) {
        EXPECT_EQ(krill.GetKVStoreRevision(id), round.creatorRevision);
        ASSERT_TRUE(krill
                        .GetRange(id, Slice(), Slice(),
                                  [&](Slice& key, Slice&, Slice& value) { found[key.ToString()] = value.ToString(); },
                                  true, 0)
                        .IsOK());
      }
      EXPECT_EQ(found, round.executed);
    }
  }
}

}  // namespace
}  // namespace krill
