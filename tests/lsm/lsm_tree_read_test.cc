#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lsm/block_cache.h"
#include "lsm/lsm_tree.h"
#include "lsm_tree_model.h"
#include "lsm_tree_test_util.h"
#include "support/crash.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using test::TempDir;
using test::TestTreeConfig;

LSMTreeConfig mergingConfig(const std::string& dir) {
  LSMTreeConfig config = TestTreeConfig(dir);
  config.MergeOperator = test::ConcatMergeOperator();
  return config;
}

void write(LSMTree& tree, Operation op, const std::string& key, const std::string& value) {
  ASSERT_TRUE(tree.BeginTxn().IsOK());
  ASSERT_TRUE(tree.Do(op, key, value).IsOK());
  tree.EndTxn();
}

std::optional<std::string> get(LSMTree& tree, const std::string& key, const std::shared_ptr<Snapshot>& snapshot,
                               bool merge) {
  LookupBuffer buffer;
  Slice value;
  bool found = false;
  Status s = tree.Get(key, snapshot, buffer, value, found, merge);
  EXPECT_TRUE(s.IsOK()) << s;
  if (!found) return std::nullopt;
  return value.ToString();
}

// "k=v k=v" from `from` on (from the first key when empty).
std::string scan(LSMTree& tree, const std::shared_ptr<Snapshot>& snapshot, const std::string& from = "") {
  std::unique_ptr<SnapshotIterator> it = tree.NewIterator(snapshot);
  if (from.empty()) {
    it->SeekFirst();
  } else {
    it->Seek(from);
  }
  std::string out;
  for (; it->Valid(); it->Next()) {
    if (!out.empty()) out += " ";
    out += it->GetKey().ToString() + "=" + it->GetValue().ToString();
  }
  EXPECT_TRUE(it->GetStatus().IsOK());
  return out;
}

// ---- Visibility -------------------------------------------------------------------------

enum class Layout { InMemory, OneTable, TablePerWrite };

struct Step {
  char kind;  // 'u' update, 'd' delete, 'm' delta, 's' snapshot
  std::string key;
  std::string value;
};

struct GetCheck {
  int view;  // index of the snapshot taken, -1 for none
  std::string key;
  bool merge;
  std::optional<std::string> expected;
};

struct ScanCheck {
  int view;
  std::string from;
  std::string expected;
};

struct VisibilityRow {
  const char* name;
  std::vector<Step> steps;
  std::vector<GetCheck> gets;
  std::vector<ScanCheck> scans;
};

const std::vector<VisibilityRow> kVisibilityRows = {
    {"an update after a snapshot is not seen",
     {{'u', "a", "1"}, {'s', "", ""}, {'u', "a", "2"}, {'s', "", ""}},
     {{0, "a", false, "1"}, {1, "a", false, "2"}, {-1, "a", false, "2"}, {0, "a", true, "1"}},
     {{0, "", "a=1"}, {1, "", "a=2"}}},
    {"a delete hides the key from then on",
     {{'u', "a", "1"}, {'u', "b", "1"}, {'s', "", ""}, {'d', "a", ""}, {'s', "", ""}},
     {{0, "a", false, "1"}, {1, "a", false, std::nullopt}, {1, "a", true, std::nullopt}, {-1, "b", false, "1"}},
     {{0, "", "a=1 b=1"}, {1, "", "b=1"}}},
    {"deltas on an update merge onto it as the base",
     {{'u', "a", "base"}, {'m', "a", "+1"}, {'s', "", ""}, {'m', "a", "+2"}, {'s', "", ""}},
     {{0, "a", true, "base+1"}, {1, "a", true, "base+1+2"}, {0, "a", false, "+1"}, {1, "a", false, "+2"}},
     {{0, "", "a=base+1"}, {1, "", "a=base+1+2"}}},
    // Without a base the merge stays a delta: a lookup returns it, a scan skips the key.
    {"deltas on a delete have no base",
     // The delete carries a value of its own, which must not be merged as an operand.
     {{'u', "a", "base"}, {'d', "a", "tomb"}, {'m', "a", "x"}, {'m', "a", "y"}, {'u', "b", "1"}, {'s', "", ""}},
     {{0, "a", true, "xy"}, {0, "a", false, "y"}},
     {{0, "", "b=1"}}},
    {"deltas alone",
     {{'m', "a", "x"}, {'s', "", ""}},
     {{0, "a", true, "x"}, {0, "a", false, "x"}},
     {{0, "", ""}}},
    {"an update between deltas ends the chain",
     {{'m', "a", "x"}, {'u', "a", "new"}, {'m', "a", "y"}, {'s', "", ""}},
     {{0, "a", true, "newy"}, {0, "a", false, "y"}},
     {{0, "", "a=newy"}}},
    {"keys written only after the snapshot do not exist for it",
     {{'s', "", ""}, {'u', "a", "1"}},
     {{0, "a", false, std::nullopt}, {-1, "a", false, "1"}},
     {{0, "", ""}, {-1, "", "a=1"}}},
    {"scans after Seek start at the first visible key not below it",
     {{'u', "a", "1"}, {'u', "b", "2"}, {'u', "c", "3"}, {'d', "b", ""}, {'s', "", ""}, {'u', "d", "4"}},
     {{0, "d", false, std::nullopt}},
     {{0, "b", "c=3"}, {0, "a", "a=1 c=3"}, {0, "bb", "c=3"}, {0, "z", ""}, {-1, "c", "c=3 d=4"}}},
};

TEST(LSMTreeReadTest, VisibilityAgainstSnapshots) {
  for (Layout layout : {Layout::InMemory, Layout::OneTable, Layout::TablePerWrite}) {
    for (const VisibilityRow& row : kVisibilityRows) {
      SCOPED_TRACE(std::string(row.name) + ", layout " + std::to_string(static_cast<int>(layout)));
      TempDir dir;
      LSMTree tree(mergingConfig(dir.Path()));
      std::vector<std::shared_ptr<Snapshot>> snapshots;
      for (const Step& step : row.steps) {
        if (step.kind == 's') {
          snapshots.push_back(tree.NewSnapshot());
          continue;
        }
        Operation op = step.kind == 'u' ? Operation::Update : step.kind == 'd' ? Operation::Delete : Operation::Delta;
        write(tree, op, step.key, step.value);
        if (layout == Layout::TablePerWrite) tree.Flush(FlushMode::SyncRegular, true, nullptr);
      }
      if (layout == Layout::OneTable) tree.Flush(FlushMode::SyncRegular, true, nullptr);
      auto view = [&](int index) { return index < 0 ? nullptr : snapshots.at(static_cast<size_t>(index)); };
      for (const GetCheck& check : row.gets) {
        EXPECT_EQ(get(tree, check.key, view(check.view), check.merge), check.expected)
            << "view " << check.view << " key " << check.key << " merge " << check.merge;
      }
      for (const ScanCheck& check : row.scans) {
        EXPECT_EQ(scan(tree, view(check.view), check.from), check.expected)
            << "view " << check.view << " from '" << check.from << "'";
      }
    }
  }
}

// A persistent snapshot's view reads its own picture only: nothing of the memory tables,
// even for keys written after it.
TEST(LSMTreeReadTest, PersistentSnapshotViewSeesOnlyItsPicture) {
  TempDir dir;
  LSMTree tree(mergingConfig(dir.Path()));
  write(tree, Operation::Update, "a", "1");
  tree.Flush(FlushMode::SyncPersistentSnapshot, true, nullptr);
  write(tree, Operation::Update, "a", "2");
  write(tree, Operation::Update, "b", "1");

  std::vector<PersistentSnapshot> entries = LSMTreeTestAccess::Manager(tree).GetAll();
  ASSERT_EQ(entries.size(), 1u);
  std::shared_ptr<Snapshot> view = entries[0].GetSnapshot();
  EXPECT_EQ(get(tree, "a", view, false), "1");
  EXPECT_EQ(get(tree, "b", view, false), std::nullopt);
  EXPECT_EQ(scan(tree, view), "a=1");
  EXPECT_EQ(scan(tree, nullptr), "a=2 b=1");
}

// ---- Pinned views ------------------------------------------------------------------------

// The garbage-collection hook of every flush and compaction: asked about each surviving
// update, it leaves it (None), turns it into a deletion (Drop) or rewrites its value.
enum class Hook { None, Drop, Rewrite };

class HookContext : public GCContext {
 public:
  explicit HookContext(Hook hook) : hook(hook) {}
  bool EnableTransform() override { return hook != Hook::None; }
  bool Transform(const Slice&, const Slice& value, std::string& buf, Slice* out) override {
    if (hook == Hook::Drop) return true;
    buf = "rewritten:" + value.ToString();
    *out = Slice(buf);
    return false;
  }

 private:
  Hook hook;
};

// Everything a view answers: each key's lookup with and without merging, then a scan.
std::string answers(LSMTree& tree, const std::shared_ptr<Snapshot>& view) {
  std::string out;
  for (const char* key : {"a", "b", "c", "d", "e", "f", "g"}) {
    for (bool merge : {false, true}) {
      std::optional<std::string> value = get(tree, key, view, merge);
      out += std::string(key) + (merge ? "+" : "") + "=" + value.value_or("-") + " ";
    }
  }
  return out + "| " + scan(tree, view);
}

// A pinned view answers the same for as long as it is held, whatever memory-table
// flushes, compactions of every level and purge rewrites run meanwhile, also when the
// hook drops or rewrites every version it is asked about. Links of the chain read the
// tree's current tables: they answer the same as long as no hook changes what they see.
TEST(LSMTreeReadTest, PinnedViewsAnswerTheSameWhateverGarbageCollectionDoes) {
  struct Row {
    const char* name;
    Hook hook;
    bool lsd;
  };
  const std::vector<Row> rows = {
      {"no hook", Hook::None, false},
      {"hook drops", Hook::Drop, false},
      {"hook rewrites", Hook::Rewrite, false},
      {"no hook, bottom level first", Hook::None, true},
      {"hook drops, bottom level first", Hook::Drop, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    LSMTreeConfig config = mergingConfig(dir.Path());
    config.IsLSD = row.lsd;
    config.OwnCompactionWorkers = true;
    const Hook hook = row.hook;
    config.MakeGCContext = [hook](bool) -> std::unique_ptr<GCContext> { return std::make_unique<HookContext>(hook); };
    LSMTree tree(config);

    // Versions spread over two tables, the memory table and the views between them:
    // updates, a deletion, deltas on nothing, on a deletion and on an update.
    std::vector<std::shared_ptr<Snapshot>> links;
    write(tree, Operation::Update, "a", "a1");
    write(tree, Operation::Update, "b", "b1");
    write(tree, Operation::Delta, "c", "+c1");
    write(tree, Operation::Update, "d", "d1");
    write(tree, Operation::Update, "g", "g1");
    tree.Flush(FlushMode::SyncRegular, true, nullptr);
    // A link taken and released: the watermark passes the first writes, about which the
    // hook is asked although the views below still see some of them.
    tree.NewSnapshot().reset();
    write(tree, Operation::Update, "a", "a2");
    write(tree, Operation::Delete, "b", "");
    write(tree, Operation::Delta, "b", "+b2");
    write(tree, Operation::Update, "e", "e1");
    links.push_back(tree.NewSnapshot());
    write(tree, Operation::Update, "a", "a3");
    write(tree, Operation::Update, "d", "d2");
    write(tree, Operation::Delta, "e", "+e2");
    write(tree, Operation::Update, "f", "f1");
    tree.Flush(FlushMode::SyncRegular, true, nullptr);
    links.push_back(tree.NewSnapshot());
    write(tree, Operation::Update, "a", "a4");
    write(tree, Operation::Delta, "c", "+c2");
    links.push_back(tree.NewSnapshot());
    write(tree, Operation::Update, "f", "f2");

    std::vector<std::shared_ptr<Snapshot>> pinned;
    std::vector<std::string> expected;
    for (const auto& link : links) {
      pinned.push_back(tree.PinSnapshot(link));
      expected.push_back(answers(tree, link));
    }
    // A view of a pinned view reads the same picture.
    pinned.push_back(tree.PinSnapshot(pinned[0]));
    expected.push_back(expected[0]);
    if (hook != Hook::None) {
      // Without links the watermark passes every version: the hook is asked about all.
      links.clear();
      tree.NewSnapshot().reset();
    }
    auto check = [&](const char* after) {
      for (size_t i = 0; i < pinned.size(); ++i) {
        EXPECT_EQ(answers(tree, pinned[i]), expected[i]) << "pinned view " << i << " after " << after;
        if (i < links.size()) {
          EXPECT_EQ(answers(tree, links[i]), expected[i]) << "link " << i << " after " << after;
        }
      }
    };
    check("pinning");
    tree.Flush(FlushMode::SyncRegular, true, nullptr);
    check("the flush");
    for (int level = 0; level < config.NumLevels; ++level) {
      Status s = tree.CompactAll(level);
      ASSERT_TRUE(s.IsOK()) << s;
      check(("compacting level " + std::to_string(level)).c_str());
    }
    std::promise<void> purged;
    tree.PurgeRange(Slice(), Slice(), [&purged] { purged.set_value(); }, false);
    ASSERT_EQ(purged.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    check("the purge");

    // The hook did act: what the tree now holds is what it made of the versions.
    const std::string now = answers(tree, nullptr);
    switch (hook) {
      case Hook::None:
        EXPECT_EQ(now, answers(tree, tree.PinSnapshot(nullptr)));
        EXPECT_NE(now.find("a=a4"), std::string::npos) << now;
        break;
      case Hook::Drop:
        EXPECT_EQ(now.find("a=a"), std::string::npos) << now;
        break;
      case Hook::Rewrite:
        EXPECT_EQ(now.find("a=rewritten:"), 0u) << now;
        break;
    }
  }
}

// ---- Snapshot chain ---------------------------------------------------------------------

TEST(LSMTreeReadTest, SnapshotsTakeANumberEachAndMoveTheWatermarkOldestFirst) {
  TempDir dir;
  LSMTree tree(TestTreeConfig(dir.Path()));
  const int64_t initial = LSMTreeTestAccess::Watermark(tree);
  auto first = tree.NewSnapshot();
  auto second = tree.NewSnapshot();
  EXPECT_EQ(second->seqno, first->seqno + 1);

  // Newer links come and go while the oldest is held: the watermark stays.
  second.reset();
  auto third = tree.NewSnapshot();
  EXPECT_EQ(LSMTreeTestAccess::Watermark(tree), initial);
  const int64_t secondSeqno = third->seqno - 1;

  // Releasing the oldest frees the released second with it, up to the held third.
  first.reset();
  EXPECT_EQ(LSMTreeTestAccess::Watermark(tree), secondSeqno);
  third.reset();
  EXPECT_EQ(LSMTreeTestAccess::Watermark(tree), secondSeqno + 1);
}

// ---- Transactions ------------------------------------------------------------------------

// The aborted writes sit in a switched memory table until its flush runs; neither a
// lookup nor a scan sees them then, nor after the flush.
TEST(LSMTreeReadTest, AbortedWritesAreNeverSeen) {
  TempDir dir;
  auto queue = std::make_shared<TaskQueue>();
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  config.FlushQueue = queue;
  auto tree = std::make_unique<LSMTree>(config);

  ASSERT_TRUE(tree->BeginTxn().IsOK());
  ASSERT_TRUE(tree->Do(Operation::Update, std::string("a"), std::string("old")).IsOK());
  ASSERT_TRUE(tree->Do(Operation::Update, std::string("b"), std::string("old")).IsOK());
  tree->EndTxn();
  auto before = tree->NewSnapshot();
  ASSERT_TRUE(tree->BeginTxn().IsOK());
  ASSERT_TRUE(tree->Do(Operation::Update, std::string("a"), std::string("aborted")).IsOK());
  ASSERT_TRUE(tree->Do(Operation::Delete, std::string("b"), std::string("")).IsOK());
  ASSERT_TRUE(tree->Do(Operation::Update, std::string("x"), std::string("aborted")).IsOK());
  tree->AbortTxn();
  write(*tree, Operation::Update, "c", "after");
  auto after = tree->NewSnapshot();

  auto expectUnaborted = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& view : {before, after, std::shared_ptr<Snapshot>()}) {
      EXPECT_EQ(get(*tree, "a", view, false), "old");
      EXPECT_EQ(get(*tree, "b", view, false), "old");
      EXPECT_EQ(get(*tree, "x", view, false), std::nullopt);
    }
    EXPECT_EQ(scan(*tree, before), "a=old b=old");
    EXPECT_EQ(scan(*tree, after), "a=old b=old c=after");
    EXPECT_EQ(scan(*tree, nullptr, "a"), "a=old b=old c=after");
  };
  ASSERT_EQ(LSMTreeTestAccess::Memtables(*tree).front()->State.load(), MemtableState::FlushQueued);
  expectUnaborted("before the flush");

  TaskWorker worker(queue.get(), "test-flusher");
  worker.Start();
  tree->Flush(FlushMode::SyncRegular, true, nullptr);
  expectUnaborted("after the flush");
  before.reset();
  after.reset();
  tree.reset();
  queue->Close();
  worker.Shutdown();
}

// ---- Flush order -------------------------------------------------------------------------

// A newer memory table whose flush finishes first waits, Written, for the older one's;
// then both are installed, oldest first.
TEST(LSMTreeReadTest, ANewerMemtableFlushedFirstWaitsForTheOlder) {
  TempDir dir;
  auto queue = std::make_shared<TaskQueue>();
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  config.FlushQueue = queue;
  config.NumMemtables = 3;
  std::promise<void> olderEntered;
  std::promise<void> releaseOlder;
  std::shared_future<void> gate = releaseOlder.get_future().share();
  std::atomic<int> setups{0};
  config.TaskSetupHook = [&] {
    if (setups++ == 0) {
      olderEntered.set_value();
      gate.wait();
    }
  };
  auto tree = std::make_unique<LSMTree>(config);
  std::mutex orderMutex;
  std::vector<std::string> installed;
  auto record = [&](const std::string& name) {
    return [&, name](Memtable*) {
      std::lock_guard<std::mutex> lock(orderMutex);
      installed.push_back(name);
    };
  };

  TaskWorker olderWorker(queue.get(), "test-flusher-1");
  olderWorker.Start();
  write(*tree, Operation::Update, "a", "older");
  tree->Flush(FlushMode::SyncWhenDue, false, record("older"));
  olderEntered.get_future().wait();

  write(*tree, Operation::Update, "b", "newer");
  tree->Flush(FlushMode::SyncWhenDue, false, record("newer"));
  TaskWorker newerWorker(queue.get(), "test-flusher-2");
  newerWorker.Start();
  std::shared_ptr<Memtable> newer = LSMTreeTestAccess::Memtables(*tree).at(1);
  while (newer->State.load() != MemtableState::Written) std::this_thread::yield();
  EXPECT_TRUE(LSMTreeTestAccess::Picture(*tree)->GetAllTables(0).empty());
  EXPECT_EQ(get(*tree, "b", nullptr, false), "newer");

  releaseOlder.set_value();
  // The empty active table installs after both.
  tree->Flush(FlushMode::SyncWhenDue, true, nullptr);
  EXPECT_EQ(newer->State.load(), MemtableState::Installed);
  EXPECT_EQ(installed, (std::vector<std::string>{"older", "newer"}));
  TableList level0 = LSMTreeTestAccess::Picture(*tree)->GetAllTables(0);
  ASSERT_EQ(level0.size(), 2u);
  EXPECT_EQ(UserKeyOf(level0[0]->Low()).ToString(), "a");
  EXPECT_EQ(UserKeyOf(level0[1]->Low()).ToString(), "b");
  newer.reset();
  tree.reset();
  queue->Close();
  olderWorker.Shutdown();
  newerWorker.Shutdown();
}

// ---- Levels ------------------------------------------------------------------------------

// A tree reopened with fewer levels than it stored keeps the stored ones and reads them.
TEST(LSMTreeReadTest, ReopenWithFewerLevelsReadsEveryLevel) {
  TempDir dir;
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  config.NumLevels = 5;
  { LSMTree created(config); }
  test::WriteTreeTable(dir.Path(), 1, {"deep"});
  test::WriteTreeTable(dir.Path(), 2, {"top"});
  test::StateFile state;
  state.generation = 1;
  state.maxSn = 1;
  state.levels = {{2}, {}, {}, {}, {1}};
  state.Write(dir.Path());

  config.NumLevels = 3;
  LSMTree tree(config);
  EXPECT_EQ(tree.NumLevels(), 5);
  EXPECT_EQ(get(tree, "deep", nullptr, false), "value-deep");
  EXPECT_EQ(get(tree, "top", nullptr, false), "value-top");
  EXPECT_EQ(scan(tree, nullptr), "deep=value-deep top=value-top");
}

// ---- Lookup cost -------------------------------------------------------------------------

// Only a table whose range and bloom filter admit the key is read, and then one data
// block of it.
TEST(LSMTreeReadTest, ALookupProbesTheBloomFilterAndReadsOneDataBlockPerTable) {
  TempDir dir;
  LSMTreeConfig config = TestTreeConfig(dir.Path());
  config.SSTableDataBlockSize = 256;
  LSMTree tree(config);
  for (const char* first : {"a", "b"}) {
    ASSERT_TRUE(tree.BeginTxn().IsOK());
    for (int i = 0; i < 200; ++i) {
      std::string key = std::string(first) + std::to_string(1000 + 2 * i);
      ASSERT_TRUE(tree.Do(Operation::Update, key, std::string(40, 'v')).IsOK());
    }
    tree.EndTxn();
    tree.Flush(FlushMode::SyncRegular, true, nullptr);
  }
  struct Row {
    const char* key;
    bool found;
    uint64_t dataBlocks;
  };
  // "a1001" is inside the range of the "a" table but absent: its bloom filter rules it
  // out. "a1002" is present in one table only.
  for (const Row& row : {Row{"a1002", true, 1}, Row{"b1398", true, 1}, Row{"a1001", false, 0}, Row{"c", false, 0}}) {
    SCOPED_TRACE(row.key);
    uint64_t before = tree.GetStats().Reader.NDataBlockReads;
    EXPECT_EQ(get(tree, row.key, nullptr, false).has_value(), row.found);
    EXPECT_EQ(tree.GetStats().Reader.NDataBlockReads - before, row.dataBlocks);
  }
}

// ---- Lookups that keep their last blocks ------------------------------------------------

// A lookup buffer keeps the blocks of its last lookup and uses them again when the next
// lookup enters the same block of the same file. Here consecutive lookups cross blocks
// and tables, alternate with another buffer's lookups in a second tree on the same
// thread (whose reads from a file share the thread's read area), and go on after a
// compaction has replaced the tables by one that holds new values in the same layout.
TEST(LSMTreeReadTest, LookupsReuseTheirLastBlockOnlyWhileItIsTheSameBlockOfTheSameFile) {
  struct Row {
    const char* name;
    bool blockCache;
    bool compression;
  };
  for (const Row& row : {Row{"no block cache, plain blocks", false, false}, Row{"no block cache, compressed", false, true},
                         Row{"block cache, plain blocks", true, false}, Row{"block cache, compressed", true, true}}) {
    SCOPED_TRACE(row.name);
    TempDir dirA, dirB;
    BlockCache cache(64u << 20);
    auto configure = [&](const std::string& path) {
      LSMTreeConfig config = TestTreeConfig(path);
      config.SSTableDataBlockSize = 256;
      config.UseCompression = row.compression;
      config.CacheDataBlocks = true;
      if (row.blockCache) config.BlockCache = &cache;
      return config;
    };
    auto keyOf = [](int i) { return std::string("k").append(std::to_string(i)); };
    auto valueOf = [](const std::string& tag, int i) {
      return std::string(tag).append(std::to_string(i)).append(30, 'v');
    };
    auto writeTable = [&](LSMTree& tree, int first, int count, const std::string& tag) {
      ASSERT_TRUE(tree.BeginTxn().IsOK());
      for (int i = first; i < first + count; ++i) {
        ASSERT_TRUE(tree.Do(Operation::Update, keyOf(i), valueOf(tag, i)).IsOK());
      }
      tree.EndTxn();
      tree.Flush(FlushMode::SyncRegular, true, nullptr);
    };
    auto lookup = [&](LSMTree& tree, LookupBuffer& buffer, int i) {
      Slice value;
      bool found = false;
      Status s = tree.Get(keyOf(i), nullptr, buffer, value, found, false);
      EXPECT_TRUE(s.IsOK()) << s;
      return found ? value.ToString() : std::string("<missing>");
    };

    LSMTree a(configure(dirA.Path()));
    LSMTree b(configure(dirB.Path()));
    // Two overlapping level-0 tables in a: keys from 1100 on are found in the newer one.
    writeTable(a, 1000, 200, "a1-");
    writeTable(a, 1100, 200, "a2-");
    writeTable(b, 1000, 300, "b1-");
    LookupBuffer bufferA, bufferB;
    auto expectEveryKey = [&](const std::function<std::string(int)>& inA) {
      for (int step = 0; step < 600; ++step) {
        const int i = step < 300 ? 1000 + step : 1599 - step;  // up, then down again
        ASSERT_EQ(lookup(a, bufferA, i), inA(i)) << i;
        ASSERT_EQ(lookup(b, bufferB, i), valueOf("b1-", i)) << i;
      }
    };
    expectEveryKey([&](int i) { return valueOf(i >= 1100 ? "a2-" : "a1-", i); });

    if (row.blockCache) {
      // A lookup that lands in the blocks of the previous one counts in the block cache
      // as the same lookup through a buffer that holds nothing.
      auto counted = [&](LookupBuffer& buffer, int i) {
        const uint64_t hits = cache.GetHits(), misses = cache.GetMisses();
        lookup(a, buffer, i);
        return std::make_pair(cache.GetHits() - hits, cache.GetMisses() - misses);
      };
      lookup(a, bufferA, 1000);
      for (int i : {1000, 1001, 1001, 1150, 1151}) {
        LookupBuffer fresh;
        const auto expected = counted(fresh, i);
        EXPECT_GT(expected.first, 0u);
        EXPECT_EQ(counted(bufferA, i), expected) << i;
      }
    }

    // New values for every key, then one table in place of the three.
    writeTable(a, 1000, 300, "a3-");
    ASSERT_TRUE(a.CompactAll(0).IsOK());
    a.WaitForCompactionCompletion();
    expectEveryKey([&](int i) { return valueOf("a3-", i); });
  }
}

// A buffer that keeps its blocks leaves the block cache as fresh buffers would: every
// use of a kept block counts as the hit it saves and makes the block the most recently
// used, so a hot key read through it stays in a small cache while cold keys stream
// through. Each way of reading runs in a forked child of its own and reports how every
// read fared. Children number their files alike, so a block lands in the same shard in
// each, and the traces must agree read for read. Two runs in one process number their
// files apart: their blocks fall into other shards, and a hot block of a small cache is
// evicted on another cycle in each, which says nothing about recency.
TEST(LSMTreeReadTest, AKeptBufferHitsAndMissesAsFreshBuffersDo) {
  constexpr int kKeys = 4000;
  constexpr int kRounds = 400;
  auto keyOf = [](int i) { return std::string("k").append(std::to_string(100000 + i)); };
  auto valueOf = [](int i) { return std::to_string(i).append(40, 'v'); };
  struct Layout {
    const char* name;
    bool compression;
    int indexDepth;
    // Tables written one after another, each holding every n-th key; without bloom
    // filters a lookup reads every one of them, switching its buffer between files.
    int tables;
    bool cacheData;
  };
  const Layout layouts[] = {{"plain", false, 4, 1, true},
                            {"compressed", true, 4, 1, true},
                            {"two index levels", true, 2, 1, true},
                            {"three overlapping tables", false, 4, 3, true},
                            {"compressed data blocks never cached", true, 4, 1, false}};
  enum class Way { Fresh, HotKept, BothKept, OneBuffer };
  const Way ways[] = {Way::Fresh, Way::HotKept, Way::BothKept, Way::OneBuffer};
  const char* wayNames[] = {"fresh buffers", "hot key through a kept buffer", "hot and cold keys in a kept buffer each",
                            "every key through one buffer"};

  // Per read: '.' when it only hit, else "<misses>+<hits>;". One line per round.
  auto trace = [&](const Layout& layout, Way way) {
    std::string report;
    test::RunReportingChild(
        [&](int fd) {
          const std::string who = std::string(layout.name) + ", " + wayNames[static_cast<int>(way)];
          {
            TempDir dir;
            // A few blocks per shard, far fewer than the tables hold.
            BlockCache cache(64 * 4 * 300);
            LSMTreeConfig config = TestTreeConfig(dir.Path());
            // Index blocks as small as data blocks, so that no block fills a shard alone.
            config.SSTableDataBlockSize = 256;
            config.SSTableIndexBlockSize = 256;
            config.SSTableMaxIndexDepth = layout.indexDepth;
            config.UseCompression = layout.compression;
            config.CacheDataBlocks = layout.cacheData;
            config.EnableBloomFilter = layout.tables == 1;
            config.BlockCache = &cache;
            LSMTree tree(config);
            for (int t = 0; t < layout.tables; ++t) {
              if (!tree.BeginTxn().IsOK()) test::FailChild(who, "BeginTxn failed");
              for (int i = t; i < kKeys; i += layout.tables) {
                if (!tree.Do(Operation::Update, keyOf(i), valueOf(i)).IsOK()) test::FailChild(who, "write failed");
              }
              tree.EndTxn();
              tree.Flush(FlushMode::SyncRegular, true, nullptr);
            }
            std::string line;
            auto lookup = [&](LookupBuffer& buffer, int i) {
              const uint64_t hits = cache.GetHits();
              const uint64_t misses = cache.GetMisses();
              Slice value;
              bool found = false;
              Status s = tree.Get(keyOf(i), nullptr, buffer, value, found, false);
              if (!s.IsOK() || !found || value.ToString() != valueOf(i)) {
                test::FailChild(who, "key " + std::to_string(i) + " read wrong: " + s.String());
              }
              const uint64_t missed = cache.GetMisses() - misses;
              line += missed == 0 ? std::string(".")
                                  : std::to_string(missed) + "+" + std::to_string(cache.GetHits() - hits) + ";";
            };
            const int hot = kKeys / 2;
            LookupBuffer hotBuffer, coldBuffer;
            int cold = 0;
            for (int round = 0; round < kRounds; ++round) {
              if (way == Way::Fresh) {
                LookupBuffer fresh;
                lookup(fresh, hot);
              } else {
                lookup(hotBuffer, hot);
              }
              for (int j = 0; j < 3; ++j) {
                cold = (cold + 37) % kKeys;
                if (way == Way::BothKept) {
                  lookup(coldBuffer, cold);
                } else if (way == Way::OneBuffer) {
                  lookup(hotBuffer, cold);
                } else {
                  LookupBuffer fresh;
                  lookup(fresh, cold);
                }
              }
              test::ReportLine(fd, line, who);
              line.clear();
            }
          }
          _exit(0);
        },
        [&](const std::string& bytes) { report += bytes; }, [] { return false; });
    return report;
  };

  auto roundsOf = [](const std::string& report) {
    std::vector<std::string> rounds;
    for (size_t at = 0, next; at < report.size(); at = next + 1) {
      next = report.find('\n', at);
      rounds.push_back(report.substr(at, next - at));
    }
    return rounds;
  };
  // The first round read otherwise than through fresh buffers, or nothing.
  auto firstDifference = [](const std::vector<std::string>& got, const std::vector<std::string>& fresh) {
    for (size_t round = 0; round < std::max(got.size(), fresh.size()); ++round) {
      const std::string a = round < got.size() ? got[round] : "(missing)";
      const std::string b = round < fresh.size() ? fresh[round] : "(missing)";
      if (a != b) return "round " + std::to_string(round) + ": " + a + " where fresh buffers read " + b;
    }
    return std::string();
  };

  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::vector<std::string> fresh = roundsOf(trace(layout, Way::Fresh));
    ASSERT_EQ(fresh.size(), static_cast<size_t>(kRounds));
    if (layout.cacheData) {
      // The hot key's blocks, once loaded, are never evicted; the cold keys' are.
      std::vector<int> hotMisses;
      for (int round = 1; round < kRounds; ++round) {
        if (fresh[static_cast<size_t>(round)][0] != '.') hotMisses.push_back(round);
      }
      EXPECT_EQ(hotMisses, std::vector<int>{});
    }
    size_t coldMisses = 0;
    for (const std::string& round : fresh) coldMisses += static_cast<size_t>(std::count(round.begin(), round.end(), '+'));
    EXPECT_GT(coldMisses, static_cast<size_t>(kRounds)) << "the cold keys must evict";
    for (Way way : ways) {
      if (way == Way::Fresh) continue;
      SCOPED_TRACE(wayNames[static_cast<int>(way)]);
      EXPECT_EQ(firstDifference(roundsOf(trace(layout, way)), fresh), "");
    }
  }
}

// ---- Merge operators ---------------------------------------------------------------------

TEST(LSMTreeReadTest, DeltaChainsWithoutAMergeOperatorFailWithTheirTexts) {
  TempDir dir;
  LSMTree tree(TestTreeConfig(dir.Path()));
  write(tree, Operation::Delta, "a", "x");
  EXPECT_EQ(get(tree, "a", nullptr, false), "x");
  try {
    get(tree, "a", nullptr, true);
    ADD_FAILURE() << "lookup did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "merge operator undefined");
  }
  try {
    scan(tree, nullptr);
    ADD_FAILURE() << "scan did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "merge operator not found");
  }
}

// A buffer keeps the merge operator of the first tree it served.
TEST(LSMTreeReadTest, ALookupBufferKeepsItsFirstTreesMergeOperator) {
  TempDir first;
  TempDir second;
  LSMTree concatenating(mergingConfig(first.Path()));
  LSMTreeConfig config = TestTreeConfig(second.Path());
  config.MergeOperator = [](const std::vector<Slice>&, const Slice*, std::string& buf, Slice* out, bool*) {
    buf = "other";
    *out = Slice(buf);
    return false;
  };
  LSMTree other(config);
  write(concatenating, Operation::Delta, "a", "x");
  write(other, Operation::Delta, "a", "y");

  LookupBuffer buffer;
  Slice value;
  bool found = false;
  ASSERT_TRUE(concatenating.Get(std::string("a"), nullptr, buffer, value, found, true).IsOK());
  EXPECT_EQ(value.ToString(), "x");
  ASSERT_TRUE(other.Get(std::string("a"), nullptr, buffer, value, found, true).IsOK());
  EXPECT_EQ(value.ToString(), "y");
}

}  // namespace
}  // namespace krill
