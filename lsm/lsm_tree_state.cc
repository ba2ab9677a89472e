// State sync and open-time loading of a tree's "state.<generation>" files (their format
// is described in lsm/persistent_state.cc).

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "lsm/lsm_tree.h"
#include "lsm/open_failure.h"
#include "lsm/sstable.h"
#include "platform/io.h"
#include "util/common.h"
#include "util/rw_file.h"

namespace krill {

namespace {

// How often a read-only open lists and reads a tree's files again when a writer beside
// it removed some of them meanwhile. Each round needs the writer to replace the state
// again within the read, so a few suffice.
constexpr int kReadOnlyReadAttempts = 8;

// The highest orphan a deferred open numbers new tables past. A tree numbers its tables
// one by one from 1, so only a stray file reaches beyond: numbering past it would run
// the ids to their end and wrap onto the names of live tables. Below this bound half
// the id range stays, more than any tree ever uses.
constexpr uint64_t kHighestOrphanNumberedPast = std::numeric_limits<uint64_t>::max() / 2;

// Reads the number in "<prefix><digits><suffix>". Names of any other shape are never
// created by the tree and are ignored.
bool parseNumberedName(const std::string& name, const std::string& prefix, const std::string& suffix,
                       uint64_t* number) {
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.size() > 20) return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != value) return false;  // overflow
    value = next;
  }
  *number = value;
  return true;
}

std::vector<uint64_t> listNumbered(const std::string& directory, const std::string& prefix,
                                   const std::string& suffix) {
  std::vector<uint64_t> numbers;
  if (!qx::io::isDirectory(directory)) return numbers;
  for (const auto& path : qx::io::findFilesWithPrefix(directory, prefix)) {
    uint64_t number;
    if (parseNumberedName(qx::io::basename(path), prefix, suffix, &number)) numbers.push_back(number);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Generations that a rollback dropped: a state written by a rollback has `parent` set
// to the generation it rolled back to, and every state in [parent, its generation) was
// dropped by it. A crash after the rollback state was written and before those files
// were removed leaves them on disk; they must not come back, and their tables may be
// gone, so they are found before any state is decoded. Unreadable files are left to
// the loading itself to judge.
std::set<uint64_t> rolledBackGenerations(const std::string& directory, const FileConstructorFunc& fileConstructor,
                                         const std::vector<uint64_t>& generations) {
  std::set<uint64_t> dropped;
  for (uint64_t generation : generations) {
    auto [readStatus, text] =
        ReadFile(fileConstructor, JoinPath({directory, "state." + std::to_string(generation)}), true);
    if (!readStatus.IsOK()) continue;
    auto [parseStatus, json] = ParseJSON(text);
    if (!parseStatus.IsOK() || !json.is_object()) continue;
    auto parent = json.find("parent");
    if (parent == json.end() || !parent->is_number_unsigned()) continue;
    for (uint64_t older : generations) {
      if (older >= parent->get<uint64_t>() && older < generation) dropped.insert(older);
    }
  }
  return dropped;
}

// The commit a state file names, read without its tables; false when the file cannot
// be read or decoded (gone, torn, or being written).
bool readStateIdentity(const std::string& path, const FileConstructorFunc& fileConstructor, StateIdentity& out) {
  auto [readStatus, text] = ReadFile(fileConstructor, path, true);
  if (!readStatus.IsOK()) return false;
  auto [parseStatus, json] = ParseJSON(text);
  if (!parseStatus.IsOK() || !json.is_object()) return false;
  auto meta = json.find("meta");
  auto segment = json.find("walSegID");
  auto offset = json.find("walOffset");
  if (meta == json.end() || segment == json.end() || offset == json.end() || !meta->is_string() ||
      !segment->is_number_unsigned() || !offset->is_number_unsigned()) {
    return false;
  }
  out.meta = meta->get<std::string>();
  out.walOffset.SegID = segment->get<uint32_t>();
  out.walOffset.SegOffset = offset->get<uint32_t>();
  return true;
}

}  // namespace

void LSMTree::readState(TreeState* current) {
  std::vector<std::shared_ptr<TreeState>> states;
  std::vector<std::string> unloaded;
  for (int attempt = 1;; ++attempt) {
    unloaded.clear();
    try {
      states = readStateFiles(unloaded);
      break;
    } catch (const VanishedFileError& e) {
      // A writer beside this read-only open wrote a newer state and removed files the
      // listing named; the next listing names the newer state, whose files exist.
      if (attempt == kReadOnlyReadAttempts) {
        throw TreeOpenSystemError(std::errc::resource_unavailable_try_again,
                                  config.UID + ": files its state lists vanished on each of " +
                                      std::to_string(attempt) + " reads; the last time: " + e.what());
      }
    }
  }

  // The manager keeps the files of the states it drops while loading, and of those not
  // loaded, until they are to be removed.
  loadedStates = states;
  if (!states.empty()) highestLoadedGeneration = states.back()->generation;
  for (const auto& state : states) snapshotManager->Load(state);
  for (std::string& path : unloaded) snapshotManager->KeepStaleFile(std::move(path));

  bool stateLoaded = !states.empty();
  if (stateLoaded) {
    *current = *snapshotManager->GetNewestState();
    UpdateCommitInfo(current->meta, current->walOffset);
  } else {
    UpdateCommitInfo(config.InitMeta, config.InitWALOffset);
  }

  if (stateLoaded || Exists(JoinPath({config.Path, "config.json"}))) readConfig();

  lastSSTableID = cleanupOrphanedSSTables();
  // What a crash while "config.json" was first written leaves behind.
  const std::string configTemp = TempPathFor(JoinPath({config.Path, "config.json"}));
  if (Exists(configTemp)) openLeftovers.Add(configTemp);
}

std::vector<std::shared_ptr<TreeState>> LSMTree::readStateFiles(std::vector<std::string>& unloaded) {
  std::vector<uint64_t> generations = listNumbered(config.Path, "state.", "");
  highestListedGeneration.reset();
  if (!generations.empty()) highestListedGeneration = generations.back();
  std::set<uint64_t> dropped = rolledBackGenerations(config.Path, config.FileConstructor, generations);
  if (!dropped.empty()) {
    for (uint64_t generation : dropped) {
      unloaded.push_back(JoinPath({config.Path, "state." + std::to_string(generation)}));
    }
    generations.erase(std::remove_if(generations.begin(), generations.end(),
                                     [&](uint64_t generation) { return dropped.count(generation) != 0; }),
                      generations.end());
  }
  std::map<uint64_t, std::shared_ptr<Table>> loaded;
  auto loader = [this, &loaded](uint64_t id) { return loadTable(id, loaded); };

  // All files are read before any is queued.
  std::vector<std::shared_ptr<TreeState>> states;
  for (size_t i = 0; i < generations.size(); ++i) {
    auto state = std::make_shared<TreeState>(config.Path, config.FileConstructor);
    Status s = state->Read(generations[i], loader, Comparator(keyComparator));
    if (s.IsOK()) {
      states.push_back(state);
      continue;
    }
    // A crash while the newest state was written leaves it damaged; the older state and
    // the log hold its data. Anything else (an older state unreadable, the system
    // refusing the read, a file a writer beside a read-only open removed) is not that.
    const FileReadFailure failure = classifyFileReadFailure(s, state->GetPath());
    const bool tornNewest = i + 1 == generations.size() &&
                            (failure == FileReadFailure::Damaged ||
                             (failure == FileReadFailure::Missing && !config.ReadOnly));
    if (!tornNewest) {
      throwFileReadFailure(s, state->GetPath(), config.ReadOnly,
                           config.UID + " Invalid state file found: " + s.String() + "\n");
    }
    logger->SpdLogger->critical("{} Invalid state file found: state.{}\n", config.UID, generations[i]);
    // Left in place, it would block the generation the next state needs: it goes at
    // the latest before that state is written.
    unloaded.push_back(state->GetPath());
  }
  return states;
}

std::shared_ptr<Table> LSMTree::loadTable(uint64_t id, std::map<uint64_t, std::shared_ptr<Table>>& loaded) {
  auto found = loaded.find(id);
  if (found != loaded.end()) return found->second;
  SSTableConfig tableConfig = newSSTableConfig(id);
  auto table = std::make_shared<SSTable>(tableConfig, tableStats);
  loaded[id] = table;
  Status s = table->Open();
  if (!s.IsOK()) {
    throwFileReadFailure(s, tableConfig.Path, config.ReadOnly,
                         config.UID + " Invalid sstable: " + tableConfig.Path + "err=" + s.String());
  }
  return table;
}

uint64_t LSMTree::cleanupOrphanedSSTables() {
  std::set<uint64_t> unreferenced;
  for (uint64_t id : listNumbered(config.Path, "sstable.", ".data")) unreferenced.insert(id);

  uint64_t highest = 0;
  for (auto& entry : snapshotManager->GetAll()) {
    const std::shared_ptr<TreeSnapshot>& picture = entry.getState()->snapshot;
    for (int level = 0; level < picture->NumLevels(); ++level) {
      for (const auto& table : picture->GetAllTables(level)) {
        unreferenced.erase(table->GetTableID());
        highest = std::max(highest, table->GetTableID());
      }
    }
  }
  // The tables of a superseded state stay until the owner's choice (OpenAtState,
  // KeepState) has passed them over; new ids never take their names meanwhile.
  for (const auto& state : loadedStates) {
    for (const auto& [id, table] : state->tables) highest = std::max(highest, id);
  }
  for (uint64_t id : unreferenced) openLeftovers.Add(JoinPath({config.Path, sstableFilename(id)}));
  // Tables are created exclusively: while the orphans stay, new ids start above them,
  // short of a stray id that leaves no room (numbering never comes near it).
  if (config.DeferOpenCleanup) {
    auto numberedPast = unreferenced.upper_bound(kHighestOrphanNumberedPast);
    if (numberedPast != unreferenced.begin()) highest = std::max(highest, *std::prev(numberedPast));
  }
  return highest;
}

std::vector<StateIdentity> LSMTree::GetStateIdentities() {
  std::vector<std::shared_ptr<TreeState>> states = snapshotManager->GetWritten();
  states.insert(states.end(), loadedStates.begin(), loadedStates.end());
  std::sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a->generation < b->generation; });
  std::vector<StateIdentity> identities;
  uint64_t last = 0;
  for (const auto& state : states) {
    if (!identities.empty() && state->generation == last) continue;
    identities.push_back(state->Identity());
    last = state->generation;
  }
  if (identities.empty()) identities.push_back(StateIdentity{config.InitMeta, config.InitWALOffset});
  return identities;
}

std::shared_ptr<TreeState> LSMTree::newestStateOf(const StateIdentity& identity) {
  std::shared_ptr<TreeState> newest;
  auto consider = [&](const std::shared_ptr<TreeState>& state) {
    if (state->Identity() == identity && (!newest || state->generation > newest->generation)) newest = state;
  };
  for (const auto& state : snapshotManager->GetWritten()) consider(state);
  for (const auto& state : loadedStates) consider(state);
  return newest;
}

void LSMTree::keepLoadedTables(const TreeState& state) {
  for (const auto& [id, table] : state.tables) openLeftovers.Forget(JoinPath({config.Path, sstableFilename(id)}));
}

void LSMTree::obsoleteTablesOutsidePicture() {
  std::lock_guard<std::mutex> lock(treeMutex);
  auto eachTable = [](const TreeSnapshot& picture, auto&& visit) {
    for (const auto& level : picture.levels) {
      for (const auto& table : level->tables) visit(table);
    }
  };
  std::set<uint64_t> current;
  eachTable(*treeState->snapshot, [&](const std::shared_ptr<Table>& table) { current.insert(table->GetTableID()); });
  for (const auto& state : snapshotManager->GetWritten()) {
    eachTable(*state->snapshot, [&](const std::shared_ptr<Table>& table) {
      if (current.count(table->GetTableID()) == 0) table->SetState(Table::State::Obsolete);
    });
  }
}

bool LSMTree::KeepState(const StateIdentity& identity) {
  if (snapshotManager->Keep(identity)) return true;
  std::shared_ptr<TreeState> loaded = newestStateOf(identity);
  if (!loaded) return false;
  keepLoadedTables(*loaded);
  snapshotManager->Retain(std::move(loaded));
  return true;
}

void LSMTree::ReleaseState(const StateIdentity& identity) { snapshotManager->Release(identity); }

Status LSMTree::OpenAtState(const StateIdentity& identity) {
  std::shared_ptr<TreeState> chosen = newestStateOf(identity);
  std::shared_ptr<TreeState> newest = snapshotManager->GetNewestState();
  if (!chosen) {
    if (!newest && identity == StateIdentity{config.InitMeta, config.InitWALOffset}) return Status();
    return Status(Status::NotFound, config.UID + " holds no state of commit " + identity.meta + " at " +
                                        identity.walOffset.String());
  }
  if (newest && newest->generation == chosen->generation) return Status();
  logger->SpdLogger->warn("{} opens at state.{} (commit {}), the newest commit the owner's trees share", config.UID,
                          chosen->generation, chosen->meta);
  keepLoadedTables(*chosen);
  if (!config.ReadOnly) {
    // Its file must not go as a stale one before the rollback state that copies it is
    // written; the rollback removes it afterwards.
    snapshotManager->Retain(chosen);
    return Rollback(PersistentSnapshot(std::make_shared<TreeState>(*chosen), nullptr), chosen->walOffset);
  }
  // Read-only: the queue is rebuilt as the open would have loaded it up to the chosen
  // state, which nothing on disk changes.
  auto manager = std::make_unique<PersistentSnapshotManager>(config.MaxPersistentSnapshots);
  for (const auto& state : loadedStates) {
    if (state->generation <= chosen->generation) manager->Load(state);
  }
  std::lock_guard<std::mutex> txnLock(txnMutex);
  std::lock_guard<std::mutex> lock(treeMutex);
  snapshotManager = std::move(manager);
  *treeState = *chosen;
  initializeTree();
  commitWALOffset = chosen->walOffset;
  commitMeta = chosen->meta;
  updateStats();
  return Status();
}

void LSMTree::EndStateChoice() { loadedStates.clear(); }

bool LSMTree::RolledBackPast(const StateIdentity& identity) {
  std::shared_ptr<TreeState> at = newestStateOf(identity);
  if (!at) return false;
  return std::any_of(loadedStates.begin(), loadedStates.end(), [&](const std::shared_ptr<TreeState>& state) {
    return state->generation > at->generation && state->parent != state->generation;
  });
}

bool LSMTree::MovedOnSinceOpen() {
  for (uint64_t generation : listNumbered(config.Path, "state.", "")) {
    if (highestLoadedGeneration && generation <= *highestLoadedGeneration) continue;
    StateIdentity identity;
    if (!readStateIdentity(JoinPath({config.Path, "state." + std::to_string(generation)}), config.FileConstructor,
                           identity)) {
      // A newest file the open found damaged and finds so again is what a crash left.
      if (highestListedGeneration && generation <= *highestListedGeneration) continue;
      return true;
    }
    if (std::none_of(loadedStates.begin(), loadedStates.end(),
                     [&](const std::shared_ptr<TreeState>& state) { return state->Identity() == identity; })) {
      return true;
    }
  }
  return false;
}

Status LSMTree::syncState(TreeStateType type) {
  std::function<bool()> readyCheck = [] { return true; };
  if (config.MakeStateReadyCheck) readyCheck = config.MakeStateReadyCheck();
  std::function<void()> endSync;
  if (config.BeginStateSync) endSync = config.BeginStateSync();

  auto newState = std::make_shared<TreeState>(*treeState);
  newState->type = type;
  if (snapshotManager->Size(false) != 0) {
    auto newest = snapshotManager->GetNewestState();
    newState->generation = newest->generation + 1;
    newState->parent = newState->generation;
    // Nothing new since a persistent snapshot: keep it one, with the current levels,
    // rather than demote the commit point to a Regular state.
    if (type == TreeStateType::Regular && *newState == *newest) newState->type = newest->type;
  }

  Status s = snapshotManager->CreateSnapshot(newState, readyCheck);
  if (!s.IsOK()) logger->SpdLogger->critical("{} Error occured during state file creation ({}).", config.UID, s.String());
  if (config.BeginStateSync) endSync();
  if (config.StateWritten) config.StateWritten();

  lastSyncTime = steadyNow();
  bytesWrittenAtLastSync = stats.TableBytesWritten.load();
  return s;
}

Status LSMTree::TryPendingQueueFlush() {
  if (closed) return closedStatus();
  Status s = snapshotManager->TryPendingQueueFlush();
  if (config.StateWritten) config.StateWritten();
  return s;
}

bool LSMTree::stateSyncDue() {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steadyNow() - lastSyncTime).count();
  if (static_cast<uint64_t>(std::max<int64_t>(elapsed, 0)) > config.StateSyncIntervalMs) return true;
  return stats.TableBytesWritten.load() - bytesWrittenAtLastSync.load() > config.StateSyncBytes;
}

}  // namespace krill
