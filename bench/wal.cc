// Log append throughput (records/s and MB/s) for 100-byte and 1 KiB records with one
// and four buffers, Sync latency, and beside them a plain sequential synchronous write
// of the log's buffer size to a file in the same directory: the ceiling the log's
// full-buffer throughput is measured against.

#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "util/buffer.h"
#include "platform/io.h"
#include "util/common.h"
#include "util/file_impl.h"
#include "wal/wal.h"

namespace krill {
namespace {

constexpr uint32_t bufferSize = 2 << 20;
// Segments are trimmed as the benchmark goes, so the disk holds at most a few of them.
constexpr uint32_t segmentSize = 64 << 20;

class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("KRILL_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/krill-bench-wal-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    path = tmpl;
  }
  ~ScratchDir() { RemoveAll(path); }
  std::string path;
};

std::string newDir(const char* name) {
  static ScratchDir root;
  std::string dir = JoinPath({root.path, name});
  RemoveAll(dir);
  return dir;
}

WAL::WALConfig benchConfig(const std::string& dir, int numBuffers) {
  static auto quiet =
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  WAL::WALConfig cfg;
  cfg.Path = dir;
  cfg.NumBuffers = numBuffers;
  cfg.BufferSize = bufferSize;
  cfg.SegmentSize = segmentSize;
  cfg.ExternalSpdLogger = quiet;
  return cfg;
}

// Drops the segments behind the current one whenever the log has switched.
void trimBehind(WAL& wal, uint32_t& lastSeg) {
  WALOffset tail;
  wal.GetTailOffset(tail);
  if (tail.SegID == lastSeg) return;
  lastSeg = tail.SegID;
  wal.Trim(tail);
}

void BM_WALAppend(benchmark::State& state) {
  const auto recordSize = size_t(state.range(0));
  const int numBuffers = int(state.range(1));
  WAL wal(benchConfig(newDir("append"), numBuffers));
  if (!wal.Open().IsOK()) {
    state.SkipWithError("open failed");
    return;
  }
  // One piece whose record, with its 17 header bytes, is recordSize long.
  std::string payload(recordSize - 17, 'v');
  Slice piece(payload);
  std::vector<Slice*> pieces{&piece};
  WALOffset off;
  uint32_t lastSeg = 1;
  int64_t n = 0;
  for (auto _ : state) {
    if (!wal.AddRecord(WAL::Insert, pieces, off).IsOK()) {
      state.SkipWithError("append failed");
      break;
    }
    if (++n % 65536 == 0) trimBehind(wal, lastSeg);
  }
  wal.Sync();
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * int64_t(recordSize));
}
BENCHMARK(BM_WALAppend)
    ->ArgNames({"record", "buffers"})
    ->Args({100, 1})
    ->Args({100, 4})
    ->Args({1024, 1})
    ->Args({1024, 4})
    ->UseRealTime();

// A small transaction and a Sync: what a host waiting for durability pays per batch.
void BM_WALSync(benchmark::State& state) {
  const int numBuffers = int(state.range(0));
  WAL wal(benchConfig(newDir("sync"), numBuffers));
  if (!wal.Open().IsOK()) {
    state.SkipWithError("open failed");
    return;
  }
  std::string payload(100 - 17, 's');
  Slice piece(payload);
  std::vector<Slice*> pieces{&piece};
  WALOffset off;
  uint32_t lastSeg = 1;
  int64_t n = 0;
  for (auto _ : state) {
    wal.AddRecord(WAL::Insert, pieces, off);
    if (!wal.Sync().IsOK()) {
      state.SkipWithError("sync failed");
      break;
    }
    if (++n % 4096 == 0) trimBehind(wal, lastSeg);
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_WALSync)->ArgName("buffers")->Arg(1)->Arg(4)->UseRealTime();

// The same synchronous, aligned, sequential writes the log makes, without the log:
// bufferSize bytes at a time, a new file every segmentSize bytes.
void BM_PlainSequentialSyncWrite(benchmark::State& state) {
  const std::string dir = newDir("plain");
  qx::io::mkdirp(dir);
  Buffer buf(uint64_t(bufferSize), true);
  std::memset(buf.BeginPtr(), 'p', bufferSize);
  std::unique_ptr<File> file;
  uint64_t offset = segmentSize;
  int fileNo = 0;
  int64_t n = 0;
  for (auto _ : state) {
    if (offset >= segmentSize) {
      if (file) file->Destroy();
      file = DefaultFileConstructor(JoinPath({dir, "plain." + std::to_string(fileNo++)}));
      if (!file->Open(File::OpenFlag::Create | File::OpenFlag::ReadWrite | File::OpenFlag::Sync).IsOK()) {
        state.SkipWithError("open failed");
        break;
      }
      offset = 0;
    }
    if (!file->Write(int64_t(offset), buf.BeginPtr(), bufferSize).IsOK()) {
      state.SkipWithError("write failed");
      break;
    }
    offset += bufferSize;
    n++;
  }
  if (file) file->Destroy();
  state.SetBytesProcessed(n * int64_t(bufferSize));
}
BENCHMARK(BM_PlainSequentialSyncWrite)->UseRealTime();

}  // namespace
}  // namespace krill
