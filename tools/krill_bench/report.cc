/*
 * Formats one run's report. The writer and reader statistics, and the amplification figures that
 * ReportInput selects, go both into a text block between separators and into a JSON object. The
 * text is then followed by the engine's statistics.
 */
#include "tools/krill_bench/report.h"

#include <ostream>
#include <sstream>

namespace krill {

namespace {

const char* const kSeparator = "\n-------------------------------------------------------------\n";

double ratio(uint64_t numerator, uint64_t denominator) {
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

}  // namespace

nlohmann::json WriteReport(const ReportInput& input, std::ostream& out) {
  nlohmann::json result;
  std::ostringstream text;
  text << kSeparator;
  if (input.writer != nullptr) {
    result["writer"] = input.writer->JSON();
    text << "Writer Stats:\n" << input.writer->String() << "\n" << kSeparator;
  }
  if (input.reader != nullptr) {
    result["reader"] = input.reader->JSON();
    text << "Reader Stats:\n" << input.reader->String() << "\n" << kSeparator;
  }
  const IOStats& before = input.before;
  const IOStats& after = input.after;
  if (input.showWriteAmp) {
    const uint64_t written = input.writer != nullptr ? input.writer->bytes : 0;
    // The +1 keeps the divisor non-zero when no writer ran; e.g. 2,000,000 device bytes over
    // 999,999 written bytes plus 1 gives 2.0.
    const double w = ratio(after.writeBytes - before.writeBytes, written + 1);
    text << "WriteAmp:" << w << " ";
    result["WriteAmp"] = w;
  }
  if (input.showReadAmp) {
    const uint64_t reads = input.reader != nullptr ? input.reader->count : 0;
    // Device read operations and bytes per Get, each taken as the counter difference across the
    // run.
    const double r = ratio(after.readIOs - before.readIOs, reads);
    const double b = ratio(after.readBytes - before.readBytes, reads);
    text << "ReadIOAmp:" << r << " BytesPerRead:" << b << " ";
    result["ReadIOAmp"] = r;
    result["BytesPerRead"] = b;
  }
  if (input.showSpaceAmp) {
    const double a = ratio(input.diskUsed, input.dataSize);
    text << "DiskUsed:" << input.diskUsed << " DataSize:" << input.dataSize << " SpaceAmp:" << a << " ";
    result["DiskUsed"] = input.diskUsed;
    result["DataSize"] = input.dataSize;
    result["SpaceAmp"] = a;
  }
  text << kSeparator;
  // The text is built in full first, then written together with the engine statistics in one go
  // and flushed.
  out << text.str() << "\nEngineStats:\n" << input.engineStats << "\n";
  out.flush();
  return result;
}

}  // namespace krill
