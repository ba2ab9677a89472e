#pragma once

// Versioned keys. Every key a tree stores is
//
//   user key (n bytes, any bytes)
//   sequence number (8 bytes, unsigned, big-endian)
//   operation (1 byte, an Operation)
//
// n + 9 bytes in all. Versions of one user key sort together, newest first. Keys shorter
// than the 9-byte suffix are never decoded as versioned keys: the whole key is then the
// user key, with sequence number 0 and Operation::Update.

#include <cstdint>
#include <string>
#include <utility>

#include "lsm/common.h"
#include "lsm/comparator.h"

namespace krill {

enum class Operation : uint8_t {
  Update = 0,  // a full value
  Delete = 1,  // a deletion (tombstone)
  Delta = 2,   // a merge operand
  Seek = 3,    // only in search keys; never stored
};

constexpr size_t kVersionSuffixSize = 9;

// The parts of a versioned key; userKey points into the decoded key.
struct VersionedKey {
  Slice userKey;
  uint64_t seqno = 0;
  Operation op = Operation::Update;
};

inline VersionedKey DecodeVersionedKey(const Slice& key) {
  VersionedKey parts;
  if (key.size < kVersionSuffixSize) {
    parts.userKey = key;
    return parts;
  }
  size_t n = key.size - kVersionSuffixSize;
  parts.userKey = Slice(key.data, n);
  parts.seqno = DecodeSeqno(key.data + n);
  parts.op = static_cast<Operation>(static_cast<uint8_t>(key.data[n + 8]));
  return parts;
}

inline Slice UserKeyOf(const Slice& key) {
  if (key.size < kVersionSuffixSize) return key;
  return Slice(key.data, key.size - kVersionSuffixSize);
}

inline uint64_t SeqnoOf(const Slice& key) {
  if (key.size < kVersionSuffixSize) return 0;
  return DecodeSeqno(key.data + key.size - kVersionSuffixSize);
}

// Appends user key + big-endian seqno + operation byte to dst.
void AppendVersionedKey(std::string* dst, const Slice& userKey, uint64_t seqno, Operation op);

// The text of an operation inside key strings: "update", "delete", "delta", "seek", and
// empty for any other byte.
const char* OperationText(uint8_t op);

// Orders versioned keys: user keys by the user comparator, then the higher sequence
// number (as an unsigned 64-bit number) first. The operation byte takes no part.
// Stateless apart from the wrapped comparator; callable from any thread.
class KeyVersionCompare {
 public:
  explicit KeyVersionCompare(Comparator userCompare);
  int operator()(const Slice& a, const Slice& b) const {
    Slice ua = UserKeyOf(a);
    Slice ub = UserKeyOf(b);
    int r = bytewise ? bytewiseCompare(ua, ub) : userCompare(ua, ub);
    if (r != 0) return r;
    // Compared as whole unsigned numbers: a subtraction narrowed to int would misorder
    // numbers 2^32 or more apart.
    uint64_t sa = SeqnoOf(a);
    uint64_t sb = SeqnoOf(b);
    if (sa == sb) return 0;
    return sa < sb ? 1 : -1;
  }

 private:
  Comparator userCompare;
  // The user order is the default bytewise one, called directly rather than through
  // the function object: this comparison runs on every step of every memory-table
  // search.
  bool bytewise;
};

// Orders versioned keys by their user keys only, so all versions of a key compare equal.
// Stateless apart from the wrapped comparator; callable from any thread.
class KeyOnlyCompare {
 public:
  explicit KeyOnlyCompare(Comparator userCompare) : userCompare(std::move(userCompare)) {}
  int operator()(const Slice& a, const Slice& b) const {
    return userCompare(UserKeyOf(a), UserKeyOf(b));
  }

 private:
  Comparator userCompare;
};

// Bloom hash of the user key, so one probe covers every version of a key.
void mvccKeyHash(const Slice& key, uint32_t* out);

// Debug text, e.g. k(3)=0x616263('abc'), sn=5, op=delete.
std::string mvccKeyStringer(const Slice& key);

// The operation byte of a versioned key; Operation::Update for keys too short to carry one.
Operation MVCCExtractOp(const Slice& key);

// For tables of plain keys.
inline Operation DefaultExtractOp(const Slice&) { return Operation::Update; }

}  // namespace krill
