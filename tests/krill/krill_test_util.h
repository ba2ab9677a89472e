#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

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
