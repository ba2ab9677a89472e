#pragma once

#include <memory>
#include <string>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace krill {

// What a component logs through. Lines go to `SpdLogger` with "{}" placeholders.
// Thread-safety: logging and SetLevel may be called from any thread at once (spdlog
// loggers and their sinks lock internally).
class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  virtual void SetLevel(spdlog::level::level_enum level) = 0;
  virtual ~Logger() = default;

  // Never null once constructed.
  spdlog::logger* SpdLogger = nullptr;
};

// A component's own logger, used when the host supplied none. Writes to standard error
// and, when `fileFlag` is set, also appends to "<name>/krill.log". The logger is kept out
// of spdlog's global registry, so components sharing a name never clash.
class LocalLogger final : public Logger {
 public:
  // Throws std::system_error when the log directory cannot be created and spdlog's
  // exception when the log file cannot be opened (both only with fileFlag set).
  LocalLogger(const std::string& name, bool fileFlag);

  void SetLevel(spdlog::level::level_enum level) override;

 private:
  std::shared_ptr<spdlog::logger> logger;
};

// Wraps a logger the host owns; the host's configuration keeps it alive.
class ExternalLogger final : public Logger {
 public:
  // REQUIRES: hostLogger is not null.
  explicit ExternalLogger(spdlog::logger* hostLogger);

  // Does nothing: the host's logger keeps the level the host gave it.
  void SetLevel(spdlog::level::level_enum level) override;
};

// "trace", "debug", "info" and "warn" (exactly, case-sensitive) give their level, "off"
// silences the logger; every other text gives critical.
spdlog::level::level_enum stringToLogLevel(const std::string& name);

}  // namespace krill
