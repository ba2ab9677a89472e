#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "krill/krill_impl.h"
#include "libkrill/krill.h"

namespace krill {

// Reaches the instance's state behind the facade.
class KrillTestAccess {
 public:
  static Krill::Impl& Impl(Krill& krill) { return *krill.impl; }
};

namespace test {

// Settings for engine tests: small, quiet, one worker of each kind.
inline Krill::Config engineConfig(const std::string& path) {
  Krill::Config config;
  config.Path = path;
  config.LogLevel = "warn";
  config.NumFlushers = 1;
  config.NumCompactors = 1;
  config.GetSeqNum = [](const Slice& meta) {
    uint64_t seqno = 0;
    for (size_t i = 0; i < meta.size && i < 8; ++i) seqno = (seqno << 8) | static_cast<uint8_t>(meta.data[i]);
    return seqno;
  };
  return config;
}

// Metadata whose first 8 bytes are the big-endian sequence number, as engineConfig's
// GetSeqNum reads it.
inline std::string metaOf(uint64_t seqno) {
  std::string meta(8, '\0');
  for (int i = 7; i >= 0; --i, seqno >>= 8) meta[static_cast<size_t>(i)] = static_cast<char>(seqno & 0xff);
  return meta;
}

// The sequence number in metadata made by metaOf.
inline uint64_t seqnoOf(const Slice& meta) {
  uint64_t seqno = 0;
  for (size_t i = 0; i < meta.size && i < 8; ++i) seqno = (seqno << 8) | static_cast<uint8_t>(meta.data[i]);
  return seqno;
}

// One batch of one document, opened, written and executed on the calling thread. Its
// sequence number is read once the batch holds the commit lock, so that writers of one
// kvstore on several threads stay in order. The first failure (the batch aborted).
inline Status commitOne(Krill& krill, uint16_t id, const std::string& key, const std::string& value,
                        uint32_t revision = 1) {
  std::unique_ptr<Krill::CommitBatch> batch;
  Status s = krill.NewCommitBatch(id, batch, revision);
  if (!s.IsOK()) return s;
  uint64_t seqno = 0;
  s = krill.GetMaxSeqno(id, seqno);
  if (s.IsOK()) s = batch->Set(key, metaOf(seqno + 1), value);
  if (!s.IsOK()) {
    (void)krill.AbortCommitBatch(std::move(batch), false);
    return s;
  }
  return krill.ExecuteCommitBatch(std::move(batch));
}

// Every document of the kvstore, key to {sequence number, value}; the scan's failure.
using Documents = std::map<std::string, std::pair<uint64_t, std::string>>;
inline Status documentsOf(Krill& krill, uint16_t id, Documents& out) {
  out.clear();
  return krill.GetRange(
      id, Slice(), Slice(),
      [&](Slice& key, Slice& meta, Slice& value) { out[key.ToString()] = {seqnoOf(meta), value.ToString()}; }, true, 0);
}

// A host logger whose lines a test reads back.
struct CapturedLog {
  std::ostringstream lines;
  std::shared_ptr<spdlog::logger> logger;

  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    sink->set_pattern("[%l] %v");
    logger = std::make_shared<spdlog::logger>("captured", sink);
    logger->set_level(spdlog::level::trace);
  }
  std::string Text() {
    logger->flush();
    return lines.str();
  }
};

}  // namespace test
}  // namespace krill
