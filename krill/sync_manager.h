#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace krill {

// Orders a kvstore's key-index states after the sequence-delta writes they depend on.
//
// A key-index state that no longer lists a superseded document version must not become
// durable before the delta that retires that version's sequence-index record is durable
// too. Each delta-buffer flush is a token, issued in order; the sequence index brackets
// each of its state writes with BeginSync/CompleteSync, which turns the leading run of
// flushed tokens into one synced mark; a key-index state made while token T was the last
// issued waits (GetSyncable) until every token up to T has been synced that way.
//
// Token life: BeginFlush (Created) -> CompleteFlush (Flushed) -> BeginSync takes it out
// of FlushQueue, the run's last token enters SyncQueue (SyncRequested) -> CompleteSync
// (Synced) -> popped, maxSyncedToken advanced. A Created token blocks every later one,
// so tokens are synced strictly in issue order.
//
// A flush whose delta write failed is reported with FailFlush: its token stays Created,
// so neither the sequence index's sync mark nor any key-index state passes it, until a
// later write of the same entries completes it with CompleteFlush.
//
// Contract for callers: every BeginFlush ends in CompleteFlush or FailFlush, and every
// BeginSync in CompleteSync (also after a failed state write). Reset relies on it.
//
// Thread-safety: every operation may be called from any thread; each runs whole under
// one mutex, which is the innermost engine lock: nothing outside is called while it is
// held. Must be owned by a std::shared_ptr (the readiness test keeps the manager alive).
class SyncManager : public std::enable_shared_from_this<SyncManager> {
 public:
  enum tokenState : uint8_t {
    Created = 0,
    Flushed = 1,
    SyncRequested = 2,
    Synced = 3,
  };

  // "Created", "Flushed", "SyncRequested", "Synced"; any other value gives "".
  static std::string stringify(tokenState state);

  SyncManager() = default;
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // Issues the next token (the first is 1) as Created.
  int64_t BeginFlush();

  // The token's entries are written. It must be Created or absent from FlushQueue (an
  // absent token is entered as Flushed); a Flushed one throws std::runtime_error
  // "SyncManager: Token already created. " followed by String().
  void CompleteFlush(int64_t token);

  // The token's entries could not be written and are kept for a later write; the token
  // stays Created (and keeps blocking later tokens) until CompleteFlush. Only a Created
  // token may fail (again); otherwise throws std::runtime_error
  // "SyncManager: Cannot fail a token that is not being flushed. " followed by String().
  void FailFlush(int64_t token);

  // Takes the leading run of Flushed tokens; returns the run's last token, now
  // SyncRequested, or -1 when the run is empty.
  int64_t BeginSync();

  // The state write bracketed by BeginSync has been attempted. -1 does nothing; any
  // token not SyncRequested throws std::runtime_error "SyncManager: Cannot Sync a token
  // without Sync being requested first. " followed by String().
  void CompleteSync(int64_t token);

  // Readiness test of a key-index state made now: true once every token issued so far
  // has been synced.
  std::function<bool()> GetSyncable();

  // Entries in both queues.
  size_t Size();

  // Returns the manager to its initial state (tokens restart at 1). Waits first until
  // no token is in flight (Created and not failed, or SyncRequested), so a completion of
  // a token issued before the reset never lands on the new numbering. Failed tokens are
  // dropped: the caller discards the entries they stood for.
  // REQUIRES: the caller holds no lock that a flush or state write needs to finish.
  void Reset();

  // "flushToken:<n> maxSyncedToken:<n>\nFlushQueue:[seqno:<t>| tokenState:<s>]...
  // \nSyncQueue:[seqno:<t>| tokenState:<s>]..." with entries in token order.
  std::string String();

 private:
  // REQUIRES: mutex held. The one state machine behind the four token operations;
  // `token` is ignored for Created and SyncRequested. Throws std::runtime_error
  // "SyncManager: Unrecognised token" for a state above Synced.
  int64_t process(tokenState state, int64_t token);
  // REQUIRES: mutex held. Pops the leading run of Synced entries of SyncQueue.
  void computeMaxSyncedToken();
  // REQUIRES: mutex held.
  std::string stringLocked() const;
  size_t inFlightLocked() const;

  // Guards everything below; idle is signalled whenever a token leaves flight.
  std::mutex mutex;
  std::condition_variable idle;
  std::map<int64_t, tokenState> FlushQueue;
  int64_t flushToken = 0;
  std::map<int64_t, tokenState> SyncQueue;
  int64_t maxSyncedToken = 0;
  // Created tokens whose write failed; a subset of FlushQueue's keys.
  std::set<int64_t> failedTokens;
};

}  // namespace krill
