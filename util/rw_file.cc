// Checksummed whole files (every "config.json" and "state.<n>" file).
//
// A file whose readers reject a torn one (a configuration file, written once at a first
// open and checked at every later one) is written atomically: whole under a temporary
// "<name>.tmp" in the same directory, then renamed over the name. Numbered state files
// are written in place: their loading already skips a torn newest file.
//
// A file written with a checksum is its content followed by a 12-byte trailer:
//
//   offset  size  content
//   0       L     the content
//   L       4     crc32c of the content, seed 0, unsigned 32-bit little-endian
//   L + 4   8     the magic, the ASCII bytes "MUSKCEGC"
//
// A file has a trailer when it is at least 12 bytes long and ends with the magic;
// anything else is read as plain content (or, when verifying, as Corruption).

#include "util/rw_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/crc32c.h"
#include "util/descriptor_relief.h"
#include "util/file_impl.h"

namespace krill {

namespace {

constexpr size_t magicSize = 8;
constexpr size_t trailerSize = 4 + magicSize;
static_assert(sizeof(CHECKSUM) == magicSize + 1);

uint32_t contentCrc(const char* data, size_t n) {
  return crc32c(reinterpret_cast<const unsigned char*>(data), n, 0);
}

std::string trailerFor(const std::string& data) {
  uint32_t crc = contentCrc(data.data(), data.size());
  std::string trailer(trailerSize, '\0');
  for (int i = 0; i < 4; i++) trailer[i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  memcpy(trailer.data() + 4, CHECKSUM, magicSize);
  return trailer;
}

std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool pathExists(const std::string& path) {
  // lstat: a dangling symbolic link still counts as something this call did not create.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Writes, syncs and closes the whole file; the directory entry is left to the caller.
Status writeAndSync(const FileConstructorFunc& fileConstructor, const std::string& path, const std::string& data,
                    bool checksum, int flags) {
  std::unique_ptr<File> file = fileConstructor(path);
  // Truncate: overwriting a longer file must not leave its tail behind.
  Status s = DescriptorRelief::Open(*file, flags | File::OpenFlag::Truncate);
  bool opened = s.IsOK();
  if (s.IsOK()) s = file->Write(0, data.data(), data.size());
  if (s.IsOK() && checksum) {
    std::string trailer = trailerFor(data);
    s = file->Write(static_cast<int64_t>(data.size()), trailer.data(), trailer.size());
  }
  if (s.IsOK()) s = file->Sync();
  if (opened) file->Close();
  return s;
}

}  // namespace

Status WriteFile(const FileConstructorFunc& fileConstructor, const std::string& path, const std::string& data,
                 bool checksum, int flags, WriteMode mode) {
  // Whatever was at the path before this call is never removed, whatever happens.
  bool existed = pathExists(path);
  Status s;
  if (mode == WriteMode::InPlace) {
    s = writeAndSync(fileConstructor, path, data, checksum, flags);
  } else {
    // The temporary is this call's own, whatever a crash left under its name before.
    std::string temp = TempPathFor(path);
    s = writeAndSync(fileConstructor, temp, data, checksum, flags);
    if (s.IsOK() && rename(temp.c_str(), path.c_str()) != 0) {
      s = fileErrorStatus(temp, "Unable to rename file to " + path, -1, -1, errno);
    }
    if (!s.IsOK() && pathExists(temp)) unlink(temp.c_str());
  }
  // The content is durable only once the new directory entry is too (a rename changes
  // the entry even when the name was in use).
  if (s.IsOK() && (!existed || mode == WriteMode::Atomic)) s = SyncDir(parentDir(path));
  if (!s.IsOK() && !existed && pathExists(path)) unlink(path.c_str());
  return s;
}

std::string TempPathFor(const std::string& path) { return path + ".tmp"; }

void RemoveTempFile(const std::string& path) {
  std::string temp = TempPathFor(path);
  if (pathExists(temp)) unlink(temp.c_str());
}

std::pair<Status, std::string> ReadFile(const FileConstructorFunc& fileConstructor, const std::string& path,
                                        bool verify) {
  std::unique_ptr<File> file = fileConstructor(path);
  Status s = DescriptorRelief::Open(*file, File::OpenFlag::ReadOnly);
  if (!s.IsOK()) return {s, std::string()};
  size_t size = 0;
  s = file->Size(&size);
  std::string image;
  if (s.IsOK()) {
    image.resize(size);
    // One request for the whole file; a short read is the error "EOF".
    s = file->Read(0, size, image.data(), nullptr);
  }
  file->Close();
  if (!s.IsOK()) return {s, std::string()};

  auto [hasTrailer, storedCrc] = fileHasChecksum(image);
  size_t contentSize = hasTrailer ? image.size() - trailerSize : image.size();
  if (verify) {
    if (!hasTrailer) return {Status(Status::Corruption, "File '" + path + "' has no checksum."), std::string()};
    if (storedCrc != contentCrc(image.data(), contentSize)) {
      return {Status(Status::Corruption, "File '" + path + "' crc mismatch"), std::string()};
    }
  }
  image.resize(contentSize);
  return {Status(), std::move(image)};
}

std::pair<bool, uint32_t> fileHasChecksum(const std::string& image) {
  if (image.size() < trailerSize) return {false, 0};
  const char* trailer = image.data() + image.size() - trailerSize;
  if (memcmp(trailer + 4, CHECKSUM, magicSize) != 0) return {false, 0};
  uint32_t crc = 0;
  for (int i = 0; i < 4; i++) crc |= static_cast<uint32_t>(static_cast<unsigned char>(trailer[i])) << (8 * i);
  return {true, crc};
}

}  // namespace krill
