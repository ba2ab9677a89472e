// A host program: opens a Krill instance, creates a kvstore, commits a batch of
// documents, syncs, and reads them back by key and by key range.
#include <libkrill/krill.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

using krill::Krill;
using krill::Slice;
using krill::Status;

// Every document carries host metadata; here it is just the document's sequence
// number, 8 bytes little-endian, which the engine reads back through GetSeqNum.
static std::string seqMeta(uint64_t seqno) {
  std::string meta(8, '\0');
  for (int i = 0; i < 8; ++i) meta[i] = static_cast<char>(seqno >> (8 * i));
  return meta;
}

static uint64_t seqOf(const Slice& meta) {
  uint64_t seqno = 0;
  for (size_t i = 0; i < meta.size && i < 8; ++i) seqno |= uint64_t{static_cast<unsigned char>(meta.data[i])} << (8 * i);
  return seqno;
}

static bool ok(const Status& s, const char* what) {
  if (!s.IsOK()) std::cerr << what << " failed: " << s.String() << "\n";
  return s.IsOK();
}

static int run(const std::string& path) {
  Krill::Config config;
  config.Path = path;
  config.LogLevel = "warn";
  config.GetSeqNum = seqOf;
  Krill db(config);
  if (!ok(db.Open(), "Open") || !ok(db.CreateKVStore(0, 1), "CreateKVStore")) return 1;

  // One batch: every write is logged, then applied when the batch is executed.
  std::unique_ptr<Krill::CommitBatch> batch;
  if (!ok(db.NewCommitBatch(0, batch, 1), "NewCommitBatch")) return 1;
  const std::pair<std::string, std::string> fruits[] = {{"apple", "red"}, {"banana", "yellow"}, {"cherry", "dark red"}};
  uint64_t seqno = 0;
  for (const auto& [key, value] : fruits) {
    if (!ok(batch->Set(key, seqMeta(++seqno), value), "Set")) return 1;
  }
  if (!ok(db.ExecuteCommitBatch(std::move(batch)), "ExecuteCommitBatch")) return 1;
  // Durable from here on: the log is synced and the memory tables are flushed.
  if (!ok(db.Sync(), "Sync")) return 1;

  // By key: the slices point into the fetch buffers until their next use.
  Krill::FetchBuffer keyBuf, seqBuf;
  Slice meta, value;
  bool found = false;
  const std::string banana = "banana";
  if (!ok(db.Get(0, banana, keyBuf, seqBuf, meta, value, found), "Get")) return 1;
  if (!found || value.ToString() != "yellow" || seqOf(meta) != 2) {
    std::cerr << "banana not read back\n";
    return 1;
  }
  std::cout << "banana: " << value.ToString() << "\n";

  // By range: keys from "b" up to, not including, "d", with their values.
  int inRange = 0;
  auto print = [&](Slice& key, Slice& /*meta*/, Slice& color) {
    std::cout << key.ToString() << " = " << color.ToString() << "\n";
    ++inRange;
  };
  const std::string from = "b", to = "d";
  if (!ok(db.GetRange(0, from, to, print, true, 0), "GetRange")) return 1;
  return inRange == 2 ? 0 : 1;
}

int main() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "krill-quick-start";
  std::filesystem::remove_all(dir);
  const int status = run(dir.string());  // the instance is closed when run returns
  std::filesystem::remove_all(dir);
  return status;
}
