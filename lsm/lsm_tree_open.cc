// Opening and closing a tree, its persisted configuration, and its statistics.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "lsm/lsm_tree.h"
#include "lsm/open_failure.h"
#include "platform/io.h"
#include "util/common.h"
#include "util/rw_file.h"

namespace krill {

namespace {

constexpr char kConfigFileName[] = "config.json";
constexpr char kWorkerName[] = "krill-worker";

std::unique_ptr<Logger> makeLogger(const LSMTreeConfig& config) {
  if (config.ExternalSpdLogger) return std::make_unique<ExternalLogger>(config.ExternalSpdLogger.get());
  auto logger = std::make_unique<LocalLogger>(config.Path, false);
  logger->SetLevel(stringToLogLevel(config.LogLevel));
  return logger;
}

}  // namespace

LSMTree::LSMTree(const LSMTreeConfig& cfg)
    : config(cfg),
      logger(makeLogger(cfg)),
      userComparator(cfg.Comparator),
      versionComparator(cfg.Comparator),
      keyComparator(cfg.Comparator),
      lastSyncTime(std::chrono::steady_clock::now()) {
  snapshotManager = std::make_unique<PersistentSnapshotManager>(config.MaxPersistentSnapshots);
  treeState = std::make_unique<TreeState>(config.Path, config.FileConstructor);
  treeState->snapshot =
      std::make_shared<TreeSnapshot>(Comparator(keyComparator), config.NumLevels, std::vector<TableList>{});
  tableStats = std::make_shared<TableStats>();
  treeStats = std::make_shared<TableStats>();

  readState(treeState.get());
  // An owner whose own open may still fail has the tree add nothing before it succeeds,
  // as it removes nothing: a tree left half made by a crash stays as it was found.
  openAdditionsPending = !config.ReadOnly && config.DeferOpenCleanup && !isOnDisk();
  if (openAdditionsPending) checkRoomOnDisk();

  stats.UID = config.UID;
  wrappedMemoryCallback = [this](size_t bytes, bool allocated) { memoryUsage(bytes, allocated); };
  initializeTree();
  // Only now that nothing of the open can fail: a refused open leaves every file.
  if (!config.DeferOpenCleanup) RemoveOpenLeftovers();
}

LSMTree::~LSMTree() {
  if (!config.ReadOnly) {
    shutdownTree();
    if (config.SyncStateOnClose && !closed) {
      std::lock_guard<std::mutex> lock(treeMutex);
      syncState(TreeStateType::Regular);
    }
  }
  dropPurgeRequests();
  // Tables a kept state file lists must outlive this process's last reference to them.
  for (auto& state : snapshotManager->GetWritten()) state->snapshot->SetTableState(Table::State::Active);
  // A read-only tree was not shut down: its memory tables report their release through
  // this tree's accounting, which must still exist when they go.
  activeMemtable.reset();
  memtables.clear();
  ownsDirectory->store(false);
}

void LSMTree::RemoveOpenLeftovers() {
  // The owner's choice of a state is made by now.
  EndStateChoice();
  if (config.ReadOnly) {
    openLeftovers.Clear();
    return;
  }
  snapshotManager->RemoveStaleFiles();
  openLeftovers.Remove(logger.get());
  obsoleteTablesOutsidePicture();
}

void LSMTree::MakeOpenAdditions() {
  if (!openAdditionsPending) return;
  makeOnDisk();
  openAdditionsPending = false;
}

void LSMTree::Close() {
  drainTreeWork();
  closed = true;
  ownsDirectory->store(false);
  dropPurgeRequests();
}

Status LSMTree::closedStatus() const { return Status(Status::Invalid, config.UID + " Tree closed"); }

void LSMTree::initializeTree() {
  shuttingDown = false;
  seqno = treeState->maxSn + 1;
  watermark->store(seqno.load());

  // A reopen may ask for fewer levels than the stored picture has. The picture keeps
  // them all, so every per-level structure is sized from the larger count; a picture
  // with fewer levels than asked for is widened so that levels are never missing.
  std::shared_ptr<TreeSnapshot> picture = treeState->snapshot;
  numLevels = std::max(config.NumLevels, picture->NumLevels());
  if (picture->NumLevels() < numLevels) {
    std::vector<TableList> lists(static_cast<size_t>(numLevels));
    for (int level = 0; level < picture->NumLevels(); ++level) lists[level] = picture->GetAllTables(level);
    treeState->snapshot = std::make_shared<TreeSnapshot>(Comparator(keyComparator), numLevels, lists);
  }
  treeLevelStates.assign(static_cast<size_t>(numLevels), treeLevelState{});
  {
    std::lock_guard<std::mutex> lock(levelStatsMutex);
    while (levelStats.size() < static_cast<size_t>(numLevels)) {
      LSMTreeLevelStats entry;
      entry.Level = levelStats.size();
      levelStats.push_back(entry);
    }
  }

  // A read-only tree changes nothing on disk, not even a directory or "config.json" a
  // writer has not made yet.
  if (!config.ReadOnly && !openAdditionsPending) makeOnDisk();

  openSnapshot = std::make_shared<Snapshot>();
  openSnapshot->watermark = watermark;

  activeMemtable = newMemtable(treeState->maxSn);
  memtables.clear();
  memtables.push_back(activeMemtable);

  if (config.ReadOnly) return;

  try {
    if (config.OwnCompactionWorkers) {
      compactionQueue = std::make_shared<TaskQueue>();
      for (int i = 0; i < config.MaxConcurrentCompactions; ++i) {
        workers.push_back(std::make_unique<TaskWorker>(compactionQueue.get(), kWorkerName, logger.get()));
        workers.back()->Start();
      }
    } else {
      compactionQueue = config.CompactionQueue;
    }
    if (config.OwnFlushWorker) {
      flushQueue = std::make_shared<TaskQueue>();
      workers.push_back(std::make_unique<TaskWorker>(flushQueue.get(), kWorkerName, logger.get()));
      workers.back()->Start();
    } else {
      flushQueue = config.FlushQueue;
    }
  } catch (...) {
    // Owners close a queue before shutting its workers down; a worker that failed to
    // start has no thread and is simply freed.
    if (config.OwnFlushWorker && flushQueue) flushQueue->Close();
    if (config.OwnCompactionWorkers && compactionQueue) compactionQueue->Close();
    workers.clear();
    flushQueue.reset();
    compactionQueue.reset();
    throw;
  }
}

bool LSMTree::isOnDisk() const {
  return qx::io::isDirectory(config.Path) && Exists(JoinPath({config.Path, kConfigFileName}));
}

void LSMTree::checkRoomOnDisk() const {
  // A file where the directory or one above it goes: damage, which makeOnDisk would
  // meet only once the owner's open has succeeded.
  for (std::string path = config.Path; !path.empty();) {
    if (Exists(path)) {
      if (!qx::io::isDirectory(path)) throw std::logic_error(config.UID + " " + path + " is not a directory");
      break;
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    path.resize(slash);
  }
  Status s = Exists(JoinPath({config.Path, kConfigFileName})) ? Status() : storableConfig();
  if (!s.IsOK()) throw std::logic_error(config.UID + " Unable to persist config: " + s.String());
}

void LSMTree::makeOnDisk() {
  try {
    qx::io::mkdirp(config.Path);
  } catch (const std::system_error& e) {
    // A file stands where the tree's directory goes: damage, not a failure of the
    // system.
    if (e.code() == std::errc::not_a_directory || e.code() == std::errc::file_exists) {
      throw std::logic_error(config.UID + " " + e.what());
    }
    throw;
  }
  Status s = persistConfig();
  if (!s.IsOK()) {
    const std::string text = config.UID + " Unable to persist config: " + s.String();
    // Writing a file fails through the system (no space, no descriptor), not through
    // damage.
    if (s.ErrorCode() == Status::IOError || s.ErrorCode() == Status::TooManyOpenFiles) {
      throw TreeOpenSystemError(std::errc::io_error, text);
    }
    throw std::logic_error(text);
  }
}

void LSMTree::shutdownTree() {
  std::deque<std::shared_ptr<Memtable>> dropped;
  {
    std::unique_lock<std::mutex> lock(treeMutex);
    stopTreeWork(lock);
    // Readers copy the list under treeMutex, so it is emptied under it too; the tables
    // themselves are released outside the lock.
    dropped.swap(memtables);
    activeMemtable.reset();
  }
  dropped.clear();

  {
    std::unique_lock<std::mutex> lock(memMutex);
    // Every memory table, not only the reported bytes: a table's current block reports
    // itself only as the table goes, which may be on a worker after its flush task.
    memCond.wait(lock, [this] { return memUsed.load() == 0 && liveMemtables == 0; });
  }

  if (config.OwnFlushWorker && flushQueue) flushQueue->Close();
  if (config.OwnCompactionWorkers && compactionQueue) compactionQueue->Close();
  for (auto& worker : workers) worker->Shutdown();
  workers.clear();

  {
    std::lock_guard<std::mutex> lock(treeMutex);
    treeLevelStates.clear();
  }
  flushQueue.reset();
  compactionQueue.reset();
}

void LSMTree::memoryUsage(size_t bytes, bool allocated) {
  if (allocated) {
    memUsed.fetch_add(bytes);
  } else if (memUsed.fetch_sub(bytes) == bytes) {
    // Taking the mutex orders this wake-up after shutdownTree's check of memUsed.
    std::lock_guard<std::mutex> lock(memMutex);
    memCond.notify_all();
  }
  if (config.MemoryUsageCallback) config.MemoryUsageCallback(bytes, allocated);
}

std::shared_ptr<Memtable> LSMTree::newMemtable(int64_t maxSeqno) {
  auto memtable = std::make_unique<Memtable>(Comparator(versionComparator), maxSeqno, wrappedMemoryCallback);
  {
    std::lock_guard<std::mutex> lock(memMutex);
    ++liveMemtables;
  }
  // Counted out only once the table and its arena are gone, so that a shut-down waiting
  // for the count cannot free the tree while the table still reports into it.
  return std::shared_ptr<Memtable>(memtable.release(), [this](Memtable* table) {
    delete table;
    std::lock_guard<std::mutex> lock(memMutex);
    if (--liveMemtables == 0) memCond.notify_all();
  });
}

Status LSMTree::persistConfig() {
  std::string path = JoinPath({config.Path, kConfigFileName});
  // A temporary a crash left while the file was first written is never read: the write
  // below replaces it, or the open removes it with its other leftovers.
  if (Exists(path)) return Status();
  Status s = storableConfig();
  if (!s.IsOK()) return s;
  // Atomic: every later open rejects a torn file, so a crash here must leave none.
  return WriteFile(config.FileConstructor, path, config.EncodeJSON().dump(4), true,
                   File::OpenFlag::ReadWrite | File::OpenFlag::Create, WriteMode::Atomic);
}

Status LSMTree::storableConfig() const {
  // JSON has no form for it: the file would hold null, which no later open reads.
  if (!std::isfinite(config.BlockWritesThresholdRatio)) {
    return Status(Status::Invalid,
                  "BlockWritesThresholdRatio " + std::to_string(config.BlockWritesThresholdRatio) + " is not finite");
  }
  return Status();
}

LSMTreeConfig LSMTree::readConfig() {
  const std::string path = JoinPath({config.Path, kConfigFileName});
  auto [readStatus, text] = ReadFile(config.FileConstructor, path, true);
  // Read-only, a file gone is a writer's deletion of the tree beside this open, no damage.
  if (!readStatus.IsOK()) throwFileReadFailure(readStatus, path, config.ReadOnly, readStatus.String());
  auto [parseStatus, json] = ParseJSON(text);
  if (!parseStatus.IsOK()) throw std::logic_error(parseStatus.String());
  // Earlier releases wrote a ratio that was not finite as null. The stored ratio decides
  // nothing at reopen, so the requested one stands in for it.
  if (auto ratio = json.find("BlockWritesThresholdRatio"); json.is_object() && ratio != json.end() && ratio->is_null()) {
    logger->SpdLogger->warn("{} {} holds null for BlockWritesThresholdRatio; read as the requested {}", config.UID,
                            path, config.BlockWritesThresholdRatio);
    *ratio = config.BlockWritesThresholdRatio;
  }
  LSMTreeConfig stored;
  stored.DecodeJSON(json);
  if (!config.ReadOnly) verifyConfig(stored);
  return stored;
}

void LSMTree::verifyConfig(LSMTreeConfig stored) {
  auto fail = [this](const std::string& clause) {
    throw std::logic_error(config.UID + " Config verification failed: Expected " + clause);
  };
  if (stored.UseCompression != config.UseCompression) {
    fail("UseCompression = " + std::to_string(stored.UseCompression ? 1 : 0));
  }
  if (stored.EnableBloomFilter != config.EnableBloomFilter) {
    fail("EnableBloomFilter = " + std::to_string(stored.EnableBloomFilter ? 1 : 0) + "\n");
  }
  if (stored.NumLevels < config.NumLevels) fail("NumLevels <= " + std::to_string(stored.NumLevels));
  if (stored.SSTableDataBlockSize != config.SSTableDataBlockSize) {
    fail("SSTableDataBlockSize = " + std::to_string(stored.SSTableDataBlockSize));
  }
  config.InitWALOffset = stored.InitWALOffset;
  config.InitMeta = stored.InitMeta;
}

LSMTreeStats LSMTree::GetStats() {
  LSMTreeStats result;
  stats.Set(result, *tableStats, *treeStats);
  result.MemtablesMemUsed = memUsed.load();
  std::lock_guard<std::mutex> lock(levelStatsMutex);
  result.LevelStats = levelStats;
  return result;
}

void LSMTree::updateStats() {
  const std::shared_ptr<TreeSnapshot>& picture = treeState->snapshot;
  treeStats->IndexBlocksSize = picture->indexBlocksSize.load();
  treeStats->BloomFilterMemUsed = picture->bloomFilterSize.load();
  treeStats->DiskUsage = picture->dataSize.load();

  std::lock_guard<std::mutex> lock(levelStatsMutex);
  for (int level = 0; level < numLevels; ++level) {
    const auto& data = *picture->levels[level];
    const treeLevelState& bookkeeping = treeLevelStates[level];
    LSMTreeLevelStats& entry = levelStats[level];
    entry.Level = level;
    entry.PhysicalSize = data.size;
    entry.LogicalSize = data.logicalSize - bookkeeping.compactingBytes;
    entry.NumTables = data.tables.size() - bookkeeping.compactingTables;
    entry.TargetSize = getLevelTargetSize(level);
    entry.CompactingSize = bookkeeping.compactingBytes;
    if (entry.TargetSize != 0) entry.SizeRatio = static_cast<double>(entry.LogicalSize) / entry.TargetSize;
  }
}

TreeInfo LSMTree::GetTreeInfo() {
  std::lock_guard<std::mutex> lock(treeMutex);
  return treeState->snapshot->GetTreeInfo();
}

void LSMTree::DumpTableInfo(uint64_t tableID, TableCallback tableCallback, ItemCallback itemCallback) {
  std::lock_guard<std::mutex> lock(treeMutex);
  treeState->snapshot->DumpTableInfo(tableID, tableCallback, itemCallback);
}

WALOffset LSMTree::GetPersistedWALOffset() {
  auto state = snapshotManager->GetNewestPersistedState();
  return state ? state->walOffset : config.InitWALOffset;
}

std::string LSMTree::GetPersistedMeta() {
  auto state = snapshotManager->GetNewestPersistedState();
  return state ? state->meta : config.InitMeta;
}

uint64_t LSMTree::GetActiveMemtableSize() {
  std::lock_guard<std::mutex> lock(treeMutex);
  return activeMemtable ? activeMemtable->MemoryUsage() : 0;
}

uint64_t LSMTree::GetBloomFilterSize() { return tableStats->BloomFilterMemUsed.load(); }

uint64_t LSMTree::GetNumPendingPersistentSnapshots() {
  std::lock_guard<std::mutex> lock(treeMutex);
  return snapshotManager->Size(false) - snapshotManager->Size(true);
}

bool LSMTree::IsPurgerRunning() {
  std::lock_guard<std::mutex> lock(treeMutex);
  return purgerRunning;
}

uint64_t LSMTree::GetDataSize() {
  std::lock_guard<std::mutex> lock(treeMutex);
  return treeState->snapshot->dataSize.load();
}

uint64_t LSMTree::GetIndexBlocksSize() {
  std::lock_guard<std::mutex> lock(treeMutex);
  return treeState->snapshot->indexBlocksSize.load();
}

}  // namespace krill
