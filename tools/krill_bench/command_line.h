#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tools/krill_bench/benchmark.h"
#include "tools/krill_bench/engine.h"

// The outside of krill_bench: `krill_bench <path> [options]`.
namespace krill {

// What the command line asks for.
struct CommandLine {
  BenchmarkConfig config;
  std::string statsFile;  // where the result JSON goes; empty: nowhere
  // Set when the program must end now with this status; its messages are written.
  std::optional<int> exitStatus;
};

// Prints the usage text.
void help(std::ostream& out);

// Reads the path and the options into a CommandLine. A missing path, an option error, a
// setting the workloads cannot run with, and --help give exitStatus 1 after writing
// their message to `err` and the usage text to `out`. Option errors are reported as
// "Invalid options: " and what was refused, such as `--nwrites "-5" (expected a whole
// number from 0 to 2147483647)`: counts are never negative, never wrap and carry
// nothing after their digits.
// Not thread-safe: the option reader keeps process-wide state.
CommandLine parseConfig(int argc, char** argv, std::ostream& out, std::ostream& err);

// Empty when `file` can be opened for writing; otherwise why not. An existing file keeps
// its content, and a file made only to try is removed again.
std::error_code ProbeStatsFile(const std::string& file);

// Writes the result JSON with 4-space indentation, replacing the file's content. False
// when the file cannot be opened or written.
bool WriteStatsFile(const std::string& file, const nlohmann::json& result);

// The whole program: reads the command line, runs the benchmark, writes the stats file.
// Returns the exit status: 0 after a run, 1 after any error, whose message went to `err`.
// A stats file that cannot be written is refused before the run; one in a folder that
// does not exist yet is tried after the data directory (which the run makes anyway) is
// made with its parents, which are removed again when the file is refused.
int RunMain(int argc, char** argv, std::ostream& out, std::ostream& err,
            Benchmark::EngineFactory makeEngine = CreateEngine);

}  // namespace krill
