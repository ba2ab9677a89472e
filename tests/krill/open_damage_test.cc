// Opening an instance over damaged files: every file of a small synced instance (table,
// tree state, tree configuration, instance configuration, log segment) is flipped,
// truncated or deleted in turn. The open returns a Status and never throws; when it
// and a read succeed, the read gives exactly what was synced; a kvstore that cannot be
// opened is skipped and absent; an open that fails removes or changes no file.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "support/model_knobs.h"
#include "wal/log_rec.h"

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
  // A refused open leaves the directory as it found it: nothing removed, changed or
  // added (not even the log's directory or first segment).
  if (!s.IsOK()) {
    EXPECT_EQ(test::ImageDifference(before, test::DirectoryImage(path)), "") << s.String();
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

// The log of an instance damaged in one place at a time. Every batch is its own image,
// synced to the log while the trees keep it in memory, so that the open replays the whole
// log: damage anywhere before the last write is refused with every file as it was, and
// a final write that landed in part is cut with every batch before it kept, open after
// open.
class LogDamage : public ::testing::Test {
 protected:
  static Krill::Config config(const std::string& path) {
    Krill::Config config = test::engineConfig(path);
    config.ExternalSpdLogger = std::make_shared<spdlog::logger>("quiet");
    config.WALSegmentSize = 32u << 10;
    config.WALBufferSize = 8u << 10;
    return config;
  }

  // Documents k<first>..k<first + count - 1>, one batch each, each synced to the log.
  static void write(const std::string& path, int first, int count, Documents& synced) {
    Krill krill(config(path));
    ASSERT_TRUE(krill.Open().IsOK());
    for (int i = first; i < first + count; ++i) {
      const std::string key = "k" + std::to_string(1000 + i);
      const std::string value = "value " + std::to_string(i) + std::string(size_t(300 + i * 53 % 700), 'v');
      ASSERT_TRUE(test::commitOne(krill, 0, key, value).IsOK());
      ASSERT_TRUE(krill.SyncCommitBatches(false).IsOK());
      synced[key] = value;
    }
  }

  // Opens the instance; on success the kvstore must hold exactly `expected`.
  static Status openAndCheck(const std::string& path, const Documents& expected) {
    Krill krill(config(path));
    Status s = krill.Open();
    if (!s.IsOK()) return s;
    Documents found;
    Status read = krill.GetRange(
        0, Slice(), Slice(), [&](Slice& key, Slice&, Slice& value) { found[key.ToString()] = value.ToString(); },
        true, 0);
    EXPECT_TRUE(read.IsOK()) << read.String();
    EXPECT_TRUE(found == expected) << found.size() << " documents found, " << expected.size() << " expected";
    return s;
  }

  // Refused with Corruption, every file as it was.
  void expectRefused(const std::string& what) {
    SCOPED_TRACE(what);
    const auto before = test::DirectoryImage(dir.Path());
    Status s = openAndCheck(dir.Path(), {});
    EXPECT_EQ(s.ErrorCode(), Status::Corruption) << s.String();
    EXPECT_EQ(test::ImageDifference(before, test::DirectoryImage(dir.Path())), "") << s.String();
  }

  std::string segment(uint32_t id) const { return "wal/wal." + std::to_string(id); }
  // Removes the whole log directory, or every segment in it.
  void removeLog(bool wholeDirectory) {
    if (wholeDirectory) {
      std::filesystem::remove_all(dir.File("wal"));
      return;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("wal"))) {
      std::filesystem::remove(entry.path());
    }
  }
  // The ids of the log's segments, in order; with `holdingLog`, only up to the last
  // segment that holds any.
  static std::vector<uint32_t> segmentIds(const std::map<std::string, std::string>& image, bool holdingLog) {
    std::vector<uint32_t> ids;
    for (const auto& [name, bytes] : image) {
      if (name.starts_with("wal/wal.")) ids.push_back(uint32_t(std::stoul(name.substr(8))));
    }
    std::sort(ids.begin(), ids.end());
    while (holdingLog && !ids.empty() && image.at("wal/wal." + std::to_string(ids.back())).empty()) ids.pop_back();
    return ids;
  }

  // Where each image of a segment begins, and where each of its records begins.
  struct Layout {
    std::vector<uint32_t> images;
    std::vector<uint32_t> records;
  };
  static Layout layoutOf(const std::string& bytes) {
    Layout layout;
    bool imageStart = true;
    for (uint64_t at = 0; at + wal::LogRecMinSize <= bytes.size();) {
      const wal::LogRec rec(bytes.data() + at);
      if (rec.RecSize() < wal::LogRecMinSize || at + rec.RecSize() > bytes.size()) break;
      if (imageStart) layout.images.push_back(uint32_t(at));
      layout.records.push_back(uint32_t(at));
      imageStart = rec.LastRec();
      at = rec.LastRec() ? wal::RoundUpToBlock(at + rec.RecSize()) : at + rec.RecSize();
    }
    return layout;
  }

  TempDir dir;
};

TEST_F(LogDamage, DamageBeforeTheLastWriteIsRefusedAndChangesNothing) {
  Documents synced;
  write(dir.Path(), 0, 40, synced);
  ASSERT_FALSE(HasFatalFailure());
  const auto pristine = test::DirectoryImage(dir.Path());
  ASSERT_TRUE(openAndCheck(dir.Path(), synced).IsOK());
  test::PutDirectoryImage(dir.Path(), pristine);
  const std::vector<uint32_t> ids = segmentIds(pristine, true);
  ASSERT_GE(ids.size(), 4u) << "the log spans several segments";
  ASSERT_EQ(ids.front(), 1u);
  const uint32_t last = ids.back();

  auto damaged = [&](uint32_t id, const std::string& bytes, const std::string& what) {
    test::PutDirectoryImage(dir.Path(), pristine);
    test::WriteRawFile(dir.File(segment(id)), bytes);
    expectRefused(what);
  };
  // One image per batch: the documents of the batches before image `n` of the log.
  size_t images = 0;
  for (uint32_t id : ids) images += layoutOf(pristine.at(segment(id))).images.size();
  ASSERT_EQ(images, synced.size());
  auto before = [&](size_t n) {
    Documents kept;
    for (const auto& [key, value] : synced) {
      if (kept.size() < n) kept[key] = value;
    }
    return kept;
  };
  size_t imagesBefore = 0;
  for (uint32_t id = 1; id <= last; ++id) {
    const std::string bytes = pristine.at(segment(id));
    const Layout layout = layoutOf(bytes);
    for (size_t image = 0; image < layout.images.size(); ++image) {
      if (id == last && image + 1 == layout.images.size()) break;  // the last write may be torn
      // Every image of the first and last segments, the first of the others.
      if (id != 1 && id != last && image > 0) break;
      const uint32_t end = image + 1 < layout.images.size() ? layout.images[image + 1] : uint32_t(bytes.size());
      // The image before the last write: a lost sector that hides where it ends reads as
      // a lost part of the last write, and the tear wins: both are cut, and every batch
      // before them kept.
      const bool beforeLastWrite = id == last && image + 2 == layout.images.size();
      // A lost sector of each image but the last.
      for (uint32_t sector = layout.images[image]; sector < end; sector += 512) {
        std::string lost = bytes;
        std::fill_n(lost.begin() + sector, 512, '\0');
        if (lost == bytes) continue;
        const std::string what = segment(id) + " sector at " + std::to_string(sector) + " lost";
        if (!beforeLastWrite) {
          damaged(id, lost, what);
          continue;
        }
        SCOPED_TRACE(what);
        test::PutDirectoryImage(dir.Path(), pristine);
        test::WriteRawFile(dir.File(segment(id)), lost);
        const auto onDisk = test::DirectoryImage(dir.Path());
        const Status s = openAndCheck(dir.Path(), before(imagesBefore + image));
        if (!s.IsOK()) {
          EXPECT_EQ(s.ErrorCode(), Status::Corruption) << s.String();
          EXPECT_EQ(test::ImageDifference(onDisk, test::DirectoryImage(dir.Path())), "") << s.String();
        }
      }
    }
    imagesBefore += layout.images.size();
    // Every header byte, piece offsets included, of a record in the middle of the log
    // and of the last record of the last write (which a crash cannot have damaged).
    std::vector<uint32_t> flipped;
    if (id == 2) flipped.push_back(layout.records[layout.records.size() / 2]);
    if (id == last) flipped.push_back(layout.records.back());
    for (uint32_t at : flipped) {
      const wal::LogRec rec(bytes.data() + at);
      for (uint32_t byte = 0; byte < wal::LogRecHdrSize(rec.NPieces()); ++byte) {
        std::string flipped = bytes;
        flipped[at + byte] ^= 0x5a;
        damaged(id, flipped, segment(id) + " record at " + std::to_string(at) + " header byte " + std::to_string(byte));
      }
    }
    if (id == 1 || id == last) continue;
    // A segment between others emptied, cut at each image boundary, or removed.
    damaged(id, "", segment(id) + " emptied");
    for (size_t image = 1; image < layout.images.size(); image += 3) {
      const uint32_t cut = layout.images[image];
      damaged(id, bytes.substr(0, cut), segment(id) + " cut at " + std::to_string(cut));
    }
    test::PutDirectoryImage(dir.Path(), pristine);
    std::filesystem::remove(dir.File(segment(id)));
    expectRefused(segment(id) + " removed");
    if (HasFailure()) return;
  }
}

// Every plain tear of the final write: only a prefix of its bytes landed, the rest of
// its page reads as zeros. The open cuts it and keeps every batch synced before it, and
// so does the next open.
TEST_F(LogDamage, AFinalWriteThatLandedInPartIsCut) {
  Documents synced;
  write(dir.Path(), 0, 20, synced);
  ASSERT_FALSE(HasFatalFailure());
  {
    Krill krill(config(dir.Path()));
    ASSERT_TRUE(krill.Open().IsOK());
    ASSERT_TRUE(krill.Sync().IsOK());
  }
  const auto before = test::DirectoryImage(dir.Path());
  const uint32_t last = segmentIds(before, false).back();
  const uint64_t finalStart = wal::RoundUpToBlock(before.at(segment(last)).size());
  // Documents in a new instance whose log image is the last write.
  Documents whole = synced;
  {
    Krill krill(config(dir.Path()));
    ASSERT_TRUE(krill.Open().IsOK());
    for (int i = 20; i < 30; ++i) {
      ASSERT_TRUE(test::commitOne(krill, 0, "k" + std::to_string(2000 + i), "later").IsOK());
      whole["k" + std::to_string(2000 + i)] = "later";
    }
    ASSERT_TRUE(krill.SyncCommitBatches(false).IsOK());
  }
  const auto pristine = test::DirectoryImage(dir.Path());
  const uint32_t finalSegment = segmentIds(pristine, true).back();
  const std::string bytes = pristine.at(segment(finalSegment));
  const uint64_t start = finalSegment == last ? finalStart : 0;
  ASSERT_LT(start, bytes.size());
  const uint64_t imageSize = bytes.size() - start;
  // Past its records only the image's padding is lost: the write is whole.
  const Layout layout = layoutOf(bytes);
  const wal::LogRec lastRecord(bytes.data() + layout.records.back());
  const uint64_t recordsEnd = layout.records.back() + lastRecord.RecSize() - start;
  std::vector<uint64_t> landed;
  for (uint64_t n = 0; n < imageSize; ++n) {
    const bool sampled = test::ModelSettingFromEnvironment("KRILL_WAL_TEAR_SWEEP", 0) != 0 || n < 20 ||
                         n % 509 == 0 || n == imageSize - 1;
    if (sampled) landed.push_back(n);
  }
  for (uint64_t n : landed) {
    SCOPED_TRACE(std::to_string(n) + " bytes of the final write landed");
    test::PutDirectoryImage(dir.Path(), pristine);
    std::string torn = bytes;
    std::fill(torn.begin() + int64_t(start + n), torn.end(), '\0');
    test::WriteRawFile(dir.File(segment(finalSegment)), torn);
    for (int open = 0; open < 2; ++open) {
      Status s = openAndCheck(dir.Path(), n >= recordsEnd ? whole : synced);
      ASSERT_TRUE(s.IsOK()) << "open " << open << ": " << s.String();
    }
  }
}

// A synced kvstore whose log is gone: refused, and no log directory or segment made.
TEST_F(LogDamage, ARefusedOpenMakesNoLog) {
  Documents synced;
  write(dir.Path(), 0, 5, synced);
  ASSERT_FALSE(HasFatalFailure());
  {
    Krill krill(config(dir.Path()));
    ASSERT_TRUE(krill.Open().IsOK());
    ASSERT_TRUE(krill.Sync().IsOK());
    for (int i = 5; i < 8; ++i) ASSERT_TRUE(test::commitOne(krill, 0, "k" + std::to_string(1000 + i), "v").IsOK());
    ASSERT_TRUE(krill.Sync().IsOK());
  }
  const auto pristine = test::DirectoryImage(dir.Path());
  for (bool wholeDirectory : {false, true}) {
    SCOPED_TRACE(wholeDirectory ? "wal/ removed" : "every segment removed");
    test::PutDirectoryImage(dir.Path(), pristine);
    removeLog(wholeDirectory);
    expectRefused("log gone");
  }
}

// Batches on kvstores 0 and 1, each made durable in the log alone (no Sync: the trees
// never persisted any of them), then a crash. A log whose every segment, or whose
// directory, is then removed loses all of them, although the instance's configuration
// shows the log existed: refused, every file as it was. Intact, the log gives them all.
TEST_F(LogDamage, ALogGoneBeforeTheFirstSyncIsRefused) {
  std::map<uint16_t, Documents> synced;
  for (int i = 0; i < 6; ++i) synced[uint16_t(i % 2)]["k" + std::to_string(1000 + i)] = "value " + std::to_string(i);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child ends without closing anything, as a crash does; no gtest assertions here.
    Krill krill(config(dir.Path()));
    if (!krill.Open().IsOK()) _exit(3);
    for (int i = 0; i < 6; ++i) {
      const uint16_t id = uint16_t(i % 2);
      const std::string key = "k" + std::to_string(1000 + i);
      if (!test::commitOne(krill, id, key, synced[id][key]).IsOK()) _exit(3);
      if (!krill.SyncCommitBatches(false).IsOK()) _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto pristine = test::DirectoryImage(dir.Path());
  ASSERT_TRUE(pristine.contains("config.json"));

  for (bool wholeDirectory : {false, true}) {
    test::PutDirectoryImage(dir.Path(), pristine);
    removeLog(wholeDirectory);
    expectRefused(wholeDirectory ? "wal/ removed" : "every segment removed");
  }
  test::PutDirectoryImage(dir.Path(), pristine);
  ASSERT_TRUE(openAndCheck(dir.Path(), synced[0]).IsOK());

  // A fresh directory, and one whose kvstores were created and never written, open as
  // they always did, again and again.
  TempDir fresh;
  for (int open = 0; open < 3; ++open) {
    Krill krill(config(fresh.Path()));
    ASSERT_TRUE(krill.Open().IsOK()) << open;
    if (open == 0) {
      ASSERT_TRUE(krill.CreateKVStore(2, 1).IsOK());
    }
    EXPECT_TRUE(krill.KVStoreExists(2));
  }
}

// Batches synced to the log one by one until the writer has begun an empty third
// segment, which it does only once the second reached its limit. The second segment,
// the last holding log, emptied or cut short afterwards has lost batches: refused, every
// file as it was (the empty segment after it stays too). Intact, the log gives them all.
TEST_F(LogDamage, AShortSegmentBeforeTheWritersEmptyNextOneIsRefused) {
  Documents synced;
  {
    Krill krill(config(dir.Path()));
    ASSERT_TRUE(krill.Open().IsOK());
    for (int i = 0; !(fs::exists(dir.File(segment(3))) && fs::file_size(dir.File(segment(3))) == 0); ++i) {
      ASSERT_LT(i, 500) << "the writer never began an empty third segment";
      const std::string key = "k" + std::to_string(1000 + i);
      const std::string value = "value " + std::to_string(i) + std::string(size_t(300 + i * 53 % 700), 'v');
      ASSERT_TRUE(test::commitOne(krill, 0, key, value).IsOK());
      ASSERT_TRUE(krill.SyncCommitBatches(false).IsOK());
      synced[key] = value;
    }
  }
  const auto pristine = test::DirectoryImage(dir.Path());
  ASSERT_EQ(segmentIds(pristine, false), (std::vector<uint32_t>{1, 2, 3}));
  const std::string second = pristine.at(segment(2));
  ASSERT_GT(second.size(), 4096u);
  for (size_t cut : {size_t(0), size_t(4096), second.size() - 4096}) {
    test::PutDirectoryImage(dir.Path(), pristine);
    test::WriteRawFile(dir.File(segment(2)), second.substr(0, cut));
    expectRefused(segment(2) + " cut at " + std::to_string(cut));
  }
  test::PutDirectoryImage(dir.Path(), pristine);
  ASSERT_TRUE(openAndCheck(dir.Path(), synced).IsOK());
}

}  // namespace
}  // namespace krill
