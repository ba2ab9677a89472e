/*
 * Keeps one process-wide record of what each thread holds and what it waits for, shared by every
 * WaitForGraph, so that a wait that could never end is refused before it starts. Holds come from
 * AddHold entries and from each member graph's commit-lock and batch fields. Waits are pushed by
 * BeginWait and popped by EndWait, all under the record's one mutex. BeginWait first refuses a
 * thread that waits on its own hold, then runs stuckThreads, a fixed-point pass that keeps only
 * threads whose waits depend on other kept threads. If the caller is still kept, stuckChain finds
 * a shortest chain back to it and cycleStatus turns that chain into an Invalid status.
 */
#include "krill/wait_for.h"

#include <algorithm>
#include <cassert>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace krill {

namespace {

// kinds is a bit set of Held values; true when kind's bit is in it.
bool hasKind(unsigned kinds, Held kind) { return (kinds & static_cast<unsigned>(kind)) != 0; }

}  // namespace

// Shared by every graph of the process, so holds and waits of different instances and kvstores
// meet in one search.
class WaitForGraph::Record {
 public:
  std::mutex mutex;
  // Under mutex.
  std::unordered_multimap<const void*, HoldEntry> holds;
  // Each thread's open waits in the order they began; a thread has an entry only while it has at
  // least one wait.
  std::unordered_map<ThreadToken, std::vector<WaitEntry>> waits;
  // The graphs of the instances using the record, whose commit locks count as holds.
  std::vector<const WaitForGraph*> members;
};

WaitForGraph::Record& WaitForGraph::processRecord() {
  // Allocated once and never destroyed, so a graph destroyed during process exit still finds it.
  static auto* record = new Record();
  return *record;
}

WaitForGraph::WaitForGraph() : record(processRecord()) {
  std::lock_guard<std::mutex> guard(record.mutex);
  record.members.push_back(this);
}

// Unregisters the graph so holdersOf stops reading its commit fields; std::erase drops every
// occurrence of this pointer.
WaitForGraph::~WaitForGraph() {
  std::lock_guard<std::mutex> guard(record.mutex);
  std::erase(record.members, this);
}

void WaitForGraph::UseWorkers(std::shared_ptr<const Workers> poolWorkers) { workers = std::move(poolWorkers); }

std::mutex& WaitForGraph::mutex() const { return record.mutex; }

// Several entries may share one object, even with the same kind and thread; each RemoveHold takes
// out one of them.
void WaitForGraph::AddHold(const void* object, Held kind, const std::string* name, ThreadToken thread) {
  std::lock_guard<std::mutex> guard(record.mutex);
  record.holds.emplace(object, HoldEntry{kind, thread, name, nullptr});
}

// Removes only the first entry matching kind and thread; when nothing matches, nothing changes.
void WaitForGraph::RemoveHold(const void* object, Held kind, ThreadToken thread) {
  std::lock_guard<std::mutex> guard(record.mutex);
  auto [first, last] = record.holds.equal_range(object);
  for (auto it = first; it != last; ++it) {
    if (it->second.kind == kind && it->second.thread == thread) {
      record.holds.erase(it);
      return;
    }
  }
}

// Re-credits one matching hold to another thread in place; when nothing matches, nothing changes.
void WaitForGraph::MoveHold(const void* object, Held kind, ThreadToken from, ThreadToken to) {
  std::lock_guard<std::mutex> guard(record.mutex);
  auto [first, last] = record.holds.equal_range(object);
  for (auto it = first; it != last; ++it) {
    if (it->second.kind == kind && it->second.thread == from) {
      it->second.thread = to;
      return;
    }
  }
}

Status WaitForGraph::BeginWait(const char* operation, const void* object, unsigned kinds, bool othersOnly) {
  std::lock_guard<std::mutex> guard(record.mutex);
  return beginWaitLocked(operation, ThisThreadToken(), object, kinds, othersOnly);
}

void WaitForGraph::EndWait(const void* object, unsigned kinds) {
  std::lock_guard<std::mutex> guard(record.mutex);
  endWaitLocked(ThisThreadToken(), object, kinds);
}

// With othersOnly the own-hold check is skipped. The wait is recorded only when neither check
// refuses, so a refused wait leaves nothing for EndWait.
Status WaitForGraph::beginWaitLocked(const char* operation, ThreadToken self, const void* object, unsigned kinds,
                                     bool othersOnly) {
  // Carries this graph's compactor threads, so a Queued wait can end while one of them is not
  // stuck.
  const WaitEntry wait{object, kinds, workers.get()};
  if (!othersOnly) {
    std::vector<HoldEntry> holders;
    holdersOf(object, kinds, holders);
    for (const HoldEntry& holder : holders) {
      if (holder.thread == self) return cycleStatus(operation, self, {holder});
    }
  }
  // Only this new wait is judged for self, not the waits self already has recorded.
  const ThreadSet stuck = stuckThreads(self, wait);
  if (stuck.contains(self)) return cycleStatus(operation, self, stuckChain(self, wait, stuck));
  record.waits[self].push_back(wait);
  return Status();
}

// Removes the newest wait with the same object and kinds; none found is harmless. Dropping an
// empty entry keeps a thread that waits for nothing out of stuckThreads' starting set.
void WaitForGraph::endWaitLocked(ThreadToken self, const void* object, unsigned kinds) {
  auto entry = record.waits.find(self);
  if (entry == record.waits.end()) return;
  std::vector<WaitEntry>& own = entry->second;
  // The newest first: nested waits end before the ones around them.
  for (auto it = own.rbegin(); it != own.rend(); ++it) {
    if (it->object == object && it->kinds == kinds) {
      own.erase(std::next(it).base());
      break;
    }
  }
  if (own.empty()) record.waits.erase(entry);
}

// Only graphs with commitHeld set contribute commit-lock and batch holds, both credited to
// commitHolder; the recorded holds of matching kinds follow.
void WaitForGraph::holdersOf(const void* object, unsigned kinds, std::vector<HoldEntry>& out) const {
  for (const WaitForGraph* member : record.members) {
    if (!member->commitHeld) continue;
    // A graph's commit lock is named by the address of its commitHeld field.
    if (object == &member->commitHeld && hasKind(kinds, Held::CommitLock)) {
      out.push_back(HoldEntry{Held::CommitLock, member->commitHolder, nullptr, member->commitOperation});
    }
    if (object == member->batchKVStore && hasKind(kinds, Held::Batch)) {
      out.push_back(HoldEntry{Held::Batch, member->commitHolder, member->batchName, nullptr});
    }
  }
  auto [first, last] = record.holds.equal_range(object);
  for (auto it = first; it != last; ++it) {
    if (hasKind(kinds, it->second.kind)) out.push_back(it->second);
  }
}

// Holders equal to the waiter are skipped, since BeginWait refuses those separately. Example for
// Queued with workers {5,6}: stuck {5,6,9} leaves no free worker, so the wait cannot end; with
// stuck {5,9}, worker 6 is free and it can.
bool WaitForGraph::canEnd(ThreadToken waiter, const WaitEntry& wait, const ThreadSet& stuck) const {
  std::vector<HoldEntry> holders;
  holdersOf(wait.object, wait.kinds, holders);
  for (const HoldEntry& holder : holders) {
    if (holder.thread != waiter && stuck.contains(holder.thread)) return false;
  }
  if (hasKind(wait.kinds, Held::Queued) && wait.workers != nullptr && !wait.workers->empty()) {
    // The waiter, when it is a worker, is stuck itself.
    return std::any_of(wait.workers->begin(), wait.workers->end(),
                       [&](ThreadToken worker) { return !stuck.contains(worker); });
  }
  return true;
}

WaitForGraph::ThreadSet WaitForGraph::stuckThreads(ThreadToken self, const WaitEntry& wait) const {
  // Start from every waiting thread and take out each that can move on, until none
  // more can: what is left waits, directly or through others, on what never moves.
  // Threads that wait for nothing always move on.
  ThreadSet stuck{self};
  for (const auto& entry : record.waits) stuck.insert(entry.first);
  // Passes repeat because freeing one thread may free those waiting on it. Example: self 1 waits
  // on a hold of 2, and 2 waits on a hold of 3. If 3 waits on a hold of 1, nothing ever frees. If
  // 3 instead waits on 4, which waits for nothing, then 3, 2 and 1 are freed in turn.
  for (bool moved = true; moved;) {
    moved = false;
    for (auto it = stuck.begin(); it != stuck.end();) {
      const ThreadToken thread = *it;
      bool free;
      if (thread == self) {
        free = canEnd(self, wait, stuck);
      } else {
        // Another thread moves on only when every one of its recorded waits can end.
        const std::vector<WaitEntry>& own = record.waits.at(thread);
        free = std::all_of(own.begin(), own.end(), [&](const WaitEntry& w) { return canEnd(thread, w, stuck); });
      }
      if (free) {
        it = stuck.erase(it);
        moved = true;
      } else {
        ++it;
      }
    }
  }
  return stuck;
}

std::vector<WaitForGraph::HoldEntry> WaitForGraph::stuckChain(ThreadToken self, const WaitEntry& wait,
                                                              const ThreadSet& stuck) const {
  // Breadth first through the stuck threads, so that the chain named is a shortest one.
  struct Step {
    // parent indexes steps, so the chain is read back from the step that reached self.
    HoldEntry link;  // the hold (or the queued work) that reached link.thread
    size_t parent;
  };
  constexpr size_t kRoot = static_cast<size_t>(-1);
  std::vector<Step> steps;
  std::deque<size_t> frontier;
  ThreadSet reached;
  std::optional<size_t> found;
  // Enters the stuck holders of `w` of `waiter`; true once `self` is reached.
  auto expand = [&](ThreadToken waiter, const WaitEntry& w, size_t parent) {
    std::vector<HoldEntry> links;
    holdersOf(w.object, w.kinds, links);
    // Drops the waiter's own holds and holds of free threads; self is kept even outside stuck, so
    // the search can close the loop.
    std::erase_if(links, [&](const HoldEntry& h) {
      return h.thread == waiter || (h.thread != self && !stuck.contains(h.thread));
    });
    // Queued work that cannot end links to each worker; a worker that is the waiter is skipped
    // unless it is self.
    if (hasKind(w.kinds, Held::Queued) &&
        !canEnd(waiter, WaitEntry{w.object, static_cast<unsigned>(Held::Queued), w.workers}, stuck)) {
      for (ThreadToken worker : *w.workers) {
        if (worker != waiter || worker == self) {
          links.push_back(HoldEntry{Held::Queued, worker, nullptr, nullptr, w.workers->size()});
        }
      }
    }
    for (const HoldEntry& link : links) {
      steps.push_back(Step{link, parent});
      if (link.thread == self) {
        found = steps.size() - 1;
        return true;
      }
      // A thread is expanded once; reaching it again adds a step but queues nothing.
      if (reached.insert(link.thread).second) frontier.push_back(steps.size() - 1);
    }
    return false;
  };
  bool done = expand(self, wait, kRoot);
  while (!done && !frontier.empty()) {
    const size_t at = frontier.front();
    frontier.pop_front();
    const ThreadToken thread = steps[at].link.thread;
    // Only this thread's waits that cannot end are followed.
    for (const WaitEntry& w : record.waits.at(thread)) {
      if (!canEnd(thread, w, stuck) && (done = expand(thread, w, at))) break;
    }
  }
  std::vector<HoldEntry> chain;
  if (found) {
    for (size_t at = *found; at != kRoot; at = steps[at].parent) chain.push_back(steps[at].link);
    std::reverse(chain.begin(), chain.end());
  } else if (!steps.empty()) {
    chain.push_back(steps.front().link);
  }
  return chain;
}

namespace {

// A null name reads "a kvstore"; operation matters only for the commit lock.
std::string describe(Held kind, const std::string* name, const char* operation) {
  const std::string kvstore = name ? *name : std::string("a kvstore");
  switch (kind) {
    case Held::CommitLock:
      return operation ? std::string("the commit lock (held for ") + operation + ")"
                       : std::string("the commit lock (held by an open batch)");
    case Held::Batch:
      return "the open batch on " + kvstore;
    case Held::Iterator:
      return "a SeqIterator of " + kvstore;
    case Held::Scan:
      return "a GetRange or GetAllLocal scan of " + kvstore + " (in its callback)";
    case Held::Rollback:
      return "a Krill::Rollback of " + kvstore + " (in its RollbackCallback)";
    case Held::Compaction:
      return "a compaction of " + kvstore + " (CompactKVStore or its CompactionCallback)";
    case Held::Purge:
      return "a purge pass of " + kvstore + " (in its done callback)";
    case Held::Queued:
      return "background work queued for the compaction workers, of which none is free";
    case Held::Deletion:
      return "the Krill::DeleteKVStore of " + kvstore + " (closing its trees)";
  }
  // Reached only for a Held value outside the cases above.
  return "a hold of " + kvstore;
}

}  // namespace

// Example: an open batch on s held by thread 7, which waits on this thread's commit lock taken for
// op, reads "… it waits for the open batch on s held by thread 7, which waits for the commit lock
// (held for op), held by this thread; end what this thread holds, then call again".
Status WaitForGraph::cycleStatus(const char* operation, ThreadToken self, const std::vector<HoldEntry>& chain) const {
  std::string text = std::string(operation) + " would wait for ever, so it is refused: it waits for ";
  for (size_t i = 0; i < chain.size(); ++i) {
    const HoldEntry& link = chain[i];
    if (i > 0) text += ", which waits for ";
    text += describe(link.kind, link.name, link.operation);
    if (link.kind == Held::Queued) {
      const std::string of = " is one of its pool's " + std::to_string(link.poolWorkers) + ")";
      text += link.thread == self ? " (this thread" + of : " (thread " + std::to_string(link.thread) + of;
    } else {
      text += link.thread == self ? ", held by this thread" : " held by thread " + std::to_string(link.thread);
    }
  }
  // Stuck behind threads that wait for ever among themselves.
  if (chain.empty() || chain.back().thread != self) text += ", which waits for ever";
  text += "; end what this thread holds, then call again";
  return Status(Status::Invalid, text);
}

}  // namespace krill
