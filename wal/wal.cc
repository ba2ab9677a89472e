// The log writer. Records are built in place in the current write buffer and a closed
// buffer is written as one buffer image: the records, the last with lastRec set, then
// zero padding up to the next multiple of 4096, written at the segment's `flushed`
// offset (always a multiple of 4096). The record layout is at the top of log_rec.cc.

#include "wal/wal.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sstream>

#include <spdlog/spdlog.h>

#include "util/buffer.h"
#include "util/common.h"

namespace krill {

namespace {

// Each of these counters has a single writing thread at a time (the writer, or the
// thread writing buffers); readers only load. A plain store of the sum is enough and
// keeps a locked read-modify-write off the per-record path.
template <typename T, typename U>
void addSingleWriter(std::atomic<T>& counter, U n) {
  counter.store(counter.load(std::memory_order_relaxed) + T(n), std::memory_order_relaxed);
}

}  // namespace

WAL::walBuf::walBuf() = default;
WAL::walBuf::~walBuf() = default;

std::string WAL::walBuf::String() const {
  std::ostringstream os;
  os << "walBuf buf:" << static_cast<const void*>(buf ? buf->BeginPtr() : nullptr)
     << " used:" << (buf ? buf->GetUsed() : 0) << " cap:" << cap << " seg:" << (seg ? seg->id : 0);
  return os.str();
}

WAL::WAL(const WALConfig& cfg) : config(cfg) {
  if (config.ExternalSpdLogger) {
    logger = std::make_unique<ExternalLogger>(config.ExternalSpdLogger.get());
  } else {
    logger = std::make_unique<LocalLogger>(config.Path, false);
    logger->SetLevel(stringToLogLevel(config.LogLevel));
  }
  if (config.NumBuffers < 1) {
    // The ring needs a buffer to fill; fewer is taken to mean the smallest log.
    logger->SpdLogger->warn("WAL::WAL NumBuffers {} raised to 1", config.NumBuffers);
    config.NumBuffers = 1;
  }
  if (config.NumBuffers > 1) {
    if (qx_create_named_thread(&flusherThread, &WAL::Flusher, this, 0, "krl:wal") != 0) {
      throw std::bad_alloc();
    }
    flusherStarted = true;
  }
}

WAL::~WAL() {
  if (flusherStarted) {
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      stopFlusher = true;
      workCond.notify_all();
    }
    qx_join_thread(flusherThread);
  }
  for (auto& [id, seg] : segments) seg->Close();
}

bool WAL::traceOn() const { return logger->SpdLogger->should_log(spdlog::level::trace); }

Status WAL::BeginTxn(const Slice& payload) {
  if (inTxn) {
    logger->SpdLogger->critical("WAL::Attempting to start new txn while already in txn");
    return Status(Status::Invalid, "Transaction already active.");
  }
  logger->SpdLogger->trace("WAL::BeginTxn");
  inTxn = true;
  addSingleWriter(nTxns, 1);
  Slice piece = payload;
  std::vector<Slice*> pieces{&piece};
  WALOffset offset;
  return AddRecord(BeginTx, pieces, offset);
}

Status WAL::EndTxn(const Slice& payload) {
  WALOffset at;
  return endTxn(EndTx, payload, at);
}

Status WAL::EndTxn(const Slice& payload, WALOffset& at) { return endTxn(EndTx, payload, at); }

Status WAL::AbortTxn() {
  WALOffset at;
  return endTxn(AbortTx, Slice("abort", 5), at);
}

Status WAL::endTxn(walRecType type, const Slice& payload, WALOffset& at) {
  if (type != AbortTx && !inTxn) {
    logger->SpdLogger->critical("WAL::endTxn Attempting to end txn but not in transaction.");
    return Status(Status::Invalid, "Transaction not active.");
  }
  Slice piece = payload;
  std::vector<Slice*> pieces{&piece};
  Status s = AddRecord(type, pieces, at);
  if (!s.IsOK()) return s;
  inTxn = false;
  logger->SpdLogger->trace("WAL::endTxn {} walOffset:{} pendingNewSeg:{}", walRecTypeString(type),
                           at.String(), pendingNewSeg);
  // The switch deferred while the transaction was open happens in Sync's Flush.
  if (pendingNewSeg) return Sync();
  return Status();
}

void WAL::ensureMemory(walBuf* b) {
  if (!b->buf) b->buf = std::make_unique<Buffer>(uint64_t(b->cap), true);
}

Status WAL::AddRecord(walRecType type, const std::vector<Slice*>& pieces, WALOffset& out) {
  if (pieces.empty() || pieces.size() > wal::LogRecMaxPieces) {
    // The piece count has three bits and readers need at least one piece offset.
    return Status(Status::Invalid,
                  "WAL record needs 1 to 7 pieces, got " + std::to_string(pieces.size()));
  }
  const uint64_t size = wal::SizeOfRecord(pieces);
  if (size > UINT32_MAX - wal::LogBlockSize) {
    return Status(Status::Invalid, "WAL record of " + std::to_string(size) + " bytes is too large");
  }
  if (damageCheckPending) {
    // Where the log ends, and so where writing resumes, is settled by the verdict.
    return Status(Status::Invalid, "WAL at " + config.Path + " is not open for writing before CompleteOpen");
  }
  if (currentSegment == nullptr) {
    return Status(Status::Invalid, "WAL at " + config.Path + " has no segment to write (opened read-only)");
  }
  const auto e = uint32_t(size);
  walBuf* b = currentBuffer;
  ensureMemory(b);
  if (b->buf->GetUsed() + e > b->cap) {
    Status s = Flush();
    if (!s.IsOK()) {
      logger->SpdLogger->critical("WAL::AddRecord failed error:{}", s.String());
      return s;
    }
    b = currentBuffer;
    ensureMemory(b);
  }
  // The segment switch at Flush waits for the end of a transaction and for the limit to
  // be reached, so an open transaction or an oversized record could still carry an image
  // past 4 GiB. Before that happens the image is closed and a new segment begun, even in
  // the middle of a transaction: a transaction split across segments is still replayed
  // whole, while a wrapped offset would overwrite synced records.
  const uint64_t used = b->buf->GetUsed();
  const uint64_t imageStart = uint64_t(currentSegment->tail.load()) - used;
  if (imageStart + wal::RoundUpToBlock(used + e) > wal::MaxSegmentEnd) {
    Status s = used > 0 ? flushImage(true) : beginNextSegment();
    if (!s.IsOK()) {
      logger->SpdLogger->critical("WAL::AddRecord segment switch before 4 GiB failed error:{}",
                                  s.String());
      return s;
    }
    b = currentBuffer;
    b->seg = currentSegment;
    ensureMemory(b);
  }
  // An oversized record gets an image of its own; the buffer shrinks back later.
  if (b->buf->GetCapacity() < e) b->buf->Grow(wal::RoundUpToBlock(e));

  char* dst = b->buf->CurPtr();
  LogRec::Encode(dst, type, pieces, e);
  b->buf->AddUsed(e);
  b->lastRec = dst;
  out = WALOffset{currentSegment->id, currentSegment->tail.load()};
  if (traceOn()) {
    logger->SpdLogger->trace("WAL::Addrecord type:{} size:{} npieces:{} offset:{} buffer:{}",
                             walRecTypeString(type), e, pieces.size(), out.String(), b->String());
  }
  addSingleWriter(currentSegment->tail, e);
  addSingleWriter(nInserts, 1);
  return Status();
}

Status WAL::Flush() { return flushImage(false); }

Status WAL::flushImage(bool forceSwitch) {
  walBuf* b = currentBuffer;
  if (b == nullptr || !b->buf || b->buf->GetUsed() == 0) return Status();

  const uint64_t used = b->buf->GetUsed();
  const uint64_t padding = wal::RoundUpToBlock(used) - used;
  // Zeroed so that no stale bytes of an earlier fill reach the disk.
  std::memset(b->buf->CurPtr(), 0, padding);
  addSingleWriter(currentSegment->tail, padding);
  LogRec::MarkLast(b->lastRec);

  if (config.NumBuffers < 2) {
    Status s = flushBuffer(b);
    if (!s.IsOK()) {
      logger->SpdLogger->critical("WAL::Flush flushBuffer failed error:{}", s.String());
      return s;
    }
  } else {
    std::lock_guard<std::mutex> lock(queueMutex);
    b->pending = true;
    flushQueue.push_back(b);
    workCond.notify_one();
  }

  Status switchStatus;
  if (forceSwitch) {
    switchStatus = beginNextSegment();
  } else if (currentSegment->tail.load() >= currentSegment->maxSize) {
    if (inTxn) {
      // A transaction's records stay in one segment, so that trimming whole segments
      // never splits one.
      pendingNewSeg = true;
    } else {
      Status s = beginNextSegment();
      if (!s.IsOK()) {
        logger->SpdLogger->critical("WAL::Flush newCurrentSegment failed error:{}", s.String());
      }
    }
  }

  walBuf* next = b->next;
  if (config.NumBuffers >= 2) {
    std::unique_lock<std::mutex> lock(queueMutex);
    while (next->pending) {
      workCond.notify_one();
      doneCond.wait(lock);
    }
  }
  currentBuffer = next;
  next->seg = currentSegment;
  if (next->buf) {
    next->buf->Reset();
    next->buf->Shrink(next->cap);
  }
  return switchStatus;
}

Status WAL::flushBuffer(walBuf* b) {
  {
    std::lock_guard<std::mutex> lock(errMutex);
    if (!writeErr.IsOK()) return writeErr;
  }
  const uint64_t used = b->buf->GetUsed();
  const uint64_t aligned = wal::RoundUpToBlock(used);
  WALSegment* seg = b->seg;
  const uint32_t at = seg->flushed.load();
  if (traceOn()) {
    logger->SpdLogger->trace("WAL::flushBuffer segment:{} offset:{} size:{} aligned:{} walBuf:{}",
                             seg->id, at, used, aligned, b->String());
  }
  Status s;
  const int attempts = 1 + std::max(0, config.NumWriteRetries);
  for (int i = 0; i < attempts; i++) {
    s = seg->file->Write(int64_t(at), b->buf->BeginPtr(), aligned);
    if (s.IsOK()) break;
  }
  if (s.IsOK()) {
    addSingleWriter(seg->flushed, aligned);
    addSingleWriter(nWrites, 1);
    addSingleWriter(nWriteBytes, aligned);
    lastWriteNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    // A buffer grown for one oversized record gives that memory back once the record is
    // written, instead of holding a second copy of a large value until the buffer comes
    // round again and its shrink interval has passed. It is made afresh when next used.
    if (b->buf->GetCapacity() > b->cap) b->buf.reset();
    return s;
  }
  setWriteErr(s);
  logger->SpdLogger->critical("WAL::flushBuffer Unable to write to the wal at {} (err={})",
                              config.Path, s.String());
  return s;
}

void WAL::setWriteErr(const Status& s) {
  std::lock_guard<std::mutex> lock(errMutex);
  writeErr = Status(Status::IOError,
                    "wal: Fatal write error occured (" + s.String() + ") at " + config.Path);
}

Status WAL::getWriteErr() const {
  std::lock_guard<std::mutex> lock(errMutex);
  return writeErr;
}

void WAL::Flusher(void* arg) { static_cast<WAL*>(arg)->flusherLoop(); }

void WAL::flusherLoop() {
  for (;;) {
    walBuf* b = nullptr;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      while (flushQueue.empty() && !stopFlusher) {
        doneCond.notify_all();
        workCond.wait(lock);
      }
      if (flushQueue.empty()) return;
      b = flushQueue.front();
      flushQueue.pop_front();
    }
    Status s = flushBuffer(b);
    if (!s.IsOK()) logger->SpdLogger->critical("WAL::Flusher flushBuffer failed error:{}", s.String());
    std::lock_guard<std::mutex> lock(queueMutex);
    b->pending = false;
    // Wake a writer waiting for this very buffer now, not only once the queue drains:
    // with more buffers queued behind it, filling and writing would stop overlapping.
    doneCond.notify_all();
  }
}

void WAL::waitForQueuedWrites() {
  if (config.NumBuffers < 2) return;
  std::unique_lock<std::mutex> lock(queueMutex);
  auto anyPending = [&] {
    for (const auto& b : buffers) {
      if (b->pending) return true;
    }
    return false;
  };
  while (anyPending()) {
    workCond.notify_one();
    doneCond.wait(lock);
  }
}

Status WAL::Sync() {
  (void)Flush();
  waitForQueuedWrites();
  Status err = getWriteErr();
  logger->SpdLogger->trace("WAL::Sync status:{}", err.String());
  return err;
}

// A segment that a later segment follows is then always written up to where the writer
// moved on, which is how Open tells one cut or emptied afterwards from one a crash left.
// Past a latched write error nothing reaches the disk, and no segment is begun for it.
Status WAL::beginNextSegment() {
  waitForQueuedWrites();
  Status err = getWriteErr();
  if (!err.IsOK()) return err;
  return newCurrentSegment();
}

Status WAL::newCurrentSegment() {
  auto seg = std::make_unique<WALSegment>(this, config.FileConstructor);
  Status s = seg->Create();
  if (!s.IsOK()) return s;
  currentSegment = seg.get();
  segments[seg->id] = std::move(seg);
  pendingNewSeg = false;
  logger->SpdLogger->debug("WAL::newCurrentSegment id:{}", currentSegment->id);
  return Status();
}

Status WAL::Trim(const WALOffset& offset) {
  // The verdict may still cut a segment that a trim would delete.
  if (damageCheckPending) {
    return Status(Status::Invalid, "WAL at " + config.Path + " is not open for writing before CompleteOpen");
  }
  (void)Sync();
  Status failure;
  std::vector<uint32_t> deleted;
  for (auto& [id, seg] : segments) {
    // The current segment stays whatever the offset says: deleting it would leave the
    // writer with a dangling segment.
    if (id >= offset.SegID || seg.get() == currentSegment) break;
    Status s = seg->Delete();
    if (!s.IsOK()) {
      logger->SpdLogger->critical("WAL::Trim {} segment delete failed error:{}", offset.String(),
                                  s.String());
      failure = s;
      break;
    }
    deleted.push_back(id);
  }
  for (uint32_t id : deleted) {
    logger->SpdLogger->debug("WAL:Trim({}) Delete segment {}", offset.String(), id);
    segments.erase(id);
  }
  if (!failure.IsOK()) return failure;
  logger->SpdLogger->trace("WAL::Trim {}", offset.String());
  return Status();
}

void WAL::GetTailOffset(WALOffset& out) const {
  if (currentSegment == nullptr) {
    out = pendingFirstSegment ? WALOffset{nextSegmentID, 0} : WALOffset{};
    return;
  }
  out = WALOffset{currentSegment->id, currentSegment->tail.load()};
}

void WAL::GetFlushOffset(WALOffset& out) const {
  if (currentSegment == nullptr) {
    out = pendingFirstSegment ? WALOffset{nextSegmentID, 0} : WALOffset{};
    return;
  }
  out = WALOffset{currentSegment->id, currentSegment->flushed.load()};
}

std::string WAL::SegmentPath(uint32_t id) const { return JoinPath({config.Path, "wal." + std::to_string(id)}); }

void WAL::GetStartOffset(WALOffset& out) const {
  if (segments.empty()) {
    out = pendingFirstSegment ? WALOffset{nextSegmentID, 0} : WALOffset{};
    return;
  }
  out = WALOffset{segments.begin()->first, 0};
}

std::optional<std::chrono::steady_clock::time_point> WAL::lastWriteTime() const {
  const int64_t nanos = lastWriteNanos.load();
  if (nanos == kNeverWritten) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(nanos)));
}

void WAL::GetStats(WALStats& out) const {
  out = WALStats{};
  out.NTxns = nTxns.load();
  out.NInserts = nInserts.load();
  out.NWrites = nWrites.load();
  out.NWriteBytes = nWriteBytes.load();
}

std::string WAL::GetStatsJson(int indent) const {
  WALStats stats;
  GetStats(stats);
  return stats.JSON().dump(indent);
}

}  // namespace krill
