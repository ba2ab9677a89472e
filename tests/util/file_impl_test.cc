/*
 * Tests BasicFile, the POSIX-backed File, together with the free helpers fileErrorStatus,
 * DestroyFile, SyncDir and DefaultFileConstructor. Most tests write a file with
 * test::WriteRawFile, open a BasicFile on it with OpenFlag bits, and compare the exact Status
 * text. That text is the path, a fixed phrase, the system error string after err=, and offset and
 * len for data calls. Open must come before data calls; a second Open throws; Close frees the
 * descriptor so Open can follow again; and a mapping must be undone by Munmap before the file is
 * mapped again.
 */
#include "util/file_impl.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/temp_dir.h"
#include "support/raw_file.h"

namespace krill {
namespace {

using OF = File::OpenFlag;

// Gives each test its own TempDir. writeRaw puts content at a named path in it and returns that
// path.
class FileImplTest : public ::testing::Test {
 protected:
  std::string writeRaw(const std::string& name, const std::string& content) {
    std::string path = dir.File(name);
    test::WriteRawFile(path, content);
    return path;
  }
  static bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
  }

  test::TempDir dir;
};

TEST_F(FileImplTest, OpenFlags) {
  struct Case {
    const char* name;
    int flags;
    bool fileExists;
    int wantCode;         // 0 for OK
    const char* wantText;  // the whole message, or its suffix for system errors
  };
  // The cases show the order of checks: the access mode first, then Direct, then NoAtime. Each of
  // these is rejected as Invalid with a fixed message that has no path. Failures from the system
  // come back as IOError, with the path in front of the strerror text.
  const Case cases[] = {
      {"no access mode", OF::Create, false, Status::Invalid, "Unknown open flag."},
      {"read+write bits", OF::ReadOnly | OF::ReadWrite, true, Status::Invalid, "Unknown open flag."},
      {"all access bits", 7, true, Status::Invalid, "Unknown open flag."},
      {"mode checked first", OF::ReadOnly | OF::WriteOnly | OF::Direct, true, Status::Invalid,
       "Unknown open flag."},
      {"direct", OF::ReadOnly | OF::Direct, true, Status::Invalid, "Direct IO unsupported."},
      {"direct before noatime", OF::ReadOnly | OF::Direct | OF::NoAtime, true, Status::Invalid,
       "Direct IO unsupported."},
      {"noatime", OF::ReadOnly | OF::NoAtime, true, Status::Invalid, "No Access time unsupported."},
      {"missing without create", OF::ReadOnly, false, Status::IOError,
       ": Unable to open file err=No such file or directory"},
      {"exclusive on existing", OF::ReadWrite | OF::Create | OF::Exclusive, true, Status::IOError,
       ": Unable to open file err=File exists"},
      {"create", OF::ReadWrite | OF::Create, false, 0, ""},
      {"exclusive create", OF::WriteOnly | OF::Create | OF::Exclusive, false, 0, ""},
      {"read only", OF::ReadOnly, true, 0, ""},
      {"sync flags", OF::ReadWrite | OF::Sync | OF::DSync, true, 0, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file (f0, f1, ...), so a file created by one case cannot make a later
    // case's file exist.
    std::string name = "f";
    name += std::to_string(i++);
    std::string path = dir.File(name);
    if (c.fileExists) writeRaw(name, "content");
    BasicFile file(path);
    Status s = file.Open(c.flags);
    EXPECT_EQ(s.ErrorCode(), c.wantCode) << s;
    // Invalid messages are compared whole; system errors are compared as the path followed by the
    // expected suffix.
    if (c.wantCode == Status::Invalid) {
      EXPECT_EQ(s.Message(), c.wantText);
    } else if (c.wantCode != 0) {
      EXPECT_EQ(s.Message(), path + c.wantText);
    } else {
      // A successful open must leave the file on disk, including the create cases that started
      // without one.
      EXPECT_TRUE(::access(path.c_str(), F_OK) == 0);
      EXPECT_TRUE(file.Close().IsOK());
    }
  }
}

// Checks that the flags change what the system does, not only that Open accepts them: Truncate
// empties the file, Append ignores the write offset, and a read-only descriptor refuses writes
// with EBADF.
TEST_F(FileImplTest, OpenFlagsReachTheSystem) {
  std::string path = writeRaw("f", "0123456789");
  {
    BasicFile file(path);
    ASSERT_TRUE(file.Open(OF::ReadWrite | OF::Truncate).IsOK());
    // size starts at 1, so the check below proves that Size wrote 0.
    size_t size = 1;
    ASSERT_TRUE(file.Size(&size).IsOK());
    EXPECT_EQ(size, 0u);
  }
  writeRaw("f", "xyz");
  {
    BasicFile file(path);
    ASSERT_TRUE(file.Open(OF::WriteOnly | OF::Append).IsOK());
    // Under Append the offset 0 is ignored, and the bytes land after the existing "xyz".
    ASSERT_TRUE(file.Write(0, "abc", 3).IsOK());
    EXPECT_EQ(test::ReadRawFile(path), "xyzabc");
    char byte;
    EXPECT_EQ(file.Read(0, 1, &byte, nullptr).ErrorCode(), Status::IOError);  // write-only
  }
  {
    BasicFile file(path);
    ASSERT_TRUE(file.Open(OF::ReadOnly).IsOK());
    Status s = file.Write(0, "q", 1);
    EXPECT_EQ(s.Message(), path + ": Unable to write to the file err=Bad file descriptor offset:0 len:1");
  }
  struct stat st;
  // The file must not exist yet, so the mode checked later comes from this Open's create.
  ASSERT_EQ(stat(dir.File("created").c_str(), &st), -1);
  {
    // With umask 022, a requested mode of 0666 or 0644 ends up as 0644, so an exact 0644 also
    // shows that no execute bits were requested. The old umask is restored right after.
    mode_t old = umask(022);
    BasicFile file(dir.File("created"));
    ASSERT_TRUE(file.Open(OF::ReadWrite | OF::Create).IsOK());
    umask(old);
  }
  ASSERT_EQ(stat(dir.File("created").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Open on an open file throws std::logic_error naming the path instead of returning a Status.
// After Close, the same object can be opened and read again.
TEST_F(FileImplTest, OpenTwiceThrowsAndReopenAfterClose) {
  std::string path = writeRaw("f", "abc");
  BasicFile file(path);
  ASSERT_TRUE(file.Open(OF::ReadOnly).IsOK());
  try {
    file.Open(OF::ReadOnly);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), path + ": already open");
  }
  ASSERT_TRUE(file.Close().IsOK());
  // A second close must not close a descriptor number that another file may now own.
  EXPECT_EQ(file.Close().Message(), path + ": Unable to close file err=Bad file descriptor");
  ASSERT_TRUE(file.Open(OF::ReadOnly).IsOK());
  char out[3];
  ASSERT_TRUE(file.Read(0, 3, out, nullptr).IsOK());
  EXPECT_EQ(std::string(out, 3), "abc");
}

// Read has two end-of-file behaviours. With a count pointer, a short read is OK and reports its
// count. Without one, any shortfall is an IOError whose offset is where reading stopped and whose
// len is the request. For example, 100 bytes at 90 gets 10, so the error says offset:100 (90 + 10)
// and len:100. Zero-length reads are OK anywhere, even at 500.
TEST_F(FileImplTest, ReadsAtAndPastEnd) {
  std::string path = writeRaw("f", std::string(100, 'r'));
  BasicFile file(path);
  ASSERT_TRUE(file.Open(OF::ReadOnly).IsOK());
  struct Case {
    int64_t offset;
    size_t n;
    size_t wantRead;   // with the read-count pointer
    const char* eof;   // without it: the error text after the path, or null for OK
  };
  const Case cases[] = {
      {0, 100, 100, nullptr},
      {0, 50, 50, nullptr},
      {90, 10, 10, nullptr},
      {90, 100, 10, ": EOF offset:100 len:100"},
      {100, 10, 0, ": EOF offset:100 len:10"},
      {200, 10, 0, ": EOF offset:200 len:10"},
      {100, 0, 0, nullptr},
      {500, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " n " << c.n);
    std::string out(c.n, '\0');
    // nread starts at a sentinel, so each case proves Read overwrote it, also when the count is 0.
    size_t nread = 12345;
    Status s = file.Read(c.offset, c.n, out.data(), &nread);
    EXPECT_TRUE(s.IsOK()) << s;
    EXPECT_EQ(nread, c.wantRead);
    EXPECT_EQ(out.substr(0, nread), std::string(nread, 'r'));

    // A stale errno from some earlier call must not leak into the EOF error.
    errno = EMFILE;
    s = file.Read(c.offset, c.n, out.data(), nullptr);
    if (c.eof == nullptr) {
      EXPECT_TRUE(s.IsOK()) << s;
    } else {
      EXPECT_EQ(s.ErrorCode(), Status::IOError);
      EXPECT_EQ(s.Message(), path + c.eof);
    }
  }
}

// Writing at 8 after 5 bytes leaves a three-byte hole that reads back as zeros. The zero-length
// write with null data changes nothing, so the size is 8 + 3 = 11.
TEST_F(FileImplTest, WriteAtOffsetsAndSize) {
  std::string path = dir.File("f");
  BasicFile file(path);
  size_t size = 0;
  // Before the file exists and while it is closed, Size goes through the path, so here it fails
  // with ENOENT.
  EXPECT_EQ(file.Size(&size).Message(), path + ": Unable to fetch file size err=No such file or directory");
  ASSERT_TRUE(file.Open(OF::ReadWrite | OF::Create).IsOK());
  ASSERT_TRUE(file.Write(0, "hello", 5).IsOK());
  ASSERT_TRUE(file.Write(8, "end", 3).IsOK());
  ASSERT_TRUE(file.Write(3, nullptr, 0).IsOK());
  ASSERT_TRUE(file.Sync().IsOK());
  ASSERT_TRUE(file.Size(&size).IsOK());
  EXPECT_EQ(size, 11u);
  ASSERT_TRUE(file.Close().IsOK());
  size = 0;
  ASSERT_TRUE(file.Size(&size).IsOK());  // through the path when closed
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(test::ReadRawFile(path), std::string("hello\0\0\0end", 11));
  EXPECT_EQ(file.GetBlockSize(), 1u);
}

TEST_F(FileImplTest, Destroy) {
  std::string path = writeRaw("f", "abc");
  BasicFile file(path);
  ASSERT_TRUE(file.Open(OF::ReadOnly).IsOK());
  // Destroy removes the file by path even while it is open. A second Destroy fails, and its
  // message carries offset:0 len:0 after the error text.
  ASSERT_TRUE(file.Destroy().IsOK());
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  Status s = file.Destroy();
  EXPECT_EQ(s.ErrorCode(), Status::IOError);
  EXPECT_EQ(s.Message(), path + ": Unable to destroy file err=No such file or directory offset:0 len:0");

  std::string other = writeRaw("g", "x");
  // DestroyFile does the same without a BasicFile object and gives the same message on a repeat.
  ASSERT_TRUE(DestroyFile(other).IsOK());
  EXPECT_EQ(DestroyFile(other).Message(),
            other + ": Unable to destroy file err=No such file or directory offset:0 len:0");
}

// fileErrorStatus adds err= with the strerror text only when the error passed in is non-zero. It
// adds offset and len only when they are not -1. The EOF form is made by passing 0 as the error.
TEST(FileErrorStatusTest, Texts) {
  EXPECT_EQ(fileErrorStatus("/d/f", "Unable to sync file", -1, -1, EIO).String(),
            "IOError: /d/f: Unable to sync file err=Input/output error");
  EXPECT_EQ(fileErrorStatus("/d/f", "EOF", 7, 3, 0).String(), "IOError: /d/f: EOF offset:7 len:3");
  Status tooMany = fileErrorStatus("/d/f", "Unable to open file", -1, -1, EMFILE);
  // EMFILE gets its own code, TooManyOpenFiles, while the message keeps the usual form.
  EXPECT_EQ(tooMany.ErrorCode(), Status::TooManyOpenFiles);
  EXPECT_EQ(tooMany.Message(), "/d/f: Unable to open file err=Too many open files");
  // The whole system out of descriptors is the same shortage to the open-file cache.
  EXPECT_EQ(fileErrorStatus("/d/f", "Unable to open file", -1, -1, ENFILE).ErrorCode(), Status::TooManyOpenFiles);
  // Only the error passed in counts, never the thread's errno.
  errno = EMFILE;
  EXPECT_EQ(fileErrorStatus("/d/f", "x", -1, -1, 0).ErrorCode(), Status::IOError);
}

// Descriptor exhaustion must reach the caller as code 10. The limit is lowered in a
// child process so the test runner keeps its own; the child reports through its exit
// code: 0 when it saw the expected status, 1 otherwise.
TEST_F(FileImplTest, TooManyOpenFilesIsCode10) {
  std::string path = writeRaw("f", "abc");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BasicFile file(path);
    // A first virtual call before the limit drops: the sanitizers' type check needs a
    // descriptor the first time it meets a type.
    file.GetBlockSize();
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // A soft limit of 0 makes any further open fail with EMFILE. Lowering the soft limit needs no
    // privilege, and exit code 2 marks a failed setrlimit.
    limit.rlim_cur = 0;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    Status s = file.Open(OF::ReadOnly);
    bool expected = s.ErrorCode() == Status::TooManyOpenFiles &&
                    s.Message() == path + ": Unable to open file err=Too many open files";
    // _exit leaves the child without running the exit handlers it inherited from the test runner.
    _exit(expected ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  // A child killed by a signal fails here, so a crash is not read as an exit code.
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

// Mmap on a closed file fails, and Munmap with nothing mapped is OK. A second Mmap while mapped is
// refused with the EINVAL text. An empty file cannot be mapped, because mmap rejects a zero length
// with EINVAL.
TEST_F(FileImplTest, MmapAndMunmap) {
  std::string path = writeRaw("f", "mapped bytes");
  BasicFile file(path);
  char* first = nullptr;
  EXPECT_EQ(file.Mmap(&first).ErrorCode(), Status::IOError);  // not open
  EXPECT_TRUE(file.Munmap().IsOK());                           // nothing mapped
  ASSERT_TRUE(file.Open(OF::ReadOnly).IsOK());
  ASSERT_TRUE(file.Mmap(&first).IsOK());
  EXPECT_EQ(std::string(first, 12), "mapped bytes");
  char* second = nullptr;
  EXPECT_EQ(file.Mmap(&second).Message(), path + ": mmap still active. err=Invalid argument");
  ASSERT_TRUE(file.Munmap().IsOK());
  ASSERT_TRUE(file.Mmap(&second).IsOK());
  ASSERT_TRUE(file.Munmap().IsOK());

  BasicFile empty(writeRaw("empty", ""));
  ASSERT_TRUE(empty.Open(OF::ReadOnly).IsOK());
  Status s = empty.Mmap(&first);
  EXPECT_EQ(s.Message(), dir.File("empty") + ": Unable to mmap file. err=Invalid argument");
}

// mincore fails for an address range that is not mapped in the process, so success means the page
// at address is mapped. The address must be page-aligned, which holds for mmap results and for
// offsets in whole multiples of pageSize.
bool isMapped(const char* address) {
  unsigned char status;
  return mincore(const_cast<char*>(address), pageSize, &status) == 0;
}

// A file that grows while mapped must unmap only what was mapped: unmapping its new
// size would tear out whatever memory lies behind the mapping.
TEST_F(FileImplTest, MunmapAfterFileGrew) {
  std::string path = writeRaw("f", std::string(pageSize, 'a'));
  BasicFile file(path);
  ASSERT_TRUE(file.Open(OF::ReadWrite).IsOK());
  char* mapped = nullptr;
  ASSERT_TRUE(file.Mmap(&mapped).IsOK());

  // Make sure the page right behind the mapping is mapped: ours if it is free,
  // otherwise whatever the process already has there.
  char* neighbour = mapped + pageSize;
  // MAP_FIXED_NOREPLACE maps exactly at neighbour or fails if something is already there.
  void* guard = mmap(neighbour, pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                     -1, 0);
  bool ownGuard = guard == neighbour;
  if (!ownGuard && guard != MAP_FAILED) munmap(guard, pageSize);  // kernels without NOREPLACE
  ASSERT_TRUE(isMapped(neighbour));

  std::string more(16 * pageSize, 'b');
  // The file grows from 1 page to 17 pages while the mapping still covers 1 page. Munmap must
  // release only that 1 page, which the two checks below confirm.
  ASSERT_TRUE(file.Write(static_cast<int64_t>(pageSize), more.data(), more.size()).IsOK());
  ASSERT_TRUE(file.Munmap().IsOK());
  EXPECT_FALSE(isMapped(mapped));
  EXPECT_TRUE(isMapped(neighbour));
  if (ownGuard) munmap(neighbour, pageSize);
}

// CachedSize counts how many bytes of [offset, offset + len), clipped to the file, are resident.
// It works through a mapping of the file, which is why an empty file fails with the mmap message.
TEST_F(FileImplTest, CachedSize) {
  // Freshly written pages sit in the page cache.
  std::string path = writeRaw("f", std::string(3 * pageSize, 'c'));
  BasicFile file(path);
  ASSERT_TRUE(file.Open(OF::ReadOnly).IsOK());
  std::string all(3 * pageSize, '\0');
  ASSERT_TRUE(file.Read(0, all.size(), all.data(), nullptr).IsOK());
  struct Case {
    size_t offset;
    size_t len;
    size_t want;
  };
  // The window is clipped at the file end. For example, starting one page in and asking for 10
  // pages leaves 3 - 1 = 2 pages. An offset + len that overflows with SIZE_MAX is clipped, not
  // wrapped, and a zero length gives 0.
  const Case cases[] = {
      {100, 50, 50},
      {0, 3 * pageSize, 3 * pageSize},
      {pageSize - 10, 20, 20},                  // across a page boundary
      {pageSize, 10 * pageSize, 2 * pageSize},  // past the end
      {5 * pageSize, 100, 0},                   // beyond the file
      {0, SIZE_MAX, 3 * pageSize},              // end of range overflows
      {7, 0, 0},
  };
  for (const auto& c : cases) {
    size_t out = 99;
    ASSERT_TRUE(file.CachedSize(c.offset, c.len, out).IsOK());
    EXPECT_EQ(out, c.want) << "offset " << c.offset << " len " << c.len;
  }

  BasicFile empty(writeRaw("empty", ""));
  ASSERT_TRUE(empty.Open(OF::ReadOnly).IsOK());
  size_t out = 99;
  EXPECT_EQ(empty.CachedSize(0, 10, out).Message(), dir.File("empty") + ": Unable to mmap file. err=Invalid argument");
  // On failure out is reset to 0, not left at 99.
  EXPECT_EQ(out, 0u);
}

TEST_F(FileImplTest, SyncDir) {
  // SyncDir opens the path as a directory, so a missing path gives ENOENT and a plain file gives
  // ENOTDIR at open time.
  EXPECT_TRUE(SyncDir(dir.Path()).IsOK());
  std::string missing = dir.File("missing");
  EXPECT_EQ(SyncDir(missing).Message(), missing + ": Unable to open directory err=No such file or directory");
  std::string plain = writeRaw("plain", "x");
  EXPECT_EQ(SyncDir(plain).Message(), plain + ": Unable to open directory err=Not a directory");
}

TEST(DefaultFileConstructorTest, MakesClosedBasicFile) {
  // DefaultFileConstructor returns an unopened BasicFile for the exact path given. Opening it
  // under a missing directory is an IOError.
  auto file = DefaultFileConstructor("/nonexistent/path");
  auto* basic = dynamic_cast<BasicFile*>(file.get());
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic->GetPath(), "/nonexistent/path");
  EXPECT_EQ(file->Open(OF::ReadOnly).ErrorCode(), Status::IOError);
}

}  // namespace
}  // namespace krill
