// Compaction policy of a tree: level targets and ratios, the choice of inputs and
// destination, and the scheduling of compaction tasks. Everything here runs with
// treeMutex held; carrying a chosen compaction out is lsm_tree_compaction_execution.cc.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "lsm/lsm_tree.h"

namespace krill {

namespace {

const char kNoCandidates[] = "Unable to find compaction candidates";

}  // namespace

uint64_t LSMTree::availableBytes(int level) {
  return treeState->snapshot->levels[level]->logicalSize - treeLevelStates[level].compactingBytes;
}

int LSMTree::availableTables(int level) {
  return static_cast<int>(treeState->snapshot->levels[level]->tables.size()) - treeLevelStates[level].compactingTables;
}

bool LSMTree::rangeReserved(int level, const Slice& low, const Slice& high) {
  return level > 0 && compactionRegistry.Reserved(level, low, high, Comparator(keyComparator));
}

uint64_t LSMTree::getLevelTargetSize(int level) {
  if (level <= config.SizeMultiplierBaseLevel) return config.MaxBaseLevelSize;
  const std::shared_ptr<TreeSnapshot>& picture = treeState->snapshot;
  int height = picture->GetHeight();
  if (config.IsLSD && level > 0 && config.LSDFragmentationRatio > 0 && level == height - 1) {
    uint64_t bottom = availableBytes(height);
    uint64_t above = availableBytes(level);
    if (bottom > above) return static_cast<uint64_t>(config.LSDFragmentationRatio * static_cast<double>(bottom));
  }
  double target;
  if (config.EnableDynamicLevelSizes) {
    target = static_cast<double>(picture->levels[height]->logicalSize) *
             std::pow(1.0 / config.LevelSizeMultiplier, numLevels - 1 - level);
  } else {
    target = static_cast<double>(config.MaxBaseLevelSize) *
             std::pow(static_cast<double>(config.LevelSizeMultiplier), level - config.SizeMultiplierBaseLevel);
  }
  return static_cast<uint64_t>(std::max(static_cast<double>(config.MaxBaseLevelSize), target));
}

bool LSMTree::lsdTailFragmented(int level, uint64_t minBytes) {
  if (!config.IsLSD || !config.EnableLSDFragmentationRule) return false;
  if (level != treeState->snapshot->GetHeight()) return false;
  const treeLevelState& bookkeeping = treeLevelStates[level];
  if (bookkeeping.lsdTables < 2 || bookkeeping.lsdBytes <= minBytes) return false;
  return bookkeeping.lsdBytes / bookkeeping.lsdTables < (config.MaxSSTableSize * 3 >> 2);
}

double LSMTree::getLevelSizeRatio(int level) {
  double ratio = 0;
  bool last = level == numLevels - 1;
  if (!last) {
    ratio = static_cast<double>(availableBytes(level)) / static_cast<double>(getLevelTargetSize(level));
    if (level == 0 && ratio <= 1) {
      // Many small level-0 tables are pressure even when their bytes are not: every
      // lookup probes each of them.
      int tables = availableTables(0);
      double bytes = static_cast<double>(availableBytes(0));
      if (static_cast<double>(tables) > bytes / static_cast<double>(config.MaxSSTableSize)) {
        ratio = std::max(ratio, static_cast<double>(tables) / static_cast<double>(config.MaxNumLevel0Tables));
      }
      if (ratio > 1) return ratio;
    }
  }
  if ((ratio <= 1 || last) && lsdTailFragmented(level, config.LSDMinBottomLevelBytes)) return 1.1;
  return ratio;
}

bool LSMTree::needsLSDCompaction(uint64_t minBytes, int level) { return lsdTailFragmented(level, minBytes); }

bool LSMTree::needsCompaction(int level) { return level != numLevels - 1 && getLevelSizeRatio(level) > 1; }

bool LSMTree::needsCompaction() {
  for (int level = 0; level < numLevels - 1; ++level) {
    if (getLevelSizeRatio(level) > 1) return true;
  }
  return false;
}

std::vector<std::pair<int, double>> LSMTree::getLevelsBySizeRatio() {
  std::vector<std::pair<int, double>> levels;
  for (int level = 0; level < numLevels; ++level) {
    double ratio = getLevelSizeRatio(level);
    if (ratio > 1) levels.emplace_back(level, ratio);
  }
  std::stable_sort(levels.begin(), levels.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return levels;
}

uint64_t LSMTree::getLevelSSTableSize(int level) {
  return level == treeState->snapshot->GetHeight() ? config.MaxBottomLevelSSTableSize : config.MaxSSTableSize;
}

bool LSMTree::compact(std::unique_lock<std::mutex>& lock) {
  for (const auto& [level, ratio] : getLevelsBySizeRatio()) {
    (void)ratio;
    bool executed = false;
    Status s = chooseAndCompact(level, lock, false, executed);
    if (s.IsOK()) return true;
    std::string text = config.UID + " Error occured during compaction (" + s.String() + "). ";
    if (s.ErrorCode() == Status::NotFound) {
      logger->SpdLogger->trace("{}", text);
      continue;
    }
    logger->SpdLogger->critical("{}", text);
    // A failed execution counted itself; only a failed choice is counted here.
    if (!executed) ++stats.NFailedCompacts;
  }
  return false;
}

Status LSMTree::compactLevel(int level, std::unique_lock<std::mutex>& lock, bool all) {
  bool executed = false;
  return chooseAndCompact(level, lock, all, executed);
}

Status LSMTree::chooseAndCompact(int level, std::unique_lock<std::mutex>& lock, bool all, bool& executed) {
  executed = false;
  int destLevel = 0;
  TableList inputs;
  TableList dest;
  Status s = computeCompactionInputs(level, all, destLevel, inputs, dest);
  if (!s.IsOK()) return s;
  executed = true;
  return compactLevelForInputs(level, destLevel, lock, inputs, dest);
}

Status LSMTree::computeCompactionInputs(int level, bool all, int& destLevel, TableList& inputs, TableList& dest) {
  const std::shared_ptr<TreeSnapshot>& picture = treeState->snapshot;
  const Comparator compare(keyComparator);
  Status status;
  inputs.clear();
  dest.clear();

  // 1. The whole level, oldest first, up to the first table already being compacted.
  if ((level == 0 || all) && (all || getLevelSizeRatio(level) > 1)) {
    for (const auto& table : picture->GetAllTables(level)) {
      if (table->GetState() == Table::State::Compacting) break;
      inputs.push_back(table);
    }
    if (!inputs.empty()) {
      Slice low = inputs.front()->Low();
      Slice high = inputs.front()->High();
      for (const auto& table : inputs) {
        if (compare(table->Low(), low) < 0) low = table->Low();
        if (compare(table->High(), high) > 0) high = table->High();
      }
      status = computeCompactionDestination(level, low, high, destLevel, dest);
      if (!status.IsOK()) {
        inputs.clear();
        dest.clear();
      }
    }
  }

  // 2. Level 0 into itself: the newest tables while they stay about the same size, so
  // that a run of small flushes becomes one table without rewriting a big old one.
  if (level == 0 && inputs.empty() && availableTables(0) > static_cast<int>(config.MaxNumLevel0Tables)) {
    TableList taken;
    TableList tables = picture->GetAllTables(0);
    double average = 0;
    double sum = 0;
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
      const auto& table = *it;
      if (table->GetState() == Table::State::Compacting) break;
      size_t i = taken.size();
      if (i == 1) {
        average = static_cast<double>(table->LogicalSize());
      } else if (i >= 2) {
        sum += static_cast<double>(table->LogicalSize());
        double mean = sum / static_cast<double>(i);
        if (mean > average) break;
        average = mean;
      }
      taken.push_back(table);
    }
    if (taken.size() >= 2) {
      inputs.assign(taken.rbegin(), taken.rend());
      destLevel = 0;
      dest.clear();
      status = Status();
    }
  }

  bool lsdDue = level > 0 && !all && needsLSDCompaction(0, level);

  // 3. The LSD tail: tables flushes appended to the bottom level, rewritten in place.
  if (lsdDue) {
    treeLevelState& bookkeeping = treeLevelStates[level];
    TableList tables = picture->GetAllTables(level);
    if (bookkeeping.lsdTables > tables.size()) {
      bookkeeping.lsdTables = 0;
      bookkeeping.lsdBytes = 0;
    } else {
      TableList tail(tables.end() - static_cast<std::ptrdiff_t>(bookkeeping.lsdTables), tables.end());
      bool allActive = std::all_of(tail.begin(), tail.end(),
                                   [](const auto& table) { return table->GetState() == Table::State::Active; });
      // The rewritten tail spans the gaps between its tables, where a compaction from
      // above may be landing.
      if (allActive && !tail.empty() && !rangeReserved(level, tail.front()->Low(), tail.back()->High())) {
        inputs = std::move(tail);
        bookkeeping.lsdTables = 0;
        bookkeeping.lsdBytes = 0;
        destLevel = level;
        dest.clear();
      }
    }
  }

  // 4. Round robin: the next table from the level's cursor whose destination is free.
  if (level > 0 && !all && !lsdDue) {
    std::string cursor = treeLevelStates[level].nextCompactionKey;
    std::vector<TableList> scans{picture->GetTables(level, Slice(cursor), Slice(), -1)};
    if (!cursor.empty()) scans.push_back(picture->GetTables(level, Slice(), Slice(cursor), -1));
    for (const auto& scan : scans) {
      for (const auto& table : scan) {
        if (table->GetState() != Table::State::Active) continue;
        TableList candidateDest;
        int candidateLevel = 0;
        Status s = computeCompactionDestination(level, table->Low(), table->High(), candidateLevel, candidateDest);
        if (!s.IsOK()) {
          status = s;
          continue;
        }
        status = s;
        inputs = {table};
        dest = std::move(candidateDest);
        destLevel = candidateLevel;
        break;
      }
      if (!inputs.empty()) break;
    }

    // Widening: the level's other tables that fall inside the same destination span
    // go along, so the destination tables are rewritten once for all of them.
    if (!inputs.empty() && !dest.empty()) {
      Slice low = compare(inputs.front()->Low(), dest.front()->Low()) < 0 ? inputs.front()->Low() : dest.front()->Low();
      Slice high =
          compare(inputs.front()->High(), dest.back()->High()) > 0 ? inputs.front()->High() : dest.back()->High();
      TableList widened;
      for (const auto& table : picture->GetTables(level, low, high, -1)) {
        if (table->GetState() == Table::State::Active) widened.push_back(table);
      }
      if (widened.size() > inputs.size()) {
        if (compare(widened.front()->Low(), low) < 0) widened.erase(widened.begin());
        if (!widened.empty() && compare(widened.back()->High(), high) > 0) widened.pop_back();
        if (!widened.empty()) inputs = std::move(widened);
      }
    }
  }

  if (inputs.empty()) return Status(Status::NotFound, kNoCandidates);
  if (!status.IsOK()) return status;
  // Level 0 has no key order, so its cursor is never read.
  if (level > 0) treeLevelStates[level].nextCompactionKey = computeNextTableKey(level, inputs.back()).ToString();
  return Status();
}

Status LSMTree::computeCompactionDestination(int level, const Slice& low, const Slice& high, int& destLevel,
                                             TableList& dest) {
  const std::shared_ptr<TreeSnapshot>& picture = treeState->snapshot;
  dest.clear();
  destLevel = level == numLevels - 1 ? level : level + 1;
  if (level == 0 && config.EnableDynamicLevelSizes && numLevels >= 2) {
    for (int i = 1; i <= numLevels - 1; ++i) {
      if (getLevelTargetSize(i) > config.MaxBaseLevelSize) break;
      destLevel = i;
      // Stop at the first level holding any data, busy or not: landing below a level
      // whose tables are being compacted would put newer versions under older ones if
      // that compaction failed or ran late. Busy tables in the way then refuse below.
      if (picture->levels[i]->logicalSize > 0) break;
    }
  }
  if (destLevel != level) dest = picture->GetTables(destLevel, low, high, -1);
  for (const auto& table : dest) {
    if (table->GetState() != Table::State::Active) {
      std::string id = std::to_string(table->GetTableID());
      dest.clear();
      return Status(Status::Exists, "Table unvailable: " + id);
    }
  }
  // The outputs will span the inputs and the destination tables whole, gaps included.
  // Another compaction writing a run over part of that span (a level compacted into
  // itself, or tables landing in a gap) holds no table there to find above: its
  // reservation says so, and the two runs would overlap.
  const Comparator compare(keyComparator);
  Slice spanLow = !dest.empty() && compare(dest.front()->Low(), low) < 0 ? dest.front()->Low() : low;
  Slice spanHigh = !dest.empty() && compare(dest.back()->High(), high) > 0 ? dest.back()->High() : high;
  if (rangeReserved(destLevel, spanLow, spanHigh)) {
    dest.clear();
    return Status(Status::Exists, "Range unavailable: another compaction writes there in level " +
                                      std::to_string(destLevel));
  }
  return Status();
}

Slice LSMTree::computeNextTableKey(int level, const std::shared_ptr<Table>& table) {
  TableList next = treeState->snapshot->GetTables(level, table->High(), Slice(), 2);
  if (next.size() < 2) return Slice();
  return next[1]->Low();
}

void LSMTree::queueCompaction() {
  if (shuttingDown || !compactionQueue) return;
  if (queuedWorkHolds > 0) {
    compactionHeldBack = true;
    return;
  }
  while (activeCompactions < config.MaxConcurrentCompactions) {
    ++activeCompactions;
    try {
      compactionQueue->Enqueue(Task{config.TaskSetupHook, [this] { doCompactionWork(); },
                                    [this](const Status& failure) { doCompactionWork(failure); }});
    } catch (...) {
      // A closed queue: the task that was not queued must not be waited for.
      --activeCompactions;
      if (shuttingDown && activeCompactions == 0) shutdownCond.notify_all();
      throw;
    }
  }
}

void LSMTree::doCompactionWork(const Status& setupFailure) {
  std::unique_lock<std::mutex> lock(treeMutex);
  if (!setupFailure.IsOK()) {
    // Left to the next flush, as after a failed compaction.
    logger->SpdLogger->critical("{} Error occured during compaction ({}). ", config.UID, setupFailure.Message());
    ++stats.NFailedCompacts;
  } else {
    try {
      if (needsCompaction() && compact(lock) && needsCompaction()) queueCompaction();
    } catch (const std::exception& e) {
      logger->SpdLogger->critical("{} Error occured during compaction ({}). ", config.UID, e.what());
      ++stats.NFailedCompacts;
    }
  }
  --activeCompactions;
  compactionCond.notify_all();
  if (shuttingDown && activeCompactions == 0) shutdownCond.notify_all();
}

int LSMTree::HoldBackQueuedWork() {
  std::lock_guard<std::mutex> lock(treeMutex);
  ++queuedWorkHolds;
  return activeCompactions + pendingPurges;
}

void LSMTree::ReleaseQueuedWork() {
  std::lock_guard<std::mutex> lock(treeMutex);
  if (--queuedWorkHolds > 0) return;
  const bool compaction = std::exchange(compactionHeldBack, false);
  const bool purge = std::exchange(purgeHeldBack, false);
  if (closed) return;
  try {
    if (compaction && needsCompaction()) queueCompaction();
    if (purge) queuePurgingWork();
  } catch (const std::exception& e) {
    // Only a closed queue refuses: the instance is ending, and its trees' close waits
    // for nothing that was not queued.
    logger->SpdLogger->warn("{} Held-back work not queued ({}).", config.UID, e.what());
  }
}

}  // namespace krill
