// Crash test of the engine: a forked child runs a randomized workload of commit batches
// over several kvstores (sets, deletes and local writes, values on both sides of the
// inline threshold, sequence numbers sometimes out of order within a batch, aborts,
// sync cycles, full syncs, compactions, soft deletes) and reports through a pipe every
// batch before it executes it and every point up to which batches were made durable:
// after Krill::Sync, after a forced SyncCommitBatches (with the log on), and whenever
// the log's flush offset has passed a batch's end (an unforced sync cycle that synced
// the log, an abort, or the log's own background writes). The parent kills the child
// with SIGKILL at a random moment (or the child ends itself at a torn log write),
// reopens the instance and checks every kvstore by key, by range, by sequence and its
// local documents: it must hold exactly the state after some prefix of its batches
// that contains every reported durable batch (without the log too: a kvstore's trees
// open at the newest commit all three hold). Where the scenario asks, the child also
// rolls kvstores back to commit points; a rollback is an event among the batches that
// restores the kvstore's state whose maxSeqno is the point's commit id (sequence
// numbers only rise, so that state is unique), and it is durable once Krill::Rollback
// returns. With the log on, the kvstores' prefixes
// must also agree on one position in the log. A batch present in one index and missing
// from another (key index, sequence index, local index) matches no prefix.
//
// KRILL_CRASH_ROUNDS (default 1) multiplies the rounds of every scenario. Seeds are
// fixed per round.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "krill/krill_impl.h"
#include "krill/wal_records.h"
#include "platform/io.h"
#include "support/crash.h"
#include "support/directory_image.h"
#include "support/fault_file.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

using test::FaultInjector;
using test::metaOf;
using test::TempDir;

constexpr uint16_t kKVStores = 3;
constexpr int kKeys = 40;

int crashRounds() {
  const char* knob = std::getenv("KRILL_CRASH_ROUNDS");
  int rounds = knob ? std::atoi(knob) : 0;
  return rounds > 0 ? rounds : 1;
}

uint64_t seqnoOf(const Slice& meta) {
  uint64_t seqno = 0;
  for (size_t i = 0; i < meta.size && i < 8; ++i) seqno = (seqno << 8) | static_cast<uint8_t>(meta.data[i]);
  return seqno;
}

// A document's value tells its sequence number; lengths straddle MinValueSize (32), so
// some values stay inline in the key index and the others are separated.
std::string valueOf(uint64_t seqno, size_t length) {
  std::string value = "v" + std::to_string(seqno) + ":";
  value.resize(std::max(length, value.size()), static_cast<char>('a' + seqno % 26));
  return value;
}

std::string keyOf(int k) { return "key" + std::to_string(k); }

// One matrix entry.
struct Scenario {
  const char* name;
  int walBuffers = 1;
  uint32_t walBufferSize = 64u << 10;
  uint32_t walSegmentSize = 64u << 20;
  bool updateStatus = true;
  bool enableWAL = true;
  // Generations of odd number open a log left long by the one before and die during
  // recovery or right after it.
  bool killAfterOpen = false;
  // The first generation of each round ends at a torn log write.
  bool tornLog = false;
  // That write loses 512-byte sectors at random rather than its second half.
  bool tornSectors = false;
  // One value in four is 500 to 2000 bytes long, so that records span sectors.
  bool longValues = false;
  // Each generation soft-deletes one kvstore, syncs (which trims the log) and goes on.
  bool softDelete = false;
  // Now and then a kvstore is rolled back to one of its commit points.
  bool rollbacks = false;
  int rounds = 2;
  int generations = 4;
  int steps = 150;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

Krill::Config crashConfig(const std::string& dir, const Scenario& scenario) {
  Krill::Config config = test::engineConfig(dir);
  config.LogLevel = "error";
  config.NumWALBuffers = scenario.walBuffers;
  config.WALBufferSize = scenario.walBufferSize;
  config.WALSegmentSize = scenario.walSegmentSize;
  config.EnableWAL = scenario.enableWAL;
  config.EnableUpdateStatusForSet = scenario.updateStatus;
  // A busy log is synced only by flush cycles and forced calls.
  config.WALSyncTime = std::chrono::milliseconds(1000);
  // A write budget of a few KiB, small delta buffers, a commit point in every flush
  // cycle and small level 0s: flushes, state writes and compactions happen often.
  config.MaxWriteCacheSize = 16 << 10;
  config.MaxKVStoreLSDBufferSize = 64;
  config.CommitPointInterval = std::chrono::milliseconds(0);
  config.MaxPendingCommitPoints = 1;
  config.LSMMaxNumLevel0Tables = 2;
  return config;
}

// ---- What a kvstore holds -----------------------------------------------------------------

struct Document {
  uint64_t seqno = 0;
  std::string value;
  bool operator==(const Document&) const = default;
};

struct Op {
  char kind = 'S';  // S set, D delete, L local set, X local delete
  std::string key;
  uint64_t seqno = 0;      // S and D
  size_t length = 0;       // S
  std::string local;       // L
};

// One executed batch, or a rollback.
struct Event {
  uint16_t kv = 0;
  std::vector<Op> ops;
  bool rollback = false;
  // A rollback the child saw return: to this commit id, or (none) nothing done. One cut
  // short by the kill (not settled): to a commit id at or below this one, or nothing.
  bool settled = true;
  std::optional<uint64_t> commitId;
};

struct StoreState {
  std::map<std::string, Document> documents;
  std::map<std::string, std::string> locals;
  uint64_t maxSeqno = 0;

  void Apply(const Event& event) {
    for (const Op& op : event.ops) {
      switch (op.kind) {
        case 'S':
          documents[op.key] = Document{op.seqno, valueOf(op.seqno, op.length)};
          maxSeqno = std::max(maxSeqno, op.seqno);
          break;
        case 'D':
          documents.erase(op.key);
          maxSeqno = std::max(maxSeqno, op.seqno);
          break;
        case 'L':
          locals[op.key] = op.local;
          break;
        default:
          locals.erase(op.key);
          break;
      }
    }
  }
  bool Empty() const { return documents.empty() && locals.empty() && maxSeqno == 0; }
};

// A kvstore as the reads see it, one part per way of reading.
struct View {
  bool present = true;
  std::map<std::string, Document> byKey;      // Get of every key
  std::map<std::string, std::string> byRange;  // GetRange over everything
  std::vector<std::pair<uint64_t, Document>> bySeqno;  // the sequence iterator: seqno, {key's seqno, value}
  std::vector<std::string> bySeqnoKeys;
  std::map<std::string, std::string> locals;
  uint64_t maxSeqno = 0;
  std::vector<std::string> errors;

  bool operator==(const View&) const = default;
};

View viewOf(const StoreState& state) {
  View view;
  view.byKey = state.documents;
  std::map<uint64_t, std::string> ordered;
  for (const auto& [key, doc] : state.documents) {
    view.byRange[key] = doc.value;
    ordered[doc.seqno] = key;
  }
  for (const auto& [seqno, key] : ordered) {
    view.bySeqno.emplace_back(seqno, state.documents.at(key));
    view.bySeqnoKeys.push_back(key);
  }
  view.locals = state.locals;
  view.maxSeqno = state.maxSeqno;
  return view;
}

View observe(Krill& krill, uint16_t id) {
  View view;
  if (!krill.KVStoreExists(id)) {
    view.present = false;
    return view;
  }
  auto note = [&](const std::string& what, const Status& s) {
    if (!s.IsOK()) view.errors.push_back(what + ": " + s.String());
  };
  note("GetMaxSeqno", krill.GetMaxSeqno(id, view.maxSeqno));
  Krill::FetchBuffer keyBuf, seqBuf;
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = keyOf(k);
    Slice meta, value;
    bool found = false;
    Status s = krill.Get(id, key, keyBuf, seqBuf, meta, value, found);
    note("Get " + key, s);
    if (s.IsOK() && found) view.byKey[key] = Document{seqnoOf(meta), value.ToString()};
    s = krill.GetLocal(id, key, keyBuf, value, found);
    note("GetLocal " + key, s);
    if (s.IsOK() && found) view.locals[key] = value.ToString();
  }
  note("GetRange", krill.GetRange(
                       id, Slice(), Slice(),
                       [&](Slice& key, Slice&, Slice& value) { view.byRange[key.ToString()] = value.ToString(); },
                       true, 0));
  std::unique_ptr<Krill::SeqIterator> it = krill.NewSeqIterator(id);
  if (!it) {
    view.errors.push_back("NewSeqIterator: null");
  } else {
    for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) {
      Slice key, meta, value;
      uint64_t seqno = 0;
      it->GetRecord(key, meta, value, seqno);
      view.bySeqno.emplace_back(seqno, Document{seqnoOf(meta), value.ToString()});
      view.bySeqnoKeys.push_back(key.ToString());
    }
    note("SeqIterator", it->GetStatus());
  }
  return view;
}

std::string describe(const View& view) {
  std::ostringstream out;
  if (!view.present) return "(no kvstore)";
  out << "maxSeqno " << view.maxSeqno << "\n  byKey:";
  for (const auto& [key, doc] : view.byKey) out << " " << key << "@" << doc.seqno << "/" << doc.value.size();
  out << "\n  byRange:";
  for (const auto& [key, value] : view.byRange) out << " " << key << "/" << value.size();
  out << "\n  bySeqno:";
  for (size_t i = 0; i < view.bySeqno.size(); ++i) {
    out << " " << view.bySeqno[i].first << ":" << view.bySeqnoKeys[i] << "@" << view.bySeqno[i].second.seqno;
  }
  out << "\n  locals:";
  for (const auto& [key, value] : view.locals) out << " " << key << "=" << value;
  for (const auto& error : view.errors) out << "\n  error " << error;
  return out.str();
}

// ---- The child ------------------------------------------------------------------------

// Lines, one each:
//   O                         the instance is open
//   B <kv> <n> <ops>          a batch is about to execute; ops are "<kind> <key> <seqno>
//                             <length or local value>"
//   R <kv> <commit id>        a rollback to the point of this commit id is about to
//                             run (it counts among the batches)
//   P <kv> <commit id or ->   the rollback returned: where it went, or - for nowhere
//   D <n>                     the first n batches of this run are durable
//   W <writes>                the run ended after this many log writes
class Reporter {
 public:
  explicit Reporter(int out) : out(out) {}
  void operator()(const std::string& line) const { test::ReportLine(out, line, "engine crash test child"); }
  [[noreturn]] static void fail(const std::string& what) { test::FailChild("engine crash test child", what); }

 private:
  int out;
};

class Workload {
 public:
  Workload(Krill& krill, const Scenario& scenario, uint64_t seed, uint64_t firstSeqno, const Reporter& report)
      : krill(krill),
        impl(KrillTestAccess::Impl(krill)),
        scenario(scenario),
        rng(seed),
        nextSeqno(firstSeqno),
        report(report) {}

  void Run(int steps) {
    const int softDeleteAt = scenario.softDelete ? pick(steps) : -1;
    for (int step = 0; step < steps; ++step) {
      if (step == softDeleteAt) softDelete();
      batch();
      maintain();
      if (scenario.rollbacks && pick(25) == 0) rollback();
    }
  }

  // Syncs the log alone, so that the next open has all of this run to replay.
  void SyncLog() {
    if (!scenario.enableWAL) return;
    check(impl.wal->Sync(), "WAL::Sync");
    allDurable();
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  static void check(const Status& status, const std::string& what) {
    if (!status.IsOK()) Reporter::fail(what + ": " + status.String());
  }

  uint16_t liveKVStore() {
    for (;;) {
      auto id = static_cast<uint16_t>(pick(kKVStores));
      if (!retired.contains(id)) return id;
    }
  }

  void batch() {
    const uint16_t id = liveKVStore();
    std::unique_ptr<Krill::CommitBatch> batch;
    check(krill.NewCommitBatch(id, batch, 1), "NewCommitBatch");
    const int n = 1 + pick(8);
    // Every batch writes at least one document, so that each raises maxSeqno.
    std::vector<char> kinds(static_cast<size_t>(n));
    int documents = 0;
    for (char& kind : kinds) {
      const int dice = pick(6);
      kind = dice == 0 ? 'D' : dice == 1 ? 'L' : dice == 2 ? 'X' : 'S';
      if (kind == 'S' || kind == 'D') ++documents;
    }
    if (documents == 0) {
      kinds[static_cast<size_t>(pick(n))] = 'S';
      documents = 1;
    }
    std::vector<uint64_t> seqnos;
    for (int i = 0; i < documents; ++i) seqnos.push_back(nextSeqno++);
    // Out of order within the batch (all above the kvstore's maxSeqno); such a batch
    // writes each key once.
    const bool shuffled = pick(4) == 0;
    std::vector<int> keys;
    if (shuffled) {
      std::shuffle(seqnos.begin(), seqnos.end(), rng);
      std::vector<int> all(kKeys);
      for (int k = 0; k < kKeys; ++k) all[static_cast<size_t>(k)] = k;
      std::shuffle(all.begin(), all.end(), rng);
      keys.assign(all.begin(), all.begin() + n);
    } else {
      for (int i = 0; i < n; ++i) keys.push_back(pick(kKeys));
    }

    std::string line = "B " + std::to_string(id) + " " + std::to_string(n);
    size_t nextDoc = 0;
    for (int i = 0; i < n; ++i) {
      const std::string key = keyOf(keys[static_cast<size_t>(i)]);
      const char kind = kinds[static_cast<size_t>(i)];
      line += std::string(" ") + kind + " " + key + " ";
      switch (kind) {
        case 'S': {
          const uint64_t seqno = seqnos[nextDoc++];
          const size_t length = scenario.longValues && pick(4) == 0 ? 500 + static_cast<size_t>(pick(1500))
                                                                    : 20 + static_cast<size_t>(pick(30));
          check(batch->Set(key, metaOf(seqno), valueOf(seqno, length)), "Set");
          line += std::to_string(seqno) + " " + std::to_string(length);
          break;
        }
        case 'D': {
          const uint64_t seqno = seqnos[nextDoc++];
          check(batch->Delete(key, metaOf(seqno)), "Delete");
          line += std::to_string(seqno) + " -";
          break;
        }
        case 'L': {
          const std::string local = "l" + std::to_string(seqnos[0]) + "." + std::to_string(i);
          check(batch->SetLocal(key, local), "SetLocal");
          line += "0 " + local;
          break;
        }
        default:
          check(batch->DeleteLocal(key), "DeleteLocal");
          line += "0 -";
          break;
      }
    }
    if (pick(10) == 0) {
      check(krill.AbortCommitBatch(std::move(batch), false), "AbortCommitBatch");
      noteDurable();
      return;
    }
    report(line);
    check(krill.ExecuteCommitBatch(std::move(batch)), "ExecuteCommitBatch");
    WALOffset tail;
    impl.wal->GetTailOffset(tail);
    tails.push_back(tail);
    noteDurable();
  }

  void maintain() {
    const int dice = pick(40);
    if (dice < 2) {
      check(krill.Sync(), "Sync");
      allDurable();
    } else if (dice < 4) {
      check(krill.SyncCommitBatches(true), "SyncCommitBatches(true)");
      if (scenario.enableWAL) allDurable();
    } else if (dice < 5) {
      const uint16_t id = liveKVStore();
      if (krill.KVStoreExists(id)) {
        // NotFound: nothing to compact.
        Status s = krill.CompactKVStore(id, static_cast<Krill::StoreType>(pick(3)));
        if (s.ErrorCode() != Status::NotFound) check(s, "CompactKVStore");
      }
    } else if (dice < 28) {
      check(krill.SyncCommitBatches(false), "SyncCommitBatches(false)");
    }
    noteDurable();
  }

  // Soft-deletes a kvstore and syncs, which trims the log to what the soft-deleted
  // kvstore still needs: its memory tables were never flushed.
  void softDelete() {
    const uint16_t id = liveKVStore();
    if (!krill.KVStoreExists(id)) return;
    auto [s, revision] = krill.SoftDeleteKVStore(id);
    check(s, "SoftDeleteKVStore");
    retired.insert(id);
    check(krill.Sync(), "Sync after soft delete");
    allDurable();
  }

  // Rolls a kvstore back to the point at or below a random one of its sequence numbers.
  // Rollback may land below the point listed here (its own sync cycle can retire old
  // points), so what it did is read back from maxSeqno, which it sets to the commit id.
  void rollback() {
    const uint16_t id = liveKVStore();
    if (!krill.KVStoreExists(id)) return;
    uint64_t maxSeqno = 0;
    check(krill.GetMaxSeqno(id, maxSeqno), "GetMaxSeqno");
    if (maxSeqno == 0) return;
    const uint64_t wanted = 1 + std::uniform_int_distribution<uint64_t>(0, maxSeqno - 1)(rng);
    bool found = false;
    Krill::CommitPoint point;
    check(krill.GetRollbackPoint(id, wanted, found, point), "GetRollbackPoint");
    if (!found) return;
    uint64_t commitId = 0;
    check(parseCommitId(Slice(point.meta), commitId), "parseCommitId");
    report("R " + std::to_string(id) + " " + std::to_string(commitId));
    WALOffset tail;
    impl.wal->GetTailOffset(tail);
    tails.push_back(tail);
    Status s = krill.Rollback(id, commitId, nullptr);
    if (s.ErrorCode() == Status::NotFound) {
      report("P " + std::to_string(id) + " -");
    } else {
      check(s, "Rollback");
      check(krill.GetMaxSeqno(id, maxSeqno), "GetMaxSeqno after Rollback");
      report("P " + std::to_string(id) + " " + std::to_string(maxSeqno));
    }
    // Rollback synced the log past its record and every batch before it. Without the
    // log it synced only its own kvstore's trees.
    if (!scenario.enableWAL) check(krill.Sync(), "Sync after Rollback");
    allDurable();
  }

  // Batches whose end the log has written to its file survive a kill.
  void noteDurable() {
    if (!scenario.enableWAL) return;
    WALOffset flushed;
    impl.wal->GetFlushOffset(flushed);
    size_t n = durable;
    while (n < tails.size() && tails[n] <= flushed) ++n;
    markDurable(n);
  }

  void allDurable() { markDurable(tails.size()); }

  void markDurable(size_t n) {
    if (n <= durable) return;
    durable = n;
    report("D " + std::to_string(n));
  }

  Krill& krill;
  Krill::Impl& impl;
  const Scenario& scenario;
  std::mt19937_64 rng;
  uint64_t nextSeqno;
  const Reporter& report;
  std::vector<WALOffset> tails;  // the log's tail after each executed batch
  size_t durable = 0;
  std::set<uint16_t> retired;  // soft-deleted in this run
};

// Runs in the forked child; never returns. With `tearAt`, the tearAt-th write to the
// log (counted from the start of the process) is torn (cut in half, or with sectors
// lost) and ends the process.
[[noreturn]] void runChild(const std::string& dir, const Scenario& scenario, uint64_t seed, uint64_t firstSeqno,
                           int out, std::optional<int> tearAt, bool syncLogAtEnd) {
  const Reporter report(out);
  try {
    Krill::Config config = crashConfig(dir, scenario);
    auto injector = std::make_shared<FaultInjector>();
    injector->OnlyPaths(dir + "/wal/");
    if (tearAt) {
      injector->OnTornWrite([] { _exit(0); });
      if (scenario.tornSectors) {
        injector->LoseSectorsOfNthWrite(*tearAt, seed);
      } else {
        injector->TearNthWrite(*tearAt);
      }
    }
    config.FileConstructor = test::FaultFileConstructor(injector);
    // Never destroyed: the process ends as after a crash.
    auto* krill = new Krill(config);
    Status s = krill->Open();
    if (!s.IsOK()) Reporter::fail("Open: " + s.String());
    report("O");
    Workload workload(*krill, scenario, seed, firstSeqno, report);
    workload.Run(scenario.steps);
    if (syncLogAtEnd) workload.SyncLog();
    report("W " + std::to_string(injector->Calls(FaultInjector::Op::Write)));
  } catch (const std::exception& e) {
    Reporter::fail(std::string("exception: ") + e.what());
  }
  _exit(0);
}

// ---- The parent -----------------------------------------------------------------------

// What one child run reported.
struct Run {
  std::vector<Event> events;
  size_t durable = 0;
  bool opened = false;
  std::optional<int> writes;
  bool killed = false;
};

class RunReader {
 public:
  // Applies every complete line; a line cut short by the child's death is ignored.
  void Feed(const std::string& bytes) {
    pending += bytes;
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      apply(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  Run run;

 private:
  void apply(const std::string& line) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "O") {
      run.opened = true;
    } else if (kind == "B") {
      Event event;
      int n = 0;
      in >> event.kv >> n;
      for (int i = 0; i < n; ++i) {
        Op op;
        std::string last;
        in >> op.kind >> op.key >> op.seqno >> last;
        if (op.kind == 'S') op.length = std::stoul(last);
        if (op.kind == 'L') op.local = last;
        event.ops.push_back(op);
      }
      run.events.push_back(event);
    } else if (kind == "R") {
      Event event;
      uint64_t commitId = 0;
      in >> event.kv >> commitId;
      event.rollback = true;
      event.settled = false;
      event.commitId = commitId;
      run.events.push_back(event);
    } else if (kind == "P") {
      std::string to;
      in >> to >> to;
      Event& event = run.events.back();
      event.settled = true;
      event.commitId.reset();
      if (to != "-") event.commitId = std::stoull(to);
    } else if (kind == "D") {
      in >> run.durable;
    } else if (kind == "W") {
      int writes = 0;
      in >> writes;
      run.writes = writes;
    }
  }

  std::string pending;
};

// When the parent kills the child.
struct KillPlan {
  enum class When { Never, AfterEvents, AfterOpen, SinceFork } when = When::Never;
  size_t events = 0;
  int delayUs = 0;
};

Run runChildProcess(const std::string& dir, const Scenario& scenario, uint64_t seed, uint64_t firstSeqno,
                    std::optional<int> tearAt, bool syncLogAtEnd, KillPlan plan) {
  RunReader reader;
  std::optional<bool> killed = test::RunReportingChild(
      [&](int out) { runChild(dir, scenario, seed, firstSeqno, out, tearAt, syncLogAtEnd); },
      [&](const std::string& chunk) { reader.Feed(chunk); },
      [&] {
        const bool due = plan.when == KillPlan::When::SinceFork ||
                         (plan.when == KillPlan::When::AfterEvents && reader.run.events.size() >= plan.events) ||
                         (plan.when == KillPlan::When::AfterOpen && reader.run.opened);
        if (due) std::this_thread::sleep_for(std::chrono::microseconds(plan.delayUs));
        return due;
      });
  if (!killed) return {};
  reader.run.killed = *killed;
  return reader.run;
}

// What the parent knows of the instance: each kvstore's state as last checked and the
// batches run since, of which the first `durable` are certain.
struct History {
  std::map<uint16_t, StoreState> base;
  // Per kvstore, the maxSeqnos of the states on the path to its base, oldest first
  // (batches and rollbacks made it, not the kills), and every state ever computed by
  // its maxSeqno: the states a rollback may return to.
  std::map<uint16_t, std::vector<uint64_t>> lineage;
  std::map<uint16_t, std::map<uint64_t, StoreState>> states;
  std::vector<Event> events;
  size_t durable = 0;
  uint64_t nextSeqno = 1;

  void Add(const Run& run) {
    const size_t before = events.size();
    events.insert(events.end(), run.events.begin(), run.events.end());
    durable = std::max(durable, before + run.durable);
    for (const Event& event : run.events) {
      for (const Op& op : event.ops) nextSeqno = std::max(nextSeqno, op.seqno + 1);
    }
  }
};

// Reopens the instance and checks every kvstore against the prefixes of its batches
// that hold every durable one; then takes the matching state as the new base.
void checkRecovered(const std::string& dir, const Scenario& scenario, History& history) {
  Krill krill(crashConfig(dir, scenario));
  Status s = krill.Open();
  ASSERT_TRUE(s.IsOK()) << "reopen: " << s.String();

  // With the log on, every kvstore must be at one position in the log: the prefixes
  // matched per kvstore, as ranges of batch counts, must overlap.
  size_t low = 0;
  size_t high = history.events.size();
  std::map<uint16_t, StoreState> next;
  std::map<uint16_t, std::vector<uint64_t>> nextLineage;
  for (uint16_t id = 0; id < kKVStores; ++id) {
    SCOPED_TRACE("kvstore " + std::to_string(id));
    std::map<uint64_t, StoreState>& known = history.states[id];
    std::vector<uint64_t>& baseLineage = history.lineage[id];
    if (baseLineage.empty()) {
      baseLineage.push_back(history.base[id].maxSeqno);
      known[history.base[id].maxSeqno] = history.base[id];
    }
    // Candidate j: the state after the kvstore's batches of the history up to batch
    // count from[j], with the path of states that led to it; it stands for the batch
    // counts [from[j], to[j]] of the whole history. A rollback cut short by the kill
    // gives several candidates of one count.
    std::vector<StoreState> states{history.base[id]};
    std::vector<std::vector<uint64_t>> lineages{baseLineage};
    std::vector<size_t> from{0};
    auto add = [&](const StoreState& state, const std::vector<uint64_t>& lineage, size_t at) {
      states.push_back(state);
      lineages.push_back(lineage);
      from.push_back(at);
    };
    for (size_t i = 0; i < history.events.size(); ++i) {
      const Event& event = history.events[i];
      if (event.kv != id) continue;
      const StoreState last = states.back();
      std::vector<uint64_t> lineage = lineages.back();
      if (!event.rollback) {
        StoreState state = last;
        state.Apply(event);
        lineage.push_back(state.maxSeqno);
        known[state.maxSeqno] = state;
        add(state, lineage, i + 1);
      } else if (!event.settled) {
        // The child died inside Rollback, its last act: nothing done, or a return to a
        // point of the kvstore's path at or below the one listed.
        ASSERT_EQ(i + 1, history.events.size()) << "an unsettled rollback before other batches";
        add(last, lineage, i + 1);
        for (size_t k = 0; k < lineage.size() && lineage[k] <= *event.commitId; ++k) {
          add(known.at(lineage[k]), std::vector<uint64_t>(lineage.begin(), lineage.begin() + k + 1), i + 1);
        }
      } else if (!event.commitId) {
        add(last, lineage, i + 1);
      } else {
        auto at = std::find(lineage.begin(), lineage.end(), *event.commitId);
        ASSERT_NE(at, lineage.end()) << "batch " << i << " rolled back to commit id " << *event.commitId
                                     << ", which no state on the kvstore's path has";
        lineage.erase(at + 1, lineage.end());
        add(known.at(*event.commitId), lineage, i + 1);
      }
    }
    std::vector<size_t> to(from.size(), history.events.size());
    for (size_t j = 0; j < from.size(); ++j) {
      for (size_t k = j + 1; k < from.size(); ++k) {
        if (from[k] > from[j]) {
          to[j] = from[k] - 1;
          break;
        }
      }
    }
    size_t first = 0;  // the first candidate holding every durable batch
    for (size_t j = 1; j < from.size(); ++j) {
      if (from[j] <= history.durable && from[j] > from[first]) first = j;
    }

    // Without the log each kvstore opens at the newest commit its three trees share,
    // a prefix of its own batches; kvstores need not share one position.
    const View observed = observe(krill, id);
    std::optional<size_t> matched;
    size_t matchLow = SIZE_MAX, matchHigh = 0;
    for (size_t j = first; j < states.size(); ++j) {
      const bool same = observed.present ? viewOf(states[j]) == observed : states[j].Empty();
      if (!same) continue;
      matched = j;
      matchLow = std::min(matchLow, from[j]);
      matchHigh = std::max(matchHigh, to[j]);
    }
    ASSERT_TRUE(matched) << "no prefix of the kvstore's batches holding the " << history.durable
                         << " durable ones matches what it holds\nobserved " << describe(observed)
                         << "\nafter the durable batches " << describe(viewOf(states[first]))
                         << "\nafter all batches " << describe(viewOf(states.back()));
    low = std::max(low, matchLow);
    high = std::min(high, matchHigh);
    next[id] = states[*matched];
    nextLineage[id] = lineages[*matched];
  }
  if (scenario.enableWAL) {
    EXPECT_LE(low, high) << "the kvstores stand at different positions of the log";
  }
  history.base = next;
  history.lineage = nextLineage;
  history.events.clear();
  history.durable = 0;
}

KillPlan randomKill(std::mt19937_64& rng, const Scenario& scenario) {
  KillPlan plan;
  plan.when = KillPlan::When::AfterEvents;
  plan.events = std::uniform_int_distribution<size_t>(1, static_cast<size_t>(scenario.steps) * 3 / 4)(rng);
  plan.delayUs = std::uniform_int_distribution<int>(0, 3000)(rng);
  return plan;
}

void runScenario(const Scenario& scenario) {
  // The log writes of one undisturbed run, to place the torn writes.
  int writes = 0;
  if (scenario.tornLog) {
    TempDir dir;
    Run run = runChildProcess(dir.Path(), scenario, 7, 1, std::nullopt, false, KillPlan{});
    ASSERT_TRUE(run.writes) << "the run without faults did not end";
    writes = *run.writes;
    ASSERT_GT(writes, 1);
  }
  const int rounds = scenario.rounds * crashRounds();
  int torn = 0;    // runs that ended at their torn log write
  int killed = 0;  // runs ended by SIGKILL
  int rolledBack = 0;  // rollbacks that returned having moved a kvstore
  for (int round = 0; round < rounds; ++round) {
    const uint64_t seed = 1000 + static_cast<uint64_t>(round);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    TempDir dir;
    History history;
    for (int generation = 0; generation < scenario.generations; ++generation) {
      SCOPED_TRACE("generation " + std::to_string(generation));
      const uint64_t runSeed = seed * 100 + static_cast<uint64_t>(generation);
      std::optional<int> tearAt;
      KillPlan plan = randomKill(rng, scenario);
      bool syncLogAtEnd = false;
      bool check = true;
      if (scenario.tornLog && generation == 0) {
        tearAt = 1 + static_cast<int>((static_cast<int64_t>(writes) * (round + 1)) / (rounds + 1));
        plan = KillPlan{};
      } else if (scenario.killAfterOpen && generation % 2 == 0) {
        // A whole run with its log synced and its trees mostly unflushed: the next open
        // replays it.
        plan = KillPlan{};
        syncLogAtEnd = true;
        check = false;
      } else if (scenario.killAfterOpen) {
        plan.when = std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? KillPlan::When::SinceFork
                                                                        : KillPlan::When::AfterOpen;
        plan.delayUs = std::uniform_int_distribution<int>(0, plan.when == KillPlan::When::SinceFork ? 60000 : 3000)(rng);
      }
      Run run = runChildProcess(dir.Path(), scenario, runSeed, history.nextSeqno, tearAt, syncLogAtEnd, plan);
      if (::testing::Test::HasFailure()) return;
      if (tearAt && !run.writes) ++torn;
      if (run.killed) ++killed;
      for (const Event& event : run.events) {
        if (event.rollback && event.settled && event.commitId) ++rolledBack;
      }
      if (!check) {
        ASSERT_EQ(run.durable, run.events.size());
      }
      history.Add(run);
      if (check) {
        checkRecovered(dir.Path(), scenario, history);
        if (::testing::Test::HasFailure()) return;
      }
      if (!scenario.enableWAL) break;
    }
  }
  // The faults were met, not outrun.
  EXPECT_GT(killed, 0);
  if (scenario.tornLog) {
    EXPECT_GT(torn, 0);
  }
  if (scenario.rollbacks) {
    EXPECT_GT(rolledBack, 0);
  }
}

class EngineCrashTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(EngineCrashTest, KilledRunsReopenWithEveryDurableBatchAndNoHalfBatch) { runScenario(GetParam()); }

Scenario scenario(const char* name) {
  Scenario s;
  s.name = name;
  return s;
}

std::vector<Scenario> matrix() {
  std::vector<Scenario> all;
  all.push_back(scenario("OneLogBuffer"));
  {
    Scenario s = scenario("FourLogBuffers");
    s.walBuffers = 4;
    s.walBufferSize = 8u << 10;
    all.push_back(s);
  }
  {
    Scenario s = scenario("TinyLogSegments");
    s.walBuffers = 4;
    s.walBufferSize = 4u << 10;
    s.walSegmentSize = 16u << 10;
    all.push_back(s);
  }
  {
    Scenario s = scenario("NoUpdateStatusForSet");
    s.updateStatus = false;
    all.push_back(s);
  }
  {
    Scenario s = scenario("KillRightAfterReopen");
    s.killAfterOpen = true;
    s.walBufferSize = 8u << 10;
    s.generations = 6;
    all.push_back(s);
  }
  {
    Scenario s = scenario("TornLogTail");
    s.walBufferSize = 4u << 10;
    s.tornLog = true;
    s.rounds = 4;
    s.generations = 2;
    all.push_back(s);
  }
  {
    // Writes of several pages, each torn where its sectors fall.
    Scenario s = scenario("TornLogSectors");
    s.walBufferSize = 16u << 10;
    s.tornLog = true;
    s.tornSectors = true;
    s.longValues = true;
    s.rounds = 4;
    s.generations = 2;
    all.push_back(s);
  }
  {
    Scenario s = scenario("SoftDeleteSyncTrim");
    s.walBufferSize = 4u << 10;
    s.walSegmentSize = 16u << 10;
    s.softDelete = true;
    all.push_back(s);
  }
  {
    Scenario s = scenario("RollbackThenKill");
    s.walBufferSize = 8u << 10;
    s.rollbacks = true;
    all.push_back(s);
  }
  {
    Scenario s = scenario("LogDisabled");
    s.enableWAL = false;
    s.rounds = 4;
    all.push_back(s);
  }
  {
    Scenario s = scenario("LogDisabledRollbacks");
    s.enableWAL = false;
    s.rollbacks = true;
    all.push_back(s);
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Matrix, EngineCrashTest, ::testing::ValuesIn(matrix()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// ---- Kills inside DeleteKVStore and CreateKVStore --------------------------------------
//
// An instance with three synced kvstores is copied, and a child deletes (or creates) one
// kvstore of the copy and is killed at one step of it: before the revision directory is
// renamed, at each removal after it, at a torn write of a new tree's "config.json". A
// read-only open of what the kill left changes nothing on disk; a writable open succeeds
// and finds the kvstore whole or gone, and the others whole.

constexpr uint16_t kVictim = 1;

using Documents = std::map<std::string, std::string>;

// The synced documents of each kvstore of the base instance.
std::map<uint16_t, Documents> fillBase(const std::string& dir, const Scenario& scenario = Scenario{}) {
  std::map<uint16_t, Documents> expected;
  Krill krill(crashConfig(dir, scenario));
  EXPECT_TRUE(krill.Open().IsOK());
  uint64_t seqno = 1;
  for (int round = 0; round < 4; ++round) {
    for (uint16_t id = 0; id < kKVStores; ++id) {
      std::unique_ptr<Krill::CommitBatch> batch;
      EXPECT_TRUE(krill.NewCommitBatch(id, batch, 1).IsOK());
      for (int k = round; k < kKeys; k += 4, ++seqno) {
        const std::string value = valueOf(seqno, 20 + k);
        EXPECT_TRUE(batch->Set(keyOf(k), metaOf(seqno), value).IsOK());
        expected[id][keyOf(k)] = value;
      }
      EXPECT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
    }
    // Tables and states in every tree.
    EXPECT_TRUE(krill.Sync().IsOK());
  }
  return expected;
}

// True when the kvstore holds exactly the documents, false when it is absent; a test
// failure when it holds anything else.
bool holdsExactly(Krill& krill, uint16_t id, const Documents& documents) {
  if (!krill.KVStoreExists(id)) return false;
  Documents found;
  Status s = krill.GetRange(
      id, Slice(), Slice(), [&](Slice& key, Slice&, Slice& value) { found[key.ToString()] = value.ToString(); }, true,
      0);
  EXPECT_TRUE(s.IsOK()) << "kvstore " << id << ": " << s.String();
  EXPECT_EQ(found, documents) << "kvstore " << id << " is neither whole nor gone";
  return true;
}

// Checks what a kill left in `dir`; returns whether the victim is still there.
bool checkAfterKill(const std::string& dir, const std::map<uint16_t, Documents>& expected,
                    const Documents& victimWhole) {
  const auto before = test::DirectoryImage(dir);
  {
    Krill::Config config = crashConfig(dir, Scenario{});
    config.ReadOnly = true;
    Krill krill(config);
    Status s;
    EXPECT_NO_THROW(s = krill.Open());
    if (s.IsOK()) {
      for (uint16_t id = 0; id < kKVStores; ++id) {
        if (id == kVictim) {
          holdsExactly(krill, id, victimWhole);
        } else {
          EXPECT_TRUE(holdsExactly(krill, id, expected.at(id))) << "read-only: kvstore " << id << " is gone";
        }
      }
    }
  }
  EXPECT_EQ(test::ImageDifference(before, test::DirectoryImage(dir)), "") << "the read-only open changed files";

  Krill krill(crashConfig(dir, Scenario{}));
  Status s;
  EXPECT_NO_THROW(s = krill.Open());
  EXPECT_TRUE(s.IsOK()) << "reopen: " << s.String();
  if (!s.IsOK()) return false;
  for (uint16_t id = 0; id < kKVStores; ++id) {
    if (id != kVictim) {
      EXPECT_TRUE(holdsExactly(krill, id, expected.at(id))) << "kvstore " << id << " is gone";
    }
  }
  const std::string victimDirectory = JoinPath({dir, "kvstore-" + std::to_string(kVictim)});
  if (qx::io::isDirectory(victimDirectory)) {
    EXPECT_TRUE(qx::io::findFilesWithPrefix(victimDirectory, "deleted-").empty())
        << "a writable open leaves the leftover of a deletion";
  }
  return holdsExactly(krill, kVictim, victimWhole);
}

// The change hook's state in the child: the n-th change below the victim kills it.
std::atomic<bool> deleteArmed{false};
std::atomic<int> deleteChanges{0};
std::atomic<int> deleteKillAt{0};

void countVictimChange(const char*, const std::string& path) {
  if (!deleteArmed.load() || path.find("/kvstore-" + std::to_string(kVictim) + "/") == std::string::npos) return;
  if (deleteChanges.fetch_add(1) + 1 == deleteKillAt.load()) kill(getpid(), SIGKILL);
}

void copyInstance(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

// Runs DeleteKVStore of the victim in a forked child, killed at change `killAt` (none
// for 0). Returns how many changes the deletion made, or -1 when the child was killed.
int deleteInChild(const std::string& dir, int killAt) {
  std::string out;
  const std::optional<bool> killed = test::RunReportingChild(
      [&](int reportFd) {
        Krill krill(crashConfig(dir, Scenario{}));
        if (!krill.Open().IsOK()) _exit(2);
        deleteKillAt = killAt;
        qx::io::SetChangeHookForTesting(countVictimChange);
        deleteArmed = true;
        Status s = krill.DeleteKVStore(kVictim, 1);
        deleteArmed = false;
        if (!s.IsOK()) _exit(3);
        test::ReportLine(reportFd, std::to_string(deleteChanges.load()), "delete crash child");
        _exit(0);
      },
      [&](const std::string& text) { out += text; }, [] { return false; });
  if (!killed) return -2;
  if (*killed) return -1;
  return out.empty() ? -2 : std::stoi(out);
}

TEST(EngineDeleteCrashTest, AKillAnywhereInDeleteKVStoreLeavesItWholeOrGone) {
  TempDir base;
  const std::map<uint16_t, Documents> expected = fillBase(base.Path());
  if (::testing::Test::HasFailure()) return;

  int changes = 0;
  {
    TempDir dir;
    copyInstance(base.Path(), dir.Path());
    changes = deleteInChild(dir.Path(), 0);
    ASSERT_GT(changes, 3) << "the deletion renamed and removed too little";
    EXPECT_FALSE(checkAfterKill(dir.Path(), expected, expected.at(kVictim)));
  }
  // Every change with more rounds; about ten spread over the deletion by default.
  const int step = crashRounds() > 1 ? 1 : std::max(1, changes / 10);
  int whole = 0;
  int gone = 0;
  for (int killAt = 1; killAt <= changes; killAt += step) {
    SCOPED_TRACE("killed at change " + std::to_string(killAt) + " of " + std::to_string(changes));
    TempDir dir;
    copyInstance(base.Path(), dir.Path());
    ASSERT_EQ(deleteInChild(dir.Path(), killAt), -1) << "the child was not killed";
    (checkAfterKill(dir.Path(), expected, expected.at(kVictim)) ? whole : gone) += 1;
    if (::testing::Test::HasFailure()) return;
  }
  // Killed before its rename, the kvstore is whole; after it, gone.
  EXPECT_EQ(whole, 1);
  EXPECT_GT(gone, 0);
}

TEST(EngineDeleteCrashTest, AKillInsideCreateKVStoreLeavesAnInstanceThatOpens) {
  TempDir base;
  std::map<uint16_t, Documents> expected = fillBase(base.Path());
  if (::testing::Test::HasFailure()) return;
  // The victim is deleted first, then made anew and killed at its n-th write.
  {
    Krill krill(crashConfig(base.Path(), Scenario{}));
    ASSERT_TRUE(krill.Open().IsOK());
    ASSERT_TRUE(krill.DeleteKVStore(kVictim, 1).IsOK());
  }
  int crashes = 0;
  for (int n = 1; n < 20; ++n) {
    SCOPED_TRACE("torn write " + std::to_string(n));
    TempDir dir;
    copyInstance(base.Path(), dir.Path());
    const bool crashed = test::CrashAtTornWrite("kvstore-" + std::to_string(kVictim) + "/", n,
                                                [&](const FileConstructorFunc& files) {
                                                  Krill::Config config = crashConfig(dir.Path(), Scenario{});
                                                  config.FileConstructor = files;
                                                  Krill krill(config);
                                                  if (!krill.Open().IsOK()) return;
                                                  (void)krill.CreateKVStore(kVictim, 1);
                                                });
    if (!crashed) break;
    ++crashes;
    // Whatever the kill left, the kvstore holds nothing.
    (void)checkAfterKill(dir.Path(), expected, Documents{});
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(crashes, 3) << "each tree's configuration is written";
}

// ---- Kvstores that Open cannot open ----------------------------------------------------
//
// The base instance, with documents in the victim that only the log holds. Damaged
// tables make Open skip the victim: until a good open has replayed its log, its id is
// refused by name, and sync cycles meanwhile keep that log. Descriptors running out
// while Open runs (a forked child under a low RLIMIT_NOFILE) fail Open with IOError, the
// instance's own files closing idle tables and trying again first: an Open that succeeds
// has every kvstore with every document.

// Small log segments, so that sync cycles could trim the log.
Scenario smallSegments() {
  Scenario small = scenario("SmallLogSegments");
  small.walBufferSize = 16u << 10;
  small.walSegmentSize = 64u << 10;
  return small;
}

constexpr uint64_t kLastLogOnlySeqno = 1100;

// fillBase, then 100 documents in the victim that reach the log and no table.
std::map<uint16_t, Documents> fillBaseWithLogOnlyDocuments(const std::string& dir) {
  std::map<uint16_t, Documents> expected = fillBase(dir, smallSegments());
  Krill krill(crashConfig(dir, smallSegments()));
  EXPECT_TRUE(krill.Open().IsOK());
  for (uint64_t seqno = kLastLogOnlySeqno - 99; seqno <= kLastLogOnlySeqno; seqno += 10) {
    std::unique_ptr<Krill::CommitBatch> batch;
    EXPECT_TRUE(krill.NewCommitBatch(kVictim, batch, 1).IsOK());
    for (uint64_t k = seqno; k < seqno + 10; ++k) {
      const std::string key = "log" + std::to_string(k);
      EXPECT_TRUE(batch->Set(key, metaOf(k), valueOf(k, 30)).IsOK());
      expected[kVictim][key] = valueOf(k, 30);
    }
    EXPECT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
  }
  EXPECT_TRUE(KrillTestAccess::Impl(krill).wal->Sync().IsOK());
  return expected;
}

uint64_t maxSeqnoOf(Krill& krill, uint16_t id) {
  uint64_t seqno = 0;
  Status s = krill.GetMaxSeqno(id, seqno);
  EXPECT_TRUE(s.IsOK()) << s.String();
  return seqno;
}

TEST(EngineUnopenedKVStoreTest, AKVStoreWithDamagedTablesIsRefusedUntilAnOpenReplaysItsLog) {
  TempDir dir;
  std::map<uint16_t, Documents> expected = fillBaseWithLogOnlyDocuments(dir.Path());
  if (::testing::Test::HasFailure()) return;

  // Every table of the victim's key index overwritten, the originals kept.
  const std::string keyIndex = dir.File("kvstore-" + std::to_string(kVictim) + "/rev-000000001/keyIndex");
  std::map<std::string, std::string> originals;
  for (const std::string& path : qx::io::findFilesWithPrefix(keyIndex, "sstable.")) {
    originals[path] = test::ReadRawFile(path);
    test::WriteRawFile(path, std::string(originals[path].size(), '\xab'));
  }
  ASSERT_FALSE(originals.empty());

  const std::string named = "KVStore kvstore-1/rev-000000001 could not be opened at Open (";
  {
    Krill krill(crashConfig(dir.Path(), smallSegments()));
    ASSERT_TRUE(krill.Open().IsOK());
    EXPECT_FALSE(krill.KVStoreExists(kVictim));
    uint64_t seqno = 0;
    Status s = krill.GetMaxSeqno(kVictim, seqno);
    EXPECT_EQ(s.ErrorCode(), Status::Corruption) << s.String();
    EXPECT_NE(s.Message().find(named), std::string::npos) << s.String();
    // Neither a batch nor a creation of any revision opens the victim without its log.
    std::unique_ptr<Krill::CommitBatch> batch;
    for (Status refused : {krill.NewCommitBatch(kVictim, batch, 1), krill.CreateKVStore(kVictim, 1),
                           krill.CreateKVStore(kVictim, 2)}) {
      EXPECT_EQ(refused.ErrorCode(), Status::Corruption) << refused.String();
      EXPECT_NE(refused.Message().find(named), std::string::npos) << refused.String();
      EXPECT_NE(refused.Message().find("DeleteKVStore(1, 1)"), std::string::npos) << refused.String();
    }
    EXPECT_FALSE(krill.KVStoreExists(kVictim));
    // Enough sync cycles over other kvstores to fill several log segments.
    for (uint64_t seqno = 2000; seqno < 2040; ++seqno) {
      ASSERT_TRUE(krill.NewCommitBatch(0, batch, 1).IsOK());
      const std::string key = "sync" + std::to_string(seqno);
      ASSERT_TRUE(batch->Set(key, metaOf(seqno), valueOf(seqno, 4000)).IsOK());
      expected[0][key] = valueOf(seqno, 4000);
      ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
      ASSERT_TRUE(krill.SyncCommitBatches(true).IsOK());
      if (seqno % 8 == 0) {
        ASSERT_TRUE(krill.Sync().IsOK());
      }
    }
  }

  for (const auto& [path, bytes] : originals) test::WriteRawFile(path, bytes);
  for (int reopen = 0; reopen < 2; ++reopen) {
    SCOPED_TRACE("reopen " + std::to_string(reopen));
    Krill krill(crashConfig(dir.Path(), smallSegments()));
    Status s = krill.Open();
    ASSERT_TRUE(s.IsOK()) << s.String();
    for (uint16_t id = 0; id < kKVStores; ++id) EXPECT_TRUE(holdsExactly(krill, id, expected.at(id)));
    EXPECT_EQ(maxSeqnoOf(krill, kVictim), kLastLogOnlySeqno);
    ASSERT_TRUE(krill.Sync().IsOK());
  }
}

// The sanitizers' runtimes need descriptors of their own (checking that memory can be
// read opens a pipe), so in a process short of them they report errors that are not.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The descriptor limit under which exactly `spare` descriptor numbers are free. The limit
// bounds numbers, not a count, and what a process inherits (a runner's pipe at 251, a gap
// at 4) differs from one machine to the next.
rlim_t limitLeavingFree(int spare) {
  rlim_t limit = 0;
  for (int freeBelow = 0;; ++limit) {
    if (fcntl(static_cast<int>(limit), F_GETFD) != -1) continue;
    if (freeBelow == spare) return limit;
    ++freeBelow;
  }
}

// The child's open with `spare` descriptors free: "failed <code> <message>", or "opened"
// with each kvstore's documents compared with `expected`.
void openWithSpareDescriptors(int reportFd, const std::string& dir, int spare,
                              const std::map<uint16_t, Documents>& expected) {
  const auto fail = [](const std::string& what) { test::FailChild("descriptor child", what); };
  rlimit original{};
  if (getrlimit(RLIMIT_NOFILE, &original) != 0) fail("getrlimit");
  rlimit lowered = original;
  lowered.rlim_cur = limitLeavingFree(spare);
  if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) fail("setrlimit");

  Krill krill(crashConfig(dir, smallSegments()));
  Status s = krill.Open();
  if (setrlimit(RLIMIT_NOFILE, &original) != 0) fail("setrlimit back");
  if (!s.IsOK()) {
    test::ReportLine(reportFd, "failed " + std::to_string(s.ErrorCode()) + " " + s.Message(), "descriptor child");
    _exit(0);
  }
  std::string line = "opened";
  for (const auto& [id, documents] : expected) {
    Documents found;
    Status read = krill.GetRange(
        id, Slice(), Slice(), [&](Slice& key, Slice&, Slice& value) { found[key.ToString()] = value.ToString(); },
        true, 0);
    if (!read.IsOK() || found != documents) {
      line += " kvstore " + std::to_string(id) + " holds " + std::to_string(found.size()) + " of " +
              std::to_string(documents.size()) + " documents (" + read.String() + ")";
    }
  }
  test::ReportLine(reportFd, line, "descriptor child");
  _exit(0);
}

TEST(EngineUnopenedKVStoreTest, DescriptorsRunningOutFailOpenWithIOErrorAndSkipNoKVStore) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer runtime short of descriptors reports false errors";
  TempDir dir;
  const std::map<uint16_t, Documents> expected = fillBaseWithLogOnlyDocuments(dir.Path());
  if (::testing::Test::HasFailure()) return;

  int failed = 0;
  int opened = 0;
  for (int spare = 0; spare < 400 && opened < 3; ++spare) {
    SCOPED_TRACE("spare descriptors " + std::to_string(spare));
    std::string out;
    const std::optional<bool> killed = test::RunReportingChild(
        [&](int reportFd) { openWithSpareDescriptors(reportFd, dir.Path(), spare, expected); },
        [&](const std::string& text) { out += text; }, [] { return false; });
    ASSERT_EQ(killed, std::optional<bool>(false));
    if (out.starts_with("opened")) {
      EXPECT_EQ(out, "opened\n");
      ++opened;
    } else {
      // A failure of the system, running out of descriptors included: IOError; never
      // Corruption, never a skipped kvstore.
      EXPECT_TRUE(out.starts_with("failed 5 ")) << out;
      ++failed;
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(failed, 0);
  EXPECT_EQ(opened, 3);

  Krill krill(crashConfig(dir.Path(), smallSegments()));
  ASSERT_TRUE(krill.Open().IsOK());
  for (uint16_t id = 0; id < kKVStores; ++id) EXPECT_TRUE(holdsExactly(krill, id, expected.at(id)));
  EXPECT_EQ(maxSeqnoOf(krill, kVictim), kLastLogOnlySeqno);
}


// ---- Revisions of one id, killed after each step and inside each deletion ------------
//
// Log records name the kvstore id only. A child runs a sequence of revision steps on
// one id (batches, each log-synced at once, syncs, soft deletes, creations, deletions)
// and is killed after step k, or closes without a sync after the last one. Each reopen
// must find the newest revision still on disk holding exactly its own documents: never
// a document of another revision, never without one of its own. A child killed at each
// file change inside a deletion leaves the deleted revision whole or the older one back.

constexpr uint16_t kRevisionID = 5;

struct RevisionStep {
  // W a batch on the live revision (NewCommitBatch creates `revision` when the id is
  // free), Y Sync, S SoftDeleteKVStore, C CreateKVStore, D DeleteKVStore.
  char op = 'W';
  uint32_t revision = 0;
  // C only: the creation is refused with Exists.
  bool refused = false;
};

struct RevisionSequence {
  const char* name;
  std::vector<RevisionStep> steps;
};

void PrintTo(const RevisionSequence& sequence, std::ostream* out) { *out << sequence.name; }

// What the steps leave on disk, and so what a reopen finds.
struct RevisionModel {
  std::map<uint32_t, Documents> onDisk;
  std::optional<uint32_t> live;
  int batches = 0;

  static std::string sharedValue(uint32_t revision, int batch) {
    return "r" + std::to_string(revision) + "-b" + std::to_string(batch);
  }

  // The documents of batch `batch` on `revision`: its own keys, and one key every batch
  // of every revision writes.
  static Documents batchDocuments(uint32_t revision, int batch) {
    Documents documents;
    for (int i = 0; i < 3; ++i) {
      documents[sharedValue(revision, batch) + "-" + std::to_string(i)] = valueOf(seqnoOf(batch, i), 10 + 20 * i);
    }
    documents["shared"] = sharedValue(revision, batch);
    return documents;
  }
  static uint64_t seqnoOf(int batch, int i) { return static_cast<uint64_t>(batch) * 10 + static_cast<uint64_t>(i) + 1; }

  void Apply(const RevisionStep& step) {
    switch (step.op) {
      case 'W': {
        if (!live) {
          live = step.revision;
          onDisk[step.revision];
        }
        for (const auto& [key, value] : batchDocuments(*live, batches)) onDisk[*live][key] = value;
        ++batches;
        break;
      }
      case 'S':
        live.reset();
        break;
      case 'C':
        if (!step.refused) {
          live = step.revision;
          onDisk[step.revision];
        }
        break;
      case 'D':
        if (live == step.revision) live.reset();
        onDisk.erase(step.revision);
        break;
      default:
        break;
    }
  }
  // Open keeps the newest revision on disk.
  std::optional<std::pair<uint32_t, Documents>> Reopened() const {
    if (onDisk.empty()) return std::nullopt;
    return *onDisk.rbegin();
  }
};

Krill::Config revisionConfig(const std::string& dir) {
  Krill::Config config = test::engineConfig(dir);
  config.LogLevel = "error";
  // Every SyncCommitBatches syncs the log.
  config.WALSyncTime = std::chrono::milliseconds(0);
  return config;
}

// Runs one step in a child: no gtest assertions there.
void runRevisionStep(Krill& krill, const RevisionStep& step, RevisionModel& model) {
  const std::string who = "revision child";
  Status s;
  switch (step.op) {
    case 'W': {
      const int batchNumber = model.batches;
      std::unique_ptr<Krill::CommitBatch> batch;
      s = krill.NewCommitBatch(kRevisionID, batch, step.revision);
      if (!s.IsOK()) test::FailChild(who, "NewCommitBatch: " + s.String());
      const uint32_t revision = krill.GetKVStoreRevision(kRevisionID);
      int i = 0;
      for (const auto& [key, value] : RevisionModel::batchDocuments(revision, batchNumber)) {
        if (key == "shared") continue;
        s = batch->Set(Slice(key), Slice(metaOf(RevisionModel::seqnoOf(batchNumber, i++))), Slice(value));
        if (!s.IsOK()) test::FailChild(who, "Set: " + s.String());
      }
      s = batch->Set(Slice("shared"), Slice(metaOf(RevisionModel::seqnoOf(batchNumber, 9))),
                     Slice(RevisionModel::sharedValue(revision, batchNumber)));
      if (s.IsOK()) s = batch->SetLocal(Slice("local"), Slice(RevisionModel::sharedValue(revision, batchNumber)));
      if (s.IsOK()) s = krill.ExecuteCommitBatch(std::move(batch));
      if (s.IsOK()) s = krill.SyncCommitBatches(false);
      break;
    }
    case 'Y':
      s = krill.Sync();
      break;
    case 'S':
      s = krill.SoftDeleteKVStore(kRevisionID).first;
      break;
    case 'C':
      s = krill.CreateKVStore(kRevisionID, step.revision);
      if (step.refused) {
        s = s.ErrorCode() == Status::Exists ? Status() : Status(Status::Invalid, "not refused: " + s.String());
      }
      break;
    case 'D':
      s = krill.DeleteKVStore(kRevisionID, step.revision);
      break;
    default:
      break;
  }
  if (!s.IsOK()) test::FailChild(who, std::string(1, step.op) + std::to_string(step.revision) + ": " + s.String());
  model.Apply(step);
}

// The kvstore's revision, documents and local document, as a reopen finds them.
void expectRevision(Krill& krill, const std::optional<std::pair<uint32_t, Documents>>& expected,
                    const std::string& local) {
  if (!expected) {
    EXPECT_FALSE(krill.KVStoreExists(kRevisionID));
    return;
  }
  ASSERT_EQ(krill.GetKVStoreRevision(kRevisionID), expected->first);
  Documents found;
  auto collect = [&](Slice& key, Slice&, Slice& value) { found[key.ToString()] = value.ToString(); };
  Status s = krill.GetRange(kRevisionID, Slice(), Slice(), collect, true, 0);
  ASSERT_TRUE(s.IsOK()) << s.String();
  EXPECT_EQ(found, expected->second) << "revision " << expected->first
                                     << " holds documents not its own, or lacks its own";
  Krill::FetchBuffer buffer;
  Slice value;
  bool present = false;
  ASSERT_TRUE(krill.GetLocal(kRevisionID, Slice("local"), buffer, value, present).IsOK());
  EXPECT_EQ(present ? value.ToString() : std::string(), local);
}

// The local document the newest batch of the reopened revision wrote.
std::string expectedLocal(const RevisionModel& model) {
  const auto reopened = model.Reopened();
  if (!reopened) return "";
  auto shared = reopened->second.find("shared");
  return shared == reopened->second.end() ? "" : shared->second;
}

// Reopens what a child left, checks it, then writes one batch more to the revision it
// found, closes without a sync and checks again: the reopened revision takes its own
// records from the log from then on.
void checkRevisionsAfter(const std::string& dir, const RevisionModel& model) {
  auto expected = model.Reopened();
  {
    Krill krill(revisionConfig(dir));
    Status s = krill.Open();
    ASSERT_TRUE(s.IsOK()) << s.String();
    expectRevision(krill, expected, expectedLocal(model));
    if (!expected || ::testing::Test::HasFailure()) return;
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill.NewCommitBatch(kRevisionID, batch, expected->first).IsOK());
    ASSERT_TRUE(batch->Set(Slice("after"), Slice(metaOf(100000)), Slice("after")).IsOK());
    ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
    ASSERT_TRUE(krill.SyncCommitBatches(false).IsOK());
  }
  expected->second["after"] = "after";
  Krill krill(revisionConfig(dir));
  ASSERT_TRUE(krill.Open().IsOK());
  expectRevision(krill, expected, expectedLocal(model));
}

// Runs the first `count` steps in a child, which is then killed (or, with `close`,
// destroys the instance without a sync). Returns the model of what it ran.
RevisionModel runRevisionChild(const std::string& dir, const std::vector<RevisionStep>& steps, size_t count,
                               bool close) {
  const std::optional<bool> killed = test::RunReportingChild(
      [&](int) {
        RevisionModel model;
        {
          Krill krill(revisionConfig(dir));
          Status s = krill.Open();
          if (!s.IsOK()) test::FailChild("revision child", "Open: " + s.String());
          for (size_t i = 0; i < count; ++i) runRevisionStep(krill, steps[i], model);
          if (!close) kill(getpid(), SIGKILL);
        }
        _exit(0);
      },
      [](const std::string&) {}, [] { return false; });
  EXPECT_TRUE(killed.has_value() && *killed == !close) << "the child failed";
  RevisionModel model;
  for (size_t i = 0; i < count; ++i) model.Apply(steps[i]);
  return model;
}

// The change hook's state in a child deleting a revision: the n-th change below the
// kvstore's directory kills it.
std::atomic<int> revisionChanges{0};
std::atomic<int> revisionKillAt{0};

void countRevisionChange(const char*, const std::string& path) {
  if (path.find("/kvstore-" + std::to_string(kRevisionID) + "/") == std::string::npos) return;
  if (revisionChanges.fetch_add(1) + 1 == revisionKillAt.load()) kill(getpid(), SIGKILL);
}

// Runs the steps before `deletion` in a child, then the deletion, killed at its change
// `killAt` (none for 0). Returns how many changes it made, or -1 when killed.
int deleteRevisionInChild(const std::string& dir, const std::vector<RevisionStep>& steps, size_t deletion,
                          int killAt) {
  std::string out;
  const std::optional<bool> killed = test::RunReportingChild(
      [&](int reportFd) {
        RevisionModel model;
        Krill krill(revisionConfig(dir));
        if (!krill.Open().IsOK()) test::FailChild("revision child", "Open failed");
        for (size_t i = 0; i < deletion; ++i) runRevisionStep(krill, steps[i], model);
        revisionKillAt = killAt;
        qx::io::SetChangeHookForTesting(countRevisionChange);
        runRevisionStep(krill, steps[deletion], model);
        qx::io::SetChangeHookForTesting(nullptr);
        test::ReportLine(reportFd, std::to_string(revisionChanges.load()), "revision child");
        _exit(0);
      },
      [&](const std::string& text) { out += text; }, [] { return false; });
  if (!killed) return -2;
  if (*killed) return -1;
  return out.empty() ? -2 : std::stoi(out);
}

std::vector<RevisionSequence> revisionSequences() {
  using S = RevisionStep;
  return {
      // Revision 1 synced, one more batch only in the log, soft-deleted; revision 2
      // written and deleted: revision 1 comes back with its own documents alone.
      {"NewerRevisionDeleted", {S{'W', 1}, S{'Y'}, S{'W', 1}, S{'S'}, S{'C', 2}, S{'W', 2}, S{'W', 2}, S{'D', 2}}},
      // Two newer revisions deleted, the newest first, then the other while the newest
      // still lives and writes.
      {"TwoNewerRevisionsDeleted",
       {S{'W', 1}, S{'S'}, S{'W', 2}, S{'S'}, S{'C', 3}, S{'W', 3}, S{'D', 3}, S{'D', 2}}},
      {"MiddleRevisionDeletedFirst",
       {S{'W', 1}, S{'S'}, S{'W', 2}, S{'S'}, S{'W', 3}, S{'D', 2}, S{'W', 3}, S{'D', 3}}},
      // After the deletion the revision is made anew, and written: it holds only the
      // new batches.
      {"DeletedRevisionMadeAgain", {S{'W', 1}, S{'S'}, S{'W', 2}, S{'D', 2}, S{'W', 2}, S{'Y'}, S{'W', 2}}},
      // A lower revision is refused while a higher one is on disk; a higher one is not.
      {"LowerRevisionRefused", {S{'W', 2}, S{'Y'}, S{'S'}, S{'C', 1, true}, S{'C', 3}, S{'W', 3}, S{'D', 2}}},
  };
}

class EngineRevisionCrashTest : public ::testing::TestWithParam<RevisionSequence> {};

TEST_P(EngineRevisionCrashTest, EachReopenFindsTheNewestRevisionWithItsOwnDocuments) {
  const std::vector<RevisionStep>& steps = GetParam().steps;
  for (size_t count = 1; count <= steps.size(); ++count) {
    for (bool close : {false, true}) {
      if (close && count != steps.size()) continue;
      SCOPED_TRACE(std::string(close ? "closed" : "killed") + " after step " + std::to_string(count));
      TempDir dir;
      const RevisionModel model = runRevisionChild(dir.Path(), steps, count, close);
      checkRevisionsAfter(dir.Path(), model);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_P(EngineRevisionCrashTest, AKillInsideADeletionLeavesOneRevisionWithItsOwnDocuments) {
  const std::vector<RevisionStep>& steps = GetParam().steps;
  for (size_t deletion = 0; deletion < steps.size(); ++deletion) {
    if (steps[deletion].op != 'D') continue;
    RevisionModel before;
    for (size_t i = 0; i < deletion; ++i) before.Apply(steps[i]);
    RevisionModel after = before;
    after.Apply(steps[deletion]);

    int changes = 0;
    {
      TempDir dir;
      changes = deleteRevisionInChild(dir.Path(), steps, deletion, 0);
      ASSERT_GT(changes, 0) << "step " << deletion;
    }
    const int step = crashRounds() > 1 ? 1 : std::max(1, changes / 6);
    for (int killAt = 1; killAt <= changes; killAt += step) {
      SCOPED_TRACE("deletion at step " + std::to_string(deletion) + " killed at change " + std::to_string(killAt) +
                   " of " + std::to_string(changes));
      TempDir dir;
      ASSERT_EQ(deleteRevisionInChild(dir.Path(), steps, deletion, killAt), -1) << "the child was not killed";
      Krill::Config config = revisionConfig(dir.Path());
      uint32_t revision = 0;
      {
        Krill krill(config);
        ASSERT_TRUE(krill.Open().IsOK());
        revision = krill.GetKVStoreRevision(kRevisionID);
      }
      // Killed before its rename, the deleted revision is whole; after it, gone.
      checkRevisionsAfter(dir.Path(),
                          after.Reopened() && revision == after.Reopened()->first ? after : before);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, EngineRevisionCrashTest, ::testing::ValuesIn(revisionSequences()),
                         [](const ::testing::TestParamInfo<RevisionSequence>& info) {
                           return std::string(info.param.name);
                         });

// ---- A soft-deleted revision across a destroy or a kill --------------------------------
//
// Open keeps the highest revision of an id on disk, a soft-deleted one included, so
// every durability promise covers a soft-deleted revision. A child writes batch A to
// revision 1, maybe syncs, writes batch B, soft-deletes the revision, then maybe syncs,
// or creates revision 2 with a batch and deletes it (which persists the lower
// revisions still on disk first); then it is killed or destroys the instance. A
// read-only Open, then a writable one, must find revision 1 holding the batches of a
// prefix of {A, B} (never part of one) that contains every batch a Sync or that
// deletion made durable, with or without the log.

constexpr uint16_t kSoftDeletedID = 6;

struct SoftDeleteCase {
  const char* name;
  // A Sync between batches A and B.
  bool syncBefore = false;
  // After the soft delete: '-' nothing, 'Y' Sync, 'D' revision 2 created, written and
  // deleted.
  char after = '-';
};

struct SoftDeleteParam {
  bool enableWAL;
  SoftDeleteCase c;
};

std::string softDeleteParamName(const SoftDeleteParam& param) {
  return std::string(param.enableWAL ? "Log" : "NoLog") + param.c.name;
}

void PrintTo(const SoftDeleteParam& param, std::ostream* out) { *out << softDeleteParamName(param); }

// The documents and the local document after the first `batches` batches of revision 1,
// and its highest sequence number.
struct SoftDeletePrefix {
  test::Documents documents;
  std::string local;
  uint64_t maxSeqno = 0;
};

SoftDeletePrefix softDeletePrefix(int batches) {
  SoftDeletePrefix prefix;
  if (batches >= 1) {
    for (uint64_t seqno = 1; seqno <= 3; ++seqno) {
      prefix.documents["a" + std::to_string(seqno)] = {seqno, valueOf(seqno, 20 * seqno)};
    }
    prefix.local = "A";
    prefix.maxSeqno = 3;
  }
  if (batches >= 2) {
    // B adds two documents and replaces one of A's.
    prefix.documents["b4"] = {4, valueOf(4, 10)};
    prefix.documents["b5"] = {5, valueOf(5, 80)};
    prefix.documents["a1"] = {6, valueOf(6, 40)};
    prefix.local = "B";
    prefix.maxSeqno = 6;
  }
  return prefix;
}

Krill::Config softDeleteConfig(const std::string& dir, bool enableWAL) {
  Krill::Config config = test::engineConfig(dir);
  config.LogLevel = "error";
  config.EnableWAL = enableWAL;
  return config;
}

// Batch `number` (0 for A, 1 for B) of revision 1, in a child.
void writeSoftDeleteBatch(Krill& krill, int number) {
  const std::string who = "soft delete child";
  const SoftDeletePrefix before = softDeletePrefix(number);
  const SoftDeletePrefix after = softDeletePrefix(number + 1);
  std::unique_ptr<Krill::CommitBatch> batch;
  Status s = krill.NewCommitBatch(kSoftDeletedID, batch, 1);
  if (!s.IsOK()) test::FailChild(who, "NewCommitBatch: " + s.String());
  for (const auto& [key, document] : after.documents) {
    auto old = before.documents.find(key);
    if (old != before.documents.end() && old->second == document) continue;
    s = batch->Set(Slice(key), Slice(metaOf(document.first)), Slice(document.second));
    if (!s.IsOK()) test::FailChild(who, "Set: " + s.String());
  }
  s = batch->SetLocal(Slice("progress"), Slice(after.local));
  if (s.IsOK()) s = krill.ExecuteCommitBatch(std::move(batch));
  if (!s.IsOK()) test::FailChild(who, "batch " + std::to_string(number) + ": " + s.String());
}

// Runs the case in a child, which is killed at its end or destroys the instance.
void runSoftDeleteChild(const std::string& dir, const SoftDeleteParam& param, bool killAtEnd) {
  const std::optional<bool> killed = test::RunReportingChild(
      [&](int) {
        const std::string who = "soft delete child";
        auto check = [&](const Status& s, const std::string& what) {
          if (!s.IsOK()) test::FailChild(who, what + ": " + s.String());
        };
        {
          Krill krill(softDeleteConfig(dir, param.enableWAL));
          check(krill.Open(), "Open");
          writeSoftDeleteBatch(krill, 0);
          if (param.c.syncBefore) check(krill.Sync(), "Sync before");
          writeSoftDeleteBatch(krill, 1);
          check(krill.SoftDeleteKVStore(kSoftDeletedID).first, "SoftDeleteKVStore");
          if (param.c.after == 'Y') check(krill.Sync(), "Sync after");
          if (param.c.after == 'D') {
            std::unique_ptr<Krill::CommitBatch> batch;
            check(krill.NewCommitBatch(kSoftDeletedID, batch, 2), "NewCommitBatch of revision 2");
            check(batch->Set(Slice("r2"), Slice(metaOf(100)), Slice("revision 2")), "Set on revision 2");
            check(krill.ExecuteCommitBatch(std::move(batch)), "ExecuteCommitBatch on revision 2");
            check(krill.DeleteKVStore(kSoftDeletedID, 2), "DeleteKVStore(2)");
          }
          if (killAtEnd) kill(getpid(), SIGKILL);
        }
        _exit(0);
      },
      [](const std::string&) {}, [] { return false; });
  EXPECT_TRUE(killed.has_value() && *killed == killAtEnd) << "the child failed";
}

// The batches of revision 1 that reads find, or -1 when they match no prefix.
int reopenedSoftDeletePrefix(Krill& krill) {
  EXPECT_EQ(krill.GetKVStoreRevision(kSoftDeletedID), 1u);
  test::Documents documents;
  Status s = test::documentsOf(krill, kSoftDeletedID, documents);
  EXPECT_TRUE(s.IsOK()) << s.String();
  Krill::FetchBuffer buffer;
  Slice value;
  bool present = false;
  s = krill.GetLocal(kSoftDeletedID, Slice("progress"), buffer, value, present);
  EXPECT_TRUE(s.IsOK()) << s.String();
  uint64_t maxSeqno = 0;
  s = krill.GetMaxSeqno(kSoftDeletedID, maxSeqno);
  EXPECT_TRUE(s.IsOK()) << s.String();
  const std::string local = present ? value.ToString() : "";
  for (int batches = 0; batches <= 2; ++batches) {
    const SoftDeletePrefix prefix = softDeletePrefix(batches);
    if (documents == prefix.documents && local == prefix.local && maxSeqno == prefix.maxSeqno) return batches;
  }
  ADD_FAILURE() << "revision 1 holds " << documents.size() << " documents, local '" << local << "', maxSeqno "
                << maxSeqno << ": no prefix of its batches";
  return -1;
}

class EngineSoftDeleteCrashTest : public ::testing::TestWithParam<SoftDeleteParam> {};

TEST_P(EngineSoftDeleteCrashTest, TheRevisionReopensWithEveryBatchMadeDurable) {
  const SoftDeleteParam& param = GetParam();
  // Batches of revision 1 that a Sync or the deletion of revision 2 made durable.
  const int durable = param.c.after != '-' ? 2 : param.c.syncBefore ? 1 : 0;
  for (bool killAtEnd : {false, true}) {
    SCOPED_TRACE(killAtEnd ? "killed" : "destroyed");
    TempDir dir;
    runSoftDeleteChild(dir.Path(), param, killAtEnd);
    if (::testing::Test::HasFailure()) return;
    for (bool readOnly : {true, false}) {
      SCOPED_TRACE(readOnly ? "read-only Open" : "writable Open");
      Krill::Config config = softDeleteConfig(dir.Path(), param.enableWAL);
      config.ReadOnly = readOnly;
      Krill krill(config);
      Status s = krill.Open();
      ASSERT_TRUE(s.IsOK()) << s.String();
      EXPECT_GE(reopenedSoftDeletePrefix(krill), durable) << "a batch made durable is lost";
    }
  }
}

std::vector<SoftDeleteParam> softDeleteParams() {
  const SoftDeleteCase cases[] = {
      {"SyncedBefore", true, '-'},          {"NeverSynced", false, '-'},
      {"SyncedBeforeSyncAfter", true, 'Y'}, {"SyncAfter", false, 'Y'},
      {"SyncedBeforeNewerDeleted", true, 'D'}, {"NewerDeleted", false, 'D'},
  };
  std::vector<SoftDeleteParam> all;
  for (bool enableWAL : {true, false}) {
    for (const SoftDeleteCase& c : cases) all.push_back(SoftDeleteParam{enableWAL, c});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineSoftDeleteCrashTest, ::testing::ValuesIn(softDeleteParams()),
                         [](const ::testing::TestParamInfo<SoftDeleteParam>& info) {
                           return softDeleteParamName(info.param);
                         });

// ---- Commit points across a kill ---------------------------------------------------------

// A child writes batches that replace documents (their superseded versions left to the
// key index's garbage collection, whose deltas key-index states wait for) and, between
// them, takes commit points and syncs in varying order:
//   B <seqno> <key> ...   a batch is about to execute; its documents take the numbers
//                         from <seqno> up, one per key
//   P <commit id>         NewPersistentSnapshot returned OK with this commit id, and
//                         GetRollbackPoint found the point at once
//   S                     Sync or a forced sync cycle returned
// The child kills itself with SIGKILL right after a chosen P or S report, so that the
// kill lands right after such a call returns. After the reopen every acknowledged point,
// newest first, is found, and a rollback to it holds exactly the batches up to it.
constexpr int kPointKeys = 6;

Krill::Config commitPointConfig(const std::string& dir, bool enableWAL = true) {
  Krill::Config config = test::engineConfig(dir);
  config.LogLevel = "error";
  config.EnableWAL = enableWAL;
  config.EnableUpdateStatusForSet = false;
  config.MaxKVStoreLSDBufferSize = 64;
  config.MaxPendingCommitPoints = 100;
  return config;
}

// Kills a writer at each of its state writes in turn: for n = 1, 2, ... runs `writer` in
// a child on a fresh copy of `base` (torn at its n-th state write, the child ends there)
// with `enableWAL`, then hands the copy to `check`, until a writer runs to its end.
// With `readOnlyCheck`, a read-only instance opens the copy first, before any writer
// reopens it: it answers IOError (counted in `*refused` when given), or OK and is handed
// to `readOnlyCheck`.
// Returns how many writers were killed, or -1 once a check failed.
int killAtEveryStateWrite(const std::string& base, bool enableWAL,
                          const std::function<void(Krill& krill)>& writer,
                          const std::function<void(const std::string& dir, bool crashed)>& check,
                          const std::function<void(Krill& reader)>& readOnlyCheck = nullptr,
                          int* refused = nullptr) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE("torn state write " + std::to_string(n));
    TempDir dir;
    copyInstance(base, dir.Path());
    const bool crashed = test::CrashAtTornWrite("/state.", n, [&](const FileConstructorFunc& files) {
      Krill::Config config = commitPointConfig(dir.Path(), enableWAL);
      config.FileConstructor = files;
      Krill krill(config);
      if (krill.Open().IsOK()) writer(krill);
    });
    if (readOnlyCheck) {
      SCOPED_TRACE("read-only open before the writer's");
      Krill::Config config = commitPointConfig(dir.Path(), enableWAL);
      config.ReadOnly = true;
      Krill reader(config);
      Status s = reader.Open();
      if (s.ErrorCode() == Status::IOError) {
        if (refused) ++*refused;
      } else {
        EXPECT_TRUE(s.IsOK()) << s.String();
        if (s.IsOK()) readOnlyCheck(reader);
      }
      if (::testing::Test::HasFailure()) return -1;
    }
    check(dir.Path(), crashed);
    if (::testing::Test::HasFailure()) return -1;
    if (!crashed) return n - 1;
    if (n >= 100) {
      ADD_FAILURE() << "the writer never ran out of state writes";
      return -1;
    }
  }
}

[[noreturn]] void commitPointChild(const std::string& dir, uint64_t seed, size_t killAt, int reportFd) {
  const std::string who = "commit point crash child";
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto check = [&](const Status& s, const std::string& what) {
    if (!s.IsOK()) test::FailChild(who, what + ": " + s.String());
  };
  Krill krill(commitPointConfig(dir));
  check(krill.Open(), "Open");
  uint64_t seqno = 0;
  // Counts the calls that returned (P and S lines).
  size_t returned = 0;
  auto report = [&](const std::string& line) {
    test::ReportLine(reportFd, line, who);
    if (line[0] != 'B' && ++returned == killAt) kill(getpid(), SIGKILL);
  };
  auto takePoint = [&] {
    check(krill.NewPersistentSnapshot(0), "NewPersistentSnapshot");
    // Found at once, before anything else runs.
    bool found = false;
    Krill::CommitPoint point;
    check(krill.GetRollbackPoint(0, seqno, found, point), "GetRollbackPoint");
    if (!found || point.meta != std::to_string(seqno)) {
      test::FailChild(who, "the point of commit id " + std::to_string(seqno) + " is not found; found " + point.meta);
    }
    report("P " + std::to_string(seqno));
  };
  auto sync = [&](bool full) {
    check(full ? krill.Sync() : krill.SyncCommitBatches(true), "Sync");
    report("S");
  };
  for (;;) {
    std::unique_ptr<Krill::CommitBatch> batch;
    check(krill.NewCommitBatch(0, batch, 1), "NewCommitBatch");
    std::string line = "B " + std::to_string(seqno + 1);
    const int first = pick(kPointKeys);
    for (int k = 0; k < 4; ++k) {
      const std::string key = keyOf((first + k) % kPointKeys);
      ++seqno;
      check(batch->Set(key, metaOf(seqno), valueOf(seqno, 40 + seqno % 8)), "Set");
      line += " " + key;
    }
    report(line);
    check(krill.ExecuteCommitBatch(std::move(batch)), "ExecuteCommitBatch");
    // Most batches gather in the memory tables, so that each flush retires versions.
    std::vector<int> calls;
    if (pick(4) == 0) calls.push_back(0);  // a forced sync cycle
    if (pick(8) == 0) calls.push_back(1);  // Sync
    if (pick(3) == 0) calls.push_back(2);  // a commit point
    std::shuffle(calls.begin(), calls.end(), rng);
    for (int call : calls) {
      if (call == 2) {
        takePoint();
      } else {
        sync(call == 1);
      }
    }
  }
}

TEST(EngineCommitPointCrashTest, AKillRightAfterAPointOrASyncKeepsEveryAcknowledgedPoint) {
  const int rounds = 6 * crashRounds();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    std::mt19937_64 rng(7000 + static_cast<uint64_t>(round));
    const size_t killAt = 10 + std::uniform_int_distribution<size_t>(0, 60)(rng);
    // Each batch: its first number and keys, in order.
    std::vector<std::pair<uint64_t, std::vector<std::string>>> batches;
    std::vector<uint64_t> points;
    std::string pending;
    const std::optional<bool> killed = test::RunReportingChild(
        [&](int reportFd) { commitPointChild(dir.Path(), 7000 + static_cast<uint64_t>(round), killAt, reportFd); },
        [&](const std::string& text) {
          pending += text;
          for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::istringstream in(pending.substr(0, end));
            char kind = 0;
            uint64_t number = 0;
            in >> kind >> number;
            if (kind == 'S') continue;
            if (kind == 'P') {
              points.push_back(number);
              continue;
            }
            std::vector<std::string> keys;
            for (std::string key; in >> key;) keys.push_back(key);
            batches.emplace_back(number, std::move(keys));
          }
        },
        [] { return false; });
    ASSERT_TRUE(killed && *killed) << "the child was not killed";
    ASSERT_FALSE(points.empty());

    Krill krill(commitPointConfig(dir.Path()));
    ASSERT_TRUE(krill.Open().IsOK());
    // Rolling back to a point drops the newer ones; the older ones, up to the number
    // each tree keeps, stay.
    const size_t kept = std::min<size_t>(points.size(), 5);
    for (size_t n = 0; n < kept; ++n) {
      const uint64_t point = points[points.size() - 1 - n];
      SCOPED_TRACE("point " + std::to_string(point));
      bool found = false;
      Krill::CommitPoint at;
      ASSERT_TRUE(krill.GetRollbackPoint(0, point, found, at).IsOK());
      ASSERT_TRUE(found);
      ASSERT_EQ(at.meta, std::to_string(point));
      ASSERT_TRUE(krill.Rollback(0, point, nullptr).IsOK());

      std::map<std::string, uint64_t> expected;
      for (const auto& [firstSeqno, keys] : batches) {
        for (size_t k = 0; k < keys.size() && firstSeqno + k <= point; ++k) expected[keys[k]] = firstSeqno + k;
      }
      uint64_t maxSeqno = 0;
      ASSERT_TRUE(krill.GetMaxSeqno(0, maxSeqno).IsOK());
      EXPECT_EQ(maxSeqno, point);
      Krill::FetchBuffer keyBuf, seqBuf;
      for (int k = 0; k < kPointKeys; ++k) {
        Slice meta, value;
        bool present = false;
        ASSERT_TRUE(krill.Get(0, keyOf(k), keyBuf, seqBuf, meta, value, present).IsOK());
        auto doc = expected.find(keyOf(k));
        ASSERT_EQ(present, doc != expected.end()) << keyOf(k);
        if (present) {
          EXPECT_EQ(seqnoOf(meta), doc->second) << keyOf(k);
        }
      }
      std::map<uint64_t, std::string> bySeqno;
      for (const auto& [key, at] : expected) bySeqno[at] = key;
      std::map<uint64_t, std::string> scanned;
      std::unique_ptr<Krill::SeqIterator> it = krill.NewSeqIterator(0);
      for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) {
        Slice key, meta, value;
        uint64_t at = 0;
        it->GetRecord(key, meta, value, at);
        scanned[at] = key.ToString();
      }
      ASSERT_TRUE(it->GetStatus().IsOK()) << it->GetStatus().String();
      EXPECT_EQ(scanned, bySeqno);
    }
  }
}

// ---- A kill inside a rollback or a sync -------------------------------------------------
//
// Points at 100 and 200 of kvstore 0, documents up to 300 with a local document per
// batch, then Rollback(0, 200) in a child that dies at its n-th state write: in the
// rollback's own sync, before, between and after the trees' rollbacks, and by SIGKILL
// once the call returned. Whatever the kill left, the reopened kvstore is either
// untouched or what the finished rollback leaves; the point at 200 is found, and
// repeating the rollback ends at exactly the documents up to 200, however often it
// runs. With the log, replay finishes what the kill cut short; without it, the trees'
// states alone must agree.
constexpr uint64_t kRolledBackTo = 200;
constexpr uint64_t kRollbackHighest = 300;
constexpr uint64_t kRollbackBatch = 10;
// Kept in the sequence index, not inline in the key index.
constexpr size_t kSeparatedValue = 40;

std::string localKeyOf(uint64_t lastSeqno) { return "local" + std::to_string(lastSeqno); }

// Documents first to first + 9, and the batch's local document.
void commitTen(Krill& krill, uint64_t first) {
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill.NewCommitBatch(0, batch, 1).IsOK());
  for (uint64_t k = first; k < first + kRollbackBatch; ++k) {
    ASSERT_TRUE(batch->Set(keyOf(static_cast<int>(k)), metaOf(k), valueOf(k, kSeparatedValue)).IsOK());
  }
  const uint64_t last = first + kRollbackBatch - 1;
  ASSERT_TRUE(batch->SetLocal(localKeyOf(last), valueOf(last, kSeparatedValue)).IsOK());
  ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
}

void fillRollbackBase(const std::string& dir, bool enableWAL) {
  Krill krill(commitPointConfig(dir, enableWAL));
  ASSERT_TRUE(krill.Open().IsOK());
  for (uint64_t seqno = 1; seqno <= kRollbackHighest; seqno += kRollbackBatch) {
    commitTen(krill, seqno);
    if (::testing::Test::HasFatalFailure()) return;
    if (seqno + 9 == 100 || seqno + 9 == kRolledBackTo) {
      ASSERT_TRUE(krill.NewPersistentSnapshot(0).IsOK());
    }
  }
  ASSERT_TRUE(krill.Sync().IsOK());
}

// The documents by key, by range and by sequence, and the local documents, are exactly
// those of the batches up to `highest`.
void expectDocumentsUpTo(Krill& krill, uint64_t highest) {
  uint64_t maxSeqno = 0;
  ASSERT_TRUE(krill.GetMaxSeqno(0, maxSeqno).IsOK());
  EXPECT_EQ(maxSeqno, highest);
  Krill::FetchBuffer keyBuf, seqBuf;
  for (uint64_t k = 1; k <= kRollbackHighest; ++k) {
    Slice meta, value;
    bool present = false;
    Status s = krill.Get(0, keyOf(static_cast<int>(k)), keyBuf, seqBuf, meta, value, present);
    ASSERT_TRUE(s.IsOK()) << keyOf(static_cast<int>(k)) << ": " << s.String();
    ASSERT_EQ(present, k <= highest) << keyOf(static_cast<int>(k));
    if (present) {
      ASSERT_EQ(value.ToString(), valueOf(k, kSeparatedValue)) << keyOf(static_cast<int>(k));
    }
  }
  uint64_t ranged = 0;
  Status s = krill.GetRange(
      0, Slice(), Slice(),
      [&](Slice& key, Slice& meta, Slice& value) {
        const uint64_t at = seqnoOf(meta);
        EXPECT_EQ(key.ToString(), keyOf(static_cast<int>(at)));
        EXPECT_EQ(value.ToString(), valueOf(at, kSeparatedValue));
        ++ranged;
      },
      true, UINT64_MAX);
  ASSERT_TRUE(s.IsOK()) << s.String();
  EXPECT_EQ(ranged, highest);
  uint64_t scanned = 0;
  std::unique_ptr<Krill::SeqIterator> it = krill.NewSeqIterator(0);
  for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) {
    Slice key, meta, value;
    uint64_t at = 0;
    it->GetRecord(key, meta, value, at);
    ASSERT_EQ(at, ++scanned);
  }
  ASSERT_TRUE(it->GetStatus().IsOK()) << it->GetStatus().String();
  EXPECT_EQ(scanned, highest);
  std::set<std::string> locals;
  s = krill.GetAllLocal(0, [&](Slice& key, Slice&) { locals.insert(key.ToString()); });
  ASSERT_TRUE(s.IsOK()) << s.String();
  std::set<std::string> expectedLocals;
  for (uint64_t last = kRollbackBatch; last <= highest; last += kRollbackBatch) expectedLocals.insert(localKeyOf(last));
  EXPECT_EQ(locals, expectedLocals);
}

void expectRolledBackAfterReopen(const std::string& dir, bool enableWAL) {
  Krill krill(commitPointConfig(dir, enableWAL));
  Status s = krill.Open();
  ASSERT_TRUE(s.IsOK()) << s.String();
  uint64_t maxSeqno = 0;
  ASSERT_TRUE(krill.GetMaxSeqno(0, maxSeqno).IsOK());
  ASSERT_TRUE(maxSeqno == kRollbackHighest || maxSeqno == kRolledBackTo) << maxSeqno;
  expectDocumentsUpTo(krill, maxSeqno);
  s = krill.Rollback(0, kRolledBackTo, nullptr);
  ASSERT_TRUE(s.IsOK()) << s.String();
  expectDocumentsUpTo(krill, kRolledBackTo);
  // The point is held by all three trees at one offset, whichever of them the replay
  // rolled back: with newer documents above it, it is the one found and returned to.
  for (int repeat = 0; repeat < 2; ++repeat) {
    SCOPED_TRACE("rollback from above " + std::to_string(repeat + 1));
    commitTen(krill, kRolledBackTo + 1);
    if (::testing::Test::HasFatalFailure()) return;
    bool found = false;
    Krill::CommitPoint point;
    ASSERT_TRUE(krill.GetRollbackPoint(0, kRolledBackTo + 5, found, point).IsOK());
    ASSERT_TRUE(found);
    EXPECT_EQ(point.meta, std::to_string(kRolledBackTo));
    s = krill.Rollback(0, kRolledBackTo + 5, nullptr);
    ASSERT_TRUE(s.IsOK()) << s.String();
    expectDocumentsUpTo(krill, kRolledBackTo);
  }
}

class EngineRollbackCrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(EngineRollbackCrashTest, AKillAtAnyStepOfARollbackLeavesItUndoneOrDone) {
  const bool enableWAL = GetParam();
  TempDir base;
  fillRollbackBase(base.Path(), enableWAL);
  if (::testing::Test::HasFatalFailure()) return;
  int refused = 0;
  const int kills = killAtEveryStateWrite(
      base.Path(), enableWAL,
      [](Krill& krill) {
        if (krill.Rollback(0, kRolledBackTo, nullptr).IsOK()) kill(getpid(), SIGKILL);
      },
      [&](const std::string& dir, bool) { expectRolledBackAfterReopen(dir, enableWAL); },
      // Before the writer reopens: one end of the rollback or the other, never the
      // older point at 100 that the trees not yet rolled back still share with the
      // others.
      [](Krill& reader) {
        uint64_t maxSeqno = 0;
        ASSERT_TRUE(reader.GetMaxSeqno(0, maxSeqno).IsOK());
        ASSERT_TRUE(maxSeqno == kRollbackHighest || maxSeqno == kRolledBackTo) << maxSeqno;
        expectDocumentsUpTo(reader, maxSeqno);
      },
      &refused);
  if (kills < 0) return;
  // The sync's states, then one rollback state per tree.
  EXPECT_GE(kills, 3);
  // Without the log the rollback's states name the point itself: the trees share one
  // end or the other at every kill.
  if (!enableWAL) {
    EXPECT_EQ(refused, 0);
  }
}

// A rollback at or above the highest number only syncs.
TEST_P(EngineRollbackCrashTest, AKillInsideARollbackThatOnlySyncsLeavesEveryDocument) {
  const bool enableWAL = GetParam();
  TempDir base;
  fillRollbackBase(base.Path(), enableWAL);
  if (::testing::Test::HasFatalFailure()) return;
  {
    // Batches since the last sync: the rollback's sync has something to write.
    Krill krill(commitPointConfig(base.Path(), enableWAL));
    ASSERT_TRUE(krill.Open().IsOK());
    ASSERT_TRUE(krill.Rollback(0, kRolledBackTo, nullptr).IsOK());
    commitTen(krill, kRolledBackTo + 1);
    ASSERT_TRUE(krill.Sync().IsOK());
  }
  killAtEveryStateWrite(
      base.Path(), enableWAL,
      [](Krill& krill) {
        // Batches since the last sync, which the rollback's sync writes.
        std::unique_ptr<Krill::CommitBatch> batch;
        if (!krill.NewCommitBatch(0, batch, 1).IsOK()) return;
        const uint64_t first = kRolledBackTo + 11;
        for (uint64_t k = first; k < first + kRollbackBatch; ++k) {
          if (!batch->Set(keyOf(static_cast<int>(k)), metaOf(k), valueOf(k, kSeparatedValue)).IsOK()) return;
        }
        const uint64_t last = first + kRollbackBatch - 1;
        if (!batch->SetLocal(localKeyOf(last), valueOf(last, kSeparatedValue)).IsOK()) return;
        if (!krill.ExecuteCommitBatch(std::move(batch)).IsOK()) return;
        if (krill.Rollback(0, kRolledBackTo + 30, nullptr).IsOK()) kill(getpid(), SIGKILL);
      },
      [&](const std::string& dir, bool) {
        Krill krill(commitPointConfig(dir, enableWAL));
        Status s = krill.Open();
        ASSERT_TRUE(s.IsOK()) << s.String();
        uint64_t maxSeqno = 0;
        ASSERT_TRUE(krill.GetMaxSeqno(0, maxSeqno).IsOK());
        // The rollback's sync made the last batch durable in the log before any state.
        const uint64_t synced = kRolledBackTo + 10;
        ASSERT_TRUE(maxSeqno == synced || maxSeqno == synced + 10) << maxSeqno;
        if (enableWAL) {
          EXPECT_EQ(maxSeqno, synced + 10);
        }
        expectDocumentsUpTo(krill, maxSeqno);
      });
}

INSTANTIATE_TEST_SUITE_P(Log, EngineRollbackCrashTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "On" : "Off");
                         });

// ---- A kill inside a sync without the log --------------------------------------------------
//
// Without the log nothing but the trees' own states brings a kvstore together after a
// crash. A child replaces every document of a synced kvstore, round after round, and
// ends each round with a Sync, a forced sync cycle followed by a commit point, or a
// Sync, noting each completed call; it dies at its n-th state write. The reopened
// kvstore must read and scan as the state after some prefix of its batches, no shorter
// than the last completed call covered.
constexpr int kSyncRounds = 3;

void expectRoundState(Krill& krill, int round) {
  SCOPED_TRACE("round " + std::to_string(round));
  // Round r writes the documents 1 to 300 again, numbered 300 * r + k.
  const uint64_t offset = kRollbackHighest * static_cast<uint64_t>(round);
  Krill::FetchBuffer keyBuf, seqBuf;
  for (uint64_t k = 1; k <= kRollbackHighest; ++k) {
    Slice meta, value;
    bool present = false;
    Status s = krill.Get(0, keyOf(static_cast<int>(k)), keyBuf, seqBuf, meta, value, present);
    ASSERT_TRUE(s.IsOK()) << keyOf(static_cast<int>(k)) << ": " << s.String();
    ASSERT_TRUE(present) << keyOf(static_cast<int>(k));
    ASSERT_EQ(seqnoOf(meta), offset + k) << keyOf(static_cast<int>(k));
    ASSERT_EQ(value.ToString(), valueOf(offset + k, kSeparatedValue));
  }
  uint64_t ranged = 0;
  Status s = krill.GetRange(
      0, Slice(), Slice(),
      [&](Slice& key, Slice& meta, Slice& value) {
        EXPECT_EQ(key.ToString(), keyOf(static_cast<int>(seqnoOf(meta) - offset)));
        EXPECT_EQ(value.ToString(), valueOf(seqnoOf(meta), kSeparatedValue));
        ++ranged;
      },
      true, UINT64_MAX);
  ASSERT_TRUE(s.IsOK()) << s.String();
  EXPECT_EQ(ranged, kRollbackHighest);
  uint64_t scanned = 0;
  std::unique_ptr<Krill::SeqIterator> it = krill.NewSeqIterator(0);
  for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) {
    Slice key, meta, value;
    uint64_t at = 0;
    it->GetRecord(key, meta, value, at);
    ASSERT_EQ(at, offset + ++scanned);
  }
  ASSERT_TRUE(it->GetStatus().IsOK()) << it->GetStatus().String();
  EXPECT_EQ(scanned, kRollbackHighest);
  std::map<std::string, std::string> locals;
  s = krill.GetAllLocal(0, [&](Slice& key, Slice& value) { locals[key.ToString()] = value.ToString(); });
  ASSERT_TRUE(s.IsOK()) << s.String();
  ASSERT_EQ(locals.size(), kRollbackHighest / kRollbackBatch);
  for (uint64_t last = kRollbackBatch; last <= kRollbackHighest; last += kRollbackBatch) {
    EXPECT_EQ(locals[localKeyOf(last)], valueOf(offset + last, kSeparatedValue)) << localKeyOf(last);
  }
}

TEST(EngineSyncCrashTest, WithoutTheLogAKillInsideASyncReopensAtASyncedPrefix) {
  TempDir base;
  fillRollbackBase(base.Path(), false);
  if (::testing::Test::HasFatalFailure()) return;
  TempDir notes;
  const std::string completed = notes.File("completed");
  const int kills = killAtEveryStateWrite(
      base.Path(), false,
      [&](Krill& krill) {
        uint64_t seqno = kRollbackHighest;
        for (int round = 1; round <= kSyncRounds; ++round) {
          // Batches of whole rounds only: a round's documents and local documents.
          for (uint64_t k = 1; k <= kRollbackHighest; k += kRollbackBatch) {
            std::unique_ptr<Krill::CommitBatch> batch;
            if (!krill.NewCommitBatch(0, batch, 1).IsOK()) return;
            for (uint64_t i = k; i < k + kRollbackBatch; ++i) {
              if (!batch->Set(keyOf(static_cast<int>(i)), metaOf(seqno + i), valueOf(seqno + i, kSeparatedValue)).IsOK()) {
                return;
              }
            }
            const uint64_t last = k + kRollbackBatch - 1;
            if (!batch->SetLocal(localKeyOf(last), valueOf(seqno + last, kSeparatedValue)).IsOK()) return;
            if (!krill.ExecuteCommitBatch(std::move(batch)).IsOK()) return;
          }
          seqno += kRollbackHighest;
          Status s = round == 2 ? krill.SyncCommitBatches(true) : krill.Sync();
          if (s.IsOK() && round == 2) s = krill.NewPersistentSnapshot(0);
          if (!s.IsOK()) return;
          test::WriteRawFile(completed, std::to_string(round));
        }
        kill(getpid(), SIGKILL);
      },
      [&](const std::string& dir, bool) {
        int synced = 0;
        if (std::filesystem::exists(completed)) synced = std::stoi(test::ReadRawFile(completed));
        std::filesystem::remove(completed);
        SCOPED_TRACE("rounds completed " + std::to_string(synced));
        Krill krill(commitPointConfig(dir, false));
        Status s = krill.Open();
        ASSERT_TRUE(s.IsOK()) << s.String();
        uint64_t maxSeqno = 0;
        ASSERT_TRUE(krill.GetMaxSeqno(0, maxSeqno).IsOK());
        ASSERT_EQ(maxSeqno % kRollbackHighest, 0u) << maxSeqno;
        const int round = static_cast<int>(maxSeqno / kRollbackHighest) - 1;
        ASSERT_GE(round, synced);
        ASSERT_LE(round, kSyncRounds);
        expectRoundState(krill, round);
      });
  if (kills < 0) return;
  // Three trees' states per round at least.
  EXPECT_GE(kills, 3 * kSyncRounds);
}


// ---- A kill inside the first persist of a new kvstore, without the log ---------------------
//
// One batch (documents with values of 100 to 4,000 bytes and a local document) on a
// kvstore made by its first batch, or on a new revision of a synced one, then a Sync or
// a commit point; the child dies at its n-th state write, the trees' initial states
// included, or after an earlier writer died among them. The reopened kvstore is absent,
// empty or holds the whole batch, by key, by range, by sequence and in its local
// documents; and so after a Sync and another open.
constexpr uint64_t kFirstBatch = 40;
const std::string kFirstLocal = "first-local";

std::string firstValueOf(uint64_t seqno) { return valueOf(seqno, 100 + (seqno * 977) % 3900); }

struct FirstPersist {
  const char* name;
  bool newRevision;
  bool commitPoint;
  // When not 0: an earlier writer made the kvstore and died at this state write among
  // its initial states, leaving trees without one for the reopen to mend.
  int creationCut = 0;
};

void PrintTo(const FirstPersist& c, std::ostream* out) { *out << c.name; }

// The revision the kvstore must have, 0 when it may be absent; the batch is whole
// (`whole`) or missing.
void expectWholeFirstBatch(Krill& krill, uint32_t revision, bool& whole) {
  whole = false;
  if (!krill.KVStoreExists(0)) {
    // Only a new kvstore may be gone, its creation cut short.
    ASSERT_EQ(revision, 0u) << "kvstore 0 is missing";
    return;
  }
  if (revision != 0) {
    ASSERT_EQ(krill.GetKVStoreRevision(0), revision);
  }
  uint64_t maxSeqno = 0;
  ASSERT_TRUE(krill.GetMaxSeqno(0, maxSeqno).IsOK());
  ASSERT_TRUE(maxSeqno == 0 || maxSeqno == kFirstBatch) << maxSeqno;
  whole = maxSeqno == kFirstBatch;
  Krill::FetchBuffer keyBuf, seqBuf;
  // Keys the kvstore held before its new revision must not show either.
  for (uint64_t k = 1; k <= kRollbackHighest; ++k) {
    Slice meta, value;
    bool present = false;
    Status s = krill.Get(0, keyOf(static_cast<int>(k)), keyBuf, seqBuf, meta, value, present);
    ASSERT_TRUE(s.IsOK()) << keyOf(static_cast<int>(k)) << ": " << s.String();
    ASSERT_EQ(present, whole && k <= kFirstBatch) << keyOf(static_cast<int>(k));
    if (present) {
      ASSERT_EQ(seqnoOf(meta), k);
      ASSERT_EQ(value.ToString(), firstValueOf(k)) << keyOf(static_cast<int>(k));
    }
  }
  uint64_t ranged = 0;
  Status s = krill.GetRange(
      0, Slice(), Slice(),
      [&](Slice& key, Slice& meta, Slice& value) {
        EXPECT_EQ(key.ToString(), keyOf(static_cast<int>(seqnoOf(meta))));
        EXPECT_EQ(value.ToString(), firstValueOf(seqnoOf(meta)));
        ++ranged;
      },
      true, UINT64_MAX);
  ASSERT_TRUE(s.IsOK()) << s.String();
  ASSERT_EQ(ranged, whole ? kFirstBatch : 0);
  uint64_t scanned = 0;
  std::unique_ptr<Krill::SeqIterator> it = krill.NewSeqIterator(0);
  for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) {
    Slice key, meta, value;
    uint64_t at = 0;
    it->GetRecord(key, meta, value, at);
    ASSERT_EQ(at, ++scanned);
    ASSERT_EQ(value.ToString(), firstValueOf(at));
  }
  ASSERT_TRUE(it->GetStatus().IsOK()) << it->GetStatus().String();
  ASSERT_EQ(scanned, whole ? kFirstBatch : 0);
  std::map<std::string, std::string> locals;
  s = krill.GetAllLocal(0, [&](Slice& key, Slice& value) { locals[key.ToString()] = value.ToString(); });
  ASSERT_TRUE(s.IsOK()) << s.String();
  std::map<std::string, std::string> expectedLocals;
  if (whole) expectedLocals[kFirstLocal] = firstValueOf(kFirstBatch);
  ASSERT_EQ(locals, expectedLocals);
}

class EngineFirstPersistCrashTest : public ::testing::TestWithParam<FirstPersist> {};

TEST_P(EngineFirstPersistCrashTest, WithoutTheLogAKillInsideTheFirstPersistLeavesTheKVStoreWhole) {
  const FirstPersist c = GetParam();
  TempDir base;
  if (c.newRevision) {
    fillRollbackBase(base.Path(), false);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const uint32_t revision = c.newRevision ? 2 : 1;
  if (c.creationCut != 0) {
    ASSERT_TRUE(test::CrashAtTornWrite("/state.", c.creationCut, [&](const FileConstructorFunc& files) {
      Krill::Config config = commitPointConfig(base.Path(), false);
      config.FileConstructor = files;
      Krill krill(config);
      if (krill.Open().IsOK()) (void)krill.CreateKVStore(0, revision);
    }));
  }
  int whole = 0;
  const int kills = killAtEveryStateWrite(
      base.Path(), false,
      [&](Krill& krill) {
        if (c.newRevision) {
          if (!krill.DeleteKVStore(0, 1).IsOK()) return;
          if (!krill.CreateKVStore(0, revision).IsOK()) return;
        }
        std::unique_ptr<Krill::CommitBatch> batch;
        if (!krill.NewCommitBatch(0, batch, revision).IsOK()) return;
        for (uint64_t k = 1; k <= kFirstBatch; ++k) {
          if (!batch->Set(keyOf(static_cast<int>(k)), metaOf(k), firstValueOf(k)).IsOK()) return;
        }
        if (!batch->SetLocal(kFirstLocal, firstValueOf(kFirstBatch)).IsOK()) return;
        if (!krill.ExecuteCommitBatch(std::move(batch)).IsOK()) return;
        if (!(c.commitPoint ? krill.NewPersistentSnapshot(0) : krill.Sync()).IsOK()) return;
        kill(getpid(), SIGKILL);
      },
      [&](const std::string& dir, bool crashed) {
        for (int open = 0; open < 2; ++open) {
          SCOPED_TRACE(open == 0 ? "reopened" : "synced and reopened");
          Krill krill(commitPointConfig(dir, false));
          Status s = krill.Open();
          ASSERT_TRUE(s.IsOK()) << s.String();
          bool found = false;
          expectWholeFirstBatch(krill, c.newRevision ? revision : 0, found);
          if (::testing::Test::HasFailure()) return;
          if (open == 0 && found) ++whole;
          if (!crashed) {
            EXPECT_TRUE(found) << "the completed persist lost its batch";
          }
          ASSERT_TRUE(krill.Sync().IsOK());
        }
      });
  if (kills < 0) return;
  // The initial states still missing and the persist's three at least.
  EXPECT_GE(kills, c.creationCut != 0 ? 5 : 6);
  EXPECT_GE(whole, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineFirstPersistCrashTest,
                         ::testing::Values(FirstPersist{"NewKVStoreSync", false, false},
                                           FirstPersist{"NewKVStoreCommitPoint", false, true},
                                           FirstPersist{"NewRevisionSync", true, false},
                                           FirstPersist{"NewRevisionCommitPoint", true, true},
                                           FirstPersist{"HalfMadeKVStoreSync", false, false, 2}),
                         [](const ::testing::TestParamInfo<FirstPersist>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace krill
