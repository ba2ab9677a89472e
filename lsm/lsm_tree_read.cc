// Reads of a tree: the snapshot chain, point lookups and ordered scans.

#include "lsm/lsm_tree_read.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "lsm/lsm_tree.h"
#include "lsm/memtable.h"
#include "lsm/persistent_state.h"
#include "lsm/tree_snapshot.h"
#include "lsm/tree_stats.h"

namespace krill {

namespace {

// The operation byte of a gathered version; an empty key counts as an update.
uint8_t opOf(const Slice& key) { return key.size == 0 ? 0 : static_cast<uint8_t>(key.data[key.size - 1]); }

constexpr uint8_t kUpdate = static_cast<uint8_t>(Operation::Update);
constexpr uint8_t kDelete = static_cast<uint8_t>(Operation::Delete);
constexpr uint8_t kDelta = static_cast<uint8_t>(Operation::Delta);

// The block area point lookups hand to table iterators, one per thread, made at the
// thread's first lookup.
ReadBuffer* threadReadBuffer() {
  thread_local std::unique_ptr<ReadBuffer> buffer;
  if (!buffer) buffer = std::make_unique<ReadBuffer>();
  return buffer.get();
}

// A switched memory table whose MaxSeqno was lowered by an aborted transaction still
// holds the aborted writes until its flush drops them; readers must never see them.
// REQUIRES: the caller holds the memory table.
int64_t visibleLimit(Memtable& memtable) {
  // MaxSeqno is written only before the switch publishes the new state.
  if (memtable.State.load() == MemtableState::Active) return std::numeric_limits<int64_t>::max();
  return memtable.MaxSeqno;
}

// Hides the versions of a source above a sequence number.
class versionLimitIterator : public Iterator {
 public:
  versionLimitIterator(std::unique_ptr<Iterator> source, int64_t limit) : source(std::move(source)), limit(limit) {}

  void SeekFirst() override {
    source->SeekFirst();
    skip();
  }
  void Seek(const Slice& key) override {
    source->Seek(key);
    skip();
  }
  bool Valid() override { return source->Valid(); }
  void Next() override {
    source->Next();
    skip();
  }
  Slice GetKey() override { return source->GetKey(); }
  Slice GetValue() override { return source->GetValue(); }
  Status GetStatus() override { return source->GetStatus(); }

 private:
  void skip() {
    while (source->Valid() && static_cast<int64_t>(SeqnoOf(source->GetKey())) > limit) source->Next();
  }

  std::unique_ptr<Iterator> source;
  int64_t limit;
};

// Writes the search key of userKey at seqno (user key, big-endian seqno,
// Operation::Seek) into buffer; the slice lives until buffer next grows.
Slice writeSeekKey(Buffer& buffer, const Slice& userKey, int64_t seqno) {
  const uint64_t size = userKey.size + kVersionSuffixSize;
  buffer.Grow(size);
  char* p = buffer.BeginPtr();
  if (userKey.size != 0) std::memcpy(p, userKey.data, userKey.size);
  EncodeSeqno(p + userKey.size, static_cast<uint64_t>(seqno));
  p[userKey.size + 8] = static_cast<char>(Operation::Seek);
  buffer.SetUsed(size);
  return Slice(p, size);
}

}  // namespace

// ---- Snapshot chain -------------------------------------------------------------------

Snapshot::~Snapshot() {
  // The picture goes before the anchor that keeps what its tables use.
  memtables.clear();
  treeSnapshot.reset();
  // Only sealed chain links publish; the open link and views with a picture do not.
  if (!next) return;
  watermark->store(seqno);
  // Dropping `next` may destroy it, whose destructor would drop its own next, and so
  // on down a chain of any length. Instead, a destructor running inside another on the
  // same thread parks its next link here, and the outermost one releases the parked
  // links one by one. Links still die oldest first, so the watermark only rises.
  thread_local bool releasing = false;
  thread_local std::shared_ptr<Snapshot> parked;
  if (releasing) {
    parked = std::move(next);
    return;
  }
  releasing = true;
  std::shared_ptr<Snapshot> link = std::move(next);
  while (link) {
    link.reset();
    link = std::move(parked);
  }
  releasing = false;
}

std::shared_ptr<Snapshot> PersistentSnapshot::GetSnapshot() {
  if (!snapshot) {
    // A read view outside the chain: no watermark, no next link, its own picture.
    snapshot = std::make_shared<Snapshot>();
    snapshot->seqno = state->maxSn;
    snapshot->treeSnapshot = state->snapshot;
  }
  return snapshot;
}

std::shared_ptr<Snapshot> LSMTree::PinSnapshot(const std::shared_ptr<Snapshot>& snapshot) {
  auto view = std::make_shared<Snapshot>();
  if (snapshot && snapshot->treeSnapshot) {
    view->seqno = snapshot->seqno;
    view->treeSnapshot = snapshot->treeSnapshot;
    view->memtables = snapshot->memtables;
    view->anchor = snapshot->anchor;
    return view;
  }
  view->seqno = snapshot ? snapshot->seqno : seqno.load();
  std::lock_guard<std::mutex> lock(treeMutex);
  view->treeSnapshot = treeState->snapshot;
  // An empty memory table holds nothing the view can read, and only writes above its
  // number can come into it: a view kept past a sync then holds no memory table, so
  // it does not hold up the tree's rollback or close.
  for (const auto& memtable : memtables) {
    MemtableIterator probe(memtable.get());
    probe.SeekFirst();
    if (probe.Valid()) view->memtables.push_back(memtable);
  }
  return view;
}

std::shared_ptr<Snapshot> LSMTree::NewSnapshot() {
  // A number of its own, which no write uses.
  ++seqno;
  std::unique_lock<std::mutex> lock(txnMutex);
  // A snapshot never falls inside a transaction.
  txnCond.wait(lock, [this] { return !txnActive; });
  auto link = std::make_shared<Snapshot>();
  link->watermark = watermark;
  std::shared_ptr<Snapshot> sealed = std::move(openSnapshot);
  sealed->seqno = seqno.load();
  sealed->next = link;
  openSnapshot = std::move(link);
  return sealed;
}

// ---- Point lookups --------------------------------------------------------------------

LookupBuffer::~LookupBuffer() = default;

void LookupBuffer::Init(const KeyOnlyCompare& comparator, const MergeOperator& op, bool mergeDeltas) {
  if (!reader) {
    mergeOperator = op;
    reader = std::make_unique<KVReader>(Comparator(comparator), [this](const Slice& key) { return readUntil(key); });
  }
  merge = mergeDeltas;
  reader->Reset();
}

void LookupBuffer::Reset() {
  firstIsDelta = false;
  firstPending = true;
  done = false;
  baseFound = false;
  operands.clear();
  if (reader) reader->Reset();
  mergedValue.clear();
  stats = ReaderStats();
}

void LookupBuffer::SetLookupKey(const Slice& key, int64_t seqno) {
  Reset();
  lookupKey = writeSeekKey(keyBuffer, key, seqno);
  reader->Init(lookupKey);
}

Slice LookupBuffer::lookupKeyAt(int64_t seqno) {
  limitedKey.assign(lookupKey.data, lookupKey.size);
  EncodeSeqno(&limitedKey[lookupKey.size - kVersionSuffixSize], static_cast<uint64_t>(seqno));
  return Slice(limitedKey);
}

Status LookupBuffer::Lookup(Iterator* source, bool& finished, ReaderStats& out) {
  reader->SetIterator(source);
  reader->ReadKVs();
  finished = done;
  out = source->Stats;
  stats = source->Stats;
  return source->GetStatus();
}

bool LookupBuffer::readUntil(const Slice& key) {
  uint8_t op = opOf(key);
  if (firstPending) {
    firstIsDelta = op == kDelta;
    firstPending = false;
    if (!merge) {
      done = true;
      return true;
    }
  }
  if (op == kDelta) return false;
  if (op == kUpdate && firstIsDelta) baseFound = true;
  done = true;
  return true;
}

bool LookupBuffer::GetValue(Slice& value) {
  std::vector<KVReader::KVPair>& pairs = reader->GetKVs();
  if (pairs.empty()) return false;
  uint8_t op = opOf(pairs[0].first);
  if (op == kUpdate) {
    value = pairs[0].second;
    return true;
  }
  if (op == kDelete) return false;
  if (!merge) {
    value = pairs[0].second;
    return true;
  }
  if (!firstIsDelta) return false;
  // The operands are the deltas only: a chain that ends on an update hands that value
  // over as the base, and one that ends on a delete has no base and must not pass the
  // delete's value off as one more operand (a scan of the same key does not either).
  size_t deltas = pairs.size();
  if (baseFound || opOf(pairs.back().first) != kDelta) --deltas;
  operands.clear();
  for (size_t i = 0; i < deltas; ++i) operands.push_back(pairs[i].second);
  const Slice* base = baseFound ? &pairs.back().second : nullptr;
  if (!mergeOperator) throw std::runtime_error("merge operator undefined");
  mergedValue.clear();
  bool stillDelta = false;
  if (mergeOperator(operands, base, mergedValue, &value, &stillDelta)) {
    value = Slice();
    return false;
  }
  return true;
}

Status LSMTree::Get(const Slice& key, const std::shared_ptr<Snapshot>& snapshot, LookupBuffer& buffer, Slice& value,
                    bool& found, bool merge) {
  ++stats.NItemsGet;
  value = Slice();
  found = false;

  std::shared_ptr<TreeSnapshot> picture;
  buffer.memtables.clear();
  if (snapshot && snapshot->treeSnapshot) {
    buffer.memtables.assign(snapshot->memtables.begin(), snapshot->memtables.end());
    picture = snapshot->treeSnapshot;
  } else {
    std::lock_guard<std::mutex> lock(treeMutex);
    buffer.memtables.assign(memtables.begin(), memtables.end());
    picture = treeState->snapshot;
  }
  // The buffer must not keep memory tables alive after the lookup: closing the tree
  // waits for every one of them.
  struct releaseMemtables {
    std::vector<std::shared_ptr<Memtable>>& list;
    ~releaseMemtables() { list.clear(); }
  } release{buffer.memtables};

  int64_t readSeqno = snapshot ? snapshot->seqno : seqno.load();
  buffer.Init(keyComparator, config.MergeOperator, merge);
  buffer.SetLookupKey(key, readSeqno);
  const Slice lookupKey = buffer.GetLookupKey();

  Status status;
  bool done = false;
  ReaderStats sourceStats;
  for (auto it = buffer.memtables.rbegin(); it != buffer.memtables.rend() && !done && status.IsOK(); ++it) {
    Memtable& memtable = **it;
    int64_t limit = visibleLimit(memtable);
    MemtableIterator source(&memtable);
    source.Seek(limit < readSeqno ? buffer.lookupKeyAt(limit) : lookupKey);
    // A memory table reads no file, so it has no statistics to report.
    status = buffer.Lookup(&source, done, sourceStats);
  }

  ReadBuffer* blockBuffer = threadReadBuffer();
  const Comparator& compare = picture->comparator;
  // Bloom probe first; only a table that may hold the key is read, one block of it.
  auto readTable = [&](Table& table) -> Status {
    bool mayExist = true;
    Status probe = table.KeyMayExist(lookupKey, &mayExist);
    if (!probe.IsOK() || !mayExist) return probe;
    table.ReuseIterator(buffer.tableIterator);
    Iterator* source = buffer.tableIterator.get();
    source->Find(lookupKey, blockBuffer);
    status = buffer.Lookup(source, done, sourceStats);
    std::lock_guard<std::mutex> lock(stats.ReaderMutex);
    stats.Reader.Merge(sourceStats);
    return Status();
  };

  const int levels = picture->NumLevels();
  for (int position = 0; position < levels && !done && status.IsOK(); ++position) {
    // LSD trees keep their data at the bottom, so it is searched first.
    int level = config.IsLSD ? levels - 1 - position : position;
    const TableList& tables = picture->levels[static_cast<size_t>(level)]->tables;
    if (level == 0) {
      // Newest first; level-0 tables may overlap.
      for (auto it = tables.rbegin(); it != tables.rend() && !done && status.IsOK(); ++it) {
        Table& table = **it;
        if (compare(table.Low(), lookupKey) > 0 || compare(table.High(), lookupKey) < 0) continue;
        Status probe = readTable(table);
        if (!probe.IsOK()) return probe;
      }
      continue;
    }
    for (size_t i = static_cast<size_t>(picture->findIndex(level, lookupKey));
         i < tables.size() && !done && status.IsOK() && compare(tables[i]->Low(), lookupKey) <= 0; ++i) {
      Status probe = readTable(*tables[i]);
      if (!probe.IsOK()) return probe;
    }
  }

  if (status.IsOK()) found = buffer.GetValue(value);
  stats.BytesOutgoing += key.size + value.size;
  return status;
}

// ---- Scans ----------------------------------------------------------------------------

std::unique_ptr<SnapshotIterator> LSMTree::NewIterator(const std::shared_ptr<Snapshot>& snapshot) {
  std::vector<std::shared_ptr<Memtable>> tables;
  std::shared_ptr<TreeSnapshot> picture;
  if (snapshot && snapshot->treeSnapshot) {
    tables = snapshot->memtables;
    picture = snapshot->treeSnapshot;
  } else {
    std::lock_guard<std::mutex> lock(treeMutex);
    tables.assign(memtables.begin(), memtables.end());
    picture = treeState->snapshot;
  }
  // Without a snapshot the scan sees every write applied so far, as a lookup does.
  int64_t readSeqno = snapshot ? snapshot->seqno : seqno.load();
  return std::make_unique<SnapshotIterator>(userComparator, std::move(tables), std::move(picture), readSeqno, &stats,
                                            config.MergeOperator);
}

SnapshotIterator::SnapshotIterator(Comparator userComparator, std::vector<std::shared_ptr<Memtable>> tables,
                                   std::shared_ptr<TreeSnapshot> picture, int64_t readSeqno,
                                   AtomicLSMTreeStats* treeStats, MergeOperator op)
    : comparator(std::move(userComparator)),
      seqno(readSeqno),
      memtables(std::move(tables)),
      treeSnapshot(std::move(picture)),
      stats(treeStats),
      mergeOperator(std::move(op)) {}

SnapshotIterator::~SnapshotIterator() { reportStats(); }

void SnapshotIterator::reportStats() {
  if (!mergeIterator) return;
  ReaderStats reads = mergeIterator->GetStats();
  std::lock_guard<std::mutex> lock(stats->ReaderMutex);
  stats->Reader.Merge(reads);
}

void SnapshotIterator::init() {
  // Reads of the sources being dropped are reported first, so none is lost.
  reportStats();
  reader.reset();
  mergeIterator = std::make_unique<MergeIterator>(KeyVersionCompare(comparator));
  for (const auto& memtable : memtables) {
    std::unique_ptr<Iterator> source = memtable->NewIterator();
    int64_t limit = visibleLimit(*memtable);
    if (limit != std::numeric_limits<int64_t>::max()) {
      source = std::make_unique<versionLimitIterator>(std::move(source), limit);
    }
    mergeIterator->AddIterator(std::move(source));
  }
  for (int level = 0; level < treeSnapshot->NumLevels(); ++level) {
    for (const auto& table : treeSnapshot->levels[static_cast<size_t>(level)]->tables) {
      mergeIterator->AddIterator(table->NewIterator());
    }
  }
  reader = std::make_unique<KVReader>(mergeIterator.get(), KeyOnlyCompare(comparator), nullptr);
}

void SnapshotIterator::SeekFirst() {
  init();
  mergeIterator->SeekFirst();
  readKV();
}

void SnapshotIterator::Seek(const Slice& userKey) {
  init();
  mergeIterator->Seek(writeSeekKey(seekKey, userKey, seqno));
  readKV();
  statisticsStep();
}

void SnapshotIterator::Next() {
  readKV();
  statisticsStep();
}

Status SnapshotIterator::GetStatus() { return mergeIterator ? mergeIterator->GetStatus() : Status(); }

void SnapshotIterator::statisticsStep() {
  if (count % 1000 == 0) {
    reportStats();
    count = 0;
  }
  ++count;
}

void SnapshotIterator::readKV() {
  valid = false;
  while (mergeIterator->Valid()) {
    if (static_cast<int64_t>(SeqnoOf(mergeIterator->GetKey())) > seqno) {
      // Newer than the read view.
      mergeIterator->Next();
      continue;
    }
    // Every visible version of this user key; leaves the merge on the next user key.
    if (!reader->ReadKVs()) continue;
    std::vector<KVReader::KVPair>& pairs = reader->GetKVs();
    uint8_t op = opOf(pairs[0].first);
    if (op == kUpdate) {
      key = pairs[0].first;
      value = pairs[0].second;
      valid = true;
      return;
    }
    if (op != kDelta) continue;
    if (!mergeOperator) throw std::runtime_error("merge operator not found");
    operands.clear();
    const Slice* base = nullptr;
    size_t end = pairs.size() - 1;
    for (size_t i = 0; i < pairs.size(); ++i) {
      uint8_t versionOp = opOf(pairs[i].first);
      if (versionOp == kDelta) {
        operands.push_back(pairs[i].second);
        continue;
      }
      if (versionOp == kUpdate) {
        base = &pairs[i].second;
      } else if (versionOp != kDelete) {
        throw std::invalid_argument("invalid kv operation");
      }
      end = i;
      break;
    }
    mergedValue.clear();
    Slice merged;
    bool stillDelta = true;
    if (!mergeOperator(operands, base, mergedValue, &merged, &stillDelta) && !stillDelta) {
      key = pairs[end].first;
      value = merged;
      valid = true;
      return;
    }
  }
}

}  // namespace krill
