// Links only against the installed shared library and its public headers.
#include <libkrill/krill.h>
#include <libkrill/status.h>
#include <libkrill/wal_offset.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

int fail(const std::string& what) {
  std::cerr << "installed libkrill: " << what << "\n";
  return 1;
}

}  // namespace

int main() {
  krill::Status s(krill::Status::Corruption, "install check");
  krill::WALOffset offset{3, 4096};
  if (s.String() != "Corruption: install check" || offset.String() != "3:4096") return fail("unexpected results");

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "krill-install-check";
  std::filesystem::remove_all(dir);
  {
    krill::Krill::Config config;
    config.Path = dir.string();
    config.LogLevel = "warn";
    config.NumFlushers = 1;
    config.NumCompactors = 1;
    config.GetSeqNum = [](const krill::Slice&) -> uint64_t { return 1; };
    krill::Krill instance(config);
    krill::Status opened = instance.Open();
    if (!opened.IsOK()) return fail("open: " + opened.String());
    krill::Status created = instance.CreateKVStore(3, 1);
    if (!created.IsOK()) return fail("create: " + created.String());
    instance.SetMemoryQuota(32u << 20);

    std::unique_ptr<krill::Krill::CommitBatch> batch;
    if (!instance.NewCommitBatch(3, batch, 1).IsOK()) return fail("new batch");
    const std::string meta(8, '\0');
    if (!batch->Set(krill::Slice(std::string("key")), krill::Slice(meta), krill::Slice(std::string("value"))).IsOK()) {
      return fail("set");
    }
    if (!instance.ExecuteCommitBatch(std::move(batch)).IsOK()) return fail("execute");
    krill::Krill::FetchBuffer keyBuf, seqBuf;
    krill::Slice foundMeta, value;
    bool found = false;
    if (!instance.Get(3, krill::Slice(std::string("key")), keyBuf, seqBuf, foundMeta, value, found).IsOK() || !found ||
        value.ToString() != "value") {
      return fail("read back");
    }
  }
  {
    krill::Krill::Config config;
    config.Path = dir.string();
    config.LogLevel = "warn";
    krill::Krill instance(config);
    if (!instance.Open().IsOK()) return fail("reopen");
    if (instance.GetKVStoreList() != std::vector<uint16_t>{3} || instance.GetKVStoreRevision(3) != 1) {
      return fail("kvstore not found after reopen");
    }
  }
  std::filesystem::remove_all(dir);
  std::cout << "installed libkrill links and runs\n";
  return 0;
}
