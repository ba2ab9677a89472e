/*
 * Merges and renders the engine's statistics records: writer, reader, WAL, per-level and per-tree.
 * Each Merge adds another record's counters into this one and only reads the other record.
 * LSMTreeStats::Merge also merges its four nested writer and reader records and its per-level
 * records. It then rebuilds the derived I/O totals and amplification ratios from the merged parts
 * through ComputeStats. Each JSON method emits its counters under their own names.
 */
#include "libkrill/stats.h"

namespace krill {

namespace {

// Single-precision on purpose: the ratios are reported as floats. A zero on either side
// leaves the previous ratio in place rather than reporting 0 or infinity.
void updateRatio(float& ratio, uint64_t numerator, uint64_t denominator) {
  // With numerator 3000 and denominator 1000 the ratio becomes 3.0.
  if (numerator != 0 && denominator != 0) ratio = static_cast<float>(numerator) / static_cast<float>(denominator);
}

}  // namespace

// Counters are summed, so merging the same record twice counts it twice.
void WriterStats::Merge(WriterStats& other) {
  NInserts += other.NInserts;
  NBytesIncoming += other.NBytesIncoming;
  NWriteBytes += other.NWriteBytes;
  NWriteIOs += other.NWriteIOs;
  NSyncs += other.NSyncs;
  NDataBlockWrites += other.NDataBlockWrites;
  NIndexBlockWrites += other.NIndexBlockWrites;
}

nlohmann::json WriterStats::JSON() const {
  nlohmann::json j;
  j["NInserts"] = NInserts;
  j["NBytesIncoming"] = NBytesIncoming;
  j["NWriteBytes"] = NWriteBytes;
  j["NWriteIOs"] = NWriteIOs;
  j["NSyncs"] = NSyncs;
  j["NDataBlockWrites"] = NDataBlockWrites;
  j["NIndexBlockWrites"] = NIndexBlockWrites;
  return j;
}

void ReaderStats::Merge(ReaderStats& other) {
  NBytesOutgoing += other.NBytesOutgoing;
  NReadBytes += other.NReadBytes;
  NReadIOs += other.NReadIOs;
  NDataBlockReads += other.NDataBlockReads;
  NIndexBlockReads += other.NIndexBlockReads;
}

nlohmann::json ReaderStats::JSON() const {
  nlohmann::json j;
  j["NBytesOutgoing"] = NBytesOutgoing;
  j["NReadBytes"] = NReadBytes;
  j["NReadIOs"] = NReadIOs;
  j["NDataBlockReads"] = NDataBlockReads;
  j["NIndexBlockReads"] = NIndexBlockReads;
  return j;
}

nlohmann::json WALStats::JSON() const {
  nlohmann::json j;
  j["NTxns"] = NTxns;
  j["NInserts"] = NInserts;
  j["NWrites"] = NWrites;
  j["NWriteBytes"] = NWriteBytes;
  j["NReads"] = NReads;
  j["NReadBytes"] = NReadBytes;
  return j;
}

void LSMTreeLevelStats::Merge(LSMTreeLevelStats& other) {
  // Level is copied, not summed, so a merged level keeps its index. With LogicalSize 150 and
  // TargetSize 100 after the sums, SizeRatio becomes 1.5.
  Level = other.Level;
  PhysicalSize += other.PhysicalSize;
  LogicalSize += other.LogicalSize;
  NumTables += other.NumTables;
  TargetSize += other.TargetSize;
  CompactingSize += other.CompactingSize;
  // The logical size is what a level's target bounds; a level without a target keeps
  // whatever ratio it had.
  if (TargetSize != 0) SizeRatio = static_cast<double>(LogicalSize) / static_cast<double>(TargetSize);
}

nlohmann::json LSMTreeLevelStats::JSON() const {
  nlohmann::json j;
  j["Level"] = Level;
  j["PhysicalSize"] = PhysicalSize;
  j["LogicalSize"] = LogicalSize;
  j["NumTables"] = NumTables;
  j["TargetSize"] = TargetSize;
  j["CompactingSize"] = CompactingSize;
  j["SizeRatio"] = SizeRatio;
  return j;
}

void LSMTreeStats::ComputeStats() {
  // Each total is the foreground reader or writer plus its compaction counterpart.
  NWriteBytes = Writer.NWriteBytes + CompactWriter.NWriteBytes;
  NReadBytes = Reader.NReadBytes + CompactReader.NReadBytes;
  NSyncs = Writer.NSyncs + CompactWriter.NSyncs;
  NReadIOs = Reader.NReadIOs + CompactReader.NReadIOs;
  NWriteIOs = Writer.NWriteIOs + CompactWriter.NWriteIOs;
  // Write amplification is bytes written over bytes the user brought in, and read amplification is
  // bytes read over bytes returned.
  updateRatio(WriteAmp, NWriteBytes, BytesIncoming);
  updateRatio(ReadAmp, NReadBytes, BytesOutgoing);
}

void LSMTreeStats::Merge(LSMTreeStats& other) {
  NItemsPut += other.NItemsPut;
  NItemsDel += other.NItemsDel;
  NItemsGet += other.NItemsGet;
  BytesIncoming += other.BytesIncoming;
  BytesOutgoing += other.BytesOutgoing;
  NItemsGarbageCollected += other.NItemsGarbageCollected;
  NItemsMerged += other.NItemsMerged;
  NItemsTransformed += other.NItemsTransformed;
  NTablesCreated += other.NTablesCreated;
  NTablesDeleted += other.NTablesDeleted;
  NCompacts += other.NCompacts;
  // Active and total sizes are summed like the counters, so a merged record reports the combined
  // footprint of both trees.
  ActiveDiskUsage += other.ActiveDiskUsage;
  ActiveBloomFilterMemUsed += other.ActiveBloomFilterMemUsed;
  ActiveIndexBlocksSize += other.ActiveIndexBlocksSize;
  TotalDiskUsage += other.TotalDiskUsage;
  TotalBloomFilterMemUsed += other.TotalBloomFilterMemUsed;
  TotalIndexBlocksSize += other.TotalIndexBlocksSize;
  MemtablesMemUsed += other.MemtablesMemUsed;
  NFailedCompacts += other.NFailedCompacts;

  // The nested records are merged first, because ComputeStats below reads their merged values.
  Writer.Merge(other.Writer);
  Reader.Merge(other.Reader);
  CompactWriter.Merge(other.CompactWriter);
  CompactReader.Merge(other.CompactReader);
  // The derived totals follow from the merged records; summing them too would count
  // records that were merged before twice.
  ComputeStats();

  // Grows the vector so that other's deeper levels get a slot. A new slot starts default and takes
  // its Level from other through Merge. Levels this record has beyond other's stay as they are.
  if (LevelStats.size() < other.LevelStats.size()) LevelStats.resize(other.LevelStats.size());
  for (size_t i = 0; i < other.LevelStats.size(); ++i) LevelStats[i].Merge(other.LevelStats[i]);
}

nlohmann::json LSMTreeStats::JSON() const {
  nlohmann::json j;
  j["UID"] = UID;
  j["NItemsPut"] = NItemsPut;
  j["NItemsDel"] = NItemsDel;
  j["NItemsGet"] = NItemsGet;
  j["BytesIncoming"] = BytesIncoming;
  j["BytesOutgoing"] = BytesOutgoing;
  j["NWriteBytes"] = NWriteBytes;
  j["NReadBytes"] = NReadBytes;
  j["NSyncs"] = NSyncs;
  j["NReadIOs"] = NReadIOs;
  j["NWriteIOs"] = NWriteIOs;
  j["NItemsGarbageCollected"] = NItemsGarbageCollected;
  j["NItemsMerged"] = NItemsMerged;
  j["NItemsTransformed"] = NItemsTransformed;
  j["NTablesCreated"] = NTablesCreated;
  j["NTablesDeleted"] = NTablesDeleted;
  j["NCompacts"] = NCompacts;
  j["ActiveDiskUsage"] = ActiveDiskUsage;
  j["ActiveBloomFilterMemUsed"] = ActiveBloomFilterMemUsed;
  j["ActiveIndexBlocksSize"] = ActiveIndexBlocksSize;
  j["TotalDiskUsage"] = TotalDiskUsage;
  j["TotalBloomFilterMemUsed"] = TotalBloomFilterMemUsed;
  j["TotalIndexBlocksSize"] = TotalIndexBlocksSize;
  j["MemtablesMemUsed"] = MemtablesMemUsed;
  j["NFailedCompacts"] = NFailedCompacts;
  // The ratios are stored as float and widened to double for the JSON number.
  j["WriteAmp"] = static_cast<double>(WriteAmp);
  j["ReadAmp"] = static_cast<double>(ReadAmp);
  j["Writer"] = Writer.JSON();
  j["Reader"] = Reader.JSON();
  j["CompactWriter"] = CompactWriter.JSON();
  j["CompactReader"] = CompactReader.JSON();
  // Levels without tables are noise in a report; the level number inside each object
  // keeps the ones listed identifiable.
  auto levels = nlohmann::json::array();
  for (const auto& level : LevelStats) {
    if (level.NumTables != 0) levels.push_back(level.JSON());
  }
  j["LevelStats"] = std::move(levels);
  return j;
}

}  // namespace krill
