// Writes, transactions and memory-table flushes of a tree.

#include <cstdio>
#include <string>

#include "lsm/lsm_tree.h"
#include "util/common.h"

namespace krill {

Status LSMTree::UpdateCommitInfo(const std::string& meta, WALOffset offset) {
  commitWALOffset = offset;
  commitMeta = meta;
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
  return table;
}

SSTableConfig LSMTree::nextSSTableConfig() { return newSSTableConfig(++lastSSTableID); }

}  // namespace krill
