#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lsm/memtable.h"
#include "lsm/mvcc.h"

namespace krill {
namespace {

Slice S(std::string_view text) { return Slice(text); }

using CallbackLog = std::vector<std::pair<size_t, bool>>;

std::string searchKey(const std::string& user, uint64_t snapshot) {
  std::string key;
  AppendVersionedKey(&key, Slice(user), snapshot, Operation::Seek);
  return key;
}

std::unique_ptr<Memtable> newMemtable(CallbackLog* log = nullptr) {
  MemoryCallback callback;
  if (log != nullptr) callback = [log](size_t bytes, bool add) { log->emplace_back(bytes, add); };
  return std::make_unique<Memtable>(KeyVersionCompare(compareSlice), 0, callback);
}

// "user@seqno=value" for every entry, in iteration order.
std::vector<std::string> scan(Memtable& memtable) {
  std::vector<std::string> out;
  auto it = memtable.NewIterator();
  for (it->SeekFirst(); it->Valid(); it->Next()) {
    VersionedKey key = DecodeVersionedKey(it->GetKey());
    out.push_back(key.userKey.ToString() + "@" + std::to_string(key.seqno) + "=" +
                  it->GetValue().ToString());
  }
  return out;
}

TEST(MemtableTest, NewMemtableIsEmptyAndReportsNothing) {
  CallbackLog log;
  auto memtable = newMemtable(&log);
  auto it = memtable->NewIterator();
  EXPECT_FALSE(it->Valid());
  it->SeekFirst();
  EXPECT_FALSE(it->Valid());
  it->Seek(Slice(searchKey("a", 5)));
  EXPECT_FALSE(it->Valid());
  it->Next();
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->GetStatus().IsOK());
  EXPECT_TRUE(log.empty());
}

TEST(MemtableTest, VersionsNewestFirstAndSeekAtSnapshots) {
  auto memtable = newMemtable();
  // Inserted out of order on purpose: the skiplist, not the arrival order, decides.
  memtable->Add(Operation::Update, 2, S("k"), S("k2"));
  memtable->Add(Operation::Update, 1, S("b"), S("b1"));
  memtable->Add(Operation::Update, 1, S("k"), S("k1"));
  memtable->Add(Operation::Delete, 4, S("b"), Slice());
  memtable->Add(Operation::Update, 3, S("k"), S("k3"));
  memtable->Add(Operation::Update, 9, S("z"), S("z9"));
  EXPECT_EQ(memtable->MaxSeqno, 9);
  EXPECT_EQ(scan(*memtable), (std::vector<std::string>{"b@4=", "b@1=b1", "k@3=k3", "k@2=k2",
                                                       "k@1=k1", "z@9=z9"}));

  struct SeekCase {
    std::string user;
    uint64_t snapshot;
    std::string expect;  // "user@seqno", or empty for not valid
  };
  const SeekCase cases[] = {
      {"k", 2, "k@2"}, {"k", 5, "k@3"}, {"k", 3, "k@3"}, {"k", 1, "k@1"},
      {"k", 0, "z@9"},  // nothing of k visible: lands on the next user key
      {"b", 3, "b@1"}, {"b", 100, "b@4"}, {"a", 1, "b@4"}, {"zz", 100, ""},
  };
  auto it = memtable->NewIterator();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " at " + std::to_string(c.snapshot));
    it->Seek(Slice(searchKey(c.user, c.snapshot)));
    if (c.expect.empty()) {
      EXPECT_FALSE(it->Valid());
      continue;
    }
    ASSERT_TRUE(it->Valid());
    VersionedKey key = DecodeVersionedKey(it->GetKey());
    EXPECT_EQ(key.userKey.ToString() + "@" + std::to_string(key.seqno), c.expect);
  }
}

TEST(MemtableTest, EmptyValueAndEmptyKey) {
  auto memtable = newMemtable();
  memtable->Add(Operation::Update, 1, Slice(), Slice());
  memtable->Add(Operation::Update, 2, S("a"), Slice());
  auto it = memtable->NewIterator();
  it->SeekFirst();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->GetKey().size, kVersionSuffixSize);
  EXPECT_EQ(it->GetValue().size, 0u);
  it->Next();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->GetKey().size, 1 + kVersionSuffixSize);
  EXPECT_EQ(it->GetValue().size, 0u);
}

TEST(MemtableTest, BlockSizeCallbackSequence) {
  {
    // Entries that fit in the first block: nothing until the table goes.
    CallbackLog log;
    auto memtable = newMemtable(&log);
    for (int i = 0; i < 10; i++) memtable->Add(Operation::Update, i + 1, S("key"), S("v"));
    EXPECT_TRUE(log.empty());
    memtable.reset();
    EXPECT_EQ(log, (CallbackLog{{16384, true}, {16384, false}}));
  }
  {
    // A first entry over 16376 bytes gets a block of exactly its size + 8; its node then
    // needs a new 16384-byte block, which retires (and reports) the first.
    CallbackLog log;
    auto memtable = newMemtable(&log);
    std::string value(20000, 'v');
    memtable->Add(Operation::Update, 1, S("key"), Slice(value));
    const size_t entry = 6 + 3 + kVersionSuffixSize + value.size();
    EXPECT_EQ(log, (CallbackLog{{entry + 8, true}}));
    memtable.reset();
    EXPECT_EQ(log, (CallbackLog{{entry + 8, true}, {entry + 8, false}, {16384, true}, {16384, false}}));
  }
  {
    // Filling the first block: it reports once, when the second one takes over.
    CallbackLog log;
    auto memtable = newMemtable(&log);
    std::string value(1000, 'v');
    int seqno = 1;
    while (log.empty()) memtable->Add(Operation::Update, seqno++, S("key"), Slice(value));
    EXPECT_EQ(log, (CallbackLog{{16384, true}}));
    EXPECT_GT(memtable->MemoryUsage(), 16384u);
    memtable->Add(Operation::Update, seqno++, S("key"), Slice(value));
    EXPECT_EQ(log.size(), 1u);
    memtable.reset();
    EXPECT_EQ(log, (CallbackLog{{16384, true}, {16384, false}, {16384, true}, {16384, false}}));
  }
}

TEST(MemtableTest, KeyLengthGuard) {
  CallbackLog log;
  auto memtable = newMemtable(&log);
  // The largest user key whose versioned key still fits the 16-bit length field.
  std::string largest(Memtable::kMaxUserKeySize, 'm');
  ASSERT_EQ(largest.size(), 65526u);
  memtable->Add(Operation::Update, 1, Slice(largest), S("largest"));

  for (size_t size : {size_t{65527}, size_t{65535}, size_t{65536}, size_t{70000}}) {
    SCOPED_TRACE(size);
    std::string tooLong(size, 'a');
    EXPECT_THROW(memtable->Add(Operation::Update, 2, Slice(tooLong), S("x")),
                 std::invalid_argument);
  }
  // A value longer than the 32-bit field is refused before any byte of it is read.
  char byte = 'v';
  EXPECT_THROW(memtable->Add(Operation::Update, 3, S("k"), Slice(&byte, uint64_t{1} << 32)),
               std::invalid_argument);

  memtable->Add(Operation::Update, 4, S("n"), S("after"));
  EXPECT_EQ(memtable->MaxSeqno, 4);
  auto it = memtable->NewIterator();
  it->SeekFirst();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(UserKeyOf(it->GetKey()).ToString(), largest);
  EXPECT_EQ(it->GetValue().ToString(), "largest");
  it->Next();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(UserKeyOf(it->GetKey()).ToString(), "n");
  EXPECT_EQ(it->GetValue().ToString(), "after");
  it->Next();
  EXPECT_FALSE(it->Valid());
}

TEST(MemtableTest, SeekWithASearchKeyLongerThanAnEntryCanHold) {
  auto memtable = newMemtable();
  std::string stored(5000, 'b');
  memtable->Add(Operation::Update, 1, Slice(stored), S("stored"));
  memtable->Add(Operation::Update, 1, S("c"), S("c"));
  // The search key sorts after the stored key; a probe truncated to 16 bits of length
  // would sort before it.
  std::string search = searchKey(std::string(70000, 'b'), 10);
  auto it = memtable->NewIterator();
  it->Seek(Slice(search));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->GetValue().ToString(), "c");
}

}  // namespace
}  // namespace krill
