/*
 * Builds and takes apart versioned keys (a user key plus a 9-byte suffix of sequence number and
 * operation byte) and supplies what a tree plugs in for them: a comparator that notices the
 * default bytewise order, a Bloom hash of the user key alone, an operation extractor and a debug
 * dump.
 */
#include "lsm/mvcc.h"

#include "lsm/common.h"
#include "util/common.h"
#include "util/hexdump.h"

namespace krill {

void AppendVersionedKey(std::string* dst, const Slice& userKey, uint64_t seqno, Operation op) {
  char suffix[kVersionSuffixSize];
  EncodeSeqno(suffix, seqno);
  // EncodeSeqno fills suffix bytes 0 to 7, and byte 8, the last of the suffix, carries the
  // operation.
  suffix[8] = static_cast<char>(op);
  if (userKey.size != 0) dst->append(userKey.data, userKey.size);
  dst->append(suffix, sizeof(suffix));
}

const char* OperationText(uint8_t op) {
  switch (op) {
    case static_cast<uint8_t>(Operation::Update):
      return "update";
    case static_cast<uint8_t>(Operation::Delete):
      return "delete";
    case static_cast<uint8_t>(Operation::Delta):
      return "delta";
    case static_cast<uint8_t>(Operation::Seek):
      return "seek";
    default:
      return "";
  }
}

KeyVersionCompare::KeyVersionCompare(Comparator userCompare)
    : userCompare(std::move(userCompare)), bytewise(false) {
  using Plain = int32_t (*)(const Slice&, const Slice&);
  // target<Plain>() is non-null only when the function object holds exactly a plain function
  // pointer, so a lambda or functor wrapping compareSlice leaves bytewise false.
  const Plain* target = this->userCompare.target<Plain>();
  bytewise = target != nullptr && *target == &compareSlice;
}

void mvccKeyHash(const Slice& key, uint32_t* out) { MurmurHash(UserKeyOf(key), out); }

std::string mvccKeyStringer(const Slice& key) {
  VersionedKey parts = DecodeVersionedKey(key);
  std::string hex;
  std::string ascii;
  hexDump(parts.userKey.data, static_cast<int32_t>(parts.userKey.size), hex, ascii);
  return "k(" + std::to_string(parts.userKey.size) + ")=0x" + hex + "('" + ascii +
         "'), sn=" + std::to_string(static_cast<int64_t>(parts.seqno)) +
         ", op=" + OperationText(static_cast<uint8_t>(parts.op));
}

Operation MVCCExtractOp(const Slice& key) { return DecodeVersionedKey(key).op; }

}  // namespace krill
