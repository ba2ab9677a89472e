/*
 * Tests WriteFile and ReadFile, which store content optionally followed by a 12-byte trailer: the
 * content's crc32c as four little-endian bytes, then an eight-byte magic. Files are opened through
 * a FileConstructorFunc, so tests can swap in FaultFileConstructor or use CrashAtTornWrite to stop
 * mid-write. FaultFileConstructor's FaultInjector fails or tears the nth open, write or sync and
 * counts calls. In-place mode writes the path directly, while atomic mode writes TempPathFor(path)
 * and renames it over the path. The tests check that failures leave no new file behind and that
 * damaged files are rejected or read raw.
 */
#include "util/rw_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/crash.h"
#include "support/fault_file.h"
#include "support/temp_dir.h"
#include "util/file_impl.h"
#include "support/raw_file.h"

namespace krill {
namespace {

using OF = File::OpenFlag;
using Op = test::FaultInjector::Op;
// Create plus ReadWrite, the flags every write in these tests uses.
constexpr int kFlags = OF::Create | OF::ReadWrite;

class RwFileTest : public ::testing::Test {
 protected:
  // access with F_OK is true for any kind of entry, directories included.
  static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  test::TempDir dir;
  // The real file constructor, used wherever no fault is injected.
  FileConstructorFunc basic = DefaultFileConstructor;
};

TEST_F(RwFileTest, TrailerLayout) {
  std::string path = dir.File("state.1");
  // Three content bytes, the four-byte crc and the eight-byte magic give the 15-byte file checked
  // below.
  ASSERT_TRUE(WriteFile(basic, path, "abc", true, kFlags).IsOK());
  // crc32c("abc") is 0x364b3fb7, stored little-endian.
  EXPECT_EQ(test::ReadRawFile(path), std::string("abc\xb7\x3f\x4b\x36MUSKCEGC", 15));
  auto [s, content] = ReadFile(basic, path, true);
  EXPECT_TRUE(s.IsOK()) << s;
  EXPECT_EQ(content, "abc");
  // fileHasChecksum reports whether a trailer is present and the crc stored in it.
  EXPECT_EQ(fileHasChecksum(test::ReadRawFile(path)), std::make_pair(true, 0x364b3fb7u));

  ASSERT_TRUE(WriteFile(basic, dir.File("plain"), "abc", false, kFlags).IsOK());
  EXPECT_EQ(test::ReadRawFile(dir.File("plain")), "abc");
}

TEST_F(RwFileTest, EmptyContent) {
  std::string path = dir.File("empty");
  ASSERT_TRUE(WriteFile(basic, path, "", true, kFlags).IsOK());
  // Empty content still gets the full trailer: 4 crc bytes plus 8 magic bytes.
  EXPECT_EQ(test::ReadRawFile(path).size(), 12u);
  auto [s, content] = ReadFile(basic, path, true);
  EXPECT_TRUE(s.IsOK()) << s;
  EXPECT_EQ(content, "");
}

TEST_F(RwFileTest, ReadDamagedFiles) {
  const std::string good = std::string("abc\xb7\x3f\x4b\x36MUSKCEGC", 15);
  // Toggles the low bit of one byte to damage a copy of the image.
  auto flip = [](std::string image, size_t at) {
    image[at] ^= 0x01;
    return image;
  };
  struct Case {
    const char* name;
    std::string image;
    const char* verifyError;  // suffix after "File '<path>'", null for OK
    std::string unverified;   // what a read without verify returns
  };
  // Eleven bytes ending in the magic text are still too short for a 12-byte trailer. Flipping byte
  // 1 turns b into c, and flipping byte 4 damages the stored crc but leaves the content. Flipping
  // byte 14 breaks the magic, so the whole image reads as plain content.
  const Case cases[] = {
      {"intact", good, nullptr, "abc"},
      {"too short for a trailer", "xyzMUSKCEGC", "' has no checksum.", "xyzMUSKCEGC"},
      {"no magic", "just some plain text", "' has no checksum.", "just some plain text"},
      {"empty", "", "' has no checksum.", ""},
      {"flipped content byte", flip(good, 1), "' crc mismatch", "acc"},
      {"flipped checksum byte", flip(good, 4), "' crc mismatch", "abc"},
      {"flipped magic byte", flip(good, 14), "' has no checksum.", flip(good, 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("f");
    test::WriteRawFile(path, c.image);
    auto [s, content] = ReadFile(basic, path, true);
    if (c.verifyError == nullptr) {
      EXPECT_TRUE(s.IsOK()) << s;
      EXPECT_EQ(content, c.unverified);
    } else {
      // A failed check returns Corruption and no content at all.
      EXPECT_EQ(s.ErrorCode(), Status::Corruption);
      EXPECT_EQ(s.Message(), "File '" + path + c.verifyError);
      EXPECT_EQ(content, "");
    }
    // Without verification, a recognised trailer is stripped without checking its crc, and a file
    // with no trailer is returned whole.
    auto [plainStatus, plainContent] = ReadFile(basic, path, false);
    EXPECT_TRUE(plainStatus.IsOK()) << plainStatus;
    EXPECT_EQ(plainContent, c.unverified);
    EXPECT_EQ(test::ReadRawFile(path), c.image);  // reading never changes the file
  }
}

TEST_F(RwFileTest, ReadFailures) {
  std::string missing = dir.File("missing");
  auto [s, content] = ReadFile(basic, missing, true);
  // The message is the path, then the open failure with the system's error text.
  EXPECT_EQ(s.Message(), missing + ": Unable to open file err=No such file or directory");

  std::string path = dir.File("f");
  test::WriteRawFile(path, "some content");
  auto injector = std::make_shared<test::FaultInjector>();
  // Fails the first read, so the error path after a successful open is exercised.
  injector->FailNth(Op::Read, 1);
  auto [readStatus, readContent] = ReadFile(test::FaultFileConstructor(injector), path, false);
  EXPECT_EQ(readStatus.Message(), "injected fault");
  EXPECT_EQ(readContent, "");
  EXPECT_EQ(injector->Calls(Op::Close), 1);  // closed on the failure path too
}

// Whatever step fails, a file this call created is gone afterwards, in either mode.
TEST_F(RwFileTest, FailedWriteLeavesNoFile) {
  struct Case {
    const char* name;
    void (*arm)(test::FaultInjector&);
  };
  // Content and trailer go out as separate writes, so write 1 is the content and write 2 the
  // trailer. A torn write also reports the injected fault.
  const Case cases[] = {
      {"open", [](test::FaultInjector& f) { f.FailNth(Op::Open, 1); }},
      {"content write", [](test::FaultInjector& f) { f.FailNth(Op::Write, 1); }},
      {"torn content write", [](test::FaultInjector& f) { f.TearNthWrite(1); }},
      {"trailer write", [](test::FaultInjector& f) { f.FailNth(Op::Write, 2); }},
      {"torn trailer write", [](test::FaultInjector& f) { f.TearNthWrite(2); }},
      {"sync", [](test::FaultInjector& f) { f.FailNth(Op::Sync, 1); }},
  };
  for (WriteMode mode : {WriteMode::InPlace, WriteMode::Atomic}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == WriteMode::Atomic ? ", atomic" : ", in place"));
      auto injector = std::make_shared<test::FaultInjector>();
      c.arm(*injector);
      std::string path = dir.File("config.json");
      Status s = WriteFile(test::FaultFileConstructor(injector), path, std::string(1000, 'j'), true, kFlags, mode);
      EXPECT_EQ(s.Message(), "injected fault");
      EXPECT_FALSE(exists(path));
      // In atomic mode the temporary must be removed too, not only the final path.
      EXPECT_FALSE(exists(TempPathFor(path)));
    }
  }
}

// A crash part-way through an atomic write leaves no file at the path (at most the
// temporary), where an in-place write leaves a torn file that a checked read rejects.
TEST_F(RwFileTest, CrashDuringAWrite) {
  struct Case {
    const char* name;
    WriteMode mode;
    int tornWrite;   // 1 the content, 2 the trailer
    bool tornFileLeft;
  };
  const Case cases[] = {
      {"in place, content", WriteMode::InPlace, 1, true},
      {"in place, trailer", WriteMode::InPlace, 2, true},
      {"atomic, content", WriteMode::Atomic, 1, false},
      {"atomic, trailer", WriteMode::Atomic, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir caseDir;
    std::string path = caseDir.File("config.json");
    ASSERT_TRUE(test::CrashAtTornWrite(path, c.tornWrite, [&](const FileConstructorFunc& files) {
      WriteFile(files, path, std::string(1000, 'j'), true, kFlags, c.mode);
    }));
    // An atomic write never renames an unfinished temporary, so the path only appears after an
    // in-place crash.
    EXPECT_EQ(exists(path), c.tornFileLeft);
    if (c.tornFileLeft) {
      // A torn in-place file fails a checked read, whether the content or the trailer was cut.
      EXPECT_FALSE(ReadFile(basic, path, true).first.IsOK());
    }
  }
}

TEST_F(RwFileTest, AtomicWriteOverALeftoverTemporary) {
  std::string path = dir.File("config.json");
  // The leftover is longer than the new image, so reusing it without truncation would leave stray
  // bytes after the trailer.
  test::WriteRawFile(TempPathFor(path), std::string(100, 'x'));  // longer than the new file
  auto injector = std::make_shared<test::FaultInjector>();
  ASSERT_TRUE(WriteFile(test::FaultFileConstructor(injector), path, "abc", true, kFlags, WriteMode::Atomic).IsOK());
  EXPECT_EQ(test::ReadRawFile(path), std::string("abc\xb7\x3f\x4b\x36MUSKCEGC", 15));
  EXPECT_FALSE(exists(TempPathFor(path)));
  // Writing over a leftover temporary costs no extra writes or syncs.
  EXPECT_EQ(injector->Calls(Op::Write), 2);
  EXPECT_EQ(injector->Calls(Op::Sync), 1);
}

TEST_F(RwFileTest, AtomicWriteThatCannotRenameLeavesNothing) {
  // A non-empty directory under the final name: the rename fails.
  std::string path = dir.File("config.json");
  // rename cannot replace a non-empty directory, so only the final rename step fails.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  test::WriteRawFile(path + "/inside", "keep me");
  Status s = WriteFile(basic, path, "abc", true, kFlags, WriteMode::Atomic);
  EXPECT_EQ(s.ErrorCode(), Status::IOError);
  // rfind with position 0 is a prefix check; the system's error text follows err=.
  EXPECT_EQ(s.Message().rfind(TempPathFor(path) + ": Unable to rename file to " + path + " err=", 0), 0u) << s;
  // The failed rename still removes the temporary.
  EXPECT_FALSE(exists(TempPathFor(path)));
  EXPECT_EQ(test::ReadRawFile(path + "/inside"), "keep me");
}

TEST_F(RwFileTest, RemoveTempFile) {
  std::string path = dir.File("config.json");
  test::WriteRawFile(path, "kept");
  test::WriteRawFile(TempPathFor(path), "torn");
  // Removes only the temporary; the file at the path is untouched.
  RemoveTempFile(path);
  EXPECT_FALSE(exists(TempPathFor(path)));
  EXPECT_EQ(test::ReadRawFile(path), "kept");
  // With no temporary left, a second call changes nothing.
  RemoveTempFile(path);  // none left: nothing to do
  EXPECT_FALSE(exists(TempPathFor(path)));
}

TEST_F(RwFileTest, FailedWriteKeepsWhatExistedBefore) {
  std::string path = dir.File("existing");
  test::WriteRawFile(path, "old");
  auto injector = std::make_shared<test::FaultInjector>();
  injector->FailNth(Op::Sync, 1);
  // The file existed before the call, so a failed write does not delete it, unlike the new files
  // in FailedWriteLeavesNoFile.
  EXPECT_FALSE(WriteFile(test::FaultFileConstructor(injector), path, "new", true, kFlags).IsOK());
  EXPECT_TRUE(exists(path));

  // A directory in the way: the open fails and the directory and its contents stay.
  std::string sub = dir.File("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  test::WriteRawFile(sub + "/inside", "keep me");
  // Opening a directory as a file fails before anything is written.
  Status s = WriteFile(basic, sub, "abc", true, kFlags);
  EXPECT_EQ(s.Message(), sub + ": Unable to open file err=Is a directory");
  EXPECT_EQ(test::ReadRawFile(sub + "/inside"), "keep me");
}

TEST_F(RwFileTest, MissingDirectory) {
  std::string path = dir.File("nodir/config.json");
  Status s = WriteFile(basic, path, "abc", true, kFlags);
  EXPECT_EQ(s.ErrorCode(), Status::IOError);
  EXPECT_EQ(s.Message(), path + ": Unable to open file err=No such file or directory");
  // WriteFile does not create missing parent directories.
  EXPECT_FALSE(exists(dir.File("nodir")));
}

TEST_F(RwFileTest, OverwriteLeavesNoStaleTail) {
  std::string path = dir.File("f");
  test::WriteRawFile(path, std::string(100, 'x'));
  // The existing 100 bytes are cut back, so the file ends right after the new trailer.
  ASSERT_TRUE(WriteFile(basic, path, "abc", true, kFlags).IsOK());
  EXPECT_EQ(test::ReadRawFile(path), std::string("abc\xb7\x3f\x4b\x36MUSKCEGC", 15));
  auto [s, content] = ReadFile(basic, path, true);
  EXPECT_TRUE(s.IsOK()) << s;
  EXPECT_EQ(content, "abc");
}

TEST_F(RwFileTest, WriteIssuesTwoWritesAndOneSync) {
  auto injector = std::make_shared<test::FaultInjector>();
  ASSERT_TRUE(WriteFile(test::FaultFileConstructor(injector), dir.File("f"), "abc", true, kFlags).IsOK());
  // Each call makes one write for the content, one for the trailer, one sync and one close.
  EXPECT_EQ(injector->Calls(Op::Write), 2);
  EXPECT_EQ(injector->Calls(Op::Sync), 1);
  EXPECT_EQ(injector->Calls(Op::Close), 1);
}

TEST(FileHasChecksumTest, Images) {
  EXPECT_EQ(fileHasChecksum(""), std::make_pair(false, 0u));
  EXPECT_EQ(fileHasChecksum("xyzMUSKCEGC"), std::make_pair(false, 0u));
  // The crc is read little-endian from the four bytes before the magic: 01 02 03 04 gives
  // 0x04030201.
  EXPECT_EQ(fileHasChecksum(std::string("\x01\x02\x03\x04MUSKCEGC", 12)), std::make_pair(true, 0x04030201u));
  // A different last magic byte means no trailer, and the crc is reported as 0.
  EXPECT_EQ(fileHasChecksum(std::string("\x01\x02\x03\x04MUSKCEGD", 12)), std::make_pair(false, 0u));
}

}  // namespace
}  // namespace krill
