// Opening the log: the directory, the segments, and the repair of a torn final buffer
// image left by a crash in the middle of a write.

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <spdlog/spdlog.h>

#include "platform/io.h"
#include "util/common.h"
#include "wal/segment_bytes.h"
#include "wal/segment_scan.h"
#include "wal/wal.h"

namespace krill {

namespace {

uint32_t roundUpConfig(uint32_t n) {
  const uint64_t r = wal::RoundUpToBlock(n);
  return r > UINT32_MAX ? UINT32_MAX / wal::LogBlockSize * wal::LogBlockSize : uint32_t(r);
}

// Directory removal and creation may race with a vanished path; anything else is fatal.
template <typename Fn>
void ignoreMissing(Fn fn) {
  try {
    fn();
  } catch (const std::system_error& e) {
    if (e.code() != std::error_code(ENOENT, std::system_category())) throw;
  }
}

// A Corruption text names the segment file that holds the damage.
std::string inSegment(const std::string& text, const WALSegment& seg) { return text + " (" + seg.path + ")"; }

// The Corruption text for a scan that found a record written whole and then damaged.
std::string damageText(const WALSegment& seg, const wal::SegmentScan& scan) {
  const std::string at = "Damaged log record at " + WALOffset{seg.id, scan.badRecord}.String();
  if (scan.damage == wal::SegmentScan::Damage::DamageBeforeLaterLog) {
    return inSegment(at + " is followed by a valid record at " + WALOffset{seg.id, scan.firstValidAfter}.String(),
                     seg);
  }
  return inSegment(at + " inside a complete image", seg);
}

std::string parentDirectory(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Status WAL::Open() {
  config.BufferSize = roundUpConfig(config.BufferSize);
  config.SegmentSize = roundUpConfig(config.SegmentSize);
  // Offsets are 32-bit: the last image of a segment starts below the limit and must end
  // below 4 GiB, or the segment's tail would wrap to 0 and new images overwrite old ones.
  if (uint64_t(config.SegmentSize) + config.BufferSize > wal::MaxSegmentEnd + wal::LogBlockSize) {
    return Status(Status::Invalid, "WAL SegmentSize " + std::to_string(config.SegmentSize) +
                                       " leaves no room for a buffer of " +
                                       std::to_string(config.BufferSize) + " bytes below 4 GiB");
  }

  for (int i = 0; i < config.NumBuffers; i++) {
    auto b = std::make_unique<walBuf>();
    b->cap = config.BufferSize;
    buffers.push_back(std::move(b));
  }
  for (size_t i = 0; i < buffers.size(); i++) {
    buffers[i]->next = buffers[(i + 1) % buffers.size()].get();
  }

  Status s;
  if (config.ReadOnly) {
    // A read-only open changes nothing on disk: no directory is made or replaced. No
    // directory at all (the first writable open has not made it yet) holds no record,
    // as an empty one: the log stays empty, like one without segments.
    if (Exists(config.Path)) {
      if (!qx::io::isDirectory(config.Path)) {
        return Status(Status::IOError, "WAL path " + config.Path + " is not a directory");
      }
      s = openExisting(qx::io::findFilesContaining(config.Path, "wal"));
    }
  } else if (config.ClearExisting || !qx::io::isDirectory(config.Path)) {
    if (config.DeferDamageCheck) {
      pendingFirstSegment = true;
      damageCheckPending = true;
    } else {
      s = makeFirstSegment(true);
    }
  } else {
    s = openExisting(qx::io::findFilesContaining(config.Path, "wal"));
    if (s.IsOK() && !config.ReadOnly && !config.DeferDamageCheck) s = dropTrailingEmptySegments(WALOffset{});
  }
  if (!s.IsOK()) return s;

  currentBuffer = buffers.front().get();
  currentBuffer->seg = currentSegment;
  currentBuffer->pending = false;
  return Status();
}

Status WAL::makeFirstSegment(bool replacePath) {
  if (replacePath) {
    ignoreMissing([&] { qx::io::rmrf(config.Path); });
    ignoreMissing([&] { qx::io::mkdirp(config.Path); });
    // The new directory's own name must be durable too, or its segments go with it.
    Status s = SyncDir(parentDirectory(config.Path));
    if (!s.IsOK()) return s;
  }
  return createFirstSegment();
}

Status WAL::createFirstSegment() {
  nextSegmentID = 1;
  auto seg = std::make_unique<WALSegment>(this, config.FileConstructor);
  Status s = seg->Create();
  if (!s.IsOK()) {
    logger->SpdLogger->critical("WAL::Open create segment failed error:{}", s.String());
    return s;
  }
  currentSegment = seg.get();
  segments[seg->id] = std::move(seg);
  return Status();
}

Status WAL::openExisting(const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    // Only exact names are segments: a loose parse would read "wal.01" or "wal.1x" as
    // segment 1 and let one file replace another in the map.
    if (!ParseSegmentName(qx::io::basename(path))) {
      logger->SpdLogger->warn("WAL::Open skipping {}: not a segment name", path);
      continue;
    }
    auto seg = std::make_unique<WALSegment>(this, config.FileConstructor);
    Status s = seg->Open(path);
    if (!s.IsOK()) {
      logger->SpdLogger->critical("WAL::Open open segment failed error:{}", s.String());
      return s;
    }
    const uint32_t id = seg->id;
    segments[id] = std::move(seg);
  }
  if (segments.empty()) {
    // A read-only log without segments stays empty; it is never written.
    if (config.ReadOnly) return Status();
    if (!config.DeferDamageCheck) return createFirstSegment();
    pendingFirstSegment = false;
    damageCheckPending = true;
    return Status();
  }
  // The first segment has no predecessor; a sentinel id would miss a gap after "wal.0".
  std::optional<uint32_t> prev;
  for (const auto& [id, seg] : segments) {
    if (prev && id != *prev + 1) {
      const std::string text = "Missing segment Expected " + std::to_string(*prev + 1) + " Actual " +
                               std::to_string(id) + " (" + SegmentPath(*prev + 1) + " not found before " +
                               seg->path + ")";
      logger->SpdLogger->critical("WAL::Open {}", text);
      return Status(Status::Corruption, text);
    }
    prev = id;
  }
  currentSegment = segments.rbegin()->second.get();
  nextSegmentID = currentSegment->id + 1;
  std::optional<uint32_t> tornSegment;
  Status s = repairTail(tornSegment);
  if (!s.IsOK()) return s;
  s = checkSegmentEnds(tornSegment);
  if (!s.IsOK() || config.DeferDamageCheck || !pendingCut) return s;
  s = cutTornTail(*pendingCut);
  pendingCut.reset();
  return s;
}

namespace {

// The writer begins a segment early only where the next image would cross the last
// 4096 boundary below 4 GiB: `next`'s first record did not fit after `size` bytes.
bool switchedBefore4GiB(uint64_t size, WALSegment& next) {
  char header[wal::LogRecMinSize];
  size_t got = 0;
  if (!next.file->Read(0, sizeof header, header, &got).IsOK() || got != sizeof header) return false;
  const wal::LogRec rec(header);
  if (rec.ComputeChecksum() != rec.Checksum()) return false;
  return size + rec.RecSize() + wal::LogBlockSize > wal::MaxSegmentEnd;
}

}  // namespace

// The writer begins the next segment only once every image of the current one is
// written and its size has reached the limit (or an image would cross 4 GiB). A segment
// that ends short of that while a later segment holds log was cut or emptied after it
// was written: the log has a hole there. So was one that ends short before a later
// segment at all, even an empty one: the writer had begun that segment, so the one
// before it had reached its limit. The one exception is a torn final image and the
// empty segments after it, which earlier versions began while that image's write was
// still queued.
Status WAL::checkSegmentEnds(std::optional<uint32_t> tornSegment) {
  auto lastWithLog = segments.end();
  for (auto it = segments.begin(); it != segments.end(); ++it) {
    if (it->second->flushed.load() > 0) lastWithLog = it;
  }
  for (auto it = segments.begin(); std::next(it) != segments.end(); ++it) {
    WALSegment& seg = *it->second;
    const uint32_t size = seg.flushed.load();
    if (size >= seg.maxSize || switchedBefore4GiB(size, *std::next(it)->second)) continue;
    const bool beforeLog = lastWithLog != segments.end() && it->first < lastWithLog->first;
    if (!beforeLog && tornSegment && it->first >= *tornSegment) break;
    const WALOffset end{seg.id, size};
    const std::string after = beforeLog ? "yet segment " + std::to_string(lastWithLog->first) + " after it holds log"
                                        : "yet the writer had begun segment " + std::to_string(std::next(it)->first) +
                                              " after it";
    const std::string text = inSegment("Log segment " + std::to_string(seg.id) + " ends at " + end.String() +
                                           ", short of its limit of " + std::to_string(seg.maxSize) + " bytes, " +
                                           after,
                                       seg);
    logger->SpdLogger->critical("WAL::Open {}", text);
    if (config.ReadOnly) return Status();
    if (!config.DeferDamageCheck) return Status(Status::Corruption, text);
    damagedRecords.push_back({end, text});
    damageCheckPending = true;
    break;
  }
  // Empty segments to remove wait for the verdict, which says which ones a reader holds.
  if (config.DeferDamageCheck && !config.ReadOnly && resumeSegment(WALOffset{}) != std::prev(segments.end())) {
    damageCheckPending = true;
  }
  return Status();
}

std::map<uint32_t, std::unique_ptr<WALSegment>>::iterator WAL::resumeSegment(const WALOffset& persisted) {
  auto lastWithLog = segments.end();
  for (auto it = segments.begin(); it != segments.end(); ++it) {
    if (it->second->flushed.load() > 0) lastWithLog = it;
  }
  // Writing resumes in the last segment holding log while it is short of its limit, else
  // in the first empty segment after it; a segment a reader holds a position in stays.
  auto keepUpTo = lastWithLog;
  if (lastWithLog == segments.end()) {
    keepUpTo = segments.begin();
  } else if (lastWithLog->second->flushed.load() >= lastWithLog->second->maxSize) {
    keepUpTo = std::next(lastWithLog);
  }
  if (keepUpTo == segments.end()) return std::prev(segments.end());
  for (auto it = std::next(keepUpTo); it != segments.end(); ++it) {
    if (WALOffset{it->first, 0} <= persisted) keepUpTo = it;
  }
  return keepUpTo;
}

Status WAL::dropTrailingEmptySegments(const WALOffset& persisted) {
  if (segments.empty()) return Status();
  const auto keepUpTo = resumeSegment(persisted);
  // Highest first, so that a failure leaves the ids without a gap.
  bool dropped = false;
  while (segments.rbegin()->first > keepUpTo->first) {
    WALSegment& seg = *segments.rbegin()->second;
    Status s = seg.Delete();
    if (!s.IsOK()) {
      logger->SpdLogger->critical("WAL::Open removing empty segment failed error:{}", s.String());
      return s;
    }
    logger->SpdLogger->warn("WAL::Open removed empty segment {}: writing resumes before it", seg.path);
    segments.erase(std::prev(segments.end()));
    dropped = true;
  }
  currentSegment = keepUpTo->second.get();
  nextSegmentID = currentSegment->id + 1;
  if (currentBuffer != nullptr) currentBuffer->seg = currentSegment;
  return dropped ? SyncDir(config.Path) : Status();
}

Status WAL::repairTail(std::optional<uint32_t>& tornSegment) {
  // A read-only log is read by nobody that could act on the damage at open (a read-only
  // engine does not replay), so it only reports it; the iterator then stops there.
  auto corruption = [&](const std::string& text) {
    logger->SpdLogger->critical("WAL::Open {}", text);
    return config.ReadOnly ? Status() : Status(Status::Corruption, text);
  };
  const bool defer = config.DeferDamageCheck && !config.ReadOnly;
  std::optional<TornImage> torn;
  for (auto it = segments.begin(); it != segments.end(); ++it) {
    WALSegment* seg = it->second.get();
    size_t size = 0;
    Status s = seg->file->Size(&size);
    if (!s.IsOK()) return s;
    if (torn) {
      // Only empty segments may follow a torn image: with the flusher thread a switch
      // to a new segment (or several, when buffers outgrow the segment limit) can happen
      // while the old segment's last buffer is still queued, and the torn write was the
      // last one made. Anything else means data after the damage.
      if (size == 0) continue;
      const wal::SegmentScan& scan = torn->scan;
      const std::string text = inSegment("Damaged log at " + WALOffset{torn->seg->id, scan.validEnd}.String() +
                                             " is followed by segment " + std::to_string(seg->id),
                                         *torn->seg);
      if (!defer) return corruption(text);
      damagedRecords.push_back(
          {WALOffset{torn->seg->id, scan.hasBadRecord ? scan.badRecord : scan.validEnd}, text});
      torn.reset();
    }
    if (size > UINT32_MAX) {
      return corruption("Segment " + seg->path + " holds " + std::to_string(size) +
                        " bytes, more than a log offset can address");
    }
    if (size == 0) continue;
    wal::SegmentBytes bytes;
    s = bytes.Load(*seg->file, config.ReadOnly);
    if (!s.IsOK()) return s;
    // Read-only, a writer may have cut the segment since its size was taken.
    size = bytes.Size();
    const char* base = bytes.Data();
    // Deferring, the walk goes on past each damaged record to find where the log ends.
    std::optional<Status> refused;
    uint32_t from = 0;
    WALOffset resumedPast;
    bool fromImageStart = true;
    for (;;) {
      const wal::SegmentScan scan = wal::ScanSegment(seg->id, base, size, config.BufferSize, from);
      using Damage = wal::SegmentScan::Damage;
      if (scan.damage == Damage::None) break;
      if (scan.damage == Damage::TornTail) {
        torn = TornImage{seg, scan, std::nullopt};
        if (!fromImageStart && scan.validEnd == from) torn->afterDamageAt = resumedPast;
        break;
      }
      const std::string text = damageText(*seg, scan);
      if (!defer) {
        refused = corruption(text);
        break;
      }
      damagedRecords.push_back({WALOffset{seg->id, scan.badRecord}, text});
      if (scan.resumeAt == 0) {
        // Past a damaged header whose image's end cannot be told, a torn final image may
        // follow. Where it begins is known only from where the log is read, so the
        // damaged image is kept in the torn image's place until then (judgeTornBefore);
        // read from there, it is refused as the damage it is.
        if (!scan.resumeAtImageStart) torn = TornImage{seg, scan, std::nullopt};
        // Otherwise nothing past the damage is left to read: the file's size stays the
        // end of the segment.
        break;
      }
      from = scan.resumeAt;
      fromImageStart = scan.resumeAtImageStart;
      resumedPast = WALOffset{seg->id, scan.badRecord};
    }
    if (refused) return *refused;
  }
  damageCheckPending = defer && (torn || !damagedRecords.empty());
  if (!torn) return Status();
  tornSegment = torn->seg->id;

  // The torn image is the one a crash interrupted (the rules are beside ScanSegment): its
  // write never returned, so none of its records was reported durable, and the log ends
  // at the last complete image.
  WALSegment* seg = torn->seg;
  const uint32_t validEnd = torn->scan.validEnd;
  if (config.ReadOnly) {
    logger->SpdLogger->warn("WAL::Open torn tail of {} bytes after {} left in place (read-only)",
                            torn->scan.size - validEnd, WALOffset{seg->id, validEnd}.String());
  } else {
    // Cut once nothing else refuses the open (at once by openExisting, or after the
    // verdict when deferring).
    pendingCut = torn;
  }
  seg->tail = validEnd;
  seg->flushed = validEnd;
  return Status();
}

Status WAL::cutTornTail(const TornImage& torn) {
  const uint32_t validEnd = torn.scan.validEnd;
  if (torn.scan.firstValidAfter != 0) {
    // The bytes cannot tell a lost block of the final write from damage to the image
    // before it: the tear wins, and the valid records found past the damage go with it.
    logger->SpdLogger->warn(
        "WAL::Open cutting torn tail of {} bytes at {} in {}: the damage at {} may be a lost block of the final "
        "write, and the valid log from {} on may belong to it",
        torn.scan.size - validEnd, WALOffset{torn.seg->id, validEnd}.String(), torn.seg->path,
        WALOffset{torn.seg->id, torn.scan.badRecord}.String(),
        WALOffset{torn.seg->id, torn.scan.firstValidAfter}.String());
  } else {
    logger->SpdLogger->warn("WAL::Open cutting torn tail of {} bytes at {} in {}", torn.scan.size - validEnd,
                            WALOffset{torn.seg->id, validEnd}.String(), torn.seg->path);
  }
  Status s = torn.seg->Truncate(validEnd);
  if (!s.IsOK()) logger->SpdLogger->critical("WAL::Open cutting torn tail failed error:{}", s.String());
  return s;
}

Status WAL::scanSegment(WALSegment* seg, uint32_t from, wal::SegmentScan& out) {
  wal::SegmentBytes bytes;
  Status s = bytes.Load(*seg->file, config.ReadOnly);
  if (!s.IsOK()) return s;
  // REQUIRES of ScanSegment: from lies inside what was read.
  out = wal::ScanSegment(seg->id, bytes.Data(), bytes.Size(), config.BufferSize,
                         uint32_t(std::min<uint64_t>(from, bytes.Size())));
  return Status();
}

Status WAL::CheckDamageFrom(const WALOffset& start, const WALOffset& persisted) {
  Status s = JudgeDamageFrom(start, persisted);
  if (!s.IsOK()) return s;
  return CompleteOpen();
}

Status WAL::JudgeDamageFrom(const WALOffset& start, const WALOffset& persisted) {
  if (damageJudged) return Status();
  auto refuse = [&](const std::string& text) {
    logger->SpdLogger->critical("WAL::Open {}", text);
    return Status(Status::Corruption, text);
  };
  if (pendingCut && WALOffset{pendingCut->seg->id, pendingCut->scan.validEnd} < start) {
    Status s = judgeTornBefore(start);
    if (!s.IsOK()) return s;
  }
  for (const DamagedRecord& damage : damagedRecords) {
    if (damage.at < start) continue;
    return refuse(damage.text);
  }
  if (pendingCut && WALOffset{pendingCut->seg->id, pendingCut->scan.validEnd} < persisted) {
    // A reader holds records from past the image's start: the image's write had
    // returned, and cutting it would take its batches from the readers that still
    // need them, but not from that one.
    const WALOffset cutAt{pendingCut->seg->id, pendingCut->scan.validEnd};
    return refuse(inSegment("Damaged log image at " + cutAt.String() + " lies below " + persisted.String() +
                                ", up to which the log was already persisted",
                            *pendingCut->seg));
  }
  if (pendingCut && pendingCut->afterDamageAt) {
    // Resumed past damage, the walk met the tear before any image ended: validEnd is an
    // image boundary only when the reader's start says so.
    const WALOffset cutAt{pendingCut->seg->id, pendingCut->scan.validEnd};
    if (cutAt != start) {
      return refuse(inSegment("Torn log at " + cutAt.String() + " follows the damaged log record at " +
                                  pendingCut->afterDamageAt->String() + " with no complete image between them",
                              *pendingCut->seg));
    }
  }
  Status s = checkReaches(start, persisted);
  if (!s.IsOK()) return refuse(s.Message());
  for (const DamagedRecord& damage : damagedRecords) {
    logger->SpdLogger->warn(
        "WAL::Open damaged log record at {} lies before {}, where the log is read from; left in place",
        damage.at.String(), start.String());
  }
  damagedRecords.clear();
  damageJudged = true;
  judgedPersisted = persisted;
  return Status();
}

Status WAL::checkReaches(const WALOffset& start, const WALOffset& persisted) const {
  if (currentSegment == nullptr) return Status();
  const WALOffset tail{currentSegment->id, currentSegment->tail};
  // A log that ends before the start cannot be read from there; that is the caller's to
  // refuse, as it is refused without any reader past it.
  if (tail < start) return Status();
  // The segment that holds persisted must reach it; a log without that segment ends at
  // its tail. A clean end is no tear: records a reader held were synced and are gone.
  const auto found = segments.find(persisted.SegID);
  const WALSegment& seg = found != segments.end() ? *found->second : *currentSegment;
  const WALOffset end = found != segments.end() ? WALOffset{seg.id, seg.tail} : tail;
  if (!(end < persisted)) return Status();
  return Status(Status::Corruption, inSegment("Log ends at " + end.String() + " below " + persisted.String() +
                                                  ", up to which the log was already persisted",
                                              seg));
}

Status WAL::CompleteOpen() {
  if (!config.DeferDamageCheck || config.ReadOnly) return Status();
  if (damageCheckPending && !damageJudged) {
    return Status(Status::Invalid, "WAL::CompleteOpen before the log's damage was judged");
  }
  if (pendingCut) {
    Status s = cutTornTail(*pendingCut);
    if (!s.IsOK()) return s;
    pendingCut.reset();
  }
  Status s;
  if (pendingFirstSegment) {
    s = makeFirstSegment(*pendingFirstSegment);
    if (s.IsOK()) pendingFirstSegment.reset();
    if (currentBuffer != nullptr) currentBuffer->seg = currentSegment;
  } else {
    s = dropTrailingEmptySegments(judgedPersisted);
  }
  if (!s.IsOK()) return s;
  damageCheckPending = false;
  return Status();
}

Status WAL::judgeTornBefore(const WALOffset& start) {
  const TornImage torn = *pendingCut;
  WALSegment* seg = torn.seg;
  const auto size = uint32_t(torn.scan.size);
  if (start.SegID == seg->id && start.SegOffset > size) {
    // Kept whole, the log would still end before the position it is read from.
    const std::string text = inSegment("Log ends at " + WALOffset{seg->id, size}.String() +
                                           " inside a damaged image, before " + start.String() +
                                           ", where it is read from",
                                       *seg);
    logger->SpdLogger->critical("WAL::Open {}", text);
    return Status(Status::Corruption, text);
  }
  pendingCut.reset();
  const WALOffset at{seg->id, torn.scan.hasBadRecord ? torn.scan.badRecord : torn.scan.validEnd};
  const bool noted = std::any_of(damagedRecords.begin(), damagedRecords.end(),
                                 [&](const DamagedRecord& damage) { return damage.at == at; });
  // Damage from start on is found again by the scan from start below.
  if (at < start && !noted) {
    const std::string text = "Damaged log record at " + at.String() + " inside a complete image";
    damagedRecords.push_back({at, inSegment(text, *seg)});
  }
  // Not cut, the segment ends where its file ends, unless a torn image follows start.
  seg->tail = size;
  seg->flushed = size;
  if (start.SegID != seg->id || start.SegOffset >= size) return Status();
  wal::SegmentScan after;
  Status s = scanSegment(seg, start.SegOffset, after);
  if (!s.IsOK()) return s;
  using Damage = wal::SegmentScan::Damage;
  switch (after.damage) {
    case Damage::None:
      return Status();
    case Damage::TornTail:
      // A cut must fall on an image boundary; start is only known to be one when it is
      // a multiple of 4096.
      if (after.validEnd == start.SegOffset && start.SegOffset % wal::LogBlockSize != 0) break;
      pendingCut = TornImage{seg, after, std::nullopt};
      seg->tail = after.validEnd;
      seg->flushed = after.validEnd;
      return Status();
    case Damage::BadRecord:
    case Damage::DamageBeforeLaterLog:
      damagedRecords.push_back({WALOffset{seg->id, after.badRecord}, damageText(*seg, after)});
      return Status();
  }
  const WALOffset bad{seg->id, after.hasBadRecord ? after.badRecord : start.SegOffset};
  const std::string text = "Damaged log record at " + bad.String() + " inside a complete image";
  damagedRecords.push_back({bad, inSegment(text, *seg)});
  return Status();
}

}  // namespace krill
