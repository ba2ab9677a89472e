// Writes, transactions and memory-table flushes of a tree.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "lsm/lsm_tree.h"
#include "lsm/sstable.h"
#include "lsm/sstable_writer.h"
#include "lsm/mvcc_iterator.h"
#include "util/common.h"

namespace krill {

namespace {

// Failures that are not the table write's own status: a throwing version filter
// (duplicate sequence number, missing merge operator) or engine hook.
Status exceptionStatus(const char* where, const std::exception& e) {
  return Status(std::string(where) + ": " + e.what());
}

}  // namespace

Status LSMTree::BeginTxn() {
  if (txnSeqno > 0) throw std::logic_error(config.UID + " Transaction already in progress");
  Status s = tryRetryMemtableFlush();
  if (!s.IsOK()) return s;
  std::unique_lock<std::mutex> lock(txnMutex);
  txnCond.wait(lock, [this] { return !txnActive; });
  txnActive = true;
  txnSeqno = ++seqno;
  return Status();
}

void LSMTree::EndTxn() {
  if (txnSeqno == 0) throw std::logic_error(config.UID + " Transaction not started");
  {
    std::lock_guard<std::mutex> lock(txnMutex);
    if (!txnActive) throw std::logic_error("Attempting EndTxn while transaction not  active");
    txnSeqno = 0;
    txnActive = false;
  }
  // Every waiter: several readers may wait in NewSnapshot, and one woken alone would
  // leave the others asleep until some later transaction ends.
  txnCond.notify_all();
}

void LSMTree::AbortTxn() {
  {
    std::lock_guard<std::mutex> lock(txnMutex);
    if (!txnActive) throw std::logic_error("Attempting AbortTxn while transaction not  active");
    // Every write of the transaction has a higher number, so the flush drops them all.
    activeMemtable->MaxSeqno = txnSeqno;
    flushMemtable(activeMemtable, false);
    txnSeqno = 0;
    txnActive = false;
  }
  txnCond.notify_all();
}

Status LSMTree::Do(Operation op, const Slice& key, const Slice& value, const Slice& valueTail) {
  if (closed) return closedStatus();
  if (op != Operation::Update && op != Operation::Delete && op != Operation::Delta) {
    throw std::logic_error(config.UID + " Invalid operation: " + std::to_string(static_cast<int>(op)));
  }
  Status s = add(op, key, value, valueTail);
  if (op == Operation::Delete) {
    ++stats.NItemsDel;
  } else {
    ++stats.NItemsPut;
  }
  return s;
}

Status LSMTree::add(Operation op, const Slice& key, const Slice& value, const Slice& valueTail) {
  int64_t sequence = ++seqno;
  activeMemtable->Add(op, sequence, key, value, valueTail);

  std::unique_lock<std::mutex> lock(treeMutex);
  // A flush or stall compaction that failed before is not tried again write after
  // write: the failure reaches the writer at the next switch or transaction, whose retry
  // clears it. Nor is a tree that is shutting down, whose compactions do nothing.
  for (double ratio = getLevelSizeRatio(0); ratio > config.BlockWritesThresholdRatio && !flushFailed && !shuttingDown;
       ratio = getLevelSizeRatio(0)) {
    logger->SpdLogger->trace("{} Performing compaction in writer (size ratio: {})", config.UID, ratio);
    Status s = compactLevel(0, lock, true);
    if (s.IsOK()) continue;
    if (s.ErrorCode() == Status::IOError || s.ErrorCode() == Status::Corruption ||
        s.ErrorCode() == Status::TooManyOpenFiles) {
      flushFailed = true;
      flushFailure = s;
      break;
    }
    // Only a compaction that found its tables taken by running ones is waited for and
    // tried again; any other failure would fail the same way at once, for ever.
    if (s.ErrorCode() != Status::NotFound && s.ErrorCode() != Status::Exists) break;
    compactionCond.wait_until(lock, std::chrono::system_clock::now() +
                                        std::chrono::microseconds(config.CompactionWaitMicros));
  }
  stats.BytesIncoming += key.size + value.size + valueTail.size;
  return Status();
}

Status LSMTree::UpdateCommitInfo(const std::string& meta, WALOffset offset) {
  commitWALOffset = offset;
  commitMeta = meta;
  return Status();
}

void LSMTree::Flush(FlushMode mode, bool wait, std::function<void(Memtable*)> callback) {
  std::unique_lock<std::mutex> lock(txnMutex);
  txnCond.wait(lock, [this] { return !txnActive; });
  activeMemtable->FlushMode = static_cast<int>(mode);
  activeMemtable->FlushCallback = std::move(callback);
  flushMemtable(activeMemtable, wait);
}

Status LSMTree::flushMemtable(std::shared_ptr<Memtable> memtable, bool wait) {
  if (closed) {
    // Nothing reaches the directory any more: the table is only switched out, so that
    // an abort still drops the transaction's writes.
    std::lock_guard<std::mutex> lock(treeMutex);
    activeMemtable = newMemtable(memtable->MaxSeqno);
    memtables.push_back(activeMemtable);
    return closedStatus();
  }
  memtable->State = MemtableState::FlushQueued;
  memtable->WALOffset = commitWALOffset;
  memtable->Meta = commitMeta;
  queueMemtableFlush(memtable);

  Status result;
  std::unique_lock<std::mutex> lock(treeMutex);
  // Answered with the failure that stopped the flushes: its code, and its text naming
  // the file.
  auto failed = [this] {
    const int32_t code = flushFailure.ErrorCode();
    const Status::Code answer = code == 0 || code == Status::TooManyOpenFiles ? Status::IOError
                                                                               : static_cast<Status::Code>(code);
    std::string text = "Unable to complete flush due to IO Error";
    if (!flushFailure.IsOK()) text += ": " + flushFailure.Message();
    return Status(answer, std::move(text));
  };
  while (memtables.size() >= config.NumMemtables) {
    if (flushFailed) {
      result = failed();
      break;
    }
    flushCond.wait(lock);
  }
  while (wait && result.IsOK() && memtable->State != MemtableState::Installed) {
    MemtableState state = memtable->State;
    if (flushFailed && (state == MemtableState::Written || state == MemtableState::FlushFailed)) {
      result = failed();
      break;
    }
    flushCond.wait(lock);
  }
  activeMemtable = newMemtable(memtable->MaxSeqno);
  memtables.push_back(activeMemtable);
  logger->SpdLogger->trace("{} Requested memtable flush", config.UID);
  return result;
}

void LSMTree::queueMemtableFlush(std::shared_ptr<Memtable> memtable) {
  if (!memtable) return;
  ++pendingFlushes;
  if (!flushQueue) {
    doMemtableFlushWork(std::move(memtable));
    return;
  }
  try {
    flushQueue->Enqueue(Task{config.TaskSetupHook, [this, memtable] { doMemtableFlushWork(memtable); },
                             [this, memtable](const Status& failure) { doMemtableFlushWork(memtable, failure); }});
  } catch (...) {
    std::lock_guard<std::mutex> lock(treeMutex);
    completeFlush();
    throw;
  }
}

Status LSMTree::doMemtableFlushWork(std::shared_ptr<Memtable> memtable, const Status& setupFailure) {
  Status status = writeMemtable(memtable, setupFailure);
  std::lock_guard<std::mutex> lock(treeMutex);
  if (status.IsOK()) {
    // Oldest first: a newer table written before an older one waits, Written, for the
    // older one's task. The list may be empty: a switch appends its new active table
    // only after its waits.
    while (!memtables.empty() && memtables.front()->State == MemtableState::Written) {
      std::shared_ptr<Memtable> next = memtables.front();
      try {
        installMemtable(*next);
      } catch (const std::exception& e) {
        // Its tables could not join the picture (a level-order violation): rewrite it
        // at the next retry, and drop the files written this time.
        Status failed = exceptionStatus("memtable installation", e);
        logger->SpdLogger->critical("{} Error occured during memtable flush ({}).", config.UID, failed.String());
        for (auto& table : next->Tables) {
          if (table) table->SetState(Table::State::Obsolete);
        }
        next->Tables.clear();
        next->FlushStatus = failed;
        next->State = MemtableState::FlushFailed;
        flushFailed = true;
        flushFailure = failed;
        if (next == memtable) status = failed;
        break;
      }
      next->State = MemtableState::Installed;
      memtables.pop_front();
      compactionCond.notify_all();
    }
    if (needsCompaction()) queueCompaction();
    logger->SpdLogger->trace("{} Completed memtable flush", config.UID);
  }
  memtable.reset();
  completeFlush();
  return status;
}

void LSMTree::installMemtable(Memtable& memtable) {
  // A clone of its own for every table installed: the previous clone is published.
  std::shared_ptr<TreeSnapshot> clone = treeState->snapshot->Clone();
  if (!memtable.Tables.empty() && memtable.Tables[0]) addTable(clone, memtable.Tables[0], true);
  if (memtable.Tables.size() > 1 && memtable.Tables[1]) addTable(clone, memtable.Tables[1], false);
  treeState->snapshot = clone;
  // Never lowered: a table written beside the memory tables (WriteSorted) may hold a
  // higher number than this memory table's writes, and a reopen restarts above maxSn.
  treeState->maxSn = std::max(treeState->maxSn, memtable.MaxSeqno);
  treeState->meta = memtable.Meta;
  treeState->walOffset = memtable.WALOffset;
  updateStats();

  try {
    switch (static_cast<FlushMode>(memtable.FlushMode)) {
      case FlushMode::SyncRegular:
        memtable.FlushStatus = syncState(TreeStateType::Regular);
        break;
      case FlushMode::SyncPersistentSnapshot:
        memtable.FlushStatus = syncState(TreeStateType::PersistentSnapshot);
        break;
      case FlushMode::SyncWhenDue:
        if (stateSyncDue()) memtable.FlushStatus = syncState(TreeStateType::Regular);
        break;
    }
  } catch (const std::exception& e) {
    memtable.FlushStatus = exceptionStatus("state sync", e);
    logger->SpdLogger->critical("{} Error occured during state file creation ({}).", config.UID,
                                memtable.FlushStatus.String());
  }
  if (memtable.FlushCallback) {
    try {
      memtable.FlushCallback(&memtable);
    } catch (const std::exception& e) {
      Status failed = exceptionStatus("flush callback", e);
      logger->SpdLogger->critical("{} Error occured during memtable flush ({}).", config.UID, failed.String());
      if (memtable.FlushStatus.IsOK()) memtable.FlushStatus = failed;
    }
  }
}

void LSMTree::completeFlush() {
  flushCond.notify_all();
  if (--pendingFlushes == 0 && shuttingDown) shutdownCond.notify_all();
}

Status LSMTree::writeMemtable(const std::shared_ptr<Memtable>& memtable, const Status& setupFailure) {
  memtable->State = MemtableState::Writing;
  std::unique_ptr<MemtableIterator> iterator = memtable->NewIterator();
  iterator->SeekFirst();

  std::shared_ptr<Table> mainTable;
  std::shared_ptr<Table> deltaTable;
  uint64_t count = 0;
  Status s = setupFailure;
  if (s.IsOK()) {
    try {
      if (config.IsLSD) {
        // The leading run of deltas goes to its own table; the iterator stops at the
        // first item that is not a delta.
        auto stop = [](const Slice& key) {
          return key.size == 0 || static_cast<Operation>(key.data[key.size - 1]) != Operation::Delta;
        };
        s = writeSSTable(iterator.get(), count, memtable->MaxSeqno, deltaTable, stop, true);
      }
      if (s.IsOK()) s = writeSSTable(iterator.get(), count, memtable->MaxSeqno, mainTable, nullptr, true);
    } catch (const std::exception& e) {
      s = exceptionStatus("memtable flush", e);
    }
  }

  std::lock_guard<std::mutex> lock(treeMutex);
  if (!s.IsOK()) {
    logger->SpdLogger->critical("{} Error occured during memtable flush ({}).", config.UID, s.String());
    // A table of the first pass is not kept: the retry writes both again.
    for (auto& table : {mainTable, deltaTable}) {
      if (table) table->SetState(Table::State::Obsolete);
    }
    memtable->State = MemtableState::FlushFailed;
    memtable->FlushStatus = s;
    flushFailed = true;
    flushFailure = s;
    return s;
  }
  memtable->Tables = {mainTable, deltaTable};
  memtable->State = MemtableState::Written;
  stats.NItemsGarbageCollected += count;
  return s;
}

Status LSMTree::writeSSTable(Iterator* iterator, uint64_t& count, int64_t maxSeqno, std::shared_ptr<Table>& out,
                             const KVReader::StopPredicate& stop, bool sourceKeepsBytes) {
  SSTableConfig tableConfig = nextSSTableConfig();
  auto writer = std::make_unique<SSTableWriter>(tableConfig);
  std::unique_ptr<ItemGCFilter> filter = newGCFilter(watermark->load(), userComparator, false, maxSeqno, true);
  KVReader reader(iterator, Comparator(keyComparator), stop);
  if (sourceKeepsBytes) reader.KeepSourceSlices();
  std::vector<KVReader::KVPair> survivors;
  bool started = false;
  Status s;
  try {
    while (iterator->Valid()) {
      if (stop && stop(iterator->GetKey())) break;
      if (!reader.ReadKVs()) continue;
      filter->Process(reader.GetKVs(), survivors);
      if (survivors.empty()) continue;
      if (!started) {
        s = writer->Init();
        if (!s.IsOK()) break;
        started = true;
      }
      s = AddKVs(*writer, survivors);
      if (!s.IsOK()) break;
    }
    // A source that failed ends as if exhausted; its error must not pass as success.
    if (s.IsOK() && !iterator->Valid()) s = iterator->GetStatus();
    count = filter->NumDropped;
    if (started && s.IsOK()) {
      s = writer->Close();
      stats.TableBytesWritten += writer->Stats().NWriteBytes;
      WriterStats written = writer->Stats();
      {
        std::lock_guard<std::mutex> lock(stats.WriterMutex);
        stats.Writer.Merge(written);
      }
      if (s.IsOK()) {
        auto table = std::make_shared<SSTable>(tableConfig, tableStats);
        s = table->Open();
        if (s.IsOK()) out = table;
      }
    }
  } catch (...) {
    filter->SetStatus(Status("exception during table write"));
    throw;
  }
  // A writer abandoned after a failure removes its partial file.
  writer.reset();
  filter->SetStatus(s);
  return s;
}

void LSMTree::addTable(const std::shared_ptr<TreeSnapshot>& snapshot, const std::shared_ptr<Table>& table,
                       bool toBottom) {
  int height = snapshot->GetHeight();
  // The bottom level takes the table only where no table of it overlaps: a replay may
  // write again records that a table there already holds (a tree state may hold more
  // than its log offset says), and bottom tables must never overlap. Nor where a
  // running compaction will write its outputs. Level 0 takes overlapping tables, and
  // compaction merges them down.
  if (config.IsLSD && toBottom && height > 0 &&
      snapshot->GetTables(height, table->Low(), table->High(), 1).empty() &&
      !rangeReserved(height, table->Low(), table->High())) {
    treeState->InsertTables(snapshot, height, {table});
    treeLevelStates[height].lsdTables += 1;
    treeLevelStates[height].lsdBytes += table->Size();
  } else {
    treeState->AddTable(snapshot, table);
  }
  ++stats.NTablesCreated;
  // Statistics are refreshed once the clone is installed (installMemtable), not here,
  // where they would describe the picture being replaced.
}

std::unique_ptr<ItemGCFilter> LSMTree::newGCFilter(int64_t mark, Comparator comparator, bool dropDeletes,
                                                   int64_t maxSeqno, bool contextFlag) {
  std::unique_ptr<GCContext> context;
  if (config.MakeGCContext) context = config.MakeGCContext(contextFlag);
  return std::make_unique<ItemGCFilter>(mark, maxSeqno, std::move(comparator), dropDeletes, std::move(context),
                                        config.MergeOperator, config.DropUnresolvedDeltasAtBottom);
}

Status LSMTree::AddKVs(SSTableWriter& writer, const std::vector<KVReader::KVPair>& pairs) {
  for (size_t i = 0; i < pairs.size(); ++i) {
    // A data block may end only after a user key's last version.
    Status s = writer.AddKV(pairs[i].first, pairs[i].second, i + 1 == pairs.size());
    if (!s.IsOK()) return s;
  }
  return Status();
}

Status LSMTree::WriteSorted(Iterator* iterator, Operation op, bool inTxn) {
  if (closed) return closedStatus();
  // Outside a transaction the number is taken without the transaction mutex: a switch
  // holds that mutex while it waits for the flusher queue, and the engine runs this on
  // that queue.
  const int64_t sequence = inTxn ? txnSeqno : ++seqno;
  mvccIteratorAdaptor adaptor(iterator, op, sequence);
  adaptor.SeekFirst();
  uint64_t count = 0;
  std::shared_ptr<Table> table;
  Status s = writeSSTable(&adaptor, count, sequence, table, nullptr, false);
  if (!s.IsOK() || !table) return s;

  std::lock_guard<std::mutex> lock(treeMutex);
  std::shared_ptr<TreeSnapshot> clone = treeState->snapshot->Clone();
  treeState->AddTable(clone, table);
  treeState->snapshot = clone;
  // The state must cover the table's number, or a reopen could hand it out again and
  // newer writes of the same keys would sort below the bulk-loaded ones.
  treeState->maxSn = std::max(treeState->maxSn, sequence);
  if (needsCompaction()) queueCompaction();
  return s;
}

Status LSMTree::tryRetryMemtableFlush() {
  if (closed) return closedStatus();
  if (!flushFailed) return Status();
  flushFailed = false;
  std::deque<std::shared_ptr<Memtable>> copy;
  {
    std::lock_guard<std::mutex> lock(treeMutex);
    copy = memtables;
  }
  for (auto& memtable : copy) {
    if (memtable->State != MemtableState::FlushFailed) continue;
    ++pendingFlushes;
    Status s = doMemtableFlushWork(memtable);
    if (!s.IsOK()) return s;
  }
  return Status();
}

std::string LSMTree::sstableFilename(uint64_t id) const {
  char name[100];
  std::snprintf(name, sizeof(name), "sstable.%llu.data", static_cast<unsigned long long>(id));
  return name;
}

SSTableConfig LSMTree::newSSTableConfig(uint64_t id) const {
  SSTableConfig table;
  table.Path = JoinPath({config.Path, sstableFilename(id)});
  table.TableID = id;
  table.BlockCache = config.BlockCache;
  table.CacheDataBlocks = config.CacheDataBlocks;
  table.UseCompression = config.UseCompression;
  table.DataBlockSize = config.SSTableDataBlockSize;
  table.IndexBlockSize = config.SSTableIndexBlockSize;
  table.CompactionReadAheadSize = config.CompactionReadAheadSize;
  table.MaxIndexDepth = config.SSTableMaxIndexDepth;
  table.IndexComparator = keyComparator;
  table.Comparator = versionComparator;
  table.KeyStringer = mvccKeyStringer;
  table.DirectIOWrites = false;
  table.DirectIOReads = false;
  table.AlignBlocks = config.AlignBlocks;
  table.ExtractOp = MVCCExtractOp;
  table.LogicalSizeEstimator = config.LogicalSizeEstimator;
  table.MakeUserStatsBuilder = config.MakeUserStatsBuilder;
  table.EnableBloomFilter = config.EnableBloomFilter && !config.IsLSD;
  table.KeyHash = mvccKeyHash;
  table.FileConstructor = config.FileConstructor;
  table.OwnsDirectory = ownsDirectory;
  return table;
}

SSTableConfig LSMTree::nextSSTableConfig() { return newSSTableConfig(++lastSSTableID); }

}  // namespace krill
