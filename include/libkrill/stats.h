#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libkrill/export.h"

namespace krill {

// Plain statistics records. They carry no locks: their owners fill them under their
// own locks and hand out copies, which are merged and rendered by one thread.

// Counters of table writing.
struct KRILL_EXPORT WriterStats {
  uint64_t NInserts = 0;
  uint64_t NBytesIncoming = 0;
  uint64_t NWriteBytes = 0;
  uint64_t NWriteIOs = 0;
  uint64_t NSyncs = 0;
  uint64_t NDataBlockWrites = 0;
  uint64_t NIndexBlockWrites = 0;

  void Merge(WriterStats& other);
  nlohmann::json JSON() const;
};

// Counters of table reading.
struct KRILL_EXPORT ReaderStats {
  uint64_t NBytesOutgoing = 0;
  uint64_t NReadBytes = 0;
  uint64_t NReadIOs = 0;
  uint64_t NDataBlockReads = 0;
  uint64_t NIndexBlockReads = 0;

  void Merge(ReaderStats& other);
  nlohmann::json JSON() const;
};

// Counters of the write-ahead log.
struct KRILL_EXPORT WALStats {
  uint64_t NTxns = 0;
  uint64_t NInserts = 0;
  uint64_t NWrites = 0;
  uint64_t NWriteBytes = 0;
  uint64_t NReads = 0;
  uint64_t NReadBytes = 0;

  nlohmann::json JSON() const;
};

// One level of one tree.
struct KRILL_EXPORT LSMTreeLevelStats {
  uint64_t Level = 0;
  uint64_t PhysicalSize = 0;
  uint64_t LogicalSize = 0;
  uint64_t NumTables = 0;
  uint64_t TargetSize = 0;
  uint64_t CompactingSize = 0;
  double SizeRatio = 0;

  void Merge(LSMTreeLevelStats& other);
  nlohmann::json JSON() const;
};

// One tree, or the sum of several.
struct KRILL_EXPORT LSMTreeStats {
  std::string UID;

  uint64_t NItemsPut = 0;
  uint64_t NItemsDel = 0;
  uint64_t NItemsGet = 0;
  uint64_t BytesIncoming = 0;
  uint64_t BytesOutgoing = 0;
  uint64_t NWriteBytes = 0;  // derived
  uint64_t NReadBytes = 0;   // derived
  uint64_t NSyncs = 0;       // derived
  uint64_t NReadIOs = 0;     // derived
  uint64_t NWriteIOs = 0;    // derived
  uint64_t NItemsGarbageCollected = 0;
  uint64_t NItemsMerged = 0;
  uint64_t NItemsTransformed = 0;
  uint64_t NTablesCreated = 0;
  uint64_t NTablesDeleted = 0;
  uint64_t NCompacts = 0;
  uint64_t ActiveDiskUsage = 0;
  uint64_t ActiveBloomFilterMemUsed = 0;
  uint64_t ActiveIndexBlocksSize = 0;
  uint64_t TotalDiskUsage = 0;
  uint64_t TotalBloomFilterMemUsed = 0;
  uint64_t TotalIndexBlocksSize = 0;
  uint64_t MemtablesMemUsed = 0;
  uint64_t NFailedCompacts = 0;

  float WriteAmp = 0;  // derived
  float ReadAmp = 0;   // derived

  WriterStats Writer;         // memory-table flushes
  ReaderStats Reader;         // user reads
  WriterStats CompactWriter;  // compactions
  ReaderStats CompactReader;  // compactions

  std::vector<LSMTreeLevelStats> LevelStats;  // index = level

  // Recomputes the derived counters and ratios from the four records.
  void ComputeStats();
  void Merge(LSMTreeStats& other);
  nlohmann::json JSON() const;
};

}  // namespace krill
