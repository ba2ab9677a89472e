#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lsm/lsm_tree.h"
#include "lsm_tree_test_util.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using test::TempDir;
using test::TestTreeConfig;

constexpr int kGroupKeys = 8;

std::string groupKey(int n) {
  std::string key("g");
  key += std::to_string(n);
  return key;
}

std::string generation(int n) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08d", n);
  return text;
}

// Writes every key of the group with one value in one transaction.
void writeGroup(LSMTree& tree, const std::string& value, bool abort) {
  ASSERT_TRUE(tree.BeginTxn().IsOK());
  for (int k = 0; k < kGroupKeys; ++k) ASSERT_TRUE(tree.Do(Operation::Update, groupKey(k), value).IsOK());
  if (abort) {
    tree.AbortTxn();
  } else {
    tree.EndTxn();
  }
}

// Readers take snapshots, scan and look up while the writer commits and aborts
// transactions and flushes run on the tree's worker. Each transaction writes the whole
// group, so a snapshot sees every key at one generation, never an aborted value, and
// generations never go back.
TEST(LSMTreeReadConcurrentTest, ReadersBesideTheWriterAndFlushes) {
  TempDir dir;
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  config.OwnFlushWorker = true;
  config.SSTableDataBlockSize = 512;
  LSMTree tree(config);
  writeGroup(tree, generation(0), false);

  constexpr int kTransactions = 300;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int t = 1; t <= kTransactions; ++t) {
      writeGroup(tree, t % 5 == 0 ? "aborted" : generation(t), t % 5 == 0);
      if (t % 10 == 0) tree.Flush(t % 20 == 0 ? FlushMode::SyncRegular : FlushMode::SyncWhenDue, false, nullptr);
    }
    writing = false;
  });

  auto reader = [&] {
    LookupBuffer buffer;
    std::string last = generation(0);
    int rounds = 0;
    while (writing || rounds < 3) {
      ++rounds;
      std::shared_ptr<Snapshot> snapshot = tree.NewSnapshot();
      std::unique_ptr<SnapshotIterator> it = tree.NewIterator(snapshot);
      it->SeekFirst();
      std::string seen;
      int keys = 0;
      for (; it->Valid(); it->Next(), ++keys) {
        std::string value = it->GetValue().ToString();
        if (seen.empty()) seen = value;
        ASSERT_EQ(value, seen) << "a snapshot mixes generations at " << it->GetKey().ToString();
      }
      ASSERT_TRUE(it->GetStatus().IsOK());
      ASSERT_EQ(keys, kGroupKeys);
      ASSERT_NE(seen, "aborted");
      ASSERT_GE(seen, last);
      last = seen;
      for (int k = 0; k < kGroupKeys; ++k) {
        Slice value;
        bool found = false;
        ASSERT_TRUE(tree.Get(groupKey(k), snapshot, buffer, value, found, false).IsOK());
        ASSERT_TRUE(found);
        ASSERT_EQ(value.ToString(), seen);
        // Without a snapshot an open transaction's writes are visible, aborted or not.
        ASSERT_TRUE(tree.Get(groupKey(k), nullptr, buffer, value, found, false).IsOK());
        ASSERT_TRUE(found);
      }
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) readers.emplace_back(reader);
  writer.join();
  for (auto& thread : readers) thread.join();
}

// Turns every surviving update it is asked about into a deletion.
class DropEverything : public GCContext {
 public:
  bool EnableTransform() override { return true; }
  bool Transform(const Slice&, const Slice&, std::string&, Slice*) override { return true; }
};

// Everything a view answers: a scan, then every key's lookup.
std::string viewAnswers(LSMTree& tree, const std::shared_ptr<Snapshot>& view, LookupBuffer& buffer) {
  std::string out;
  std::unique_ptr<SnapshotIterator> it = tree.NewIterator(view);
  for (it->SeekFirst(); it->Valid(); it->Next()) {
    out.append(it->GetKey().data, it->GetKey().size);
    out += '=';
    out.append(it->GetValue().data, it->GetValue().size);
    out += ' ';
  }
  EXPECT_TRUE(it->GetStatus().IsOK());
  out += "|";
  for (int k = 0; k < kGroupKeys; ++k) {
    Slice value;
    bool found = false;
    EXPECT_TRUE(tree.Get(groupKey(k), view, buffer, value, found, false).IsOK());
    out += ' ';
    if (found) {
      out.append(value.data, value.size);
    } else {
      out += '-';
    }
  }
  return out;
}

// Readers pin views and read them again and again while the writer commits and aborts,
// flushes run on the tree's worker and compactions on its workers and on a thread of
// their own, all with a hook that drops every version it is asked about: a pinned view
// answers what it answered first, and never an aborted value.
TEST(LSMTreeReadConcurrentTest, PinnedViewsKeepTheirAnswersBesideFlushesAndCompactions) {
  TempDir dir;
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  config.OwnFlushWorker = true;
  config.OwnCompactionWorkers = true;
  config.SSTableDataBlockSize = 256;
  config.MaxSSTableSize = 512;
  config.MaxBaseLevelSize = 1024;
  config.MaxNumLevel0Tables = 2;
  config.MakeGCContext = [](bool) -> std::unique_ptr<GCContext> { return std::make_unique<DropEverything>(); };
  LSMTree tree(config);
  writeGroup(tree, generation(0), false);

  constexpr int kTransactions = 200;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int t = 1; t <= kTransactions; ++t) {
      writeGroup(tree, t % 5 == 0 ? "aborted" : generation(t), t % 5 == 0);
      if (t % 4 == 0) tree.Flush(FlushMode::SyncWhenDue, t % 8 == 0, nullptr);
    }
    writing = false;
  });
  std::thread compactor([&] {
    for (int level = 0; writing; level = (level + 1) % config.NumLevels) {
      Status s = tree.CompactAll(level);
      ASSERT_TRUE(s.IsOK() || s.ErrorCode() == Status::NotFound) << s;
    }
  });
  auto reader = [&] {
    LookupBuffer buffer;
    int rounds = 0;
    while (writing || rounds < 3) {
      ++rounds;
      std::shared_ptr<Snapshot> link = tree.NewSnapshot();
      std::shared_ptr<Snapshot> view = tree.PinSnapshot(link);
      // Without the link the watermark may pass everything the view reads.
      link.reset();
      const std::string first = viewAnswers(tree, view, buffer);
      ASSERT_EQ(first.find("aborted"), std::string::npos) << first;
      for (int again = 0; again < 5; ++again) {
        std::this_thread::yield();
        ASSERT_EQ(viewAnswers(tree, view, buffer), first);
      }
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) readers.emplace_back(reader);
  writer.join();
  compactor.join();
  for (auto& thread : readers) thread.join();
}

// Releasing the oldest of a long chain frees every link behind it without deep
// recursion, and the watermark lands on the newest link freed.
TEST(LSMTreeReadConcurrentTest, AHundredThousandLinkChainReleasedAtOnce) {
  TempDir dir;
  LSMTree tree(TestTreeConfig(dir.Path()));
  std::shared_ptr<Snapshot> oldest = tree.NewSnapshot();
  int64_t newestReleased = 0;
  for (int i = 0; i < 100000; ++i) newestReleased = tree.NewSnapshot()->seqno;
  std::shared_ptr<Snapshot> held = tree.NewSnapshot();
  const int64_t before = LSMTreeTestAccess::Watermark(tree);

  // Released on another thread, as readers release them.
  std::thread releaser([&] { oldest.reset(); });
  releaser.join();
  EXPECT_LT(before, newestReleased);
  EXPECT_EQ(LSMTreeTestAccess::Watermark(tree), newestReleased);
}

// Several readers waiting in NewSnapshot for a transaction all go on when it ends.
TEST(LSMTreeReadConcurrentTest, EverySnapshotWaiterWakesWhenTheTransactionEnds) {
  TempDir dir;
  LSMTree tree(TestTreeConfig(dir.Path()));
  ASSERT_TRUE(tree.BeginTxn().IsOK());
  ASSERT_TRUE(tree.Do(Operation::Update, std::string("k"), std::string("v")).IsOK());
  std::atomic<int> started{0};
  std::vector<std::thread> waiters;
  std::vector<int64_t> seen(4, 0);
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      ++started;
      seen[static_cast<size_t>(i)] = tree.NewSnapshot()->seqno;
    });
  }
  while (started < 4) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  const int64_t committedUpTo = LSMTreeTestAccess::Seqno(tree);
  tree.EndTxn();
  for (auto& thread : waiters) thread.join();
  // Each snapshot was sealed after the transaction and sees its write.
  for (int64_t seqno : seen) EXPECT_GE(seqno, committedUpTo);
}

}  // namespace
}  // namespace krill
