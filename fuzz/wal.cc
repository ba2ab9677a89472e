// Arbitrary bytes as one or two log segment files, opened read-only and writable and
// iterated: the log must never crash and must end with OK or Corruption.
//
// Input: byte 0 picks the layout (bit 0: two segments; bit 1: also open writable),
// bytes 1-2 the split point between the segments, the rest is segment content.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "platform/io.h"
#include "wal/iterator.h"
#include "wal/wal.h"

namespace {

// One directory for the whole run, removed when the fuzzer exits.
struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/krill-fuzz-wal-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    path = tmpl;
  }
  ~ScratchDir() { qx::io::rmrf(path); }
  std::string path;
};

const std::string& scratchDir() {
  static const ScratchDir dir;
  return dir.path;
}

void writeSegment(const std::string& path, const uint8_t* data, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), std::streamsize(n));
}

void iterate(krill::WAL& wal) {
  krill::WALIterator it(&wal, krill::WALOffset{});
  std::vector<krill::Slice> pieces;
  size_t bytes = 0;
  for (; it.Valid(); it.Next()) {
    krill::WAL::walRecType type;
    it.GetRecord(type, pieces);
    for (int i = 0; i < it.GetNPieces(); i++) {
      // Touch every byte so that a slice outside the mapping is caught.
      for (size_t k = 0; k < pieces[size_t(i)].size; k++) bytes += uint8_t(pieces[size_t(i)].data[k]);
    }
  }
  const int code = it.GetStatus().ErrorCode();
  if (code != 0 && code != krill::Status::Corruption) abort();
  (void)bytes;
}

void run(bool readOnly) {
  static auto quiet = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  krill::WAL::WALConfig cfg;
  cfg.Path = scratchDir();
  cfg.ReadOnly = readOnly;
  cfg.ExternalSpdLogger = quiet;
  krill::WAL wal(cfg);
  krill::Status s = wal.Open();
  if (!s.IsOK()) {
    if (s.ErrorCode() != krill::Status::Corruption || readOnly) abort();
    return;
  }
  iterate(wal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool twoSegments = data[0] & 1;
  const bool writable = data[0] & 2;
  size_t split = size_t(data[1]) | size_t(data[2]) << 8;
  data += 3;
  size -= 3;
  if (split > size) split = size;

  const std::string dir = scratchDir();
  unlink((dir + "/wal.1").c_str());
  unlink((dir + "/wal.2").c_str());
  if (twoSegments) {
    writeSegment(dir + "/wal.1", data, split);
    writeSegment(dir + "/wal.2", data + split, size - split);
  } else {
    writeSegment(dir + "/wal.1", data, size);
  }
  run(true);
  if (writable) run(false);
  return 0;
}
