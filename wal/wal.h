#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libkrill/file.h"
#include "libkrill/slice.h"
#include "libkrill/stats.h"
#include "libkrill/status.h"
#include "libkrill/wal_offset.h"
#include "platform/thread.h"
#include "util/file_impl.h"
#include "util/logging.h"
#include "wal/log_rec.h"
#include "wal/segment_scan.h"
#include "wal/wal_segment.h"

namespace spdlog {
class logger;
}

namespace krill {

class Buffer;

// The write-ahead log of one engine instance: records appended inside transactions go
// into 4096-aligned write buffers; a full buffer, Flush or Sync closes the buffer and
// writes it as one image to the current segment, on the caller's thread with one
// buffer, on the flusher thread "krl:wal" with more. The record and image format is
// described at the top of wal/log_rec.cc.
//
// Thread-safety: every public operation is called by one writer thread at a time (the
// engine serialises them). The flusher thread is the only other thread inside; it shares
// the flush queue and the pending flags under queueMutex, the latched write error under
// errMutex (the two are never held together), the segments' flushed offsets, the
// statistics and lastWriteTime through atomics.
class WAL {
 public:
  using walRecType = wal::walRecType;
  using enum wal::walRecType;
  using LogRec = wal::LogRec;

  static std::string walRecTypeString(int type) { return wal::walRecTypeString(type); }

  struct WALConfig {
    // Open wipes the directory and starts again at segment 1.
    bool ClearExisting = false;
    // Reopened segments are opened read-only and nothing on disk is changed; the log
    // cannot be written.
    bool ReadOnly = false;
    // Further attempts after a failed buffer write.
    int NumWriteRetries = 16;
    std::string Path;
    // Segment size limit; Open rounds it up to a multiple of 4096.
    uint32_t SegmentSize = 1073741824;
    // Capacity of each write buffer; Open rounds it up to a multiple of 4096.
    uint32_t BufferSize = 2097152;
    // Above 1 the flusher thread writes the buffers. Values below 1 are taken as 1.
    int NumBuffers = 1;
    std::shared_ptr<spdlog::logger> ExternalSpdLogger;
    FileConstructorFunc FileConstructor = DefaultFileConstructor;
    std::string LogLevel = "debug";
    // A writable open neither refuses records that were written whole and then damaged
    // nor cuts a torn final image: it notes them, finds where the log ends past them,
    // and leaves the verdict to CheckDamageFrom, for a caller that learns only after
    // Open from where the log will be read. It makes nothing on disk either (no
    // directory, no first segment) before CompleteOpen. Until then the log can be
    // neither added to nor trimmed.
    bool DeferDamageCheck = false;
  };

  // Throws std::bad_alloc when the flusher thread cannot be started.
  explicit WAL(const WALConfig& config);
  // Lets the flusher write what is already queued, stops it and closes the segments.
  // Records still in the current buffer are dropped: callers Sync first.
  ~WAL();
  WAL(const WAL&) = delete;
  WAL& operator=(const WAL&) = delete;

  // Creates or reopens the directory and its segments. When writable, a torn final
  // buffer image (a crash during its write) is cut off so that writing resumes on a
  // 4096 boundary; a damaged record that was written (its failing bytes lie in bytes
  // that a torn write cannot have lost), damage followed by log that the final write
  // cannot have made (see ScanSegment), or a segment that ends short of its limit while
  // any later segment follows it (cut or emptied after it was written; a torn final
  // image and the empty segments after it excepted), is Corruption and changes
  // nothing; with DeferDamageCheck these wait for CheckDamageFrom. Empty segments after
  // the last one holding log (a switch made just before a crash, or by an earlier
  // version while its buffers were still queued) are removed when writing resumes in
  // the one before them, so that no segment is left short before later log. Entries
  // whose names are not exactly "wal.<id>" are logged and skipped. Invalid when
  // SegmentSize leaves no room for one buffer below 4 GiB. A read-only open changes nothing on disk: a missing directory is
  // an empty log (a writer's first open has not made it yet), a path that is not a
  // directory IOError, and damage is left for the iterator to report. Throws std::system_error for directory failures other than
  // ENOENT.
  Status Open();
  // With DeferDamageCheck, judges what Open found once the caller knows `start`, the
  // oldest position it will read, and `persisted`, the newest position up to which some
  // reader already holds the log (at least start): damage at or after start is
  // Corruption with the text Open would have returned, naming the segment file, and
  // nothing is changed. Damage before start is never read: it is left in place with a
  // warn line naming it. A torn final image at or after persisted is cut as Open would
  // have cut it; one that begins before persisted was written whole (a position past it
  // was reached) and counts as damage: Corruption between start and persisted, left in
  // place before start, unless the file then ends before start (Corruption). A log that
  // ends cleanly below persisted (the segment holding it ends before it, or no segment
  // holds it) has lost records a reader held: Corruption naming that segment (the last
  // one when none holds it), unless the log ends before start, which the caller cannot
  // read from and refuses itself. JudgeDamageFrom followed by CompleteOpen.
  Status CheckDamageFrom(const WALOffset& start, const WALOffset& persisted);
  // The verdict of CheckDamageFrom without the cut: a torn final image to be cut is
  // already left out of what the log reads and where it ends, but its bytes stay in the
  // file until CompleteOpen, so that a caller whose own open fails later leaves the log
  // as it found it. The log takes no record until then.
  Status JudgeDamageFrom(const WALOffset& start, const WALOffset& persisted);
  // Makes what a deferring Open left to make, once the caller's own open can no longer
  // fail on what it found: cuts the torn final image JudgeDamageFrom kept, removes the
  // empty segments after the last one holding log that no reader holds a position in,
  // makes the directory and the first segment of a new log, and opens the log for
  // writing.
  Status CompleteOpen();

  Status BeginTxn(const Slice& payload);
  Status EndTxn(const Slice& payload);
  // The same; `at` receives the EndTx record's position, where replay places the end
  // of the transaction.
  Status EndTxn(const Slice& payload, WALOffset& at);
  // Writes an AbortTx record whether or not a transaction is open.
  Status AbortTxn();
  // Appends one record of 1 to 7 pieces; out receives its position.
  Status AddRecord(walRecType type, const std::vector<Slice*>& pieces, WALOffset& out);
  // Closes the current buffer and moves on to the next one.
  Status Flush();
  // Flush, then waits for every closed buffer; returns the latched write error.
  Status Sync();
  // Deletes the segments whose ids are below offset.SegID, never the current one.
  Status Trim(const WALOffset& offset);

  // Where the next record will go. Before a deferred first segment is made, the
  // offsets name it as it will be: {1, 0}.
  void GetTailOffset(WALOffset& out) const;
  void GetFlushOffset(WALOffset& out) const;
  void GetStartOffset(WALOffset& out) const;
  // With DeferDamageCheck: Open found no segment on disk (no directory, or one without
  // segments), so the log starts anew at CompleteOpen.
  bool FoundNoSegment() const { return pendingFirstSegment.has_value(); }
  // The path of segment `id`'s file, whether or not it exists.
  std::string SegmentPath(uint32_t id) const;
  // When a buffer was last written successfully; empty until then, so that a caller
  // timing syncs by it does not take the clock's zero for a recent write.
  std::optional<std::chrono::steady_clock::time_point> lastWriteTime() const;

  void GetStats(WALStats& out) const;
  std::string GetStatsJson(int indent) const;
  Status getWriteErr() const;

 private:
  friend class WALSegment;
  friend class WALIterator;

  // One write buffer of the ring.
  struct walBuf {
    WALSegment* seg = nullptr;
    uint32_t cap = 0;
    std::unique_ptr<Buffer> buf;
    walBuf* next = nullptr;
    bool pending = false;
    char* lastRec = nullptr;

    walBuf();
    ~walBuf();
    std::string String() const;
  };

  static void Flusher(void* arg);
  void flusherLoop();
  // Closes the current buffer as Flush does; with forceSwitch a new segment is begun
  // whatever the current one's size and even inside a transaction, and a failed switch
  // is returned.
  Status flushImage(bool forceSwitch);
  Status flushBuffer(walBuf* b);
  void setWriteErr(const Status& s);
  Status endTxn(walRecType type, const Slice& payload, WALOffset& at);
  Status newCurrentSegment();
  // Waits for the current segment's queued images, then begins the next segment; the
  // latched write error instead, once there is one.
  Status beginNextSegment();
  // With the flusher thread: returns once no buffer is queued or being written.
  void waitForQueuedWrites();
  Status createFirstSegment();
  // Makes the log's first segment, replacing whatever lies at Path first when asked.
  Status makeFirstSegment(bool replacePath);
  // A segment that ends short of its limit before a later segment: Corruption (noted,
  // when deferring), unless it holds a torn final image (tornSegment) or follows one.
  Status checkSegmentEnds(std::optional<uint32_t> tornSegment);
  // Removes empty segments after the last one holding log, keeping the one writing
  // resumes in and any a reader holds a position in (at or below `persisted`).
  Status dropTrailingEmptySegments(const WALOffset& persisted);
  // The segment writing resumes in: see dropTrailingEmptySegments. REQUIRES: a segment.
  std::map<uint32_t, std::unique_ptr<WALSegment>>::iterator resumeSegment(const WALOffset& persisted);
  // A record written whole that no longer checks, found by a deferring Open.
  struct DamagedRecord {
    WALOffset at;
    std::string text;
  };
  // Where a segment's readable log ends before its file does: at a torn final image,
  // or (scan.damage BadRecord, also listed in damagedRecords) at a damaged image whose
  // end cannot be told, which a torn image may follow. From where the log is read it is
  // cut, refused, or scanned again (judgeTornBefore).
  struct TornImage {
    WALSegment* seg;
    wal::SegmentScan scan;
    // Set when the walk resumed past damage where no image is known to begin, and no
    // image ended before the tear: the torn image may begin before validEnd. Holds the
    // damaged record's position.
    std::optional<WALOffset> afterDamageAt;
  };

  Status openExisting(const std::vector<std::string>& files);
  // Finds torn and damaged images; tornSegment receives the segment holding a torn
  // final image, when one does.
  Status repairTail(std::optional<uint32_t>& tornSegment);
  // Scans seg from `from` through its own mapping.
  Status scanSegment(WALSegment* seg, uint32_t from, wal::SegmentScan& out);
  Status cutTornTail(const TornImage& torn);
  // The verdict on a torn image that lies before start: its write had returned.
  Status judgeTornBefore(const WALOffset& start);
  // Corruption when the log, as it will be read, ends below persisted but not below
  // start.
  Status checkReaches(const WALOffset& start, const WALOffset& persisted) const;
  void ensureMemory(walBuf* b);
  bool traceOn() const;

  WALConfig config;
  std::unique_ptr<Logger> logger;

  std::atomic<uint64_t> nTxns{0};
  std::atomic<uint64_t> nInserts{0};
  std::atomic<uint64_t> nWrites{0};
  std::atomic<uint64_t> nWriteBytes{0};

  std::vector<std::unique_ptr<walBuf>> buffers;
  std::deque<walBuf*> flushQueue;
  std::map<uint32_t, std::unique_ptr<WALSegment>> segments;
  WALSegment* currentSegment = nullptr;
  walBuf* currentBuffer = nullptr;
  uint32_t nextSegmentID = 1;

  std::mutex queueMutex;
  std::condition_variable workCond;
  std::condition_variable doneCond;
  qx_thread_t flusherThread{};
  bool flusherStarted = false;
  std::atomic<bool> stopFlusher{false};

  bool inTxn = false;
  bool pendingNewSeg = false;
  // Steady-clock nanoseconds of the last successful buffer write.
  static constexpr int64_t kNeverWritten = INT64_MIN;
  std::atomic<int64_t> lastWriteNanos{kNeverWritten};

  mutable std::mutex errMutex;
  Status writeErr;

  // What a deferring Open found, for CheckDamageFrom; writer thread only.
  std::vector<DamagedRecord> damagedRecords;
  std::optional<TornImage> pendingCut;
  bool damageCheckPending = false;
  // JudgeDamageFrom has found nothing to refuse; only the cut is left.
  bool damageJudged = false;
  // Up to where a reader holds the log, as JudgeDamageFrom was told.
  WALOffset judgedPersisted;
  // A deferring Open found no segment: CompleteOpen makes the first, replacing what lies
  // at Path first when this holds true (no directory there, or ClearExisting). Until
  // then the offsets name it as it will be.
  std::optional<bool> pendingFirstSegment;
};

}  // namespace krill
