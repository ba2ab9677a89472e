#include "util/logging.h"

#include <cassert>
#include <mutex>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "platform/io.h"
#include "util/common.h"

namespace krill {

namespace {
constexpr const char* kLogPattern = "[%H:%M:%S.%e][%l]: %v";
constexpr const char* kLogFileName = "krill.log";
}  // namespace

LocalLogger::LocalLogger(const std::string& name, bool fileFlag) {
  auto distributor = std::make_shared<spdlog::sinks::dist_sink_mt>();
  if (fileFlag) {
    qx::io::mkdirp(name);
    // Append, never truncate: a restarted process keeps the earlier lines.
    distributor->add_sink(
        std::make_shared<spdlog::sinks::basic_file_sink_mt>(JoinPath({name, kLogFileName}), false));
  }
  distributor->add_sink(std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>());

  // The new logger is deliberately not registered: registering would fail (or replace
  // another component's logger) when two components pick the same name.
  spdlog::drop(name);
  logger = std::make_shared<spdlog::logger>(name, distributor);
  logger->set_pattern(kLogPattern, spdlog::pattern_time_type::local);
  SpdLogger = logger.get();
}

void LocalLogger::SetLevel(spdlog::level::level_enum level) { logger->set_level(level); }

ExternalLogger::ExternalLogger(spdlog::logger* hostLogger) {
  assert(hostLogger != nullptr);
  SpdLogger = hostLogger;
}

void ExternalLogger::SetLevel(spdlog::level::level_enum) {}

spdlog::level::level_enum stringToLogLevel(const std::string& name) {
  if (name == "trace") return spdlog::level::trace;
  if (name == "debug") return spdlog::level::debug;
  if (name == "info") return spdlog::level::info;
  if (name == "warn") return spdlog::level::warn;
  // A host that asks for silence gets it; critical would still print.
  if (name == "off") return spdlog::level::off;
  return spdlog::level::critical;
}

}  // namespace krill
