/*
 * Gathers consecutive pairs from a source iterator whose keys the comparator counts equal, either
 * copying them into one byte buffer or keeping the source's slices. ReadKVs compares each key with
 * lastKey (the last gathered key, or Init's key before any), and GetKVs builds the pair slices
 * afterwards.
 */
#include "lsm/kv_reader.h"

namespace krill {

KVReader::KVReader(Iterator* source, Comparator comparator, StopPredicate stop)
    : comparator(std::move(comparator)), source(source), stop(std::move(stop)) {}

KVReader::KVReader(Comparator comparator, StopPredicate stop)
    : KVReader(nullptr, std::move(comparator), std::move(stop)) {}

Slice KVReader::lastKey() const {
  if (lastIsGathered && keepSourceSlices) return pairs.back().first;
  // Rebuilt from the offset on each call, since appending to `bytes` may reallocate it.
  if (lastIsGathered) return Slice(bytes.data() + lastOffset, lastSize);
  return initKey;
}

void KVReader::Reset() {
  pairs.clear();
  lengths.clear();
  bytes.clear();
  initKey = Slice();
  lastIsGathered = false;
  lastOffset = 0;
  lastSize = 0;
}

void KVReader::Init(Slice key) {
  initKey = key;
  lastIsGathered = false;
  clearOnRead = false;
  stayOnStop = true;
}

bool KVReader::ReadKVs() {
  // Only Init turns clearing off, so without Init each call starts a new run.
  if (clearOnRead) Reset();
  if (!source->Valid()) return false;
  bool gathered = false;
  while (true) {
    Slice key = source->GetKey();
    Slice last = lastKey();
    // An empty last key (nothing gathered and no Init key) never ends the run, so the first pair
    // is always taken.
    if (last.size != 0 && comparator(last, key) != 0) return gathered;
    Slice value = source->GetValue();
    if (keepSourceSlices) {
      pairs.emplace_back(key, value);
    } else {
      lengths.push_back(key.size);
      lengths.push_back(value.size);
      lastOffset = bytes.size();
      lastSize = key.size;
      bytes.append(key.data, key.size);
      bytes.append(value.data, value.size);
    }
    lastIsGathered = true;
    gathered = true;
    if (stop && stop(lastKey())) {
      // After Init the source stays on the stop pair.
      if (!stayOnStop) source->Next();
      return true;
    }
    source->Next();
    if (!source->Valid()) return true;
  }
}

std::vector<KVReader::KVPair>& KVReader::GetKVs() {
  if (keepSourceSlices) return pairs;
  // Rebuilt from the start every time: reads that append (after Init) may have moved
  // the byte buffer, which would leave slices of an earlier call dangling, and a second
  // call would otherwise list every pair twice.
  pairs.clear();
  const char* p = bytes.data();
  // `lengths` holds a key size then a value size per pair: [3,5,2,0] gives slices at offsets 0, 3,
  // 8 and 10.
  for (size_t i = 0; i + 1 < lengths.size(); i += 2) {
    Slice key(p, lengths[i]);
    p += lengths[i];
    Slice value(p, lengths[i + 1]);
    p += lengths[i + 1];
    pairs.emplace_back(key, value);
  }
  return pairs;
}

}  // namespace krill
