// A tree under load: 1,000,000 puts of 16-byte keys (random or sequential) with 100-byte
// random values through Do, in transactions of 100, with flushes and compactions running on the
// tree's own workers; then 1,000,000 point lookups (half hits, half misses) and one full
// scan of the loaded tree. One iteration each, timed by the wall clock.
//
// Counters: load_puts_per_s; write_amp (table bytes written by flushes and compactions
// over the user bytes written, measured once the compactions the load set off are done);
// stall_s (time the writer spent inside Do calls that took longer than kStallMicros, in
// practice the write stall, where the writer compacts level 0 itself); switch_wait_s
// (time in memory-table switches waiting for an earlier flush); gets_per_s; scan_items_per_s.
// The label gives the final level shape, "L<level>:<tables>/<MiB>".

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "lsm/lsm_tree.h"
#include "lsm/lsm_tree_read.h"

namespace krill {
namespace {

constexpr uint64_t kKeys = 1000000;
constexpr uint64_t kGets = 1000000;
constexpr uint64_t kTxnSize = 100;
constexpr int64_t kStallMicros = 20;
constexpr size_t kValueSize = 100;
constexpr size_t kValuePoolSize = 1 << 20;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// 16 decimal digits. Loaded keys end in 0; keys ending in 1 are never loaded (misses
// that fall between loaded keys, so only the bloom filters can avoid reading them).
std::string userKey(uint64_t n, bool loaded) {
  char text[24];
  std::snprintf(text, sizeof(text), "%015llu%c", static_cast<unsigned long long>(n % 1000000000000000ull),
                loaded ? '0' : '1');
  return text;
}

// A bijection on 64-bit numbers, so the i-th random key can be made again for lookups.
uint64_t scramble(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

uint64_t keyNumber(uint64_t i, bool random) { return random ? scramble(i) : i; }

// Values are slices of a pool of random letters, so that compression does not hide the
// bytes compactions move.
class ValuePool {
 public:
  ValuePool() : pool(kValuePoolSize + kValueSize, ' ') {
    std::mt19937_64 generator(3);
    for (char& c : pool) c = static_cast<char>('a' + generator() % 26);
  }
  Slice Value(uint64_t i) const { return Slice(pool.data() + scramble(i ^ 0x5bd1e995) % kValuePoolSize, kValueSize); }

 private:
  std::string pool;
};

std::string scratchDir() {
  std::string pattern = "/tmp/krill_bench_load_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

LSMTreeConfig loadConfig(const std::string& dir) {
  LSMTreeConfig config;
  config.Path = dir;
  config.UID = "bench";
  config.LogLevel = "critical";
  config.SyncStateOnClose = false;
  config.OwnFlushWorker = true;
  config.OwnCompactionWorkers = true;
  config.MaxConcurrentCompactions = 3;
  return config;
}

std::string levelShape(const LSMTreeStats& stats) {
  std::string shape;
  for (const auto& level : stats.LevelStats) {
    char text[64];
    std::snprintf(text, sizeof(text), "%sL%llu:%llu/%.1f", shape.empty() ? "" : " ",
                  static_cast<unsigned long long>(level.Level), static_cast<unsigned long long>(level.NumTables),
                  static_cast<double>(level.PhysicalSize) / 1048576.0);
    shape += text;
  }
  return shape;
}

// Arg: random keys (1) or sequential (0).
void BM_TreeLoad(benchmark::State& state) {
  bool random = state.range(0) != 0;
  ValuePool values;
  for (auto _ : state) {
    std::string dir = scratchDir();
    {
      LSMTreeConfig config = loadConfig(dir);
      LSMTree tree(config);
      Clock::duration stall{};
      Clock::duration switchWait{};
      auto fail = [&](const Status& s) {
        if (s.IsOK()) return false;
        state.SkipWithError(s.String().c_str());
        return true;
      };

      auto loadStart = Clock::now();
      for (uint64_t i = 0; i < kKeys; i += kTxnSize) {
        if (fail(tree.BeginTxn())) return;
        for (uint64_t j = i; j < i + kTxnSize; ++j) {
          std::string key = userKey(keyNumber(j, random), true);
          auto before = Clock::now();
          Status s = tree.Do(Operation::Update, key, values.Value(j));
          auto took = Clock::now() - before;
          if (took > std::chrono::microseconds(kStallMicros)) stall += took;
          if (fail(s)) return;
        }
        tree.EndTxn();
        if (tree.GetActiveMemtableSize() >= config.MaxMemtableSize) {
          auto before = Clock::now();
          tree.Flush(FlushMode::SyncWhenDue, false, nullptr);
          switchWait += Clock::now() - before;
        }
      }
      tree.Flush(FlushMode::SyncRegular, true, nullptr);
      double loadSeconds = seconds(Clock::now() - loadStart);

      // The write amplification of the load includes the compactions it set off.
      while (tree.Compact()) {
      }
      tree.WaitForCompactionCompletion();
      LSMTreeStats stats = tree.GetStats();
      uint64_t userBytes = stats.BytesIncoming;
      uint64_t tableBytes = stats.Writer.NWriteBytes + stats.CompactWriter.NWriteBytes;

      LookupBuffer buffer;
      Slice value;
      bool found = false;
      uint64_t hits = 0;
      std::mt19937_64 generator(11);
      auto getStart = Clock::now();
      for (uint64_t i = 0; i < kGets; ++i) {
        bool hit = (i & 1) == 0;
        std::string key = userKey(keyNumber(generator() % kKeys, random), hit);
        Status s = tree.Get(key, nullptr, buffer, value, found, false);
        if (fail(s)) return;
        hits += found;
      }
      double getSeconds = seconds(Clock::now() - getStart);
      if (hits != kGets / 2) {
        state.SkipWithError("lookups found the wrong keys");
        return;
      }

      uint64_t items = 0;
      auto scanStart = Clock::now();
      std::unique_ptr<SnapshotIterator> it = tree.NewIterator(nullptr);
      for (it->SeekFirst(); it->Valid(); it->Next()) ++items;
      double scanSeconds = seconds(Clock::now() - scanStart);
      if (!it->GetStatus().IsOK() || items != kKeys) {
        state.SkipWithError("the scan did not see every key once");
        return;
      }
      it.reset();

      state.counters["load_puts_per_s"] = static_cast<double>(kKeys) / loadSeconds;
      state.counters["write_amp"] = static_cast<double>(tableBytes) / static_cast<double>(userBytes);
      state.counters["stall_s"] = seconds(stall);
      state.counters["switch_wait_s"] = seconds(switchWait);
      state.counters["gets_per_s"] = static_cast<double>(kGets) / getSeconds;
      state.counters["scan_items_per_s"] = static_cast<double>(items) / scanSeconds;
      state.SetLabel(levelShape(stats));
    }
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_TreeLoad)->ArgName("random")->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace krill
