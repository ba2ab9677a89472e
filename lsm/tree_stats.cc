/*
 * Copies a tree's live statistics into a plain LSMTreeStats report. Each atomic counter is loaded
 * on its own, so the counters together are not one consistent instant. Each reader and writer
 * record is copied while holding that record's own mutex. The size figures come from the two
 * TableStats passed in.
 */
#include "lsm/tree_stats.h"

namespace krill {

namespace {

// Resets `out` before taking the lock, so the lock covers only the Merge; `out` belongs to the
// caller and needs no lock.
template <typename Record>
void copyUnder(std::mutex& mutex, Record& source, Record& out) {
  out = Record{};
  std::lock_guard<std::mutex> lock(mutex);
  out.Merge(source);
}

}  // namespace

void AtomicLSMTreeStats::Set(LSMTreeStats& out, const TableStats& tableStats, const TableStats& treeStats) {
  out.UID = UID;
  out.NItemsPut = NItemsPut.load();
  out.NItemsDel = NItemsDel.load();
  out.NItemsGet = NItemsGet.load();
  out.BytesIncoming = BytesIncoming.load();
  out.BytesOutgoing = BytesOutgoing.load();
  out.NItemsGarbageCollected = NItemsGarbageCollected.load();
  out.NItemsMerged = NItemsMerged.load();
  out.NItemsTransformed = NItemsTransformed.load();
  out.NTablesCreated = NTablesCreated.load();
  out.NTablesDeleted = NTablesDeleted.load();
  out.NCompacts = NCompacts.load();
  out.NFailedCompacts = NFailedCompacts.load();

  // Each record is locked separately, never two at once, so the four copies may come from slightly
  // different moments.
  copyUnder(WriterMutex, Writer, out.Writer);
  copyUnder(ReaderMutex, Reader, out.Reader);
  copyUnder(CompactWriterMutex, CompactWriter, out.CompactWriter);
  copyUnder(CompactReaderMutex, CompactReader, out.CompactReader);

  out.TotalIndexBlocksSize = tableStats.IndexBlocksSize.load();
  out.TotalBloomFilterMemUsed = tableStats.BloomFilterMemUsed.load();
  out.TotalDiskUsage = tableStats.DiskUsage.load();
  out.ActiveIndexBlocksSize = treeStats.IndexBlocksSize.load();
  out.ActiveBloomFilterMemUsed = treeStats.BloomFilterMemUsed.load();
  out.ActiveDiskUsage = treeStats.DiskUsage.load();
  // Runs last so that it sees every field filled in above.
  out.ComputeStats();
}

}  // namespace krill
