/*
 * Tests the logging wrappers: stringToLogLevel, a LocalLogger, and an ExternalLogger that only
 * points at a host logger. The LocalLogger owns an spdlog logger that writes to standard error
 * and, when asked, to krill.log in a directory named by the logger's name. A LocalLogger's sole
 * sink distributes to others, so attachTestSink adds a ring buffer beside the real outputs to see
 * exactly which lines pass the level. IsLogText checks the text those outputs write, line by line,
 * ignoring the time digits.
 */
#include "util/logging.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "support/temp_dir.h"
#include "util/common.h"
#include "support/raw_file.h"

namespace krill {
namespace {

// Whether `text` is exactly the given lines, each in the form
// "[HH:MM:SS.mmm][level]: message" and ended by a newline; any digits stand for the time.
bool IsLogText(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> lines) {
  // Each expected line is consumed from the front of text, and a mismatch anywhere returns false
  // at once.
  for (const auto& [level, message] : lines) {
    // Each 'd' stands for one digit of the time stamp, and every other character must match
    // exactly.
    constexpr std::string_view kTime = "[dd:dd:dd.ddd]";
    // Guards the indexing below when text runs out before the time stamp ends.
    if (text.size() < kTime.size()) return false;
    for (size_t i = 0; i < kTime.size(); ++i) {
      const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
      // At a 'd' position the character must be a digit; elsewhere it must equal the template
      // character.
      if (kTime[i] == 'd' ? !digit : text[i] != kTime[i]) return false;
    }
    text.remove_prefix(kTime.size());
    const std::string rest = "[" + std::string(level) + "]: " + std::string(message) + "\n";
    // substr clamps to what is left, so a short text compares unequal instead of throwing.
    if (text.substr(0, rest.size()) != rest) return false;
    text.remove_prefix(rest.size());
  }
  // Text left after the last expected line is an extra line, which fails the match.
  return text.empty();
}

// Adds a capturing sink beside the logger's own ones, so a test sees exactly which
// lines pass the logger's level.
std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> attachTestSink(Logger& logger) {
  auto sinks = logger.SpdLogger->sinks();
  // A LocalLogger is expected to hold one sink, a dist_sink_mt; the cast gives null for any other
  // sink type.
  EXPECT_EQ(sinks.size(), 1u);
  auto distributor = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(sinks.at(0));
  EXPECT_NE(distributor, nullptr);
  // Keeps the last 64 messages, and last_raw returns them oldest first, which the tests rely on
  // when indexing.
  auto captured = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  distributor->add_sink(captured);
  return captured;
}

TEST(LoggingTest, LevelNames) {
  struct Case {
    const char* name;
    spdlog::level::level_enum want;
  };
  // Only the exact lowercase names trace, debug, info, warn and off are recognised. Any other text
  // falls back to critical, including error, warning, other casing, padding and the empty string.
  const Case cases[] = {
      {"trace", spdlog::level::trace},   {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},     {"warn", spdlog::level::warn},
      {"critical", spdlog::level::critical}, {"error", spdlog::level::critical},
      {"Warn", spdlog::level::critical}, {"warning", spdlog::level::critical},
      {"INFO", spdlog::level::critical}, {" info", spdlog::level::critical},
      {"Off", spdlog::level::critical},  {"none", spdlog::level::critical},
      {"", spdlog::level::critical},     {"off", spdlog::level::off},
  };
  for (const auto& c : cases) EXPECT_EQ(stringToLogLevel(c.name), c.want) << "'" << c.name << "'";
}

TEST(LoggingTest, SetLevelFiltersLines) {
  LocalLogger logger("krill-logging-test-filter", false);
  auto captured = attachTestSink(logger);
  // Starts at spdlog's default level.
  EXPECT_EQ(logger.SpdLogger->level(), spdlog::level::info);

  // At warn, the debug and info lines are dropped before reaching any sink.
  logger.SetLevel(spdlog::level::warn);
  logger.SpdLogger->debug("debug {}", 1);
  logger.SpdLogger->info("info {}", 2);
  logger.SpdLogger->warn("warn {}", 3);
  logger.SpdLogger->critical("critical {}", 4);

  // Lowering the level afterwards takes effect at once, so the trace line is captured as the third
  // entry.
  logger.SetLevel(spdlog::level::trace);
  logger.SpdLogger->trace("trace {}", 5);

  auto lines = captured->last_raw();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(std::string(lines[0].payload.begin(), lines[0].payload.end()), "warn 3");
  EXPECT_EQ(lines[1].level, spdlog::level::critical);
  EXPECT_EQ(std::string(lines[1].payload.begin(), lines[1].payload.end()), "critical 4");
  EXPECT_EQ(lines[2].level, spdlog::level::trace);
}

TEST(LoggingTest, StandardErrorLineFormat) {
  // Captured before the sink exists: it decides on colours when built, and a file is no terminal.
  testing::internal::CaptureStderr();
  LocalLogger logger("krill-logging-test-stderr", false);
  logger.SetLevel(spdlog::level::warn);
  // This is below the warn level, so it must not appear in the output.
  logger.SpdLogger->info("dropped");
  logger.SpdLogger->critical("disk {} is full", "d0");
  // Flushed so everything is written out before the capture ends.
  logger.SpdLogger->flush();
  std::string output = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(IsLogText(output, {{"critical", "disk d0 is full"}})) << output;
}

TEST(LoggingTest, NoFileUnlessAsked) {
  test::TempDir dir;
  std::string name = dir.File("component");
  { LocalLogger logger(name, false); logger.SpdLogger->critical("to stderr only"); }
  // Without the file flag, neither a file nor a directory is made at the name.
  EXPECT_FALSE(Exists(name));
}

TEST(LoggingTest, FileSinkCreatesDirectoryAndAppends) {
  test::TempDir dir;
  // Both a and b are missing, so the logger must create nested directories.
  std::string name = dir.File("a/b");
  std::string logPath = JoinPath({name, "krill.log"});
  {
    LocalLogger logger(name, true);
    logger.SpdLogger->warn("first {}", 1);
  }
  {
    // A second logger on the same directory appends to the file rather than truncating it.
    LocalLogger logger(name, true);
    logger.SetLevel(spdlog::level::warn);
    logger.SpdLogger->info("dropped");
    logger.SpdLogger->warn("second");
  }
  std::string contents = test::ReadRawFile(logPath);
  // The file spells the warn level as warning, a name stringToLogLevel itself maps to critical.
  EXPECT_TRUE(IsLogText(contents, {{"warning", "first 1"}, {"warning", "second"}})) << contents;
}

TEST(LoggingTest, UncreatableDirectoryThrows) {
  test::TempDir dir;
  std::string blocker = dir.File("plain-file");
  // A plain file where a directory is needed makes creating the sub directory fail.
  std::ofstream(blocker) << "x";
  EXPECT_THROW(LocalLogger(JoinPath({blocker, "sub"}), true), std::system_error);
}

TEST(LoggingTest, SameNameLoggersAreIndependentAndUnregistered) {
  const std::string name = "krill-logging-test-shared-name";
  // A logger already registered under the name is dropped from the registry.
  spdlog::register_logger(std::make_shared<spdlog::logger>(name));
  ASSERT_NE(spdlog::get(name), nullptr);

  LocalLogger first(name, false);
  LocalLogger second(name, false);
  // Constructing the LocalLoggers leaves nothing registered under the name, not even the logger
  // registered above.
  EXPECT_EQ(spdlog::get(name), nullptr);
  EXPECT_NE(first.SpdLogger, second.SpdLogger);
  EXPECT_EQ(first.SpdLogger->name(), name);

  auto firstLines = attachTestSink(first);
  auto secondLines = attachTestSink(second);
  // Raising first's level to critical hides its warn line, while second, still at info, captures
  // its own.
  first.SetLevel(spdlog::level::critical);
  first.SpdLogger->warn("first");
  second.SpdLogger->warn("second");
  EXPECT_EQ(firstLines->last_raw().size(), 0u);
  ASSERT_EQ(secondLines->last_raw().size(), 1u);
  EXPECT_EQ(second.SpdLogger->level(), spdlog::level::info);
}

TEST(LoggingTest, ExternalLoggerLeavesHostLevelAlone) {
  auto captured = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto host = std::make_shared<spdlog::logger>("host", captured);
  host->set_level(spdlog::level::debug);
  {
    std::unique_ptr<Logger> logger = std::make_unique<ExternalLogger>(host.get());
    EXPECT_EQ(logger->SpdLogger, host.get());
    // SetLevel on the wrapper does not touch the host, which stays at debug, so the debug line
    // below still reaches the captured sink.
    logger->SetLevel(spdlog::level::critical);
    logger->SpdLogger->debug("through the host");
  }
  // Destroying the wrapper frees nothing of the host's.
  EXPECT_EQ(host->level(), spdlog::level::debug);
  EXPECT_EQ(captured->last_raw().size(), 1u);
}

}  // namespace
}  // namespace krill
