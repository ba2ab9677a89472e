#include "lsm/gc_filter.h"

#include <stdexcept>

namespace krill {

ItemGCFilter::ItemGCFilter(int64_t watermark, int64_t maxSeqno, Comparator comparator,
                           bool dropDeletes, std::unique_ptr<GCContext> context,
                           MergeOperator mergeOperator, bool dropUnresolvedDeltas)
    : watermark(watermark),
      maxSeqno(maxSeqno),
      comparator(std::move(comparator)),
      dropDeletes(dropDeletes),
      context(std::move(context)),
      mergeOperator(std::move(mergeOperator)),
      dropUnresolvedDeltas(dropUnresolvedDeltas),
      enableTransform(this->context && this->context->EnableTransform()) {}

bool ItemGCFilter::aboveWatermark(uint64_t seqno) const {
  return watermark < 0 || seqno > static_cast<uint64_t>(watermark);
}

bool ItemGCFilter::aborted(uint64_t seqno) const {
  return maxSeqno > 0 && seqno > static_cast<uint64_t>(maxSeqno);
}

Slice ItemGCFilter::rewriteKey(const Slice& userKey, uint64_t seqno, Operation op) {
  keyBuffer.clear();
  AppendVersionedKey(&keyBuffer, userKey, seqno, op);
  return Slice(keyBuffer);
}

void ItemGCFilter::SetStatus(const Status& s) {
  if (context) context->FinalStatus = s;
}

void ItemGCFilter::resolveDelta(const std::vector<KVPair>& versions, size_t& next,
                                const VersionedKey& horizon, std::vector<KVPair>& out,
                                bool& done) {
  if (!mergeOperator) throw std::runtime_error("merge function not available");
  operands.clear();
  while (next < versions.size() && MVCCExtractOp(versions[next].first) == Operation::Delta) {
    operands.push_back(versions[next].second);
    next++;
  }
  // An update below the run is its base and is consumed. A deletion below it is the
  // chain's base too: a chain left without one would take an older update in a deeper
  // table as its base at the next read, bringing the deleted value back. So while the
  // result is still a delta (or nothing), the deletion stays below it; only a bottom
  // level, with nothing beneath, drops it. The end of the list leaves no base.
  Slice baseValue;
  const Slice* base = nullptr;
  const KVPair* baseDeletion = nullptr;
  if (next < versions.size() && MVCCExtractOp(versions[next].first) == Operation::Update) {
    baseValue = versions[next].second;
    base = &baseValue;
    next++;
  } else if (next < versions.size() && MVCCExtractOp(versions[next].first) == Operation::Delete) {
    baseDeletion = &versions[next];
  }
  auto keepDeletion = [&]() {
    next++;
    if (dropDeletes) {
      NumDropped++;
    } else {
      out.push_back(*baseDeletion);
    }
  };
  mergeBuffer.clear();
  Slice merged;
  bool stillDelta = false;
  if (mergeOperator(operands, base, mergeBuffer, &merged, &stillDelta)) {
    NumDropped++;
    if (base) NumMerged++;
    if (baseDeletion) keepDeletion();
    done = true;
    return;
  }
  if (!stillDelta) NumMerged++;
  // At the bottom, with nothing beneath, a chain that found no base has nothing left to
  // change where deltas only retire what lies below them (another chain retired it, or
  // it was deleted). Kept, it would stay for good, and the weight of what it once
  // retired would hold back the compactions into this level.
  if (stillDelta && dropDeletes && dropUnresolvedDeltas) {
    NumDropped++;
    if (baseDeletion) keepDeletion();
    return;
  }
  out.emplace_back(rewriteKey(horizon.userKey, horizon.seqno,
                              stillDelta ? Operation::Delta : Operation::Update),
                   merged);
  if (baseDeletion && stillDelta) keepDeletion();
}

void ItemGCFilter::Process(const std::vector<KVPair>& versions, std::vector<KVPair>& out) {
  if (versions.empty()) return;
  out.clear();

  // Versions still visible to some reader pass unchanged.
  uint64_t previous = 0;
  size_t i = 0;
  for (; i < versions.size(); i++) {
    uint64_t seqno = DecodeVersionedKey(versions[i].first).seqno;
    if (aborted(seqno)) continue;
    if (seqno == previous) {
      throw std::logic_error("duplicate sn found - " +
                             std::to_string(static_cast<int64_t>(seqno)));
    }
    if (!aboveWatermark(seqno)) break;
    out.push_back(versions[i]);
    previous = seqno;
  }
  if (i == versions.size()) return;

  const KVPair& h = versions[i];
  VersionedKey horizon = DecodeVersionedKey(h.first);
  size_t next = i + 1;
  bool isDeletion = horizon.op == Operation::Delete;
  KVPair deletion = h;

  if (horizon.op == Operation::Delta) {
    bool done = false;
    next = i;
    resolveDelta(versions, next, horizon, out, done);
    if (done) return;
  } else if (horizon.op == Operation::Update && enableTransform) {
    transformBuffer.clear();
    // Starting from the current value, a callee that only says "keep" keeps it as is.
    Slice transformed = h.second;
    if (context->Transform(horizon.userKey, h.second, transformBuffer, &transformed)) {
      context->Callback(horizon.userKey, h.second);
      isDeletion = true;
      deletion = KVPair(rewriteKey(horizon.userKey, horizon.seqno, Operation::Delete), Slice());
    } else {
      NumTransformed++;
      out.emplace_back(rewriteKey(horizon.userKey, horizon.seqno, Operation::Update),
                       transformed);
    }
  } else if (!isDeletion) {
    out.push_back(h);
  }

  if (isDeletion) {
    if (dropDeletes) {
      NumDropped++;
    } else {
      out.push_back(deletion);
    }
  }

  // Everything older than the horizon is shadowed by it. An update identical to the
  // horizon's is the same write applied again (a log replay writes again what a tree
  // may already hold): it supersedes nothing, so the context does not hear of it.
  const bool horizonIsUpdate = horizon.op == Operation::Update;
  for (size_t k = next; k < versions.size(); k++) {
    VersionedKey older = DecodeVersionedKey(versions[k].first);
    const bool sameWrite = horizonIsUpdate && versions[k].second.View() == h.second.View();
    if (older.op == Operation::Update && context && !sameWrite) context->Callback(older.userKey, versions[k].second);
    NumDropped++;
  }
}

}  // namespace krill
