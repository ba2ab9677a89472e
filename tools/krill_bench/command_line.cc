#include "tools/krill_bench/command_line.h"

#include <getopt.h>

#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>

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
const char* const kShortOptions = "j:n:e:s:k:v:x:cw:r:m:b:f:z:o:h";

// A 32-bit count widened with its sign, as the standard conversion reads it: leading
// blanks and a sign accepted, digits up to the first other character. Throws
// std::invalid_argument or std::out_of_range.
uint64_t count32(const char* text) { return static_cast<uint64_t>(static_cast<int64_t>(std::stoi(text))); }

uint64_t count64(const char* text) { return static_cast<uint64_t>(std::stoll(text)); }

// Settings the workloads cannot run with: no kvstores, empty batches, keys longer than
// the key buffer, values longer than the value pool, kvstore ids outside the engine's table.
bool runnable(const BenchmarkConfig& config) {
  return config.kvstores >= 1 && config.batchSize >= 1 && config.keylen <= RandomGenerator::kMaxKeyLength &&
         config.vallen <= RandomGenerator::kValuePoolSize && config.kvstores <= EngineKVStoreLimit(config);
}

CommandLine endWith(CommandLine commandLine, int status) {
  commandLine.exitStatus = status;
  return commandLine;
}

// Applies one option; false when its value is not a number.
bool apply(int option, const char* value, CommandLine& commandLine) {
  BenchmarkConfig& config = commandLine.config;
  try {
    switch (option) {
      case 'j':
        config.kvstores = static_cast<uint16_t>(std::stoi(value));  // the low 16 bits
        break;
      case 'n':
        config.ndocs = count32(value);
        break;
      case 'e':
        config.engineConfig = value;
        break;
      case 's':
        config.batchSize = count32(value);
        break;
      case 'k':
        config.keylen = count32(value);
        break;
      case 'v':
        config.vallen = count32(value);
        break;
      case 'x':
        config.nreaders = count32(value);
        break;
      case 'c':
        config.clearExisting = true;
        break;
      case 'w':
        config.nwrites = count32(value);
        break;
      case 'r':
        config.nreads = count32(value);
        break;
      case 'm':
        config.memquota = count64(value);
        break;
      case 'b':
        config.benchmark = value;
        break;
      case 'f':
        config.fsCacheSize = count64(value);
        break;
      case 'z':
        config.engine = value;
        break;
      case 'o':
        commandLine.statsFile = value;
        break;
    }
  } catch (const std::logic_error&) {  // std::invalid_argument and std::out_of_range
    return false;
  }
  return true;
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
  if (argc < 2 || argv[1][0] == '-') {
    err << "Path not entered." << std::endl;
    help(out);
    return endWith(std::move(commandLine), 1);
  }
  commandLine.config.path = argv[1];

  auto invalid = [&]() {
    err << "Invalid options" << std::endl;
    help(out);
    return endWith(std::move(commandLine), 1);
  };

  // Restart the option reader (it keeps its position between calls) and keep it quiet:
  // every error gets the one message above.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (option == -1) break;
    if (option == 'h') {
      help(out);
      return endWith(std::move(commandLine), 1);
    }
    if (option == '?' || option == ':' || !apply(option, optarg, commandLine)) return invalid();
  }
  if (!runnable(commandLine.config)) return invalid();
  return commandLine;
}

bool WriteStatsFile(const std::string& file, const nlohmann::json& result) {
  std::ofstream stream(file, std::ios::out | std::ios::trunc);
  if (!stream) return false;
  stream << result.dump(4);
  stream.close();
  return !stream.fail();
}

int RunMain(int argc, char** argv, std::ostream& out, std::ostream& err, Benchmark::EngineFactory makeEngine) {
  const CommandLine commandLine = parseConfig(argc, argv, out, err);
  if (commandLine.exitStatus) return *commandLine.exitStatus;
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
