/*
 * Tests the fault-injecting file wrapper. A single shared FaultInjector is passed to
 * FaultFileConstructor, and every file that constructor makes checks the same injector, so call
 * counts and failure schedules span all of those files. Each test arms a fault with FailNth,
 * TearNthWrite or FailAlways, can narrow it with OnlyPaths, and then drives real files under a
 * TempDir. It checks both the returned Status and what actually reached the disk.
 */
#include "support/fault_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace krill {
namespace {

using Op = test::FaultInjector::Op;

TEST(FaultFileTest, NthCallFailsOnceAcrossFiles) {
  test::TempDir dir;
  auto injector = std::make_shared<test::FaultInjector>();
  auto construct = test::FaultFileConstructor(injector);
  // Counting is per operation across all files. The third write overall fails, and here that is
  // a's second write. The fault fires only once.
  injector->FailNth(Op::Write, 3, Status(Status::IOError, "disk full"));
  auto a = construct(dir.File("a"));
  auto b = construct(dir.File("b"));
  ASSERT_TRUE(a->Open(File::OpenFlag::ReadWrite | File::OpenFlag::Create).IsOK());
  ASSERT_TRUE(b->Open(File::OpenFlag::ReadWrite | File::OpenFlag::Create).IsOK());
  EXPECT_TRUE(a->Write(0, "1", 1).IsOK());
  EXPECT_TRUE(b->Write(0, "2", 1).IsOK());
  EXPECT_EQ(a->Write(1, "3", 1).Message(), "disk full");
  EXPECT_TRUE(b->Write(1, "4", 1).IsOK());
  // The failed call is counted as well, so four writes give a count of 4.
  EXPECT_EQ(injector->Calls(Op::Write), 4);
  size_t size = 0;
  ASSERT_TRUE(a->Size(&size).IsOK());
  EXPECT_EQ(size, 1u);  // the failed write wrote nothing
}

TEST(FaultFileTest, TornWriteLeavesPrefix) {
  test::TempDir dir;
  auto injector = std::make_shared<test::FaultInjector>();
  auto file = test::FaultFileConstructor(injector)(dir.File("f"));
  ASSERT_TRUE(file->Open(File::OpenFlag::ReadWrite | File::OpenFlag::Create).IsOK());
  // The first write is torn: part of it is written and an error is returned. For these 8 bytes, 4
  // survive.
  injector->TearNthWrite(1);
  EXPECT_FALSE(file->Write(0, "abcdefgh", 8).IsOK());
  char out[8];
  size_t nread = 0;
  // nread says how many bytes actually came back, so the string below holds exactly the surviving
  // prefix.
  ASSERT_TRUE(file->Read(0, 8, out, &nread).IsOK());
  EXPECT_EQ(std::string(out, nread), "abcd");
}

TEST(FaultFileTest, PathFilterAndAlways) {
  test::TempDir dir;
  auto injector = std::make_shared<test::FaultInjector>();
  auto construct = test::FaultFileConstructor(injector);
  // Faults apply only to paths matching "wal", so the state file below opens normally even though
  // FailAlways is armed for Open.
  injector->OnlyPaths("wal");
  injector->FailAlways(Op::Open);
  EXPECT_FALSE(construct(dir.File("wal.1"))->Open(File::OpenFlag::ReadWrite | File::OpenFlag::Create).IsOK());
  EXPECT_FALSE(construct(dir.File("wal.2"))->Open(File::OpenFlag::ReadWrite | File::OpenFlag::Create).IsOK());
  EXPECT_TRUE(construct(dir.File("state.1"))->Open(File::OpenFlag::ReadWrite | File::OpenFlag::Create).IsOK());
  // Only the two matching opens are counted, not the state file's open.
  EXPECT_EQ(injector->Calls(Op::Open), 2);
  // After Clear, the armed failure is gone and a matching path opens again.
  injector->Clear();
  EXPECT_TRUE(construct(dir.File("wal.3"))->Open(File::OpenFlag::ReadWrite | File::OpenFlag::Create).IsOK());
}

}  // namespace
}  // namespace krill
