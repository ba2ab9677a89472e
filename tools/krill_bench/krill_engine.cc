/*
 * Adapts the benchmark's Engine interface to the Krill facade. Each put takes the next sequence
 * number of its kvstore, kept in seqNums, and stores it as the document's 8-byte metadata. Each
 * context holds at most one open commit batch, bound to one kvstore. Switching kvstore, Sync and
 * DestroyContext commit that batch after writing the kvstore's current sequence number under
 * seqDocKey, and Open reads it back so numbering continues across runs. Open must come before the
 * other calls; Close syncs and drops the instance.
 */
#include "tools/krill_bench/krill_engine.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace krill {

namespace {

constexpr size_t kSeqNumSize = 8;

// The 8-byte little-endian form of a sequence number: a document's metadata and the
// content of a kvstore's "seqDocument".
void encodeSeqNum(uint64_t seqno, char* out) {
  // Byte i holds bits 8i to 8i+7: seqno 258 (0x0102) becomes 02 01 00 00 00 00 00 00.
  for (size_t i = 0; i < kSeqNumSize; ++i) out[i] = static_cast<char>((seqno >> (8 * i)) & 0xff);
}

std::runtime_error engineError(const std::string& what, const Status& status) {
  return std::runtime_error("krill engine: " + what + ": " + status.String());
}

std::string kvstoreName(uint16_t kvID) { return "kvstore " + std::to_string(kvID); }

}  // namespace

// One workload thread's handle: its open batch and its read buffers.
struct KrillEngine::EngineContext {
  std::unique_ptr<Krill::CommitBatch> batch;  // null when no batch is open
  int32_t batchKV = -1;                       // kvstore of the open batch
  Krill::FetchBuffer fetchBuf1;
  Krill::FetchBuffer fetchBuf2;
  char meta[kSeqNumSize];  // the metadata of the document being put
};

KrillEngine::KrillEngine(const BenchmarkConfig& benchConfig) : benchConfig(benchConfig) { parseConfig(); }

KrillEngine::~KrillEngine() {
  // Contexts first: a batch or buffer may still refer to the instance's kvstores.
  contexts.clear();
  db.reset();
}

uint64_t KrillEngine::getSeqNum(const Slice& meta) {
  uint64_t seqno = 0;
  // At most 8 bytes are read and shorter metadata is zero-extended, so bytes {0x02, 0x01} give 258
  // and empty metadata gives 0.
  const size_t n = std::min(meta.size, kSeqNumSize);
  for (size_t i = 0; i < n; ++i) seqno |= uint64_t{static_cast<unsigned char>(meta.data[i])} << (8 * i);
  return seqno;
}

void KrillEngine::parseConfig() {
  // Hands Krill the decoder for the metadata that Put writes.
  config.GetSeqNum = getSeqNum;
  config.Path = benchConfig.path;
  config.MemoryQuota = benchConfig.memquota;
  try {
    // A malformed string raises a parse error and a key of the wrong type raises a type error from
    // value(); both become std::invalid_argument. Missing keys take the defaults shown.
    const nlohmann::json j = nlohmann::json::parse(benchConfig.engineConfig);
    config.EnableBlockCache = true;
    config.DumpDebugStats = j.value("dump_debug_stats", false);
    config.MaxCommitPoints = j.value("max_commit_points", 0);
    config.LogLevel = j.value("log_level", std::string("info"));
    config.MinValueSize = j.value("value_separation_minsize", 64);
    config.EnableUpdateStatusForSet = j.value("enable_lookup_on_set", false);
    const bool alignBlocks = j.value("align_blocks", false);
    config.KeyTreeAlignBlocks = alignBlocks;
    config.SeqTreeAlignBlocks = alignBlocks;
    config.EnableDirectIO = j.value("enable_directio", false);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("Unable to parse json engine config:") + e.what());
  }
}

void KrillEngine::Open() {
  db.reset();
  // Slot 0 plus one slot pushed per kvstore, indexed by id; all counters start at zero until a
  // stored sequence document is found.
  seqNums.assign(1, 0);
  db = std::make_unique<Krill>(config);
  Status s = db->Open();
  if (!s.IsOK()) throw engineError("open of " + config.Path, s);

  Krill::FetchBuffer buf;
  for (uint16_t id = 0; id < benchConfig.kvstores; ++id) {
    // Exists is accepted only when KVStoreExists confirms the id; any other failure throws.
    s = db->CreateKVStore(id, 1);
    // An earlier run's kvstore was reopened from disk: use it as it is.
    if (s.ErrorCode() == Status::Exists && db->KVStoreExists(id)) s = Status();
    if (!s.IsOK()) throw engineError("creation of " + kvstoreName(id), s);
    seqNums.push_back(0);

    Slice value;
    bool found = false;
    s = db->GetLocal(id, Slice(seqDocKey), buf, value, found);
    if (!s.IsOK()) throw engineError("read of " + seqDocKey + " in " + kvstoreName(id), s);
    // Resumes numbering from the last committed sequence document, so the new puts continue above
    // the stored sequence numbers.
    if (found) seqNums[id] = getSeqNum(value);
  }
}

void KrillEngine::Close() {
  if (!db) return;
  // The instance goes even when the sync fails.
  std::unique_ptr<Krill> closing = std::move(db);
  const Status s = closing->Sync();
  closing.reset();
  if (!s.IsOK()) throw engineError("sync at close", s);
}

void* KrillEngine::CreateContext() {
  auto ctx = std::make_unique<EngineContext>();
  EngineContext* raw = ctx.get();
  // Workload threads create their contexts concurrently, so the list is changed only under the
  // mutex.
  std::lock_guard<std::mutex> lock(contextsMutex);
  contexts.push_back(std::move(ctx));
  return raw;
}

void KrillEngine::DestroyContext(void* ctx) {
  auto* context = static_cast<EngineContext*>(ctx);
  // The context is freed even when committing its batch fails.
  struct Release {
    KrillEngine& engine;
    EngineContext* context;
    ~Release() {
      std::lock_guard<std::mutex> lock(engine.contextsMutex);
      std::erase_if(engine.contexts, [this](const auto& c) { return c.get() == context; });
    }
  } release{*this, context};
  // With create false this only commits an open batch; Release then frees the context even if the
  // commit throws.
  trySetupBatch(*context, false, -1);
}

void KrillEngine::Put(void* ctx, uint16_t kvID, Slice key, Slice value) {
  auto& context = *static_cast<EngineContext*>(ctx);
  // at() throws std::out_of_range for an id that Open did not set up.
  seqNums.at(kvID) += 1;
  trySetupBatch(context, true, kvID);
  encodeSeqNum(seqNums[kvID], context.meta);
  // The context's meta buffer is rewritten for each put, so Set is given this put's 8 bytes.
  const Status s = context.batch->Set(key, Slice(context.meta, kSeqNumSize), value);
  if (!s.IsOK()) abortAndThrow(context, "put into " + kvstoreName(kvID), s);
}

void KrillEngine::Sync(void* ctx) {
  trySetupBatch(*static_cast<EngineContext*>(ctx), false, -1);
  // This context's own batch is committed before the engine syncs the commit batches.
  const Status s = db->SyncCommitBatches(false);
  if (!s.IsOK()) throw engineError("sync of commit batches", s);
}

bool KrillEngine::Get(void* ctx, uint16_t kvID, Slice key, std::string& value) {
  auto& context = *static_cast<EngineContext*>(ctx);
  Slice meta;
  Slice found;
  bool isFound = false;
  const Status s = db->Get(kvID, key, context.fetchBuf1, context.fetchBuf2, meta, found, isFound);
  // A failed lookup is reported as a miss rather than thrown.
  if (!s.IsOK() || !isFound) return false;
  value.assign(found.data, found.size);
  return true;
}

void KrillEngine::Iterate(void* /*ctx*/, uint16_t kvID, uint64_t startSeq, uint64_t endSeq, uint64_t count,
                          IterateCallback callback) {
  std::unique_ptr<Krill::SeqIterator> it = db->NewSeqIterator(kvID);
  // Without an iterator nothing is delivered and no error is raised.
  if (!it) return;
  it->Seek(startSeq, endSeq);
  uint64_t delivered = 0;
  Slice key, meta, value;
  uint64_t seqno = 0;
  while (it->Valid()) {
    it->GetRecord(key, meta, value, seqno);
    callback(key, meta, value, seqno);
    // Stops before Next once the limit is reached: with count 10 the loop ends right after the
    // tenth callback. A count of 0 runs to the end of the range.
    if (count != 0 && ++delivered == count) break;
    it->Next();
  }
  const Status s = it->GetStatus();
  if (!s.IsOK()) throw engineError("scan of " + kvstoreName(kvID), s);
}

void KrillEngine::CompactAll() {
  auto check = [](const Status& s, const std::string& what) {
    if (!s.IsOK()) throw engineError(what, s);
  };
  // For each kvstore the key index is compacted and synced before the sequence and local indexes,
  // which are synced again afterwards.
  for (uint16_t id = 0; id < benchConfig.kvstores; ++id) {
    const std::string name = kvstoreName(id);
    check(db->CompactKVStore(id, Krill::StoreType::KeyIndex), "compaction of the key index of " + name);
    check(db->Sync(), "sync");
    check(db->CompactKVStore(id, Krill::StoreType::SeqIndex), "compaction of the sequence index of " + name);
    check(db->CompactKVStore(id, Krill::StoreType::LocalIndex), "compaction of the local index of " + name);
    check(db->Sync(), "sync");
  }
}

std::string KrillEngine::Stats() {
  Krill::KrillStats stats{};
  db->GetStats(stats);
  return stats.JSON().dump();
}

// With puts to kvstore 0 and then kvstore 1, the second call writes seqNums[0] into the kvstore 0
// batch, commits it and opens a batch on kvstore 1. Repeated puts to the same kvstore keep their
// batch.
void KrillEngine::trySetupBatch(EngineContext& ctx, bool create, int32_t kvID) {
  if (ctx.batch) {
    if (create && ctx.batchKV == kvID) return;
    const uint16_t batchKV = static_cast<uint16_t>(ctx.batchKV);
    char seqDoc[kSeqNumSize];
    encodeSeqNum(seqNums[batchKV], seqDoc);
    Status s = ctx.batch->SetLocal(Slice(seqDocKey), Slice(seqDoc, kSeqNumSize));
    if (!s.IsOK()) abortAndThrow(ctx, "write of " + seqDocKey + " in " + kvstoreName(batchKV), s);
    // The batch is moved into the commit, so the context holds no batch afterwards even when the
    // commit fails.
    ctx.batchKV = -1;
    s = db->ExecuteCommitBatch(std::move(ctx.batch));
    ctx.batch.reset();
    if (!s.IsOK()) throw engineError("commit of a batch on " + kvstoreName(batchKV), s);
  }
  if (create) {
    const uint16_t id = static_cast<uint16_t>(kvID);
    const Status s = db->NewCommitBatch(id, ctx.batch, 1);
    if (!s.IsOK()) {
      // A batch whose opening failed holds nothing of the engine's; dropping it is enough.
      ctx.batch.reset();
      throw engineError("new batch on " + kvstoreName(id), s);
    }
    ctx.batchKV = kvID;
  }
}

void KrillEngine::abortAndThrow(EngineContext& ctx, const std::string& what, const Status& status) {
  if (ctx.batch) {
    // Runs on the writer thread that opened the batch, so the abort releases the commit mutex.
    (void)db->AbortCommitBatch(std::move(ctx.batch), false);
    ctx.batch.reset();
  }
  ctx.batchKV = -1;
  throw engineError(what, status);
}

std::unique_ptr<Engine> CreateKrillEngine(const BenchmarkConfig& config) {
  return std::make_unique<KrillEngine>(config);
}

}  // namespace krill
