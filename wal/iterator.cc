#include "wal/iterator.h"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace krill {

WALIterator::WALIterator(WAL* wal, WALOffset start) : wal(wal), logger(wal->logger.get()) {
  logger->SpdLogger->debug("WAL::WALIterator startOffset:{}", start.String());
  SegmentMap& segs = wal->segments;
  segIter = start.SegID == 0 ? segs.begin() : segs.find(start.SegID);
  if (segIter == segs.end()) return;
  segment = segIter->second.get();
  if (!mapSegment()) return;
  offset = start;
  if (offset.SegOffset < extent()) {
    checkRecord();
  } else {
    // Starting at the end of a segment is the same as having read its last record:
    // the log goes on in the next segment.
    nextSegment();
  }
}

WALIterator::~WALIterator() {
  for (auto& [id, seg] : wal->segments) seg->bytes.Release();
}

uint64_t WALIterator::extent() const {
  // flushed is the end of the readable log: the file's size, or the end of the last
  // valid image when a torn tail was found at open.
  return std::min<uint64_t>(segment->flushed.load(), segment->bytes.Size());
}

bool WALIterator::mapSegment() {
  if (!segment->bytes.Held()) {
    Status s = segment->bytes.Load(*segment->file, wal->config.ReadOnly);
    if (!s.IsOK()) {
      status = Status(Status::IOError, "WALIterator:Error mmap(" + s.String() + ")");
      rec = nullptr;
      return false;
    }
  }
  base = segment->bytes.Data();
  return true;
}

void WALIterator::checkRecord() {
  rec = nullptr;
  Status s = wal::CheckRecordAt(base, extent(), offset.SegOffset, offset);
  if (!s.IsOK()) {
    logger->SpdLogger->critical("WALIterator corruption error:{}", s.String());
    status = s;
    return;
  }
  rec = base + offset.SegOffset;
  WAL::LogRec r(rec);
  logger->SpdLogger->trace("WAL::WALIterator::Next logrec type:{} recSize:{} npieces:{} lastRec:{}",
                           int(r.RecType()), r.RecSize(), r.NPieces(), r.LastRec());
}

void WALIterator::nextSegment() {
  rec = nullptr;
  do {
    if (std::next(segIter) == wal->segments.end()) {
      done = true;
      return;
    }
    ++segIter;
    segment = segIter->second.get();
    base = nullptr;
    offset = WALOffset{segment->id, 0};
    // A freshly created last segment ends the log. An empty segment with later ones
    // behind it (switches made while buffers were still queued, or after a latched
    // write error) holds nothing, and the records written after a restart go to the
    // last segment, so reading must go on past it.
  } while (segment->flushed.load() == 0 && std::next(segIter) != wal->segments.end());
  if (segment->flushed.load() == 0) return;
  if (!mapSegment()) return;
  checkRecord();
}

void WALIterator::Next() {
  if (done || !status.IsOK()) {
    rec = nullptr;
    return;
  }
  if (rec != nullptr) {
    WAL::LogRec r(rec);
    uint64_t next = uint64_t(offset.SegOffset) + r.RecSize();
    if (r.LastRec()) next = wal::RoundUpToBlock(next);
    offset.SegOffset = uint32_t(std::min<uint64_t>(next, UINT32_MAX));
  }
  if (segment == nullptr) return;
  if (base != nullptr && offset.SegOffset < extent()) {
    checkRecord();
    return;
  }
  nextSegment();
}

void WALIterator::GetRecord(WAL::walRecType& type, std::vector<Slice>& pieces) const {
  WAL::LogRec r(rec);
  type = r.RecType();
  const uint32_t n = r.NPieces();
  if (pieces.size() < n) pieces.resize(n);
  for (uint32_t i = 0; i < n; i++) pieces[i] = r.Piece(i);
}

int WALIterator::GetNPieces() const { return rec == nullptr ? 0 : int(WAL::LogRec(rec).NPieces()); }

}  // namespace krill
