// Compaction execution of a tree: marking the chosen tables, merging them through the
// version filter into new tables outside treeMutex (or moving them unchanged),
// installing the new picture, bookkeeping, and the level-order check.

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lsm/lsm_tree.h"
#include "lsm/merge_iterator.h"
#include "lsm/sstable.h"
#include "lsm/sstable_writer.h"
#include "util/common.h"

namespace krill {

namespace {

// Releases the tree mutex for the long I/O and takes it back on every way out,
// exceptions included, so cleanup always runs under the mutex.
class ScopedUnlock {
 public:
  explicit ScopedUnlock(std::unique_lock<std::mutex>& lock) : lock(lock) { lock.unlock(); }
  ~ScopedUnlock() { lock.lock(); }
  ScopedUnlock(const ScopedUnlock&) = delete;
  ScopedUnlock& operator=(const ScopedUnlock&) = delete;

 private:
  std::unique_lock<std::mutex>& lock;
};

uint64_t sumSize(const TableList& tables) {
  uint64_t sum = 0;
  for (const auto& table : tables) sum += table->Size();
  return sum;
}

uint64_t sumLogicalSize(const TableList& tables) {
  uint64_t sum = 0;
  for (const auto& table : tables) sum += table->LogicalSize();
  return sum;
}

bool listed(const TableList& tables, const std::shared_ptr<Table>& table) {
  for (const auto& t : tables) {
    if (t == table) return true;
  }
  return false;
}

// Widens [low, high] to take in every table of the list. REQUIRES: low and high set.
void widenSpan(const TableList& tables, const Comparator& compare, Slice& low, Slice& high) {
  for (const auto& table : tables) {
    if (compare(table->Low(), low) < 0) low = table->Low();
    if (compare(table->High(), high) > 0) high = table->High();
  }
}

}  // namespace

Status LSMTree::compactLevelForInputs(int srcLevel, int destLevel, std::unique_lock<std::mutex>& lock,
                                      const TableList& inputs, const TableList& dest) {
  if (shuttingDown) return Status();
  uint64_t id = compactionRegistry.Register(lock);
  if (destLevel > 0 && !inputs.empty()) {
    // Until this compaction ends, no other may land anywhere in the span its outputs
    // will cover: its tables are marked below, the gaps between them are reserved here.
    const Comparator compare(keyComparator);
    Slice low = inputs.front()->Low();
    Slice high = inputs.front()->High();
    widenSpan(inputs, compare, low, high);
    widenSpan(dest, compare, low, high);
    compactionRegistry.Reserve(id, destLevel, low, high, lock);
  }

  uint64_t srcBytes = availableBytes(srcLevel);
  uint64_t srcTarget = getLevelTargetSize(srcLevel);
  double srcRatio = getLevelSizeRatio(srcLevel);
  auto start = std::chrono::steady_clock::now();

  updateCompactionState(Table::State::Compacting, srcLevel, inputs);
  updateCompactionState(Table::State::Compacting, destLevel, dest);

  uint64_t inPhysical = sumSize(inputs);
  uint64_t inLogical = sumLogicalSize(inputs);
  uint64_t destPhysical = sumSize(dest);
  uint64_t destLogical = sumLogicalSize(dest);
  float writeAmp = inLogical == 0 ? 0.0f : static_cast<float>(destLogical) / static_cast<float>(inLogical);

  TableList mergeList = inputs;
  mergeList.insert(mergeList.end(), dest.begin(), dest.end());

  // Nothing to merge (a move) when the tables can go down unchanged: no destination
  // tables to combine with and no purge that a moved table would escape. Several
  // level-0 tables may overlap, so they are always merged.
  bool merge = true;
  if (srcLevel != destLevel && (srcLevel > 0 || inputs.size() <= 1)) merge = !dest.empty() || pendingPurges > 0;

  bool bottom = destLevel > 0 && destLevel >= treeState->snapshot->GetHeight();
  bool bloom = bottom ? config.OptimizeBloomFilterForMisses : true;
  uint64_t outputSize = getLevelSSTableSize(destLevel);

  std::unique_ptr<ItemGCFilter> filter;
  TableList outputs;
  Status status;
  bool threw = false;
  try {
    {
      ScopedUnlock unlocked(lock);
      // The engine's hook may run host code (a maker of the host's callback) that reads
      // this very tree: it is made with the mutex released. The compaction is
      // registered and its tables marked, so nothing it holds moves meanwhile.
      filter = newGCFilter(watermark->load(), userComparator, bottom, 0, false);
      if (merge) {
        status = mergeSSTables(mergeList, *filter, outputSize, bloom, outputs);
      } else {
        outputs = mergeList;
      }
    }
    if (status.IsOK()) {
      installCompaction(srcLevel, destLevel, inputs, dest, outputs);
      // Counted only once installed: a failed merge's outputs are dropped, and with them
      // whatever the filter did.
      stats.NItemsGarbageCollected += filter->NumDropped;
      stats.NItemsMerged += filter->NumMerged;
      stats.NItemsTransformed += filter->NumTransformed;
    }
  } catch (const std::exception& e) {
    // A throwing filter, engine hook or broken level order: the tree goes on as before
    // this compaction, and every count it raised comes down.
    threw = true;
    status = Status(e.what());
  }

  if (!status.IsOK()) {
    for (const auto& table : outputs) {
      if (!listed(mergeList, table)) table->SetState(Table::State::Obsolete);
    }
    outputs.clear();
  }
  Table::State oldState = merge && status.IsOK() ? Table::State::Obsolete : Table::State::Active;
  updateCompactionState(oldState, srcLevel, inputs);
  updateCompactionState(oldState, destLevel, dest);
  // Only now do the level statistics see the new picture without the compaction's
  // hold: refreshed at installation, they would subtract the held tables from levels
  // that no longer list them.
  updateStats();

  if (filter) {
    filter->SetStatus(status);
    // Its end may run host code (the host's callback object is destroyed with it),
    // which may read this tree. Still registered meanwhile: a wait for this compaction
    // waits for that code too.
    ScopedUnlock unlocked(lock);
    filter.reset();
  }
  compactionRegistry.UnRegister(id, lock);

  if (!status.IsOK()) {
    if (threw) {
      logger->SpdLogger->critical("{} Error occured during compaction ({}). ", config.UID, status.String());
    }
    ++stats.NFailedCompacts;
    return status;
  }
  // What this compaction held and reserved is free again: a compaction that the picture
  // calls for and that was refused meanwhile may go now. (After a failure it is left to
  // the next flush, so that a failing disk does not keep the workers busy.)
  if (needsCompaction()) queueCompaction();

  auto durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  double seconds = static_cast<double>(durationMs) / 1000.0;
  double factor = seconds == 0 ? 0 : 1 / (1048576 * seconds);
  double readRate = static_cast<double>(inPhysical + destPhysical) * factor;
  double writeRate = static_cast<double>(sumSize(outputs)) * factor;
  logger->SpdLogger->debug(
      "{} Performed compaction: levelSizeRatio:{} ({}/{}) srcLevel:{} ({}), dstLevel:{} ({}), WriteAmp:{:.2f}, "
      "srcNumTables:{}, dstNumTables:{}, outNumTables: {}, duration: {}ms, readRate:{:.2f}MB/s, "
      "writeRate:{:.2f}MB/s",
      config.UID, srcRatio, srcTarget, srcBytes, srcLevel, inLogical, destLevel, destLogical, writeAmp,
      inputs.size(), dest.size(), outputs.size(), durationMs, readRate, writeRate);

  if (stateSyncDue()) {
    // Not looked at: the next compaction or flush tries again.
    try {
      syncState(TreeStateType::Regular);
    } catch (const std::exception& e) {
      logger->SpdLogger->critical("{} Error occured during state file creation ({}).", config.UID, e.what());
    }
  }
  return Status();
}

void LSMTree::installCompaction(int srcLevel, int destLevel, const TableList& inputs, const TableList& dest,
                                const TableList& outputs) {
  // Edited on copies: a refused edit or a failed check leaves the state in force whole,
  // index included.
  std::shared_ptr<TreeSnapshot> clone = treeState->snapshot->Clone();
  TreeState next(*treeState);
  uint64_t deleted;
  if (srcLevel == 0 && destLevel == 0) {
    next.ReplaceTables(clone, 0, inputs, outputs);
    deleted = inputs.size();
  } else {
    next.RemoveTables(clone, srcLevel, inputs);
    next.RemoveTables(clone, destLevel, dest);
    next.InsertTables(clone, destLevel, outputs);
    deleted = inputs.size() + dest.size();
  }
  if (config.EnableCompactVerification) verifyTreeOnCompact(clone, inputs, dest);
  if (logger->SpdLogger->should_log(spdlog::level::trace)) {
    logger->SpdLogger->trace("\n{} Before compaction ==========>\n{}\n{} After compaction ==========>\n{}\n",
                             config.UID, treeState->snapshot->String(), config.UID, clone->String());
  }
  next.snapshot = clone;
  *treeState = next;

  stats.NTablesDeleted += deleted;
  stats.NTablesCreated += outputs.size();
  stats.NCompacts += 1;
}

Status LSMTree::mergeSSTables(const TableList& tables, ItemGCFilter& filter, uint64_t maxSize, bool bloom,
                              TableList& out) {
  MergeIterator merge{Comparator(versionComparator)};
  for (const auto& table : tables) {
    std::unique_ptr<Iterator> iterator = table->NewIterator();
    iterator->SetCachingMode(config.CompactionCachingMode);
    merge.AddIterator(std::move(iterator));
  }
  KVReader reader(&merge, Comparator(keyComparator), nullptr);
  std::vector<KVReader::KVPair> survivors;
  std::unique_ptr<SSTableWriter> writer;
  SSTableConfig tableConfig;

  // Closes the open output; keeps it (Obsolete until the whole merge succeeds) unless
  // the filter let nothing into it.
  auto closeOutput = [&]() -> Status {
    Status s = writer->Close();
    stats.TableBytesWritten += writer->Stats().NWriteBytes;
    WriterStats written = writer->Stats();
    {
      std::lock_guard<std::mutex> guard(stats.CompactWriterMutex);
      stats.CompactWriter.Merge(written);
    }
    writer.reset();
    if (!s.IsOK()) {
      logger->SpdLogger->critical("{} Error occured during merge sstables ({}). ", config.UID, s.String());
      return s;
    }
    if (written.NInserts == 0) {
      RemoveAll(tableConfig.Path);
      return s;
    }
    auto table = std::make_shared<SSTable>(tableConfig, tableStats);
    table->SetState(Table::State::Obsolete);
    s = table->Open();
    if (!s.IsOK()) {
      logger->SpdLogger->critical("{} Error occured during merge sstables ({}). ", config.UID, s.String());
      return s;
    }
    out.push_back(table);
    return s;
  };

  merge.SeekFirst();
  Status s;
  while (s.IsOK()) {
    if (!merge.Valid()) {
      s = merge.GetStatus();
      if (s.IsOK()) {
        for (const auto& table : out) table->SetState(Table::State::Active);
        ReaderStats read = merge.GetStats();
        std::lock_guard<std::mutex> guard(stats.CompactReaderMutex);
        stats.CompactReader.Merge(read);
      }
      break;
    }
    if (!reader.ReadKVs()) continue;
    filter.Process(reader.GetKVs(), survivors);
    if (!survivors.empty()) {
      if (!writer) {
        tableConfig = newSSTableConfig(++lastSSTableID);
        if (tableConfig.EnableBloomFilter) tableConfig.EnableBloomFilter = bloom;
        writer = std::make_unique<SSTableWriter>(tableConfig);
        s = writer->Init();
        if (!s.IsOK()) break;
      }
      s = AddKVs(*writer, survivors);
      if (!s.IsOK()) break;
    }
    if (writer) {
      uint64_t logical = writer->Aggregated().LogicalSize;
      uint64_t size = logical != 0 ? logical : writer->Size();
      // Cut only here, between user keys, so no key's versions straddle two tables.
      if (!merge.Valid() || size > maxSize) s = closeOutput();
    }
  }
  // A writer left open after a failure removes its partial file as it goes.
  return s;
}

Status LSMTree::compactTable(int level, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Table>& table) {
  TableList found = treeState->snapshot->GetTables(level, table->Low(), table->High(), -1);
  if (found.size() != 1 || found.front() != table || table->GetState() == Table::State::Compacting ||
      rangeReserved(level, table->Low(), table->High())) {
    return Status();
  }
  return compactLevelForInputs(level, level, lock, {table}, {});
}

Status LSMTree::CompactAll(int level) {
  bool othersRunning = false;
  return compactAll(level, othersRunning, false);
}

Status LSMTree::CompactAll(int level, bool& othersRunning) { return compactAll(level, othersRunning, true); }

Status LSMTree::compactAll(int level, bool& othersRunning, bool busyIsOK) {
  othersRunning = false;
  std::unique_lock<std::mutex> lock(treeMutex);
  if (level < 0 || level >= numLevels) {
    return Status(Status::Invalid, "Invalid level " + std::to_string(level) + " >= " + std::to_string(numLevels));
  }
  // A compaction would do nothing now (compactLevelForInputs), and a rollback's restart
  // may have cleared the level bookkeeping.
  if (shuttingDown) return Status();
  if (treeState->snapshot->levels[level]->logicalSize == treeLevelStates[level].compactingBytes) return Status();
  bool executed = false;
  Status s = chooseAndCompact(level, lock, true, executed);
  // With the whole level asked for, nothing is chosen only when running compactions
  // hold what would be taken first.
  if (executed || s.ErrorCode() != Status::NotFound || !busyIsOK) return s;
  othersRunning = compactionRegistry.RunningOnOtherThreads(lock);
  return Status();
}

bool LSMTree::Compact() {
  std::unique_lock<std::mutex> lock(treeMutex);
  return compact(lock);
}

void LSMTree::WaitForCompactionCompletion() {
  std::unique_lock<std::mutex> lock(treeMutex);
  compactionRegistry.WaitForCompactionCompletion(lock);
}

void LSMTree::WaitForOtherCompactions() {
  std::unique_lock<std::mutex> lock(treeMutex);
  compactionRegistry.WaitForOtherThreads(lock);
}

void LSMTree::WaitForCompactionWork() {
  std::unique_lock<std::mutex> lock(treeMutex);
  compactionCond.wait_for(lock, std::chrono::microseconds(config.CompactionWaitMicros));
}

bool LSMTree::verifyTree(const std::shared_ptr<TreeSnapshot>& snapshot) {
  if (snapshot->NumLevels() <= 1) return true;
  for (int level = 1; level < snapshot->NumLevels(); ++level) {
    const TableList& tables = snapshot->levels[level]->tables;
    for (size_t i = 1; i < tables.size(); ++i) {
      if (versionComparator(tables[i - 1]->High(), tables[i]->Low()) >= 0) {
        logger->SpdLogger->critical("{} TableID: {} out of order", config.UID, tables[i]->GetTableID());
        return false;
      }
    }
  }
  return true;
}

void LSMTree::verifyTreeOnCompact(const std::shared_ptr<TreeSnapshot>& snapshot, const TableList& inputs,
                                  const TableList& dest) {
  if (verifyTree(snapshot)) return;
  logger->SpdLogger->critical("LSMTree UID: {}", config.UID);
  logger->SpdLogger->critical("Tree Before Compaction : {}", treeState->snapshot->String());
  logger->SpdLogger->critical("Tree After Compaction : {}", snapshot->String());
  logger->SpdLogger->critical("Source Level List : {}", stringifyTableList(inputs));
  logger->SpdLogger->critical("Destination Level List : {}", stringifyTableList(dest));
  throw std::runtime_error("LSMTree verification failed");
}

void LSMTree::updateCompactionState(Table::State state, int level, const TableList& tables) {
  uint64_t bytes = 0;
  for (const auto& table : tables) {
    table->SetState(state);
    bytes += table->LogicalSize();
  }
  treeLevelState& bookkeeping = treeLevelStates[level];
  if (state == Table::State::Compacting) {
    bookkeeping.compactingBytes += bytes;
    bookkeeping.compactingTables += static_cast<int>(tables.size());
  } else {
    bookkeeping.compactingBytes -= bytes;
    bookkeeping.compactingTables -= static_cast<int>(tables.size());
  }
}

}  // namespace krill
