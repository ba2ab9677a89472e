/*
 * Checks the orderings and helpers for plain and versioned keys. A versioned key is the user key,
 * an eight-byte big-endian sequence number and one operation byte, as AppendVersionedKey builds
 * it. The tests fix bytewise and prefix comparison, newest-first version order, the decoding of
 * keys too short for a version, the debug string and hashing by user key alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lsm/comparator.h"
#include "lsm/mvcc.h"
#include "util/common.h"

namespace krill {
namespace {

// The tests fix only the sign: sign(-7) is -1.
int sign(int v) { return (v > 0) - (v < 0); }

std::string vkey(const std::string& user, uint64_t seqno, Operation op = Operation::Update) {
  std::string key;
  AppendVersionedKey(&key, Slice(user), seqno, op);
  return key;
}

struct PlainCase {
  const char* name;
  std::string a;
  std::string b;
  int slice;   // sign of compareSlice(a, b)
  int prefix;  // sign of compareSlicePrefix(a, b)
};

TEST(ComparatorTest, PlainKeyOrders) {
  // compareSlicePrefix compares only the shorter key's bytes, so "a" and "ab" tie, and so do ""
  // and anything. compareSlice puts the shorter one first. Bytes are unsigned, so 0x80 follows
  // 0x01.
  const PlainCase cases[] = {
      {"both empty", "", "", 0, 0},
      {"empty before non-empty", "", "a", -1, 0},
      {"non-empty after empty", "a", "", 1, 0},
      {"proper prefix sorts first", "a", "ab", -1, 0},
      {"longer key after its prefix", "ab", "a", 1, 0},
      {"later first byte wins", "b", "ab", 1, 1},
      {"earlier first byte", "ab", "b", -1, -1},
      {"equal", "abc", "abc", 0, 0},
      {"bytes compare unsigned", std::string("\x80", 1), std::string("\x01", 1), 1, 1},
      {"embedded zero byte", std::string("a\0b", 3), std::string("a\0c", 3), -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign(compareSlice(Slice(c.a), Slice(c.b))), c.slice);
    EXPECT_EQ(sign(compareSlicePrefix(Slice(c.a), Slice(c.b))), c.prefix);
  }
  // A default slice carries a null pointer; neither comparator may touch it.
  EXPECT_EQ(compareSlice(Slice(), Slice()), 0);
  EXPECT_LT(compareSlice(Slice(), Slice("x", 1)), 0);
  EXPECT_EQ(compareSlicePrefix(Slice(), Slice("x", 1)), 0);
}

struct VersionCase {
  const char* name;
  std::string a;
  std::string b;
  int version;  // sign of KeyVersionCompare(a, b)
  int keyOnly;  // sign of KeyOnlyCompare(a, b)
};

TEST(ComparatorTest, VersionedKeyOrders) {
  const uint64_t k2p32 = uint64_t{1} << 32;
  const uint64_t k2p63 = uint64_t{1} << 63;
  // Versions sort newest first on all 64 bits of the seqno: 2^32 apart still orders, and 2^63 and
  // above rank as larger, not negative. The operation byte never counts, and KeyOnlyCompare ties
  // every version of a user key.
  const VersionCase cases[] = {
      {"newer version first", vkey("k", 7), vkey("k", 5), -1, 0},
      {"older version after", vkey("k", 5), vkey("k", 7), 1, 0},
      {"same seqno equal", vkey("k", 5), vkey("k", 5), 0, 0},
      {"operation byte ignored", vkey("k", 5, Operation::Delete), vkey("k", 5, Operation::Update),
       0, 0},
      {"seqnos 2^32 apart", vkey("k", 1), vkey("k", 1 + k2p32), 1, 0},
      {"seqnos 2^32 apart reversed", vkey("k", 1 + k2p32), vkey("k", 1), -1, 0},
      {"low 32 bits larger but older", vkey("k", 0xffffffffu), vkey("k", k2p32), 1, 0},
      {"seqno at 2^63 is newest", vkey("k", k2p63), vkey("k", k2p63 - 1), -1, 0},
      {"seqnos above 2^63", vkey("k", k2p63 + 1), vkey("k", UINT64_MAX), 1, 0},
      {"user key decides first", vkey("a", 1), vkey("b", 100), -1, -1},
      {"user key prefix sorts first", vkey("ab", 1), vkey("abc", 100), -1, -1},
      {"longer user key after its prefix", vkey("abc", 100), vkey("ab", 1), 1, 1},
      {"empty user key first", vkey("", 1), vkey("a", 1), -1, -1},
      {"search key lands on version at snapshot", vkey("k", 5, Operation::Seek), vkey("k", 5), 0,
       0},
  };
  KeyVersionCompare version(compareSlice);
  KeyOnlyCompare keyOnly(compareSlice);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign(version(Slice(c.a), Slice(c.b))), c.version);
    EXPECT_EQ(sign(keyOnly(Slice(c.a), Slice(c.b))), c.keyOnly);
  }
}

TEST(ComparatorTest, ShortKeysAreNeverDecodedAsVersioned) {
  // Keys of 0 to 8 bytes carry no version: the whole key is the user key, with
  // sequence number 0 and operation update, whichever decoder reads them.
  for (size_t n = 0; n < kVersionSuffixSize; n++) {
    SCOPED_TRACE(n);
    std::string shortKey(n, '\x02');
    VersionedKey parts = DecodeVersionedKey(Slice(shortKey));
    EXPECT_EQ(parts.userKey.size, n);
    EXPECT_EQ(parts.seqno, 0u);
    EXPECT_EQ(parts.op, Operation::Update);
    EXPECT_EQ(UserKeyOf(Slice(shortKey)).size, n);
    EXPECT_EQ(MVCCExtractOp(Slice(shortKey)), Operation::Update);
    std::string hex;
    for (size_t i = 0; i < n; i++) hex += "02";
    // Non-printing bytes appear as spaces in the quoted part, so n bytes of 0x02 give n spaces.
    EXPECT_EQ(mvccKeyStringer(Slice(shortKey)),
              "k(" + std::to_string(n) + ")=0x" + hex + "('" + std::string(n, ' ') +
                  "'), sn=0, op=update");
  }
  // Against a versioned key the short key compares by its whole bytes as a user key.
  KeyVersionCompare version(compareSlice);
  // The short key "ab" is compared as a user key against "b".
  EXPECT_LT(version(Slice("ab", 2), Slice(vkey("b", 1))), 0);
  EXPECT_GT(version(Slice("ab", 2), Slice(vkey("ab", 1))), 0);  // seqno 0 is the oldest
  EXPECT_EQ(version(Slice(), Slice()), 0);
}

TEST(ComparatorTest, VersionedKeyHelpers) {
  std::string key = vkey("abc", 5, Operation::Delete);
  ASSERT_EQ(key.size(), 12u);
  // The seqno's eight big-endian bytes follow the three user-key bytes, and the operation byte
  // ends the key: 3 + 8 + 1 = 12.
  EXPECT_EQ(key.substr(3, 8), std::string("\0\0\0\0\0\0\0\x05", 8));
  EXPECT_EQ(mvccKeyStringer(Slice(key)), "k(3)=0x616263('abc'), sn=5, op=delete");
  EXPECT_EQ(mvccKeyStringer(Slice(vkey(std::string("A\n", 2), 7, Operation::Delta))),
            "k(2)=0x410a('A '), sn=7, op=delta");
  // The seqno prints as signed, so 2^63 shows as negative, and an unnamed operation prints as
  // empty.
  EXPECT_EQ(mvccKeyStringer(Slice(vkey("x", uint64_t{1} << 63, static_cast<Operation>(9)))),
            "k(1)=0x78('x'), sn=-9223372036854775808, op=");
  EXPECT_EQ(MVCCExtractOp(Slice(key)), Operation::Delete);
  EXPECT_EQ(MVCCExtractOp(Slice(vkey("k", 1, Operation::Delta))), Operation::Delta);
  EXPECT_EQ(MVCCExtractOp(Slice()), Operation::Update);
  // DefaultExtractOp gives Update even for this Delete key.
  EXPECT_EQ(DefaultExtractOp(Slice(key)), Operation::Update);
}

TEST(ComparatorTest, KeyHashCoversEveryVersionOfAUserKey) {
  uint32_t newer = 0, older = 0, plain = 0, other = 0;
  mvccKeyHash(Slice(vkey("key", 9, Operation::Delete)), &newer);
  mvccKeyHash(Slice(vkey("key", 1)), &older);
  MurmurHash(Slice("key", 3), &plain);
  mvccKeyHash(Slice(vkey("kez", 9)), &other);
  // Only the user key is hashed, so both versions of "key" match MurmurHash of the bare bytes,
  // while "kez" differs.
  EXPECT_EQ(newer, older);
  EXPECT_EQ(newer, plain);
  EXPECT_NE(newer, other);
}

}  // namespace
}  // namespace krill
