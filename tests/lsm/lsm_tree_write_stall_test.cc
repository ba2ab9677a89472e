// The write stall: a write that finds level 0 over BlockWritesThresholdRatio compacts
// it on the writer's thread. A compaction that fails must end the stall, not be tried
// again for ever while nothing on disk changes.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "lsm/lsm_tree.h"
#include "lsm_tree_test_util.h"
#include "support/crash.h"
#include "support/fault_file.h"
#include "support/temp_dir.h"

namespace krill {
namespace {

using Access = LSMTreeTestAccess;

// A compaction's garbage-collection hook that fails it: the host's hook threw.
class ThrowingContext : public GCContext {
 public:
  bool EnableTransform() override { return true; }
  bool Transform(const Slice&, const Slice&, std::string&, Slice*) override {
    throw std::runtime_error("hook failed");
  }
};

TEST(LSMTreeWriteStallTest, AFailingStallCompactionLetsTheWriteGoOn) {
  enum class Failure { TooManyOpenFiles, IOError, HookThrows };
  struct Row {
    const char* name;
    Failure failure;
    bool flushFailed;  // the failure then reaches the writer's next switch
  };
  const Row rows[] = {
      {"new tables find no descriptor", Failure::TooManyOpenFiles, true},
      {"new tables cannot be written", Failure::IOError, true},
      {"the hook throws", Failure::HookThrows, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    // A watchdog, not a measure of speed: a stall that spins never returns.
    test::ExpectReturnsWithin(60, row.name, [&] {
      auto injector = std::make_shared<test::FaultInjector>();
      LSMTreeConfig config = test::TestTreeConfig(dir.Path());
      config.FileConstructor = test::FaultFileConstructor(injector);
      config.BlockWritesThresholdRatio = 0.5;
      if (row.failure == Failure::HookThrows) {
        config.MakeGCContext = [](bool flush) -> std::unique_ptr<GCContext> {
          if (flush) return nullptr;
          return std::make_unique<ThrowingContext>();
        };
      }
      LSMTree tree(config);
      Access::Install(tree, 0,
                      {Access::NewTable(tree, {{"a", "1"}}), Access::NewTable(tree, {{"b", "2"}}),
                       Access::NewTable(tree, {{"c", "3"}})});
      if (Access::Ratio(tree, 0) <= config.BlockWritesThresholdRatio) test::FailChild("set-up", "no stall");

      // From here on, table files fail to open (inputs evicted meanwhile too) or to be
      // written.
      injector->OnlyPaths("sstable.");
      if (row.failure == Failure::TooManyOpenFiles) {
        injector->FailAlways(test::FaultInjector::Op::Open,
                             Status(Status::TooManyOpenFiles, "sstable: Unable to open file err=Too many open files"));
      } else if (row.failure == Failure::IOError) {
        injector->FailAlways(test::FaultInjector::Op::Write);
      }
      for (const char* key : {"d", "e", "f"}) {
        Status s = tree.Do(Operation::Update, std::string(key), std::string("v"));
        if (!s.IsOK()) test::FailChild("Do", s.String());
      }
      if (Access::Stats(tree).NFailedCompacts == 0) test::FailChild("stall", "no compaction failed");
      // A write after a failure that reached the writer does not compact again.
      if (row.flushFailed && Access::Stats(tree).NFailedCompacts != 1) {
        test::FailChild("stall", std::to_string(Access::Stats(tree).NFailedCompacts) + " failed compactions");
      }
      injector->Clear();
    });
  }
}

// A switch that finds an older memory table's flush failed answers with that failure's
// code and text, which names the table file, not with a bare "flush failed".
TEST(LSMTreeWriteStallTest, ASwitchBehindAFailedFlushAnswersItsFailure) {
  test::TempDir dir;
  auto injector = std::make_shared<test::FaultInjector>();
  LSMTreeConfig config = test::TestTreeConfig(dir.Path());
  config.FileConstructor = test::FaultFileConstructor(injector);
  LSMTree tree(config);
  ASSERT_TRUE(tree.Do(Operation::Update, std::string("a"), std::string("1")).IsOK());
  injector->OnlyPaths("sstable.");
  const Status failure(Status::IOError, dir.Path() + "/sstable.1.data: Unable to write to the file err=No space");
  injector->FailAlways(test::FaultInjector::Op::Write, failure);
  tree.Flush(FlushMode::SyncWhenDue, false, nullptr);
  injector->Clear();

  // This memory table's own write succeeds; it waits behind the failed one.
  ASSERT_TRUE(tree.Do(Operation::Update, std::string("b"), std::string("2")).IsOK());
  Status s = tree.Sync(false);
  EXPECT_EQ(s.ErrorCode(), Status::IOError) << s;
  EXPECT_EQ(s.Message(), "Unable to complete flush due to IO Error: " + failure.Message());
}

}  // namespace
}  // namespace krill
