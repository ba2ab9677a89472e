#include "tools/krill_bench/command_line.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "tools/krill_bench/engine_factory.h"
#include "tools/krill_bench/random_generator.h"

namespace krill {

namespace {

const option kLongOptions[] = {
    {"kvstores", required_argument, nullptr, 'j'},
    {"ndocs", required_argument, nullptr, 'n'},
    {"engine-config", required_argument, nullptr, 'e'},
    {"batch-size", required_argument, nullptr, 's'},
    {"keylen", required_argument, nullptr, 'k'},
    {"vallen", required_argument, nullptr, 'v'},
    {"nreaders", required_argument, nullptr, 'x'},
    {"clear-existing", no_argument, nullptr, 'c'},
    {"nwrites", required_argument, nullptr, 'w'},
    {"nreads", required_argument, nullptr, 'r'},
    {"memquota", required_argument, nullptr, 'm'},
    {"benchmark", required_argument, nullptr, 'b'},
    {"fs-cache-size", required_argument, nullptr, 'f'},
    {"engine", required_argument, nullptr, 'z'},
    {"stats", required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
// The leading ':' makes the reader tell a missing value (':') from an unknown option ('?').
const char* const kShortOptions = ":j:n:e:s:k:v:x:cw:r:m:b:f:z:o:h";

constexpr uint64_t kInt32Max = INT32_MAX;
constexpr uint64_t kInt64Max = INT64_MAX;

// The long name of an option's short form, as the messages show it; empty when the
// code is not an option.
std::string nameOf(int code) {
  for (const struct option& entry : kLongOptions)
    if (entry.name != nullptr && entry.val == code) return std::string("--") + entry.name;
  return "";
}

// Reads a whole decimal number from `low` to `high` (at most 2^63 - 1). Leading blanks
// and a plus sign are accepted; a minus sign, anything after the digits and anything
// above `high` are refused rather than read as a huge count or cut short.
std::optional<uint64_t> readNumber(const char* text, uint64_t low, uint64_t high) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  if (*text == '+') ++text;
  if (!std::isdigit(static_cast<unsigned char>(*text))) return std::nullopt;
  uint64_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
    const uint64_t digit = static_cast<uint64_t>(*text - '0');
    if (value > (kInt64Max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (*text != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

std::string refusedValue(int option, const std::string& value, uint64_t low, uint64_t high,
                         const std::string& why = "") {
  return nameOf(option) + " \"" + value + "\" (expected a whole number from " + std::to_string(low) + " to " +
         std::to_string(high) + why + ")";
}

// Applies one option. Returns what was wrong with its value, or an empty string.
std::string apply(int option, const char* value, CommandLine& commandLine) {
  BenchmarkConfig& config = commandLine.config;
  std::string refused;
  // Sets `target` when the value is a whole number from low to high.
  auto number = [&](auto& target, uint64_t low, uint64_t high) {
    if (const std::optional<uint64_t> n = readNumber(value, low, high))
      target = static_cast<std::remove_reference_t<decltype(target)>>(*n);
    else
      refused = refusedValue(option, value, low, high);
  };
  // The bounds beyond the counts' 32 bits are what the workloads need: kvstores and
  // batches, keys that fit the key buffer, values that fit the value pool.
  switch (option) {
    case 'j':
      number(config.kvstores, 1, UINT16_MAX);
      break;
    case 'n':
      number(config.ndocs, 0, kInt32Max);
      break;
    case 'e':
      config.engineConfig = value;
      break;
    case 's':
      number(config.batchSize, 1, kInt32Max);
      break;
    case 'k':
      number(config.keylen, 0, RandomGenerator::kMaxKeyLength);
      break;
    case 'v':
      number(config.vallen, 0, RandomGenerator::kValuePoolSize);
      break;
    case 'x':
      number(config.nreaders, 0, kInt32Max);
      break;
    case 'c':
      config.clearExisting = true;
      break;
    case 'w':
      number(config.nwrites, 0, kInt32Max);
      break;
    case 'r':
      number(config.nreads, 0, kInt32Max);
      break;
    case 'm':
      number(config.memquota, 0, kInt64Max);
      break;
    case 'b':
      config.benchmark = value;
      break;
    case 'f':
      number(config.fsCacheSize, 0, kInt64Max);
      break;
    case 'z':
      config.engine = value;
      break;
    case 'o':
      commandLine.statsFile = value;
      break;
  }
  return refused;
}

// What the option reader refused, from the state it leaves behind.
std::string readerError(int result, int argc, char** argv) {
  const std::string known = nameOf(optopt);
  if (result == ':') return known + " needs a value";
  if (!known.empty()) return known + " takes no value";  // --clear-existing=1, --help=1
  if (optopt != 0) return std::string("unknown option -") + static_cast<char>(optopt);
  // An unknown or ambiguous long option: the reader has stepped past it.
  std::string text = optind > 0 && optind <= argc ? argv[optind - 1] : "";
  return "unknown or ambiguous option " + text.substr(0, text.find('='));
}

CommandLine endWith(CommandLine commandLine, int status) {
  commandLine.exitStatus = status;
  return commandLine;
}

}  // namespace

void help(std::ostream& out) {
  out << "USAGE: krill_bench <path> [options]\n\n"
      << "Options:\n"
      << "--kvstores               Number of kvstores\n"
      << "--ndocs                  Number of unique docs\n"
      << "--batch-size             Write batch size\n"
      << "--engine                 Storage engine\n"
      << "--engine-config          Engine specific json config\n"
      << "--keylen                 Document key length\n"
      << "--vallen                 Document val length\n"
      << "--nreaders               Number of reader threads\n"
      << "--clear-existing         Clear existing data\n"
      << "--nwrites                Number of write operations\n"
      << "--nreads                 Number of read operations\n"
      << "--memquota               Memory quota\n"
      << "--fs-cache-size          Max memory available for filesystem cache\n"
      << "--benchmark              Benchmark name: readRandom, writeSequential, writeRandom, scanSequence, "
         "compactAll, warmup, rwRandom\n"
      << "--stats stats.json       Dump stats to the json file\n";
}

CommandLine parseConfig(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CommandLine commandLine;
  if (argc < 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
    err << "Path not entered." << std::endl;
    help(out);
    return endWith(std::move(commandLine), 1);
  }
  commandLine.config.path = argv[1];

  auto invalid = [&](const std::string& what) {
    err << "Invalid options: " << what << std::endl;
    help(out);
    return endWith(std::move(commandLine), 1);
  };

  // Restart the option reader (it keeps its position between calls) and keep it quiet:
  // every error is reported once, by the message above.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (option == -1) break;
    if (option == 'h') {
      help(out);
      return endWith(std::move(commandLine), 1);
    }
    if (option == '?' || option == ':') return invalid(readerError(option, argc, argv));
    const std::string refused = apply(option, optarg, commandLine);
    if (!refused.empty()) return invalid(refused);
  }
  // The reader moves every argument that is not an option to the end; only the path
  // belongs there. A stray one is usually a value split in two ("--nwrites 1 000").
  if (argc - optind > 1) return invalid(std::string("unexpected argument ") + argv[optind + 1]);
  const BenchmarkConfig& config = commandLine.config;
  const uint64_t kvstoreLimit = std::min<uint64_t>(EngineKVStoreLimit(config), UINT16_MAX);
  if (config.kvstores > kvstoreLimit)
    return invalid(
        refusedValue('j', std::to_string(config.kvstores), 1, kvstoreLimit, " for engine " + config.engine));
  return commandLine;
}

bool WriteStatsFile(const std::string& file, const nlohmann::json& result) {
  std::ofstream stream(file, std::ios::out | std::ios::trunc);
  if (!stream) return false;
  stream << result.dump(4);
  stream.close();
  return !stream.fail();
}

std::error_code ProbeStatsFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) ::unlink(file.c_str());  // made only to try: the run writes it at the end
  }
  if (fd < 0) return std::error_code(errno, std::generic_category());
  ::close(fd);
  return {};
}

namespace {

// Tries the stats file. When a folder on its way is missing, the data directory is made
// with its parents first (the run makes them anyway, and the file may be meant to go in
// one of them); what was made is removed again if the file is refused all the same.
std::error_code tryStatsFile(const std::string& file, const std::string& dataPath) {
  namespace fs = std::filesystem;
  std::error_code unwritable = ProbeStatsFile(file);
  if (unwritable != std::errc::no_such_file_or_directory) return unwritable;
  std::vector<fs::path> made;  // the missing data directory and parents, deepest first
  std::error_code error;
  for (fs::path p = dataPath; !p.empty() && !fs::exists(p, error); p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (made.empty() || !fs::create_directories(dataPath, error)) return unwritable;
  unwritable = ProbeStatsFile(file);
  if (unwritable) {
    for (const fs::path& p : made) fs::remove(p, error);
  }
  return unwritable;
}

}  // namespace

int RunMain(int argc, char** argv, std::ostream& out, std::ostream& err, Benchmark::EngineFactory makeEngine) {
  const CommandLine commandLine = parseConfig(argc, argv, out, err);
  if (commandLine.exitStatus) return *commandLine.exitStatus;
  // A run can take hours; find out now that its result would have nowhere to go.
  if (!commandLine.statsFile.empty()) {
    const std::error_code unwritable = tryStatsFile(commandLine.statsFile, commandLine.config.path);
    if (unwritable) {
      err << "Unable to write stats file: " << commandLine.statsFile << " (" << unwritable.message() << ")"
          << std::endl;
      return 1;
    }
  }
  try {
    Benchmark benchmark(commandLine.config, std::move(makeEngine), out);
    const nlohmann::json result = benchmark.Run();
    if (!commandLine.statsFile.empty() && !WriteStatsFile(commandLine.statsFile, result)) {
      err << "Unable to write stats file: " << commandLine.statsFile << std::endl;
      return 1;
    }
  } catch (const std::exception& e) {
    err << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace krill
