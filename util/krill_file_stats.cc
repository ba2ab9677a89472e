/*
 * Builds one shard of file statistics. Each latency and size histogram is made by its own call to
 * an exponential bin generator with base 2, using the first exponent and bin count declared in the
 * header. The constructor then checks every histogram's bins.
 */
#include "util/krill_file_stats.h"

namespace krill {

namespace {

KrillFileStats::LatencyHistogram makeLatencyHistogram() {
  return KrillFileStats::LatencyHistogram(
      ExponentialGenerator<KrillFileStats::Micros>(KrillFileStats::kLatencyFirstExponent, 2.0),
      KrillFileStats::kLatencyGeneratedBins);
}

KrillFileStats::SizeHistogram makeSizeHistogram() {
  return KrillFileStats::SizeHistogram(
      ExponentialGenerator<unsigned long>(KrillFileStats::kSizeFirstExponent, 2.0),
      KrillFileStats::kSizeGeneratedBins);
}

}  // namespace

KrillFileStats::KrillFileStats()
    : ReadLatency(makeLatencyHistogram()),
      WriteLatency(makeLatencyHistogram()),
      SyncLatency(makeLatencyHistogram()),
      DestroyLatency(makeLatencyHistogram()),
      WriteSize(makeSizeHistogram()),
      ReadSize(makeSizeHistogram()) {
  // verify reports inconsistent bins by throwing, so a bad bin layout fails at construction.
  for (const auto* histogram : {&ReadLatency, &WriteLatency, &SyncLatency, &DestroyLatency}) histogram->verify();
  for (const auto* histogram : {&WriteSize, &ReadSize}) histogram->verify();
}

}  // namespace krill
