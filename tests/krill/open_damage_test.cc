// Opening an instance over damaged files: every file of a small synced instance (table,
// tree state, tree configuration, instance configuration, log segment) is flipped,
// truncated or deleted in turn. The open returns a Status and never throws; when it
// and a read succeed, the read gives exactly what was synced; a kvstore that cannot be
// opened is skipped and absent; an open that fails removes or changes no file.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/directory_image.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

namespace fs = std::filesystem;
using test::metaOf;
using test::TempDir;
using Documents = std::map<std::string, std::string>;

constexpr uint16_t kKVStores = 2;

Krill::Config damageConfig(const std::string& path) {
  Krill::Config config = test::engineConfig(path);
  // The skipped kvstores' critical lines are expected.
  static test::CapturedLog quiet;
  config.ExternalSpdLogger = quiet.logger;
  // Small memory tables and log segments: several tables, states and segments.
  config.MaxWriteCacheSize = 8 << 10;
  config.WALSegmentSize = 32u << 10;
  config.WALBufferSize = 8u << 10;
  config.LSMMaxNumLevel0Tables = 2;
  return config;
}

std::map<uint16_t, Documents> fillInstance(const std::string& path) {
  std::map<uint16_t, Documents> synced;
  Krill krill(damageConfig(path));
  EXPECT_TRUE(krill.Open().IsOK());
  uint64_t seqno = 1;
  for (int round = 0; round < 6; ++round) {
    for (uint16_t id = 0; id < kKVStores; ++id) {
      std::unique_ptr<Krill::CommitBatch> batch;
      EXPECT_TRUE(krill.NewCommitBatch(id, batch, 1).IsOK());
      for (int k = 0; k < 20; ++k, ++seqno) {
        const std::string key = "key" + std::to_string((k * 7 + round) % 50);
        const std::string value = "value" + std::to_string(seqno) + std::string(60 + k * 5, 'v');
        EXPECT_TRUE(batch->Set(key, metaOf(seqno), value).IsOK());
        synced[id][key] = value;
      }
      EXPECT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
    }
    EXPECT_TRUE(krill.Sync().IsOK());
  }
  return synced;
}

enum class Damage { Flip, Truncate, Delete };

const char* damageName(Damage damage) {
  return damage == Damage::Flip ? "flip" : damage == Damage::Truncate ? "truncate" : "delete";
}

void damageFile(const fs::path& file, Damage damage) {
  const auto size = fs::file_size(file);
  switch (damage) {
    case Damage::Flip: {
      if (size == 0) return;
      std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
      io.seekg(static_cast<std::streamoff>(size / 2));
      char byte = 0;
      io.get(byte);
      io.seekp(static_cast<std::streamoff>(size / 2));
      io.put(static_cast<char>(byte ^ 0x5a));
      break;
    }
    case Damage::Truncate:
      fs::resize_file(file, size / 2);
      break;
    case Damage::Delete:
      fs::remove(file);
      break;
  }
}

// The kind of an instance file, by its name and place.
std::string kindOf(const std::string& relative) {
  const std::string name = fs::path(relative).filename().string();
  if (relative == "config.json") return "instance config";
  if (relative.starts_with("wal/")) return "log segment";
  if (name == "config.json") return "tree config";
  if (name.starts_with("state.")) return "state";
  if (name.starts_with("sstable.")) return "table";
  return "other";
}

// Reads every kvstore; a read that succeeds must give the synced documents. A failed
// read is the damage found.
void checkReads(Krill& krill, const std::map<uint16_t, Documents>& synced) {
  for (const auto& [id, documents] : synced) {
    if (!krill.KVStoreExists(id)) continue;  // skipped: it could not be opened
    Documents found;
    Status s = krill.GetRange(
        id, Slice(), Slice(), [&](Slice& key, Slice&, Slice& value) { found[key.ToString()] = value.ToString(); },
        true, 0);
    if (s.IsOK()) {
      EXPECT_EQ(found, documents) << "kvstore " << id << " by range";
    }
    Krill::FetchBuffer keyBuf, seqBuf;
    for (const auto& [key, value] : documents) {
      Slice meta, got;
      bool present = false;
      s = krill.Get(id, key, keyBuf, seqBuf, meta, got, present);
      if (!s.IsOK()) continue;
      EXPECT_TRUE(present) << "kvstore " << id << " lost " << key;
      if (present) {
        EXPECT_EQ(got.ToString(), value) << "kvstore " << id << " " << key;
      }
    }
  }
}

void openAndRead(const std::string& path, bool readOnly, const std::map<uint16_t, Documents>& synced) {
  Krill::Config config = damageConfig(path);
  config.ReadOnly = readOnly;
  const auto before = test::DirectoryImage(path);
  Status s;
  try {
    Krill krill(config);
    s = krill.Open();
    // A read-only instance replays no log: past a damaged newest state it shows an
    // older one, so only its writable twin must show every synced document.
    if (s.IsOK() && !readOnly) checkReads(krill, synced);
  } catch (const std::exception& e) {
    ADD_FAILURE() << (readOnly ? "read-only " : "") << "open or read threw: " << e.what();
  }
  // The files a host would salvage from are all still there, as they were. (A log whose
  // segments are all gone is begun anew with an empty one before it is refused.)
  if (!s.IsOK()) {
    const auto after = test::DirectoryImage(path);
    for (const auto& [name, bytes] : before) {
      auto found = after.find(name);
      EXPECT_TRUE(found != after.end() && found->second == bytes) << name << " removed or changed: " << s.String();
    }
  }
}

TEST(OpenDamageTest, EveryDamagedFileGivesAStatusOrTheSyncedDocuments) {
  TempDir base;
  const std::map<uint16_t, Documents> synced = fillInstance(base.Path());
  ASSERT_FALSE(::testing::Test::HasFailure());

  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(base.Path())) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), base.Path()).string());
  }
  std::sort(files.begin(), files.end());
  std::map<std::string, int> kinds;
  for (const std::string& file : files) ++kinds[kindOf(file)];
  for (const char* kind : {"table", "state", "tree config", "instance config", "log segment"}) {
    EXPECT_GT(kinds[kind], 0) << "the instance has no " << kind;
  }

  for (const std::string& file : files) {
    for (Damage damage : {Damage::Flip, Damage::Truncate, Damage::Delete}) {
      SCOPED_TRACE(std::string(damageName(damage)) + " " + kindOf(file) + " " + file);
      TempDir dir;
      fs::copy(base.Path(), dir.Path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      damageFile(fs::path(dir.Path()) / file, damage);
      openAndRead(dir.Path(), true, synced);
      openAndRead(dir.Path(), false, synced);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The instance's directory where it cannot be: an empty path, below a file, below a
// directory that cannot be listed.
TEST(OpenDamageTest, APathThatCannotBeUsedGivesAStatus) {
  TempDir dir;
  std::ofstream(dir.File("file")) << "not a directory";
  struct Case {
    std::string path;
    bool readOnly;
  };
  for (const Case& c : {Case{"", false}, Case{"", true}, Case{dir.File("file/below"), false},
                        Case{dir.File("file/below"), true}, Case{dir.File("file"), false},
                        Case{dir.File("missing/deeper"), true}}) {
    SCOPED_TRACE("'" + c.path + "'" + (c.readOnly ? " read-only" : ""));
    Krill::Config config = test::engineConfig(c.path);
    static test::CapturedLog quiet;
    config.ExternalSpdLogger = quiet.logger;
    config.ReadOnly = c.readOnly;
    Krill krill(config);
    Status s;
    ASSERT_NO_THROW(s = krill.Open());
    EXPECT_FALSE(s.IsOK());
  }
}

}  // namespace
}  // namespace krill
