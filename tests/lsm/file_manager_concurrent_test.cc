#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lsm/file_manager.h"
#include "support/crash.h"
#include "support/memory_file.h"
#include "support/temp_dir.h"
#include "util/descriptor_relief.h"
#include "util/file_impl.h"

namespace krill {
namespace {

// Readers share two files through a tiny block cache while other threads close the
// files behind their backs (open-file eviction), drop their blocks and change the
// access pattern. Every read must still return the right bytes.
TEST(FileManagerConcurrentTest, ReadsSurviveEvictionsAndDrops) {
  const std::string content = test::PatternBytes(256 * 1024);
  test::MemoryFileLog log;
  FileConstructorFunc constructor = [&](const std::string&) {
    return std::make_unique<test::MemoryFile>(content, 4096, &log);
  };
  BlockCache blockCache(64 * 8192);  // two 4 KiB blocks per shard
  ManagedFile files[2] = {{constructor, "a.sst", &blockCache}, {constructor, "b.sst", &blockCache}};
  for (auto& file : files) ASSERT_TRUE(file.Open(File::OpenFlag::ReadOnly).IsOK());

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(static_cast<uint32_t>(t + 1));
      for (int i = 0; i < 3000; ++i) {
        ManagedFile& file = files[random() % 2];
        const auto offset = static_cast<int64_t>(random() % 60 * 4096);
        std::unique_ptr<char[]> out;
        uint64_t outLength = 0;
        uint64_t bytesRead = 0;
        Status status = file.Read(offset, 4096, out, outLength, bytesRead, random() % 4 != 0, nullptr);
        if (!status.IsOK() || std::string(out.get(), outLength) != content.substr(offset, 4096)) wrong++;
      }
    });
  }
  std::thread disturber([&] {
    std::minstd_rand random(99);
    while (!stop) {
      ManagedFile& file = files[random() % 2];
      switch (random() % 3) {
        case 0: FileManager::GetInstance().DiscardFile(&file); break;
        case 1: file.DropCache(); break;
        case 2: file.SetAccessPattern(static_cast<File::AccessPattern>(random() % 2)); break;
      }
      std::this_thread::yield();
    }
  });
  for (auto& thread : threads) thread.join();
  stop = true;
  disturber.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(log.misalignedReads.load(), 0);
}

// Readers of many real table files and writers of other files, under a descriptor
// limit (in a child process) below what the cache's shards keep: opens that find no
// descriptor close idle files in every shard, from inside another shard's open as well,
// and all succeed, without two opens waiting for each other's shard.
TEST(FileManagerConcurrentTest, OpensAtTheLimitFromManyThreads) {
  test::TempDir dir;
  std::vector<std::string> paths;
  const std::string written[2] = {dir.File("w0"), dir.File("w1")};
  for (int i = 0; i < 200; ++i) {
    std::string name = "t";
    name += std::to_string(i);
    paths.push_back(dir.File(name));
    std::ofstream(paths.back()) << test::PatternBytes(4096);
  }
  test::ExpectReturnsWithin(120, "opens at the limit", [&] {
    // Every path once while descriptors are plenty: the sanitizers' type checks need one
    // the first time they meet a type.
    {
      ManagedFile warm(DefaultFileConstructor, paths[0], nullptr);
      std::unique_ptr<char[]> out;
      uint64_t outLength = 0;
      uint64_t bytesRead = 0;
      (void)warm.Read(0, 100, out, outLength, bytesRead, true, nullptr);
      DescriptorRelief::Relieve();
      BasicFile file(written[0]);
      (void)DescriptorRelief::Open(file, File::OpenFlag::Create | File::OpenFlag::WriteOnly);
    }
    test::SetDescriptorLimit(48);
    std::vector<std::unique_ptr<ManagedFile>> tables;
    for (const std::string& path : paths) {
      tables.push_back(std::make_unique<ManagedFile>(DefaultFileConstructor, path, nullptr));
    }
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand random(static_cast<uint32_t>(t + 1));
        for (int i = 0; i < 400; ++i) {
          if (t < 2) {
            // A table writer's or a state file's open, which the cache does not hold.
            BasicFile file(written[t]);
            if (!DescriptorRelief::Open(file, File::OpenFlag::Create | File::OpenFlag::WriteOnly).IsOK()) failed++;
            continue;
          }
          ManagedFile& table = *tables[random() % tables.size()];
          std::unique_ptr<char[]> out;
          uint64_t outLength = 0;
          uint64_t bytesRead = 0;
          if (!table.Read(0, 100, out, outLength, bytesRead, true, nullptr).IsOK()) failed++;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    if (failed.load() != 0) test::FailChild("opens", std::to_string(failed.load()) + " failed");
  });
}

}  // namespace
}  // namespace krill
