#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libkrill/file.h"
#include "libkrill/status.h"
#include "libkrill/wal_offset.h"
#include "lsm/comparator.h"
#include "lsm/table.h"
#include "lsm/tree_snapshot.h"
#include "util/open_leftovers.h"

namespace krill {

// The tree's read view (built with the tree's reads); a persistent snapshot caches one.
class Snapshot;

enum class TreeStateType : uint8_t {
  // A checkpoint that the next state supersedes.
  Regular = 0,
  // Kept as a commit point, up to the manager's capacity.
  PersistentSnapshot = 1,
};

// What names the commit a state covers across the trees of one owner: the owner
// records the same commit metadata and log offset in each of its trees when it syncs
// them, so states of different trees with one identity hold the same commit.
struct StateIdentity {
  std::string meta;
  WALOffset walOffset;
  friend bool operator==(const StateIdentity&, const StateIdentity&) = default;
};

// Turns a table id listed in a state file into the open table; reports failure by
// exception.
using TableLoader = std::function<std::shared_ptr<Table>(uint64_t tableID)>;

// One version of a tree's durable shape: which tables make up each level, the highest
// sequence number they hold, the engine's commit metadata and log offset that go with
// them, and the table ids queued for purging. Written whole as "state.<generation>"
// in the tree directory (format in persistent_state.cc).
//
// `tables` indexes the tables the snapshot lists (id -> level, table); the four table
// operations keep it in step with the snapshot they edit.
//
// Thread safety: none of its own. The tree's current state changes only under the tree
// mutex; a state handed to the manager is not changed afterwards. A copy shares the
// TreeSnapshot and the tables with its source.
class TreeState {
 public:
  TreeState(std::string path, FileConstructorFunc fileConstructor);
  TreeState(const TreeState&) = default;
  TreeState& operator=(const TreeState&) = default;

  // The same commit point: same maxSn, meta and log offset, whatever the tables,
  // generation or type.
  bool operator==(const TreeState& other) const;

  // The JSON text of the state file, without its trailer.
  std::string Encode() const;
  // Fills every stored member and a new snapshot of as many levels as the text lists.
  // Throws std::logic_error for text that does not parse or a version other than 0,
  // the JSON library's exception for a missing key or a value of the wrong type, and
  // whatever the loader throws.
  void Decode(const std::string& text, const TableLoader& loader, const Comparator& comparator);

  StateIdentity Identity() const { return StateIdentity{meta, walOffset}; }

  std::string GetPath() const;
  // Writes the file of `generation`; Exists "<path> : State file exists" when it is
  // already there (a state file is never overwritten).
  Status Write() const;
  // Sets `generation` and loads its file; a failed read (missing file, bad checksum) is
  // returned unchanged, and Decode's exceptions pass through.
  Status Read(uint64_t generation, const TableLoader& loader, const Comparator& comparator);

  // Edit `snapshot` (a private clone about to become this state's) and the index
  // together. The snapshot changes first, so when it refuses with an exception the
  // index still describes the snapshot in force.
  void AddTable(const std::shared_ptr<TreeSnapshot>& snapshot, const std::shared_ptr<Table>& table);
  void InsertTables(const std::shared_ptr<TreeSnapshot>& snapshot, int level, const TableList& tables);
  void RemoveTables(const std::shared_ptr<TreeSnapshot>& snapshot, int level, const TableList& tables);
  void ReplaceTables(const std::shared_ptr<TreeSnapshot>& snapshot, int level, const TableList& oldTables,
                     const TableList& newTables);

  TreeStateType type = TreeStateType::Regular;
  // The number in the file name; not stored inside the file.
  uint64_t generation = 0;
  // Equal to generation, except in a state written by a rollback: the generation rolled
  // back to.
  uint64_t parent = 0;
  WALOffset walOffset;
  int64_t maxSn = 0;
  std::shared_ptr<TreeSnapshot> snapshot;
  std::string meta;
  std::vector<uint64_t> purgeTables;
  std::map<uint64_t, std::pair<int, std::shared_ptr<Table>>> tables;
  // The tree directory.
  std::string path;
  FileConstructorFunc fileConstructor;
};

// One entry of a persistent-snapshot manager's queues: a state, its readiness test while
// it waits in the pending queue, and the read view made from it on first use.
//
// Thread safety: an entry is used by one thread at a time; the manager hands out copies.
class PersistentSnapshot {
 public:
  using ReadyCheck = std::function<bool()>;

  PersistentSnapshot() = default;
  PersistentSnapshot(std::shared_ptr<TreeState> state, ReadyCheck readyCheck);

  const std::shared_ptr<TreeState>& getState() const { return state; }
  uint64_t getGeneration() const { return state->generation; }

  WALOffset GetWALOffset() const { return state->walOffset; }
  std::string GetMeta() const { return state->meta; }
  // Sum of the level sizes of the state's picture, levels 0 to its height.
  uint64_t GetSize() const;
  // The read view of the state (sequence number maxSn, the state's picture, no chain
  // link), made on the first call and cached in this entry (not in earlier copies).
  // Defined beside the tree's Snapshot, which it builds.
  std::shared_ptr<Snapshot> GetSnapshot();
  // -1, 0 or 1 by log offset, segment id first. Equal offsets with different meta throw
  // std::logic_error "Invalid Compare: Same WALOffset different Metadata".
  int Compare(const PersistentSnapshot& other) const;
  // The states are the same commit point (TreeState::operator==).
  bool operator==(const PersistentSnapshot& other) const { return *state == *other.state; }
  // Removes the entry's state file; a missing file is no error.
  void deleteFile() const;

  std::shared_ptr<TreeState> state;
  std::shared_ptr<Snapshot> snapshot;
  // Set for entries of the pending queue, empty for persisted ones.
  ReadyCheck readyCheck;
};

enum class QueueType : uint8_t {
  Persisted = 0,
  Pending = 1,
};

// Holds a tree's written states (the persisted queue, oldest first) and the states
// waiting for their readiness test before being written (the pending queue, oldest
// first), and applies the rules by which states are queued, written, superseded and
// evicted. In each queue a Regular entry can only be the last; generations grow along
// each queue and pending ones lie above persisted ones; with a capacity of at least 1
// the persisted queue holds at most that many PersistentSnapshot entries plus one
// trailing Regular entry (capacity 0: no cap). A superseding state's file is always
// written before the superseded file is removed.
//
// Kept identities (Keep, Release): an owner whose trees must be reopened at one commit
// they all hold keeps that commit's identity in each tree until all of them hold a
// newer one. A persisted state of a kept identity that the queue rules drop is retained
// instead, file and tables, unless the state replacing it has the same identity; it
// goes when its identity is released, or when a rollback drops its generation.
//
// Thread safety: every public operation holds the manager's mutex for its whole run;
// state files are written and readiness tests run under it. The tree calls in with its
// own mutex held (lock order: tree mutex, then manager mutex).
class PersistentSnapshotManager {
 public:
  explicit PersistentSnapshotManager(uint64_t maxSnapshots) : maxSnapshots(maxSnapshots) {}
  PersistentSnapshotManager(const PersistentSnapshotManager&) = delete;
  PersistentSnapshotManager& operator=(const PersistentSnapshotManager&) = delete;

  // With a readyCheck: queue the state as pending and write every pending state whose
  // turn has come; returns the first failed write. Without: the state's file exists
  // already (loading at open) and it goes straight to the persisted queue.
  Status CreateSnapshot(std::shared_ptr<TreeState> state, PersistentSnapshot::ReadyCheck readyCheck);
  // Loading at open: the state's file exists, and it goes to the persisted queue under
  // the same rules, but the file of an entry those rules drop is kept, with the files
  // given to KeepStaleFile, until RemoveStaleFiles or the next write of a state.
  void Load(std::shared_ptr<TreeState> state);
  // A state file the open did not load: damaged, or dropped by a rollback.
  void KeepStaleFile(std::string path);
  // Removes the files Load and KeepStaleFile kept. Every write of a state does so
  // first: a crash must not leave a stale file once the state that marks it stale is
  // superseded, nor may a damaged file hold the generation the write takes.
  void RemoveStaleFiles();
  Status TryPendingQueueFlush();

  // Persisted entries when `persistedOnly`, else persisted plus pending.
  uint64_t Size(bool persistedOnly) const;
  // The newest pending state, else the newest persisted one, else null.
  std::shared_ptr<TreeState> GetNewestState() const;
  std::shared_ptr<TreeState> GetNewestPersistedState() const;
  // A copy of the persisted queue, oldest first.
  std::vector<PersistentSnapshot> GetAll() const;

  // The newest entry, pending queue first, whose meta and log offset both match;
  // NotFound "Matching persistent snapshot does not exist." when none does.
  Status Get(const std::string& meta, const WALOffset& offset, PersistentSnapshot& out) const;

  // Writes `newState` (a copy of the target with a new generation and `parent` = the
  // target's generation), then drops the target and every newer persisted entry with
  // their files, drops every pending entry and appends `newState` as persisted. A failed
  // write is returned with nothing changed but the stale files gone.
  Status Rollback(const std::shared_ptr<TreeState>& newState);

  // Keeps `identity` when a persisted or retained state has it; false otherwise.
  bool Keep(const StateIdentity& identity);
  // Keeps the identity of `state`, a state whose file the open loaded and the queue
  // rules dropped, and retains the state; its file is no longer stale.
  void Retain(std::shared_ptr<TreeState> state);
  // Stops keeping `identity`; retained states no kept identity needs go with their
  // files.
  void Release(const StateIdentity& identity);
  // The written states: persisted and retained, oldest generation first.
  std::vector<std::shared_ptr<TreeState>> GetWritten() const;

  // Prints both queues to standard output, one line each.
  void DumpQueue(const std::string& prefix) const;

 private:
  std::vector<PersistentSnapshot>& queue(QueueType type) { return type == QueueType::Pending ? pending : persisted; }
  // The file of an entry dropped goes to staleFiles when `keepDropped`, else is removed.
  void enqueue(std::shared_ptr<TreeState> state, PersistentSnapshot::ReadyCheck readyCheck, QueueType type,
               bool keepDropped = false);
  Status tryPendingQueueFlush();
  Status get(const std::string& meta, const WALOffset& offset, PersistentSnapshot& out, QueueType type) const;
  bool isKept(const StateIdentity& identity) const;
  // Adds `state` to the retained ones; an older retained state of its identity goes.
  void retain(std::shared_ptr<TreeState> state);

  const uint64_t maxSnapshots;
  mutable std::mutex mutex;
  std::vector<PersistentSnapshot> persisted;  // guarded by mutex
  std::vector<PersistentSnapshot> pending;    // guarded by mutex
  OpenLeftovers staleFiles;                   // guarded by mutex
  std::vector<StateIdentity> kept;            // guarded by mutex
  // Oldest generation first; only states of kept identities.
  std::vector<std::shared_ptr<TreeState>> retained;  // guarded by mutex
};

}  // namespace krill
