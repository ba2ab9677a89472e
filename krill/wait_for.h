#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libkrill/status.h"

namespace krill {

// A number naming the calling thread that no other thread of the process is ever given.
// std::thread::id is handed to the next thread once one ends, which would let a new
// thread inherit the holds of an ended one.
using ThreadToken = uint64_t;

inline ThreadToken ThisThreadToken() {
  static std::atomic<ThreadToken> next{1};
  thread_local const ThreadToken token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

// What a thread may hold that another thread's call waits for. Each but the commit
// lock is held on one kvstore.
enum class Held : unsigned {
  CommitLock = 1u << 0,  // for an open batch or for a writer operation's length
  Batch = 1u << 1,       // the open batch, on its kvstore
  Iterator = 1u << 2,    // a SeqIterator
  Scan = 1u << 3,        // a GetRange or GetAllLocal scan, whose callback may call back
  Rollback = 1u << 4,    // a rollback in progress, whose callback may call back
  Compaction = 1u << 5,  // a compaction whose host callback may call back, or CompactKVStore
  Purge = 1u << 6,       // a purge pass's `done` callback running
  // The kvstore's background work queued for the compaction workers (its compactions
  // and purge steps). No thread holds it: it runs once any one worker is free, so a
  // wait for it never ends only when every worker is stuck.
  Queued = 1u << 7,
  // A DeleteKVStore closing the revision's trees, held from the moment the revision is
  // taken out of use until its entry among the pending deletions goes; entered under
  // that entry's address, which a deletion of a newer revision waits on.
  Deletion = 1u << 8,
};

constexpr unsigned operator|(Held a, Held b) { return static_cast<unsigned>(a) | static_cast<unsigned>(b); }
constexpr unsigned operator|(unsigned a, Held b) { return a | static_cast<unsigned>(b); }

// Everything a kvstore's holders may be: what DeleteKVStore waits for (its trees' close
// waits for their queued work too).
constexpr unsigned kAnyKVStoreHold = Held::Batch | Held::Iterator | Held::Scan | Held::Rollback | Held::Compaction |
                                     Held::Purge | Held::Queued;

// The instance's record of who holds what and who waits for what, so that no thread
// ever starts a wait that would never end: every blocking wait of a host call is
// entered here first, and the check and the entry are one step under one mutex. A
// deadlock can only form when a thread starts to wait (a running thread waits for
// nothing), so the thread whose wait would close it is the one refused, and all others
// go on. The check follows waits through any number of threads, and costs nothing
// while no wait happens.
//
// Most waits are for every holder of something to let go. Work queued for the
// compaction workers (Held::Queued) is different: it needs any one worker to be free.
// So the check asks which threads could never move on if this thread waited: a thread
// is stuck when one of its waits is for a holder that is stuck, or for queued work
// while every worker is stuck (or is that thread). The calling thread is refused when
// it would be stuck itself. A worker that runs a host callback (a CompactionCallback,
// a purge's done) and waits for queued work is therefore refused when no other worker
// could ever take that work. The check takes queued work to exist; a caller that can
// make sure a kvstore has none (krill/kvstore_wait.h) waits without Held::Queued.
//
// The workers of a thread pool run the work of every instance that shares it, and a
// worker stuck in one instance's callback is free for none. A callback of one instance
// may also call another instance, on another pool, and wait there. So every instance
// of the process enters its holds and waits in one record (the process's, made on
// first use and never destroyed, beside the pool registry), which judges them
// together; a wait for queued work names the pool whose workers can run it. Each
// instance keeps its own commit lock, whose state lives here under the record's mutex.
//
// A thread may have several waits entered at once: a rollback enters its wait for the
// kvstore's iterators before it calls the host back, since it is bound to wait for
// them once the callback returns. A thread's own holds never count against its own
// earlier waits: it lets them go before it comes to wait there.
//
// Holds name their kvstore by a pointer to its prefix, which lives while the hold does.
//
// Thread-safety: thread-safe. CommitLock shares the mutex (krill/commit_lock.h), and
// so does every instance of the process; nothing else is locked under it.
class WaitForGraph {
 public:
  // The holds and waits of every instance of the process.
  class Record;
  // The threads of one pool's compaction workers, which run its queued background work.
  using Workers = std::vector<ThreadToken>;

  // Enters the instance in the process's record, with no compaction workers yet: a
  // wait for queued work is taken to end.
  WaitForGraph();
  ~WaitForGraph();
  WaitForGraph(const WaitForGraph&) = delete;
  WaitForGraph& operator=(const WaitForGraph&) = delete;

  // The instance's queued work runs on `workers` from now on (the pool it joined).
  // REQUIRES: no other thread using this object (the instance's Open).
  void UseWorkers(std::shared_ptr<const Workers> workers);

  // Enters the calling thread's hold of `kind` on `object` (a kvstore).
  void AddHold(const void* object, Held kind, const std::string* name, ThreadToken thread = ThisThreadToken());
  // Takes out one such hold; none left is harmless.
  void RemoveHold(const void* object, Held kind, ThreadToken thread);
  // The hold is now `to`'s: an iterator handed to another thread.
  void MoveHold(const void* object, Held kind, ThreadToken from, ThreadToken to);

  // Enters a wait of the calling thread for the holders of `object` of the given kinds
  // (and, with Held::Queued, for a free compaction worker), unless one of them is this
  // thread or the wait would never end (see the class comment): then Invalid, naming
  // `operation`, the chain of holds and their threads, and nothing is entered. With
  // `othersOnly` the calling thread's own holds are not waited for: a compaction run
  // from inside another of this thread waits only for other threads' compactions.
  Status BeginWait(const char* operation, const void* object, unsigned kinds, bool othersOnly = false);
  // Takes out one wait entered by BeginWait.
  void EndWait(const void* object, unsigned kinds);

 private:
  friend class CommitLock;

  struct HoldEntry {
    Held kind;
    ThreadToken thread;
    const std::string* name;  // the kvstore's prefix; null for the commit lock
    const char* operation;    // the commit lock's writer operation; null for a batch
    size_t poolWorkers = 0;   // a link of queued work: how many workers its pool has
  };
  struct WaitEntry {
    const void* object;
    unsigned kinds;
    // With Held::Queued: the compaction workers of the waiting instance's pool (null:
    // none), alive while the wait is, since the instance holds its pool.
    const Workers* workers;
  };

  using ThreadSet = std::unordered_set<ThreadToken>;

  // The process's record, made on first use and never destroyed: instances released
  // during the process's exit still find it.
  static Record& processRecord();
  // The mutex of the record.
  std::mutex& mutex() const;

  // The holds of `object` of `kinds` now (Held::Queued has none). REQUIRES: mutex.
  void holdersOf(const void* object, unsigned kinds, std::vector<HoldEntry>& out) const;
  // Whether `wait` of `waiter` can end while the threads of `stuck` never move on: no
  // holder but the waiter is stuck, and for queued work some worker is not.
  // REQUIRES: mutex.
  bool canEnd(ThreadToken waiter, const WaitEntry& wait, const ThreadSet& stuck) const;
  // The threads that could never move on if `self` waited for `wait` (and for none of
  // its earlier waits): of the waiting threads, all but those that can move on, until
  // none more can. REQUIRES: mutex.
  ThreadSet stuckThreads(ThreadToken self, const WaitEntry& wait) const;
  // A chain of holds from `wait` of `self` through stuck threads back to `self`, or as
  // far as it goes. REQUIRES: mutex.
  std::vector<HoldEntry> stuckChain(ThreadToken self, const WaitEntry& wait, const ThreadSet& stuck) const;
  // REQUIRES: mutex.
  Status cycleStatus(const char* operation, ThreadToken self, const std::vector<HoldEntry>& chain) const;
  // Enters the wait, or refuses it. REQUIRES: mutex.
  Status beginWaitLocked(const char* operation, ThreadToken self, const void* object, unsigned kinds,
                         bool othersOnly = false);
  // REQUIRES: mutex.
  void endWaitLocked(ThreadToken self, const void* object, unsigned kinds);

  Record& record;
  // Set only by UseWorkers, before other threads use this object.
  std::shared_ptr<const Workers> workers;

  // This instance's commit lock, kept apart from the record's holds so that the
  // uncontended path of a batch allocates nothing: the lock's state lives here, under
  // the record's mutex.
  bool commitHeld = false;
  ThreadToken commitHolder = 0;
  const char* commitOperation = nullptr;
  // The open batch's kvstore while the lock is held for a batch.
  const void* batchKVStore = nullptr;
  const std::string* batchName = nullptr;
};

// One hold of the calling thread for the life of this object.
class ScopedHold {
 public:
  ScopedHold(WaitForGraph& graph, const void* object, Held kind, const std::string* name)
      : graph(graph), object(object), kind(kind), thread(ThisThreadToken()) {
    graph.AddHold(object, kind, name, thread);
  }
  ~ScopedHold() { graph.RemoveHold(object, kind, thread); }
  ScopedHold(const ScopedHold&) = delete;
  ScopedHold& operator=(const ScopedHold&) = delete;

 private:
  WaitForGraph& graph;
  const void* object;
  const Held kind;
  const ThreadToken thread;
};

// One entered wait of the calling thread, taken out when this object ends. Check
// `status` first: a refused wait entered nothing.
class ScopedWait {
 public:
  ScopedWait(WaitForGraph& graph, const char* operation, const void* object, unsigned kinds, bool othersOnly = false)
      : graph(graph), object(object), kinds(kinds), status(graph.BeginWait(operation, object, kinds, othersOnly)) {}
  ~ScopedWait() { End(); }
  ScopedWait(const ScopedWait&) = delete;
  ScopedWait& operator=(const ScopedWait&) = delete;

  // Ends the wait early; later calls do nothing.
  void End() {
    if (status.IsOK() && !ended) graph.EndWait(object, kinds);
    ended = true;
  }

 private:
  WaitForGraph& graph;
  const void* object;
  const unsigned kinds;
  bool ended = false;

 public:
  const Status status;
};

}  // namespace krill
