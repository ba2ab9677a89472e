#include "krill/doc_sequence_buffer.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "krill/value.h"
#include "lsm/lsm_tree.h"

namespace krill {

// ---- DocSequenceBuffer -------------------------------------------------------------------

void DocSequenceBuffer::Add(std::unique_ptr<std::vector<DocSequence>> chunk) {
  for (const DocSequence& entry : *chunk) maxSeqno = std::max(maxSeqno, entry.seqno);
  count += chunk->size();
  chunks.push_back(std::move(chunk));
}

void DocSequenceBuffer::Sort() {
  sorted.clear();
  sorted.reserve(count);
  for (const auto& chunk : chunks) {
    for (const DocSequence& entry : *chunk) sorted.push_back(&entry);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const DocSequence* a, const DocSequence* b) { return a->seqno < b->seqno; });
  // A version can reach garbage collection twice (replay hands a tree batches it had
  // already persisted), and one record retires once: a table written in one piece
  // gives all its entries one tree sequence number, and a key repeated under it cannot
  // be written at all.
  sorted.erase(std::unique(sorted.begin(), sorted.end(),
                           [](const DocSequence* a, const DocSequence* b) { return a->seqno == b->seqno; }),
               sorted.end());
}

void DocSequenceBuffer::Seek(const Slice& /*key*/) { throw std::invalid_argument("seek unsupported"); }

Slice DocSequenceBuffer::GetKey() { return encodeSeqno(sorted[cursor]->seqno, keyBuf); }

Slice DocSequenceBuffer::GetValue() {
  char record[kDeltaValueSize];
  encodeSeqIndexDelta(sorted[cursor]->size, record);
  valueBuf.assign(record, kDeltaValueSize);
  return Slice(valueBuf);
}

// ---- DocSequenceBufferManager ----------------------------------------------------------

DocSequenceBufferManager::DocSequenceBufferManager(uint64_t maxBufferBytes, TaskQueue* queue,
                                                   std::function<uint64_t(const Slice& meta)> getSeqNum,
                                                   std::function<void()> setupHook, BeginFlushHook beginFlush,
                                                   Logger* logger, std::string prefix)
    : maxBufferBytes(maxBufferBytes),
      queue(queue),
      getSeqNum(std::move(getSeqNum)),
      current(std::make_unique<DocSequenceBuffer>()),
      setupHook(std::move(setupHook)),
      beginFlush(std::move(beginFlush)),
      logger(logger),
      prefix(std::move(prefix)) {}

DocSequenceBufferManager::~DocSequenceBufferManager() {
  std::lock_guard<std::mutex> lock(flushMutex);
  uint64_t lost = 0;
  for (const auto& write : failed) lost += write->buffer->Count();
  if (lost != 0) {
    logger->SpdLogger->critical("{} DocSequenceBufferManager: {} deltas never reached the sequence index", prefix,
                                lost);
  }
}

void DocSequenceBufferManager::Attach(std::shared_ptr<LSMTree> tree) {
  seqTree = std::move(tree);
  closed = false;
}

void DocSequenceBufferManager::Detach() { seqTree.reset(); }

void DocSequenceBufferManager::Add(std::unique_ptr<std::vector<DocSequence>> chunk) {
  std::lock_guard<std::mutex> lock(addMutex);
  current->Add(std::move(chunk));
  if (current->Size() > maxBufferBytes) flushLocked();
}

void DocSequenceBufferManager::Flush() {
  std::lock_guard<std::mutex> lock(addMutex);
  flushLocked();
}

void DocSequenceBufferManager::flushLocked() {
  std::lock_guard<std::mutex> lock(flushMutex);
  if (closed) return;
  if (!current) {
    current = std::make_unique<DocSequenceBuffer>();
    return;
  }
  // Earlier failures first: their tickets hold back every later one.
  std::vector<std::shared_ptr<PendingWrite>> retries;
  retries.swap(failed);
  for (auto& write : retries) enqueueLocked(std::move(write));

  // The records the deltas retire must have left the sequence index's memory tables
  // first: a state listing the deltas but not those records would, after a crash, let
  // replay write the records again above their deltas.
  if (current->MaxSeqno() > flushedSeqno.load()) return;
  auto write = std::make_shared<PendingWrite>();
  write->buffer = std::move(current);
  if (beginFlush) write->ticket = beginFlush();
  current = std::make_unique<DocSequenceBuffer>();
  enqueueLocked(std::move(write));
}

void DocSequenceBufferManager::enqueueLocked(std::shared_ptr<PendingWrite> write) {
  try {
    queue->Enqueue(Task{setupHook, [this, write] { writeBuffer(write); },
                        [this, write](const Status& failure) { writeBuffer(write, failure); }});
  } catch (const std::exception& e) {
    logger->SpdLogger->critical("{} DocSequenceBufferManager: cannot queue a delta flush - {}", prefix, e.what());
    keepFailedLocked(std::move(write));
    return;
  }
  ++issued;
}

void DocSequenceBufferManager::keepFailedLocked(std::shared_ptr<PendingWrite> write) {
  if (write->ticket.fail) write->ticket.fail();
  failed.push_back(std::move(write));
}

void DocSequenceBufferManager::writeBuffer(const std::shared_ptr<PendingWrite>& write, const Status& setupFailure) {
  DocSequenceBuffer& buffer = *write->buffer;
  Status s = setupFailure;
  if (s.IsOK()) {
    try {
      buffer.Sort();
      buffer.SeekFirst();
      // A fresh sequence number, not a transaction's: the deltas must sort above the
      // records they retire, and this worker shares no transaction with the writer.
      s = seqTree->WriteSorted(&buffer, Operation::Delta, false);
    } catch (const std::exception& e) {
      s = Status(std::string("delta flush: ") + e.what());
    }
  }
  if (!s.IsOK()) {
    logger->SpdLogger->critical("{} DocSequenceBufferManager: writing {} deltas failed, kept for the next flush - {}",
                                prefix, buffer.Count(), s.String());
  }
  {
    std::lock_guard<std::mutex> lock(flushMutex);
    ++completed;
    if (s.IsOK()) {
      if (write->ticket.complete) write->ticket.complete();
    } else {
      keepFailedLocked(write);
    }
    // Signalled under the mutex: a waiter in Close may destroy the manager as soon as
    // it sees the count, so the signal must not outlive the lock.
    flushDone.notify_all();
  }
}

void DocSequenceBufferManager::Close() {
  closed.exchange(true);
  WaitForFlushes();
}

void DocSequenceBufferManager::WaitForFlushes() {
  std::unique_lock<std::mutex> lock(flushMutex);
  flushDone.wait(lock, [this] { return completed == issued; });
}

uint64_t DocSequenceBufferManager::Discard() {
  std::lock_guard<std::mutex> addLock(addMutex);
  std::lock_guard<std::mutex> flushLock(flushMutex);
  uint64_t dropped = current ? current->Count() : 0;
  current = std::make_unique<DocSequenceBuffer>();
  for (const auto& write : failed) dropped += write->buffer->Count();
  failed.clear();
  return dropped;
}

uint64_t DocSequenceBufferManager::BufferedEntries() {
  std::lock_guard<std::mutex> lock(addMutex);
  return current ? current->Count() : 0;
}

uint64_t DocSequenceBufferManager::FailedEntries() {
  std::lock_guard<std::mutex> lock(flushMutex);
  uint64_t entries = 0;
  for (const auto& write : failed) entries += write->buffer->Count();
  return entries;
}

}  // namespace krill
