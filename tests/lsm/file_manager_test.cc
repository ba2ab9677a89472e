#include "lsm/file_manager.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/io.h"
#include "support/crash.h"
#include "support/memory_file.h"
#include "support/fault_file.h"
#include "support/temp_dir.h"
#include "util/common.h"
#include "util/descriptor_relief.h"
#include "util/directory_lock.h"
#include "util/file_impl.h"

namespace krill {
namespace {

using test::MemoryFile;
using test::MemoryFileLog;
using test::PatternBytes;

// Makes MemoryFiles over one content and counts them.
struct MemoryFiles {
  std::string content = PatternBytes(4 << 20);
  MemoryFileLog log;
  std::atomic<int> made{0};

  FileConstructorFunc Constructor() {
    return [this](const std::string&) -> std::unique_ptr<File> {
      made++;
      return std::make_unique<MemoryFile>(content, 4096, &log);
    };
  }
};

TEST(FileManagerTest, OneProcessWideInstance) {
  FileManager& manager = FileManager::GetInstance();
  EXPECT_EQ(&manager, &FileManager::GetInstance());
  EXPECT_EQ(manager.ShardCount(), 64u);
  EXPECT_EQ(manager.GetBound(), FileManager::BoundFor(FileManager::DescriptorLimit()));
  EXPECT_EQ(manager.GetShard(0).GetCapacity(), manager.GetBound() / 64);
}

// A quarter of the limit, and at least 64 descriptors, stay for the engine's other
// files and the host's; the cache never keeps more than 6400.
TEST(FileManagerTest, BoundLeavesRoomBelowTheDescriptorLimit) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0}, {64, 0}, {100, 36}, {128, 64}, {256, 192}, {1024, 768}, {4096, 3072}, {8192, 6144},
      {1 << 20, 6400},
  };
  for (const auto& [limit, bound] : cases) EXPECT_EQ(FileManager::BoundFor(limit), bound) << limit;
}

// The limit is read again at every open the cache makes: lowered in a child process (so
// the test runner keeps its own), the bound follows, and so it does when raised again.
TEST(FileManagerTest, BoundFollowsALimitChangedWhileRunning) {
  test::ExpectReturnsWithin(30, "bound", [] {
    struct rlimit original {};
    if (getrlimit(RLIMIT_NOFILE, &original) != 0) test::FailChild("getrlimit", "failed");
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 1024) return;  // cannot raise it back
    MemoryFiles files;
    FileManager& manager = FileManager::GetInstance();
    for (rlim_t limit : {rlim_t{256}, rlim_t{1024}}) {
      test::SetDescriptorLimit(limit);
      ManagedFile file(files.Constructor(), "t.sst", nullptr);
      if (!file.Open(File::OpenFlag::ReadOnly).IsOK()) test::FailChild("Open", "failed");
      const uint64_t want = FileManager::BoundFor(limit);
      if (manager.GetBound() != want || manager.GetShard(0).GetCapacity() != want / 64) {
        test::FailChild("bound", "limit " + std::to_string(limit) + " gives " + std::to_string(manager.GetBound()));
      }
    }
  });
}

TEST(FileManagerTest, FileIDsAreUniqueAndIncreasing) {
  MemoryFiles files;
  ManagedFile first(files.Constructor(), "a", nullptr);
  ManagedFile second(files.Constructor(), "a", nullptr);
  EXPECT_LT(first.GetFileID(), second.GetFileID());
  EXPECT_EQ(first.GetPath(), "a");
}

TEST(FileManagerTest, EvictedFileReopensWithRememberedFlagsAndPattern) {
  MemoryFiles files;
  ManagedFile file(files.Constructor(), "t.sst", nullptr);
  ASSERT_TRUE(file.Open(File::OpenFlag::ReadOnly | File::OpenFlag::DSync).IsOK());
  file.SetAccessPattern(File::AccessPattern::CompactionInput);
  EXPECT_EQ(files.made.load(), 1);
  EXPECT_EQ(files.log.accessPattern.load(), 1);

  uint64_t size = 0;
  ASSERT_TRUE(file.Size(&size).IsOK());
  EXPECT_EQ(size, files.content.size());
  EXPECT_EQ(files.made.load(), 1);  // still open

  FileManager::GetInstance().DiscardFile(&file);
  files.log.accessPattern = -1;
  uint64_t cached = 0;
  ASSERT_TRUE(file.CachedSize(100, 50, cached).IsOK());
  EXPECT_EQ(cached, 50u);
  EXPECT_EQ(files.made.load(), 2);
  EXPECT_EQ(files.log.openFlags.load(), File::OpenFlag::ReadOnly | File::OpenFlag::DSync);
  EXPECT_EQ(files.log.accessPattern.load(), 1);
}

TEST(FileManagerTest, ReadsWithAndWithoutBlockCache) {
  MemoryFiles files;
  BlockCache blockCache(64 << 20);
  for (BlockCache* cache : {static_cast<BlockCache*>(nullptr), &blockCache}) {
    SCOPED_TRACE(cache ? "block cache" : "no block cache");
    files.log.reads = 0;
    ManagedFile file(files.Constructor(), "t.sst", cache);
    ASSERT_TRUE(file.Open(File::OpenFlag::ReadOnly).IsOK());
    for (int round = 0; round < 2; ++round) {
      std::unique_ptr<char[]> out;
      uint64_t outLength = 0;
      uint64_t bytesRead = 99;
      ASSERT_TRUE(file.Read(5000, 300, out, outLength, bytesRead, true, nullptr).IsOK());
      EXPECT_EQ(std::string(out.get(), outLength), files.content.substr(5000, 300));
      EXPECT_EQ(bytesRead, cache && round == 1 ? 0u : 4096u);
    }
    EXPECT_EQ(files.log.reads.load(), cache ? 1 : 2);
  }
}

// A file's blocks are discarded by DropCache and by its destruction: they keep
// hitting until their shard is full, then go before older blocks of other files.
TEST(FileManagerTest, DroppedBlocksGoFirstAtTheNextPressure) {
  for (bool viaDestructor : {false, true}) {
    SCOPED_TRACE(viaDestructor ? "destructor" : "DropCache");
    MemoryFiles files;
    BlockCache blockCache(64 << 20);
    ManagedFile older(files.Constructor(), "older.sst", &blockCache);
    auto dropped = std::make_unique<ManagedFile>(files.Constructor(), "dropped.sst", &blockCache);
    const uint64_t shard = blockCache.ShardIndex(BlockCache::BlockID{nullptr, dropped->GetFileID(), 0, 100, nullptr});
    auto offsetInShard = [&](int64_t from) {
      BlockCache::BlockID id{nullptr, older.GetFileID(), from, 100, nullptr};
      while (blockCache.ShardIndex(id) != shard) id.offset += 4096;
      return id.offset;
    };
    auto read = [](ManagedFile& file, int64_t offset) {
      std::unique_ptr<char[]> out;
      uint64_t outLength = 0;
      uint64_t bytesRead = 0;
      EXPECT_TRUE(file.Read(offset, 100, out, outLength, bytesRead, true, nullptr).IsOK());
      return bytesRead;
    };
    const int64_t olderOffset = offsetInShard(0);
    read(older, olderOffset);
    read(*dropped, 0);
    blockCache.GetShard(shard).SetCapacity(200);

    if (viaDestructor) {
      dropped.reset();
    } else {
      dropped->DropCache();
      EXPECT_EQ(read(*dropped, 0), 0u);  // still a hit
    }
    EXPECT_EQ(blockCache.GetShard(shard).GetUsed(), 200u);

    read(older, offsetInShard(olderOffset + 4096));  // a miss in the full shard
    EXPECT_EQ(blockCache.GetShard(shard).GetUsed(), 200u);
    EXPECT_EQ(read(older, olderOffset), 0u);  // the older block survived
    if (!viaDestructor) {
      EXPECT_EQ(read(*dropped, 0), 4096u);  // the dropped one did not
    }
  }
}

// Real table files whose opens fail as the injector says.
class OpenFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(path) << PatternBytes(100); }

  test::TempDir dir;
  std::string path = dir.File("t.sst");
  std::shared_ptr<test::FaultInjector> injector = std::make_shared<test::FaultInjector>();
  ManagedFile file{test::FaultFileConstructor(injector), path, nullptr};
};

// What still fails after eleven attempts is a failing system call naming the file.
TEST_F(OpenFailureTest, TooManyOpenFilesIsRetriedElevenTimesInAll) {
  const Status tooMany(Status::TooManyOpenFiles, path + ": Unable to open file err=Too many open files");
  injector->FailAlways(test::FaultInjector::Op::Open, tooMany);
  Status status = file.Open(File::OpenFlag::ReadOnly);
  EXPECT_EQ(status.ErrorCode(), Status::IOError);
  EXPECT_EQ(status.Message(), tooMany.Message());
  EXPECT_EQ(injector->Calls(test::FaultInjector::Op::Open), 11);
}

TEST_F(OpenFailureTest, OpenSucceedsOnceDescriptorsAreFreeAgain) {
  const Status tooMany(Status::TooManyOpenFiles, "too many open files");
  injector->FailNth(test::FaultInjector::Op::Open, 1, tooMany);
  ASSERT_TRUE(file.Open(File::OpenFlag::ReadOnly).IsOK());
  EXPECT_EQ(injector->Calls(test::FaultInjector::Op::Open), 2);
  uint64_t size = 0;
  ASSERT_TRUE(file.Size(&size).IsOK());
  EXPECT_EQ(size, 100u);
}

TEST_F(OpenFailureTest, OtherFailuresAreReturnedAtOnceByEveryOperation) {
  injector->FailAlways(test::FaultInjector::Op::Open);
  EXPECT_EQ(file.Open(File::OpenFlag::ReadOnly).ErrorCode(), Status::IOError);
  EXPECT_EQ(injector->Calls(test::FaultInjector::Op::Open), 1);

  std::unique_ptr<char[]> out;
  uint64_t outLength = 0;
  uint64_t bytesRead = 0;
  EXPECT_EQ(file.Read(0, 10, out, outLength, bytesRead, true, nullptr).ErrorCode(), Status::IOError);
  uint64_t size = 0;
  EXPECT_EQ(file.Size(&size).ErrorCode(), Status::IOError);
  uint64_t cached = 0;
  EXPECT_EQ(file.CachedSize(0, 10, cached).ErrorCode(), Status::IOError);
  file.SetAccessPattern(File::AccessPattern::CompactionInput);  // dropped
  EXPECT_EQ(injector->Calls(test::FaultInjector::Op::Open), 5);

  injector->Clear();
  ASSERT_TRUE(file.Read(0, 10, out, outLength, bytesRead, true, nullptr).IsOK());
  EXPECT_EQ(std::string(out.get(), outLength), PatternBytes(10));
}

// Real files under a real limit, in a child process. Each of the 64 shards keeps at
// least the file it opened last, more than a limit of 48 leaves free: opens that find
// no descriptor close the cache's idle files and try again, the cache's own and those
// of other engine files and directories alike. Only once every descriptor is held by
// something else does an open fail, as IOError naming the file or directory.
TEST(FileManagerTest, OpensAtTheLimitCloseIdleFilesAndTryAgain) {
  test::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 100; ++i) {
    std::string name = "t";
    name += std::to_string(i);
    paths.push_back(dir.File(name));
    std::ofstream(paths.back()) << PatternBytes(100);
  }
  test::ExpectReturnsWithin(60, "relief", [&] {
    // Every path once while descriptors are plenty: the sanitizers' type checks need one
    // the first time they meet a type.
    {
      ManagedFile warm(DefaultFileConstructor, paths[0], nullptr);
      uint64_t size = 0;
      (void)warm.Size(&size);
      DescriptorRelief::Relieve();
      BasicFile file(dir.File("warm"));
      (void)DescriptorRelief::Open(file, File::OpenFlag::Create | File::OpenFlag::WriteOnly);
    }
    test::SetDescriptorLimit(48);
    std::vector<std::unique_ptr<ManagedFile>> tables;
    for (const std::string& path : paths) {
      tables.push_back(std::make_unique<ManagedFile>(DefaultFileConstructor, path, nullptr));
      uint64_t size = 0;
      Status s = tables.back()->Open(File::OpenFlag::ReadOnly);
      if (s.IsOK()) s = tables.back()->Size(&size);
      if (!s.IsOK()) test::FailChild(path, s.String());
    }
    // A file the cache does not hold: a table writer's, a state file's.
    BasicFile written(dir.File("written"));
    Status s = DescriptorRelief::Open(written, File::OpenFlag::Create | File::OpenFlag::WriteOnly);
    if (!s.IsOK()) test::FailChild("written", s.String());

    // The directories the engine opens, each while every descriptor the cache does not
    // hold is taken: the cache fills up again first, so that there is something idle to
    // close.
    qx::io::mkdirp(dir.File("removed/below"));
    DirectoryLock lock;
    const struct {
      const char* name;
      std::function<Status()> open;
    } directories[] = {
        {"synced", [&] { return SyncDir(dir.Path()); }},
        {"locked", [&] { return lock.Lock(dir.Path()); }},
        {"listed",
         [&] {
           try {
             return qx::io::findFilesContaining(dir.Path(), "t").size() == paths.size() + 1
                        ? Status()
                        : Status(Status::Error, "a listing cut short");
           } catch (const std::system_error& e) {
             return Status(Status::IOError, e.what());
           }
         }},
        {"removed",
         [&] {
           try {
             qx::io::rmrf(dir.File("removed"));
             return Status();
           } catch (const std::system_error& e) {
             return Status(Status::IOError, e.what());
           }
         }},
    };
    for (const auto& directory : directories) {
      for (const auto& table : tables) {
        uint64_t size = 0;
        (void)table->Size(&size);
      }
      std::vector<int> rest;
      for (int fd; (fd = ::open(paths[0].c_str(), O_RDONLY)) >= 0;) rest.push_back(fd);
      s = directory.open();
      for (int fd : rest) ::close(fd);
      if (!s.IsOK()) test::FailChild(directory.name, s.String());
    }
    lock.Unlock();

    std::vector<int> taken;
    for (int fd; (fd = ::open(paths[0].c_str(), O_RDONLY)) >= 0;) taken.push_back(fd);
    FileManager::GetInstance().EvictIdleFiles();
    for (int fd; (fd = ::open(paths[0].c_str(), O_RDONLY)) >= 0;) taken.push_back(fd);
    BasicFile refused(dir.File("refused"));
    s = DescriptorRelief::Open(refused, File::OpenFlag::Create | File::OpenFlag::WriteOnly);
    if (s.ErrorCode() != Status::IOError || s.Message().find(dir.File("refused")) != 0 ||
        s.Message().find("Too many open files") == std::string::npos) {
      test::FailChild("refused", s.String());
    }
    s = SyncDir(dir.Path());
    if (s.ErrorCode() != Status::IOError || s.Message().find(dir.Path() + ": Unable to open directory") != 0 ||
        s.Message().find("Too many open files") == std::string::npos) {
      test::FailChild("a directory refused", s.String());
    }
    for (int fd : taken) ::close(fd);
  });
}

TEST(FileManagerTest, EmptyFileConstructorThrowsAtTheFirstLoad) {
  ManagedFile file(FileConstructorFunc(), "t.sst", nullptr);
  EXPECT_THROW(file.Open(File::OpenFlag::ReadOnly), std::bad_function_call);
}

TEST(FileManagerTest, DestroyClosesAndRemovesTheFile) {
  test::TempDir dir;
  const std::string path = dir.File("t.sst");
  std::ofstream(path) << "table bytes";
  ManagedFile file(DefaultFileConstructor, path, nullptr);
  ASSERT_TRUE(file.Open(File::OpenFlag::ReadOnly).IsOK());
  ASSERT_TRUE(file.Destroy().IsOK());
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(file.Destroy().ErrorCode(), Status::IOError);
}

// The open-file cache outlives static destruction: a worker still reading while the
// process exits must not touch a destroyed cache.
TEST(FileManagerDeathTest, WorkersMayReadDuringProcessExit) {
  EXPECT_EXIT(
      {
        static auto* files = new MemoryFiles();
        static auto* file = new ManagedFile(files->Constructor(), "t.sst", nullptr);
        std::thread([] {
          for (;;) {
            std::unique_ptr<char[]> out;
            uint64_t outLength = 0;
            uint64_t bytesRead = 0;
            file->Read(0, 10, out, outLength, bytesRead, true, nullptr);
            FileManager::GetInstance().DiscardFile(file);
          }
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace krill
