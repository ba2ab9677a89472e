#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lsm/memtable.h"
#include "lsm/mvcc.h"

namespace krill {
namespace {

constexpr int kUserKeys = 5000;
constexpr int kWrites = 30000;
constexpr int kReaders = 4;

std::string userKeyOfId(int id) {
  std::string key = "user" + std::to_string(100000 + id);
  key.append(static_cast<size_t>(id % 40), 'f');  // keys of varied length
  return key;
}

// Which user key write i goes to (its seqno is i + 1).
enum class WriteOrder {
  // Scattered keys, each written again every kUserKeys writes as a newer version.
  Scattered,
  // Rising keys, two versions each, as a sequence index or a sequential load writes
  // them: mostly appended at the end of the list, with every fifth write going back to
  // an older key.
  Rising,
};

std::string userKeyOf(int i, WriteOrder order) {
  if (order == WriteOrder::Rising) {
    int id = i % 5 == 4 ? static_cast<int>((static_cast<int64_t>(i) * 7919) % (i / 2 + 1)) : i / 2;
    return userKeyOfId(id);
  }
  return userKeyOfId(static_cast<int>((static_cast<int64_t>(i % kUserKeys) * 7919) % kUserKeys));
}

// Value length and bytes follow from the seqno, so a reader can tell a torn entry. Every
// 50th value is larger than an arena block, forcing dedicated and fresh blocks.
std::string valueOf(uint64_t seqno) {
  size_t length = seqno % 50 == 0 ? 20000 + seqno % 1000 : (seqno * 131) % 1500;
  return std::string(length, static_cast<char>('a' + seqno % 26));
}

std::string searchKey(const Slice& user, uint64_t snapshot) {
  std::string key;
  AppendVersionedKey(&key, user, snapshot, Operation::Seek);
  return key;
}

struct Seen {
  std::string userKey;
  uint64_t seqno;
};

class MemtableConcurrentTest : public ::testing::TestWithParam<WriteOrder> {};

TEST_P(MemtableConcurrentTest, ReadersSeeSortedStableEntriesWhileOneWriterInserts) {
  const WriteOrder writeOrder = GetParam();
  // Readers probe the keys the writer uses; rising keys end at this id.
  const int userKeys = writeOrder == WriteOrder::Rising ? kWrites / 2 : kUserKeys;
  std::atomic<uint64_t> reported{0};
  Memtable memtable(KeyVersionCompare(compareSlice), 0,
                    [&reported](size_t bytes, bool add) {
                      if (add) reported.fetch_add(bytes, std::memory_order_relaxed);
                    });
  KeyVersionCompare order(compareSlice);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  auto reader = [&](int index) {
    std::minstd_rand rng(static_cast<uint32_t>(index + 1));
    std::vector<Seen> seen;
    auto it = memtable.NewIterator();
    auto fail = [&](const std::string& what) {
      if (failures.fetch_add(1) < 10) ADD_FAILURE() << "reader " << index << ": " << what;
    };
    while (!done.load(std::memory_order_acquire) && failures.load() == 0) {
      // Seek somewhere and scan a little, checking order and entry integrity.
      std::string probe = searchKey(Slice(userKeyOfId(static_cast<int>(rng() % userKeys))),
                                    rng() % (kWrites + 1));
      if (rng() % 8 == 0) {
        it->SeekFirst();
      } else {
        it->Seek(Slice(probe));
      }
      std::string previous;
      for (int step = 0; step < 40 && it->Valid(); step++, it->Next()) {
        Slice key = it->GetKey();
        VersionedKey parts = DecodeVersionedKey(key);
        if (it->GetValue().View() != valueOf(parts.seqno)) {
          fail("torn value at seqno " + std::to_string(parts.seqno));
        }
        if (!previous.empty() && order(Slice(previous), key) >= 0) fail("order broken");
        previous.assign(key.data, key.size);
        if (rng() % 16 == 0) seen.push_back({parts.userKey.ToString(), parts.seqno});
      }
      // Whatever was seen once must still be found at its own snapshot.
      if (!seen.empty()) {
        const Seen& s = seen[rng() % seen.size()];
        std::string again = searchKey(Slice(s.userKey), s.seqno);
        it->Seek(Slice(again));
        if (!it->Valid()) {
          fail("entry vanished");
        } else {
          VersionedKey parts = DecodeVersionedKey(it->GetKey());
          if (parts.userKey.View() != s.userKey || parts.seqno != s.seqno) fail("entry vanished");
        }
      }
    }
  };

  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; i++) readers.emplace_back(reader, i);
  for (int i = 0; i < kWrites; i++) {
    uint64_t seqno = static_cast<uint64_t>(i) + 1;
    std::string value = valueOf(seqno);
    memtable.Add(Operation::Update, static_cast<int64_t>(seqno), Slice(userKeyOf(i, writeOrder)), Slice(value));
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Afterwards every write is present exactly once, in order.
  auto it = memtable.NewIterator();
  int count = 0;
  std::string previous;
  for (it->SeekFirst(); it->Valid(); it->Next(), count++) {
    if (!previous.empty()) {
      ASSERT_LT(order(Slice(previous), it->GetKey()), 0);
    }
    previous = it->GetKey().ToString();
  }
  EXPECT_EQ(count, kWrites);
  EXPECT_GT(reported.load(), 0u);  // blocks were retired while writing
  EXPECT_EQ(memtable.MaxSeqno, kWrites);
}

INSTANTIATE_TEST_SUITE_P(WriteOrders, MemtableConcurrentTest,
                         ::testing::Values(WriteOrder::Scattered, WriteOrder::Rising),
                         [](const ::testing::TestParamInfo<WriteOrder>& info) {
                           return info.param == WriteOrder::Rising ? "Rising" : "Scattered";
                         });

}  // namespace
}  // namespace krill
