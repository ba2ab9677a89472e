#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "libkrill/stats.h"
#include "lsm/table.h"

namespace krill {

// The live counters of one tree and its four reader and writer records.
//
// Thread safety: the counters are atomics that any thread may add to; each record is
// changed and read only under its own mutex, so flushes, compactions and readers merge
// into them concurrently. Set may run on any thread at any time.
struct AtomicLSMTreeStats {
  std::string UID;  // set once at open, before the tree is shared

  std::atomic<uint64_t> NItemsPut{0};  // updates and deltas applied
  std::atomic<uint64_t> NItemsDel{0};
  std::atomic<uint64_t> NItemsGet{0};
  std::atomic<uint64_t> BytesIncoming{0};
  std::atomic<uint64_t> BytesOutgoing{0};
  // Table bytes written by flushes and compactions; drives the state-sync byte
  // threshold and is not reported.
  std::atomic<uint64_t> TableBytesWritten{0};
  std::atomic<uint64_t> NItemsGarbageCollected{0};
  std::atomic<uint64_t> NItemsMerged{0};
  std::atomic<uint64_t> NItemsTransformed{0};
  std::atomic<uint64_t> NTablesCreated{0};
  std::atomic<uint64_t> NTablesDeleted{0};
  std::atomic<uint64_t> NCompacts{0};
  std::atomic<uint64_t> NFailedCompacts{0};

  std::mutex ReaderMutex;
  std::mutex WriterMutex;
  std::mutex CompactReaderMutex;
  std::mutex CompactWriterMutex;

  WriterStats Writer;         // memory-table flushes; under WriterMutex
  ReaderStats Reader;         // user reads; under ReaderMutex
  WriterStats CompactWriter;  // compactions; under CompactWriterMutex
  ReaderStats CompactReader;  // compactions; under CompactReaderMutex

  // Fills `out` with the counters, copies of the four records, the sizes of every open
  // table of the tree (`tableStats`, the Total figures) and of the current picture
  // (`treeStats`, the Active figures), then recomputes the derived figures.
  void Set(LSMTreeStats& out, const TableStats& tableStats, const TableStats& treeStats);
};

}  // namespace krill
