// The instance's lifecycle: construction, Open and destruction.

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "krill/boundary.h"
#include "krill/config.h"
#include "krill/krill_impl.h"
#include "lsm/comparator.h"
#include "platform/io.h"
#include "util/common.h"
#include "util/file_impl.h"
#include "util/rw_file.h"

namespace krill {

Krill::Impl::Impl(Krill* owner, const Krill::Config& hostConfig)
    : gate(std::make_shared<CallGate>(hostConfig.Path)),
      owner(owner),
      resources(std::make_shared<InstanceResources>(hostConfig)),
      config(resources->config),
      logger(nullptr),
      lastCommitPointTime(std::chrono::steady_clock::now()),
      commitLock(resources->waitFor) {
  if (config.EnableBlockCache) resources->blockCache = std::make_unique<BlockCache>(0);
  memoryQuota = config.MemoryQuota;
  updateMemoryQuota(0, 0);
}

Krill::Impl::~Impl() = default;

Krill::Krill(const Config& config) : impl(std::make_unique<Impl>(this, config)) {
  Config& own = impl->config;
  if (own.ExternalSpdLogger) {
    impl->resources->logger = std::make_unique<ExternalLogger>(own.ExternalSpdLogger.get());
  } else {
    impl->resources->logger = std::make_unique<LocalLogger>(own.Path, false);
    impl->resources->logger->SetLevel(stringToLogLevel(own.LogLevel));
  }
  impl->logger = impl->resources->logger.get();
  // Before any thread or layer gets a callback: whatever they throw arrives named.
  guardHostCallbacks(own, *impl->logger);
  impl->logger->SpdLogger->info("Config:{}", own.ToString());
  // A constructor answers nothing: the hook's failure is Open's answer.
  if (own.TaskSetupHook) {
    try {
      own.TaskSetupHook();
    } catch (...) {
      impl->constructionFailure = impl->exceptionStatus("Krill::Krill");
    }
  }
}

Krill::~Krill() {
  Impl& state = *impl;
  // Closed to new calls first: a host callback still running on a worker (a purge's
  // done, a CompactionCallback) that calls from now on is refused at once, and so is
  // a wait for the commit lock inside a call already in. Those calls are waited for
  // before anything they use is touched.
  state.gate->Close();
  state.commitLock.Close(state.gate->Refusal());
  state.gate->WaitForCalls();
  // A batch still open (of the host, or of a callback) is aborted now without touching
  // the batch object: its holder may free it meanwhile, and once refused, it touches
  // nothing of the instance.
  if (state.openBatch.load() != nullptr) {
    state.logger->SpdLogger->warn("Krill: the open commit batch on kvstore {} is aborted as the instance is destroyed",
                                  state.openBatchKVStore->kvID);
    try {
      state.abortOpenBatch(false);
    } catch (...) {
      (void)state.exceptionStatus("Krill::CommitBatch abort at destruction");
    }
  }
  state.executedBatches.clear();
  state.dirtyKVStores.clear();
  std::vector<std::shared_ptr<KVStore>> closing;
  {
    std::lock_guard<std::shared_timed_mutex> tableLock(state.kvstoreTableLock);
    for (auto& [key, kvstore] : state.softDeletedKVStores) closing.push_back(std::move(kvstore));
    state.softDeletedKVStores.clear();
    for (auto& slot : state.kvstores) {
      if (!slot) continue;
      // A host may keep an iterator or a rollback view past the instance (the kvstore
      // closes below all the same): worth a trace when looking into memory, no more.
      if (slot.use_count() >= 2) {
        state.logger->SpdLogger->debug("KVStore-{} : Reference count is {}", slot->kvID, slot.use_count());
      }
      closing.push_back(std::move(slot));
    }
  }
  // Closed with no lock held: closing waits for the callbacks still running. A holder
  // elsewhere (an iterator, a batch) keeps a kvstore, and through it the instance's
  // resources, alive until it lets go; closed now, it writes nothing into the directory
  // from here on.
  std::vector<std::function<void()>> cutShort;
  for (const std::shared_ptr<KVStore>& kvstore : closing) {
    kvstore->Close();
    for (auto& done : kvstore->purgeDones->TakeAll()) cutShort.push_back(std::move(done));
  }
  closing.clear();
  // The `done`s of range purges the close cut short. Nothing of the instance runs any
  // more (every kvstore's work has stopped), and what they call of it is refused.
  PurgeDones::CallAll(std::move(cutShort), *state.logger);
  // The log and the directory lock end here, whatever the host still holds; the rest
  // (the pool, the block cache and the file statistics) goes with the last reference
  // to the resources.
  state.resources->EndInstance();
}

Status Krill::Impl::Open() {
  if (isOpen) return Status(Status::Invalid, "Krill is already open");
  isOpen = true;
  if (!constructionFailure.IsOK()) return constructionFailure;
  // Refused here rather than met later as an exception: no directory to work in, or
  // the first write (and every read of a separated value) with no way to number it.
  if (config.Path.empty()) return Status(Status::Invalid, "Krill::Open: Config::Path is empty");
  if (!config.GetSeqNum) return Status(Status::Invalid, "Krill::Open: Config::GetSeqNum is not set");
  // Settings that would divide by zero, leave a queue without workers or a tree
  // without levels.
  Status s = validateConfig(config);
  if (!s.IsOK()) return s;
  if (!config.Comparator) config.Comparator = compareSlice;

  if (!config.FileConstructor) {
    if (config.EnableDefaultFileStats) {
      for (int i = 0; i < 8; ++i) resources->fileStats.push_back(std::make_unique<KrillFileStats>());
      FileWithStats::Shards* shards = &resources->fileStats;
      config.FileConstructor = [shards](const std::string& path) -> std::unique_ptr<File> {
        return std::make_unique<FileWithStats>(shards, DefaultFileConstructor(path));
      };
    } else {
      config.FileConstructor = DefaultFileConstructor;
    }
  }
  if (config.EnableUpdateStatusForSet && config.IsTombstone) {
    const Krill::Config* settings = &config;
    gcDocFilter = [settings](const Slice& meta) { return settings->IsTombstone(meta); };
  }

  if (!config.ReadOnly) {
    s = resources->JoinThreadPool();
    if (!s.IsOK()) return s;
  }

  walConfig.ReadOnly = config.ReadOnly;
  walConfig.Path = JoinPath({config.Path, "wal"});
  walConfig.BufferSize = config.WALBufferSize;
  walConfig.NumBuffers = config.NumWALBuffers;
  walConfig.SegmentSize = config.WALSegmentSize;
  walConfig.FileConstructor = config.FileConstructor;
  walConfig.ExternalSpdLogger = config.ExternalSpdLogger;
  walConfig.LogLevel = config.LogLevel;
  // Damage to log records is judged by recovery, which learns from the trees where
  // replay starts: records before it are never read again.
  walConfig.DeferDamageCheck = true;

  std::optional<std::string> newConfigPath;
  if (!config.ReadOnly) {
    // One writer per directory: locked before anything in it is written or removed, so
    // a refused open leaves it as it was. Only the directory itself may be made first.
    try {
      qx::io::mkdirp(config.Path);
    } catch (const std::system_error& e) {
      if (e.code() != std::error_code(2, std::system_category())) {
        return Status(Status::IOError, "Error attempting to mkdirp:" + config.Path + " " + e.what());
      }
    }
    s = resources->directoryLock.Lock(config.Path);
    if (!s.IsOK()) return s;

    const std::string configPath = JoinPath({config.Path, kConfigFileName});
    if (Exists(configPath)) {
      // A crash while the file was first written left its temporary, which nothing
      // reads. (Without the file, the write below replaces it.)
      if (Exists(TempPathFor(configPath))) openLeftovers.Add(TempPathFor(configPath));
      std::vector<std::string> defaulted;
      auto [readStatus, stored] = readConfigFile(config.FileConstructor, configPath, &defaulted);
      if (!readStatus.IsOK()) return readStatus;
      for (const std::string& key : defaulted) {
        logger->SpdLogger->warn("Krill config file {} holds null for {}; read as its default {}", configPath, key,
                                nlohmann::json(Krill::Config())[key].dump());
      }
      s = verifyConfig(stored);
      if (!s.IsOK()) return s;
    } else {
      // A directory that cannot be listed is reported, never thrown to the host.
      std::vector<std::string> kvstoreEntries;
      try {
        kvstoreEntries = qx::io::findFilesContaining(config.Path, kvstorePrefix);
      } catch (const std::system_error& e) {
        return Status(Status::IOError, "Unable to open Krill directory " + config.Path + ": " + e.what());
      }
      if (kvstoreEntries.empty()) {
        // Written once nothing can refuse the open any more: a refused open adds no file.
        newConfigPath = configPath;
      } else {
        return Status(Status::NotFound, "Krill config file '" + config.Path +
                                            "' not found but there appears to be some kvstores present.");
      }
    }
  }

  resources->wal = std::make_unique<WAL>(walConfig);
  wal = resources->wal.get();
  s = wal->Open();
  if (!s.IsOK()) return s;

  kvstores.resize(config.MaxKVStores);
  kvstoreLocks.clear();
  for (uint32_t i = 0; i < config.MaxKVStores; ++i) kvstoreLocks.push_back(std::make_unique<std::shared_timed_mutex>());

  s = recovery();
  // Refused, it leaves the leftovers where they are, for a host to salvage from.
  if (!s.IsOK()) return s;
  if (newConfigPath) {
    s = writeConfigFile(config.FileConstructor, *newConfigPath, config);
    if (!s.IsOK()) return s;
  }
  removeOpenLeftovers();
  sizeMemoryBudgetFromTrees();
  return s;
}

void Krill::Impl::makeOpenAdditions() {
  for (uint16_t id : GetKVStoreList()) {
    if (std::shared_ptr<KVStore> kvstore = getKVStore(id).second) kvstore->MakeOpenAdditions();
  }
}

void Krill::Impl::removeOpenLeftovers() {
  for (uint16_t id : GetKVStoreList()) {
    if (std::shared_ptr<KVStore> kvstore = getKVStore(id).second) kvstore->RemoveOpenLeftovers();
  }
  openLeftovers.Remove(logger);
}

Status Krill::Impl::verifyConfig(Krill::Config& stored) { return krill::verifyConfig(stored, config); }

}  // namespace krill
