// Tree-state file "state.<generation>" (generation in decimal, no leading zeros), in the
// tree directory, written once and never overwritten:
//
//   JSON text, compact (no spaces or line breaks), keys in byte order:
//     "levels"      array, one {"tables":[{"tabid":<u64>},...]} per level, level 0
//                   first; level 0 oldest table first, deeper levels in key order;
//                   [] for a state without a snapshot
//     "maxSn"       signed integer, highest sequence number covered
//     "meta"        string, the engine's commit metadata (bytes as they are)
//     "parent"      unsigned integer
//     "purgeTables" array of {"tabid":<u64>}, in queue order
//     "type"        0 Regular, 1 PersistentSnapshot
//     "version"     encoding version, always 0
//     "walOffset"   offset inside the log segment (u32)
//     "walSegID"    log segment id (u32)
//   crc32c of the JSON text (4 bytes, little-endian) and "MUSKCEGC": the checksummed
//   whole-file trailer of util/rw_file.h
//
// Every key is required when reading. Example:
//   {"levels":[{"tables":[{"tabid":7},{"tabid":9}]},{"tables":[]}],"maxSn":1500,
//    "meta":"1500","parent":3,"purgeTables":[],"type":0,"version":0,"walOffset":8192,
//    "walSegID":1}

#include "lsm/persistent_state.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/common.h"
#include "util/rw_file.h"

namespace krill {

namespace {

// Encode always writes this value, and Decode accepts no other.
constexpr uint64_t kEncodingVersion = 0;

// Each table becomes {"tabid": id}, in the list's own order, so level order survives the round
// trip.
nlohmann::json tableIDList(const TableList& tables) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& table : tables) list.push_back({{"tabid", table->GetTableID()}});
  return list;
}

}  // namespace

TreeState::TreeState(std::string path, FileConstructorFunc fileConstructor)
    : path(std::move(path)), fileConstructor(std::move(fileConstructor)) {}

bool TreeState::operator==(const TreeState& other) const {
  // The engine identifies a commit point by its meta and log offset: a state at a newer
  // offset with the same meta and maxSn is a different commit point, and must not
  // replace the older one.
  return maxSn == other.maxSn && meta == other.meta && walOffset == other.walOffset;
}

// nlohmann::json objects keep their keys sorted and dump() without an indent is compact, so the
// text has keys in byte order whatever order they are assigned below.
std::string TreeState::Encode() const {
  nlohmann::json levels = nlohmann::json::array();
  // A state with no snapshot writes "levels":[], which Decode reads back as a snapshot of zero
  // levels rather than a null one.
  if (snapshot) {
    for (int level = 0; level < snapshot->NumLevels(); ++level) {
      levels.push_back({{"tables", tableIDList(snapshot->GetAllTables(level))}});
    }
  }
  nlohmann::json purge = nlohmann::json::array();
  for (uint64_t id : purgeTables) purge.push_back({{"tabid", id}});
  nlohmann::json j;
  j["version"] = kEncodingVersion;
  j["type"] = static_cast<uint64_t>(type);
  j["parent"] = parent;
  j["walSegID"] = static_cast<uint64_t>(walOffset.SegID);
  j["walOffset"] = static_cast<uint64_t>(walOffset.SegOffset);
  j["maxSn"] = maxSn;
  j["meta"] = meta;
  j["levels"] = std::move(levels);
  j["purgeTables"] = std::move(purge);
  return j.dump();
}

// Members are assigned as each key is read, so an exception partway through leaves the earlier
// members changed and the snapshot as it was.
void TreeState::Decode(const std::string& text, const TableLoader& loader, const Comparator& comparator) {
  auto [status, j] = ParseJSON(text);
  if (!status.IsOK()) throw std::logic_error(status.String());
  // Read wide, so that no stored value can wrap around to the one accepted version.
  uint64_t version = j.at("version").get<uint64_t>();
  if (version != kEncodingVersion) {
    throw std::logic_error("LSM EncodingVersion:" + std::to_string(version) + " invalid.");
  }
  type = static_cast<TreeStateType>(j.at("type").get<uint8_t>());
  parent = j.at("parent").get<uint64_t>();
  walOffset.SegID = j.at("walSegID").get<uint32_t>();
  walOffset.SegOffset = j.at("walOffset").get<uint32_t>();
  maxSn = j.at("maxSn").get<int64_t>();
  meta = j.at("meta").get<std::string>();

  // One TableList per JSON level; a list's index in this vector is its level number.
  std::vector<TableList> levelTables;
  tables.clear();
  // Arrays are taken through get<>, which refuses any other JSON type as the scalar
  // reads above do, rather than walking an object's values.
  using Array = std::vector<nlohmann::json>;
  for (const auto& levelJSON : j.at("levels").get<Array>()) {
    int level = static_cast<int>(levelTables.size());
    TableList list;
    for (const auto& entry : levelJSON.at("tables").get<Array>()) {
      uint64_t id = entry.at("tabid").get<uint64_t>();
      // The loader runs once per id, in file order; whatever it throws propagates with `tables`
      // only partly rebuilt.
      std::shared_ptr<Table> table = loader(id);
      list.push_back(table);
      tables[id] = {level, table};
    }
    levelTables.push_back(std::move(list));
  }
  purgeTables.clear();
  for (const auto& entry : j.at("purgeTables").get<Array>()) purgeTables.push_back(entry.at("tabid").get<uint64_t>());
  // The level count comes from the file, so a text with three level objects yields a three-level
  // snapshot.
  snapshot = std::make_shared<TreeSnapshot>(comparator, static_cast<int>(levelTables.size()), levelTables);
}

// With generation 12, for example, the file is "state.12" inside the tree directory.
std::string TreeState::GetPath() const { return JoinPath({path, "state." + std::to_string(generation)}); }

Status TreeState::Write() const {
  std::string text = Encode();
  std::string file = GetPath();
  // A state file is never overwritten: an existing file of this generation makes the write fail
  // with Exists.
  if (Exists(file)) return Status(Status::Exists, file + " : State file exists");
  return WriteFile(fileConstructor, file, text, true, File::OpenFlag::ReadWrite | File::OpenFlag::Create);
}

Status TreeState::Read(uint64_t gen, const TableLoader& loader, const Comparator& comparator) {
  // Set before reading so that GetPath names the requested file; it stays set even when the read
  // fails.
  generation = gen;
  auto [status, text] = ReadFile(fileConstructor, GetPath(), true);
  if (!status.IsOK()) return status;
  Decode(text, loader, comparator);
  return Status();
}

void TreeState::AddTable(const std::shared_ptr<TreeSnapshot>& target, const std::shared_ptr<Table>& table) {
  target->AddTable(table);
  // The index records every added table at level 0.
  tables[table->GetTableID()] = {0, table};
}

void TreeState::InsertTables(const std::shared_ptr<TreeSnapshot>& target, int level, const TableList& list) {
  target->InsertTables(level, list);
  for (const auto& table : list) tables[table->GetTableID()] = {level, table};
}

void TreeState::RemoveTables(const std::shared_ptr<TreeSnapshot>& target, int level, const TableList& list) {
  target->RemoveTables(level, list);
  for (const auto& table : list) tables.erase(table->GetTableID());
}

void TreeState::ReplaceTables(const std::shared_ptr<TreeSnapshot>& target, int level, const TableList& oldTables,
                              const TableList& newTables) {
  target->ReplaceTables(level, oldTables, newTables);
  // Old ids are erased before new ones are added, so an id present in both lists ends up indexed
  // at `level` with the new table.
  for (const auto& table : oldTables) tables.erase(table->GetTableID());
  for (const auto& table : newTables) tables[table->GetTableID()] = {level, table};
}

PersistentSnapshot::PersistentSnapshot(std::shared_ptr<TreeState> state, ReadyCheck readyCheck)
    : state(std::move(state)), readyCheck(std::move(readyCheck)) {}

uint64_t PersistentSnapshot::GetSize() const {
  const TreeSnapshot* picture = state->snapshot.get();
  if (picture == nullptr) return 0;
  uint64_t size = 0;
  // Both bounds hold: with height 2 and seven levels, levels 0, 1 and 2 are summed, and a height
  // past the last level stops at NumLevels.
  for (int level = 0; level <= picture->GetHeight() && level < picture->NumLevels(); ++level) {
    size += picture->levels[static_cast<size_t>(level)]->size;
  }
  return size;
}

int PersistentSnapshot::Compare(const PersistentSnapshot& other) const {
  const WALOffset& a = state->walOffset;
  const WALOffset& b = other.state->walOffset;
  if (a < b) return -1;
  if (b < a) return 1;
  // Metadata is checked only when the offsets are equal; different offsets order the entries
  // whatever their meta.
  if (state->meta != other.state->meta) {
    throw std::logic_error("Invalid Compare: Same WALOffset different Metadata");
  }
  return 0;
}

void PersistentSnapshot::deleteFile() const { RemoveAll(state->GetPath()); }

// A pending state is written only by the flush, which may also write older pending states that
// have become ready; a state without a readyCheck is queued as persisted with no write, and the
// files it supersedes are removed at once.
Status PersistentSnapshotManager::CreateSnapshot(std::shared_ptr<TreeState> state,
                                                 PersistentSnapshot::ReadyCheck readyCheck) {
  std::lock_guard<std::mutex> lock(mutex);
  if (readyCheck) {
    enqueue(std::move(state), std::move(readyCheck), QueueType::Pending);
    return tryPendingQueueFlush();
  }
  enqueue(std::move(state), nullptr, QueueType::Persisted);
  return Status();
}

void PersistentSnapshotManager::Load(std::shared_ptr<TreeState> state) {
  std::lock_guard<std::mutex> lock(mutex);
  // keepDropped is true, so a file the queue rules drop while loading is only recorded as stale
  // and is not removed.
  enqueue(std::move(state), nullptr, QueueType::Persisted, true);
}

void PersistentSnapshotManager::KeepStaleFile(std::string path) {
  std::lock_guard<std::mutex> lock(mutex);
  staleFiles.Add(std::move(path));
}

void PersistentSnapshotManager::RemoveStaleFiles() {
  std::lock_guard<std::mutex> lock(mutex);
  staleFiles.Remove(nullptr);
}

Status PersistentSnapshotManager::TryPendingQueueFlush() {
  std::lock_guard<std::mutex> lock(mutex);
  return tryPendingQueueFlush();
}

// `state` is captured by reference because drop compares identities with it, which works only
// while it is still unmoved; it is moved into the queue last.
void PersistentSnapshotManager::enqueue(std::shared_ptr<TreeState> state, PersistentSnapshot::ReadyCheck readyCheck,
                                        QueueType type, bool keepDropped) {
  std::vector<PersistentSnapshot>& entries = queue(type);
  // Each dropped state goes one of three ways: retained when it is a persisted state of a kept
  // identity outside a load and the newcomer's identity differs; listed as stale when loading;
  // otherwise its file is removed.
  auto drop = [this, keepDropped, type, &state](const std::shared_ptr<TreeState>& gone) {
    // Another tree of the owner may not hold a newer commit yet: the kept one stays.
    if (type == QueueType::Persisted && !keepDropped && isKept(gone->Identity()) &&
        !(gone->Identity() == state->Identity())) {
      retain(gone);
    } else if (keepDropped) {
      staleFiles.Add(gone->GetPath());
    } else {
      RemoveAll(gone->GetPath());
    }
  };
  // Only the last entry can be superseded: a Regular one always goes, and so does one equal to the
  // newcomer. Example: persisted [PS g3, Regular g5] plus PS g6 drops g5 and gives [g3, g6].
  if (!entries.empty()) {
    const std::shared_ptr<TreeState> last = entries.back().state;
    if (last->type == TreeStateType::Regular || *last == *state) {
      drop(last);
      entries.pop_back();
    }
  }
  // Only PersistentSnapshot entries remain now, so the count is the cap's to judge.
  if (state->type == TreeStateType::PersistentSnapshot && maxSnapshots > 0) {
    // The bound uses >= to leave room for the newcomer: with a cap of 2, [g1, g2] plus PS g7 drops
    // g1 and ends as [g2, g7]. A Regular newcomer skips this step, which is how one trailing
    // Regular entry can sit above a full cap.
    while (!entries.empty() && entries.size() >= maxSnapshots) {
      drop(entries.front().state);
      entries.erase(entries.begin());
    }
  }
  entries.emplace_back(std::move(state), std::move(readyCheck));
}

Status PersistentSnapshotManager::tryPendingQueueFlush() {
  while (!pending.empty()) {
    PersistentSnapshot& first = pending.front();
    // The flush stops at the first state that is not ready and still returns OK, so later states
    // wait behind it and are written in generation order.
    if (!first.readyCheck()) return Status();
    // Stale files are removed before every write, so a damaged leftover never holds the generation
    // that this write takes.
    staleFiles.Remove(nullptr);
    Status status = first.state->Write();
    // A failed write leaves the entry at the front, so the next flush tries it again.
    if (!status.IsOK()) return status;
    // The state is queued as persisted only after its file exists, so any file this supersedes is
    // removed after its replacement was written. enqueue receives its own copy of the pointer, and
    // `first` stays valid because only the persisted queue changes before the erase.
    enqueue(first.state, nullptr, QueueType::Persisted);
    pending.erase(pending.begin());
  }
  return Status();
}

uint64_t PersistentSnapshotManager::Size(bool persistedOnly) const {
  std::lock_guard<std::mutex> lock(mutex);
  return persisted.size() + (persistedOnly ? 0 : pending.size());
}

std::shared_ptr<TreeState> PersistentSnapshotManager::GetNewestState() const {
  std::lock_guard<std::mutex> lock(mutex);
  if (!pending.empty()) return pending.back().state;
  if (!persisted.empty()) return persisted.back().state;
  return nullptr;
}

std::shared_ptr<TreeState> PersistentSnapshotManager::GetNewestPersistedState() const {
  std::lock_guard<std::mutex> lock(mutex);
  return persisted.empty() ? nullptr : persisted.back().state;
}

std::vector<PersistentSnapshot> PersistentSnapshotManager::GetAll() const {
  std::lock_guard<std::mutex> lock(mutex);
  return persisted;
}

Status PersistentSnapshotManager::Get(const std::string& meta, const WALOffset& offset,
                                      PersistentSnapshot& out) const {
  std::lock_guard<std::mutex> lock(mutex);
  // The pending queue is searched first because its entries have higher generations than any
  // persisted entry.
  Status status = get(meta, offset, out, QueueType::Pending);
  if (status.IsOK()) return status;
  return get(meta, offset, out, QueueType::Persisted);
}

Status PersistentSnapshotManager::get(const std::string& meta, const WALOffset& offset, PersistentSnapshot& out,
                                      QueueType type) const {
  const std::vector<PersistentSnapshot>& entries = type == QueueType::Pending ? pending : persisted;
  // Scanning from the back returns the newest of several matching entries.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->state->walOffset == offset && it->state->meta == meta) {
      out = *it;
      return Status();
    }
  }
  return Status(Status::NotFound, "Matching persistent snapshot does not exist.");
}

Status PersistentSnapshotManager::Rollback(const std::shared_ptr<TreeState>& newState) {
  std::lock_guard<std::mutex> lock(mutex);
  // Stale files go before the write, and they stay gone even when the write fails; the queues
  // change only after a successful write.
  staleFiles.Remove(nullptr);
  Status status = newState->Write();
  if (!status.IsOK()) return status;
  std::vector<PersistentSnapshot> older;
  for (auto& entry : persisted) {
    // The target itself (generation equal to parent) and everything newer go. Example: persisted
    // g3, g5, g8 rolled back to g5 as g9 with parent 5 removes g5 and g8 and leaves [g3, g9].
    if (entry.getGeneration() >= newState->parent) {
      entry.deleteFile();
    } else {
      older.push_back(std::move(entry));
    }
  }
  persisted = std::move(older);
  // Retained states of the history rolled back go with it.
  std::erase_if(retained, [&](const std::shared_ptr<TreeState>& state) {
    // Retained states are removed here even when their identity is kept; `kept` itself is left as
    // it is.
    if (state->generation < newState->parent) return false;
    RemoveAll(state->GetPath());
    return true;
  });
  // Pending entries are dropped without removing any files.
  pending.clear();
  persisted.emplace_back(newState, nullptr);
  return Status();
}

bool PersistentSnapshotManager::isKept(const StateIdentity& identity) const {
  return std::find(kept.begin(), kept.end(), identity) != kept.end();
}

void PersistentSnapshotManager::retain(std::shared_ptr<TreeState> state) {
  std::erase_if(retained, [&](const std::shared_ptr<TreeState>& older) {
    // Only a strictly older state of the same identity goes; one of equal or higher generation
    // stays, and the new state is added next to it.
    if (!(older->Identity() == state->Identity()) || older->generation >= state->generation) return false;
    RemoveAll(older->GetPath());
    return true;
  });
  // Inserting before the first higher generation keeps the vector sorted: retained g2 and g9 plus
  // g5 gives g2, g5, g9.
  auto at = std::find_if(retained.begin(), retained.end(), [&](const std::shared_ptr<TreeState>& other) {
    return other->generation > state->generation;
  });
  retained.insert(at, std::move(state));
}

bool PersistentSnapshotManager::Keep(const StateIdentity& identity) {
  std::lock_guard<std::mutex> lock(mutex);
  auto holds = [&](const std::shared_ptr<TreeState>& state) { return state->Identity() == identity; };
  const bool held = std::any_of(persisted.begin(), persisted.end(),
                                [&](const PersistentSnapshot& entry) { return holds(entry.state); }) ||
                    std::any_of(retained.begin(), retained.end(), holds);
  // An identity that no state holds is not recorded, so a later state carrying it is not retained
  // unless Keep is called again; an identity already kept is not added twice.
  if (held && !isKept(identity)) kept.push_back(identity);
  return held;
}

void PersistentSnapshotManager::Retain(std::shared_ptr<TreeState> state) {
  std::lock_guard<std::mutex> lock(mutex);
  // Unlike Keep, this records the identity unconditionally, and forgetting the stale path keeps
  // RemoveStaleFiles from deleting the file it is about to retain.
  if (!isKept(state->Identity())) kept.push_back(state->Identity());
  staleFiles.Forget(state->GetPath());
  retain(std::move(state));
}

void PersistentSnapshotManager::Release(const StateIdentity& identity) {
  std::lock_guard<std::mutex> lock(mutex);
  std::erase(kept, identity);
  // Every retained state whose identity is no longer kept goes, not just those matching
  // `identity`.
  std::erase_if(retained, [&](const std::shared_ptr<TreeState>& state) {
    if (isKept(state->Identity())) return false;
    RemoveAll(state->GetPath());
    return true;
  });
}

std::vector<std::shared_ptr<TreeState>> PersistentSnapshotManager::GetWritten() const {
  std::lock_guard<std::mutex> lock(mutex);
  // Pending states are left out, since their files are not written yet; the sort merges retained
  // and persisted states by generation.
  std::vector<std::shared_ptr<TreeState>> states = retained;
  for (const auto& entry : persisted) states.push_back(entry.state);
  std::sort(states.begin(), states.end(),
            [](const auto& a, const auto& b) { return a->generation < b->generation; });
  return states;
}

void PersistentSnapshotManager::DumpQueue(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto print = [&](const char* name, const std::vector<PersistentSnapshot>& entries) {
    // Each line reads "<prefix> Pending Queue(<count>):" (or Persisted), followed by "[generation|
    // meta | offset] " for each entry, oldest first.
    std::cout << prefix << name << entries.size() << "):";
    for (const auto& entry : entries) {
      std::cout << "[" << entry.getGeneration() << "| " << entry.state->meta << " | "
                << entry.state->walOffset.String() << "] ";
    }
    std::cout << std::endl;
  };
  print(" Pending Queue(", pending);
  print(" Persisted Queue(", persisted);
}

}  // namespace krill
