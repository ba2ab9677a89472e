#pragma once

// The collection of superseded document versions found by a key index's garbage
// collection, and their writing into the sequence index as delta records (the 11-byte
// delta of krill/value.cc, keyed by the superseded version's sequence number), so that
// the sequence index drops the records the key index no longer names.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "lsm/iterator.h"
#include "lsm/worker.h"
#include "util/logging.h"

namespace krill {

class LSMTree;

// One superseded document version.
struct DocSequence {
  uint64_t seqno = 0;
  // Its separated value's length; 0 when the value was inline in the key index.
  uint32_t size = 0;
};

// The buffered DocSequences of a kvstore, kept in the chunks they came in; once sorted
// it is an iterator over their delta records in ascending key order.
//
// Thread-safety: none. Filled under the manager's lock, then owned by one flush task.
class DocSequenceBuffer : public Iterator {
 public:
  DocSequenceBuffer() = default;

  // Appends the chunk (an empty one too) and raises MaxSeqno to its largest entry.
  void Add(std::unique_ptr<std::vector<DocSequence>> chunk);
  // The buffered bytes: 16 per entry.
  uint64_t Size() const { return count * 16; }
  uint64_t Count() const { return count; }
  // The highest buffered sequence number; 0 when empty.
  uint64_t MaxSeqno() const { return maxSeqno; }
  // Orders every entry by sequence number, keeping one of each number; the iterator
  // covers the entries from here.
  void Sort();

  void SeekFirst() override { cursor = 0; }
  // Throws std::invalid_argument "seek unsupported".
  void Seek(const Slice& key) override;
  bool Valid() override { return cursor < sorted.size(); }
  void Next() override { ++cursor; }
  // The big-endian sequence number, valid until the next GetKey.
  Slice GetKey() override;
  // The 11-byte delta record, valid until the next GetValue.
  Slice GetValue() override;
  Status GetStatus() override { return Status(); }

 private:
  std::vector<std::unique_ptr<std::vector<DocSequence>>> chunks;
  std::vector<const DocSequence*> sorted;
  uint64_t count = 0;
  uint64_t cursor = 0;
  char keyBuf[8] = {};
  std::string valueBuf;
  uint64_t maxSeqno = 0;
};

// A kvstore's collector of superseded versions. Garbage collection adds chunks; a flush
// hands the current buffer to a task on the flusher queue once the sequence index has
// flushed every version the buffer refers to (its highest sequence number is at or
// below flushedSeqno); the task writes the buffer as one level-0 table of deltas.
//
// A write that fails keeps its buffer and its flush ticket: the ticket is failed (with
// the sync queue on, its token then holds back the sequence index's sync mark and every
// later key-index state) and the next Flush writes the buffer again, completing it.
//
// Closed at construction; Attach opens it. After Close, Flush does nothing and Add only
// buffers.
//
// Thread-safety: every public operation may be called from any thread. Lock order:
// addMutex, then flushMutex, then (inside the tickets) the sync-token manager's mutex
// or the flusher queue's lock.
class DocSequenceBufferManager {
 public:
  // What a flush task reports through: `complete` once its deltas are in the sequence
  // index, `fail` when they could not be written and are kept for a retry. Both are
  // called under the flush mutex.
  struct FlushTicket {
    std::function<void()> complete;
    std::function<void()> fail;
  };
  using BeginFlushHook = std::function<FlushTicket()>;

  // `beginFlush` may be empty (no sync queue); `queue` must outlive the manager's last
  // flush task (Close waits for them); `logger` must outlive the manager.
  DocSequenceBufferManager(uint64_t maxBufferBytes, TaskQueue* queue,
                           std::function<uint64_t(const Slice& meta)> getSeqNum, std::function<void()> setupHook,
                           BeginFlushHook beginFlush, Logger* logger, std::string prefix);
  ~DocSequenceBufferManager();

  DocSequenceBufferManager(const DocSequenceBufferManager&) = delete;
  DocSequenceBufferManager& operator=(const DocSequenceBufferManager&) = delete;

  // Sets the sequence-index tree the deltas go to and opens the manager for flushing;
  // also reopens a manager that Close paused.
  void Attach(std::shared_ptr<LSMTree> tree);
  // Drops the tree reference. REQUIRES: Close has returned.
  void Detach();

  // Buffers a chunk; flushes when the buffer has grown past its byte budget.
  void Add(std::unique_ptr<std::vector<DocSequence>> chunk);
  // Writes again every buffer whose earlier write failed, then hands the current buffer
  // to a flush task if the sequence index has flushed past it.
  void Flush();
  // Stops flushing, then waits until every flush task has finished.
  void Close();
  // Waits until every flush task issued so far has finished.
  void WaitForFlushes();
  // Drops the current buffer and every write kept for a retry; returns the entries
  // dropped. A rollback calls it while the manager is closed: the deltas describe the
  // history it removes. The tickets of dropped writes stay failed, so a sync-token
  // manager must be reset after it.
  uint64_t Discard();

  // Set by the sequence index's flush completion: the kvstore's highest committed
  // sequence number when the completed flush was requested.
  void SetFlushedSeqno(uint64_t seqno) { flushedSeqno.store(seqno); }
  uint64_t FlushedSeqno() const { return flushedSeqno.load(); }
  const std::function<uint64_t(const Slice& meta)>& GetSeqNumFunc() const { return getSeqNum; }

  // Entries waiting for a flush (current buffer) and for a retry (failed writes).
  uint64_t BufferedEntries();
  uint64_t FailedEntries();

 private:
  // One buffer on its way into the sequence index, with the ticket it reports through.
  struct PendingWrite {
    std::unique_ptr<DocSequenceBuffer> buffer;
    FlushTicket ticket;
  };

  // REQUIRES: addMutex held. The flush step of Flush and Add.
  void flushLocked();
  // REQUIRES: flushMutex held. Queues one write and counts it as issued; a queue that
  // refuses the task makes the write a failed one.
  void enqueueLocked(std::shared_ptr<PendingWrite> write);
  // REQUIRES: flushMutex held. Keeps a write for the next Flush and fails its ticket.
  void keepFailedLocked(std::shared_ptr<PendingWrite> write);
  // The flush task; a failed `setupFailure` (the task's set-up hook threw) fails the
  // write unwritten, kept for the next Flush as any failed write.
  void writeBuffer(const std::shared_ptr<PendingWrite>& write, const Status& setupFailure = Status());

  std::mutex addMutex;
  const uint64_t maxBufferBytes;
  std::atomic<uint64_t> flushedSeqno{0};
  // Set by Attach before flushing opens, cleared by Detach after Close: tasks read it
  // without a lock.
  std::shared_ptr<LSMTree> seqTree;
  TaskQueue* const queue;
  const std::function<uint64_t(const Slice& meta)> getSeqNum;
  // Under addMutex.
  std::unique_ptr<DocSequenceBuffer> current;
  std::atomic<bool> closed{true};
  // flushMutex guards issued, completed and failed; flushDone is signalled as tasks end.
  std::mutex flushMutex;
  std::condition_variable flushDone;
  uint64_t issued = 0;
  uint64_t completed = 0;
  std::vector<std::shared_ptr<PendingWrite>> failed;
  const std::function<void()> setupHook;
  const BeginFlushHook beginFlush;
  Logger* const logger;
  const std::string prefix;
};

}  // namespace krill
