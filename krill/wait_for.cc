#include "krill/wait_for.h"

#include <algorithm>
#include <string>

namespace krill {

namespace {

bool hasKind(unsigned kinds, Held kind) { return (kinds & static_cast<unsigned>(kind)) != 0; }

}  // namespace

void WaitForGraph::AddHold(const void* object, Held kind, const std::string* name, ThreadToken thread) {
  std::lock_guard<std::mutex> guard(mutex);
  holds.emplace(object, HoldEntry{kind, thread, name, nullptr});
}

void WaitForGraph::RemoveHold(const void* object, Held kind, ThreadToken thread) {
  std::lock_guard<std::mutex> guard(mutex);
  auto [first, last] = holds.equal_range(object);
  for (auto it = first; it != last; ++it) {
    if (it->second.kind == kind && it->second.thread == thread) {
      holds.erase(it);
      return;
    }
  }
}

void WaitForGraph::MoveHold(const void* object, Held kind, ThreadToken from, ThreadToken to) {
  std::lock_guard<std::mutex> guard(mutex);
  auto [first, last] = holds.equal_range(object);
  for (auto it = first; it != last; ++it) {
    if (it->second.kind == kind && it->second.thread == from) {
      it->second.thread = to;
      return;
    }
  }
}

Status WaitForGraph::BeginWait(const char* operation, const void* object, unsigned kinds) {
  std::lock_guard<std::mutex> guard(mutex);
  return beginWaitLocked(operation, ThisThreadToken(), object, kinds);
}

void WaitForGraph::EndWait(const void* object, unsigned kinds) {
  std::lock_guard<std::mutex> guard(mutex);
  endWaitLocked(ThisThreadToken(), object, kinds);
}

Status WaitForGraph::beginWaitLocked(const char* operation, ThreadToken self, const void* object, unsigned kinds) {
  std::vector<HoldEntry> chain;
  std::unordered_set<ThreadToken> seen;
  if (findCycle(self, object, kinds, chain, seen)) return cycleStatus(operation, self, chain);
  waits[self].push_back(WaitEntry{object, kinds});
  return Status();
}

void WaitForGraph::endWaitLocked(ThreadToken self, const void* object, unsigned kinds) {
  auto entry = waits.find(self);
  if (entry == waits.end()) return;
  std::vector<WaitEntry>& own = entry->second;
  // The newest first: nested waits end before the ones around them.
  for (auto it = own.rbegin(); it != own.rend(); ++it) {
    if (it->object == object && it->kinds == kinds) {
      own.erase(std::next(it).base());
      break;
    }
  }
  if (own.empty()) waits.erase(entry);
}

void WaitForGraph::holdersOf(const void* object, unsigned kinds, std::vector<HoldEntry>& out) const {
  if (commitHeld) {
    if (object == &commitHeld && hasKind(kinds, Held::CommitLock)) {
      out.push_back(HoldEntry{Held::CommitLock, commitHolder, nullptr, commitOperation});
    }
    if (object == batchKVStore && hasKind(kinds, Held::Batch)) {
      out.push_back(HoldEntry{Held::Batch, commitHolder, batchName, nullptr});
    }
  }
  auto [first, last] = holds.equal_range(object);
  for (auto it = first; it != last; ++it) {
    if (hasKind(kinds, it->second.kind)) out.push_back(it->second);
  }
}

bool WaitForGraph::findCycle(ThreadToken self, const void* object, unsigned kinds, std::vector<HoldEntry>& chain,
                             std::unordered_set<ThreadToken>& seen) const {
  std::vector<HoldEntry> holders;
  holdersOf(object, kinds, holders);
  for (const HoldEntry& holder : holders) {
    chain.push_back(holder);
    if (holder.thread == self) return true;
    if (seen.insert(holder.thread).second) {
      if (auto waiting = waits.find(holder.thread); waiting != waits.end()) {
        for (const WaitEntry& wait : waiting->second) {
          if (findCycle(self, wait.object, wait.kinds, chain, seen)) return true;
        }
      }
    }
    chain.pop_back();
  }
  return false;
}

namespace {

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
  }
  return "a hold of " + kvstore;
}

}  // namespace

Status WaitForGraph::cycleStatus(const char* operation, ThreadToken self, const std::vector<HoldEntry>& chain) const {
  std::string text = std::string(operation) + " would wait for ever, so it is refused: it waits for ";
  for (size_t i = 0; i < chain.size(); ++i) {
    const HoldEntry& link = chain[i];
    if (i > 0) text += ", which waits for ";
    text += describe(link.kind, link.name, link.operation);
    text += link.thread == self ? ", held by this thread" : " held by thread " + std::to_string(link.thread);
  }
  text += "; end what this thread holds, then call again";
  return Status(Status::Invalid, text);
}

}  // namespace krill
