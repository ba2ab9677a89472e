#include "lsm/skiplist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "lsm/arena.h"

namespace krill {
namespace {

// Entries are "<8-digit key>#<insert number>"; only the key orders them, so entries with
// equal keys stay distinguishable and show where an insert placed them.
constexpr size_t kKeySize = 8;

struct KeyPrefixCompare {
  int operator()(const char* entry, const Slice& key) const {
    return std::memcmp(entry, key.data, kKeySize);
  }
};

using List = Skiplist<KeyPrefixCompare>;

std::string keyText(uint64_t key) {
  char text[16];
  std::snprintf(text, sizeof text, "%08llu", static_cast<unsigned long long>(key % 100000000));
  return text;
}

struct Order {
  const char* name;
  // The key of the i-th insert of n.
  uint64_t (*key)(uint64_t i, uint64_t n, std::mt19937_64& rng);
};

const Order kOrders[] = {
    {"rising", [](uint64_t i, uint64_t, std::mt19937_64&) { return i * 3; }},
    {"falling", [](uint64_t i, uint64_t n, std::mt19937_64&) { return (n - i) * 3; }},
    {"random", [](uint64_t, uint64_t, std::mt19937_64& rng) { return rng() % 1000000; }},
    // A sequence index: rising numbers, with every third write going back to an older one.
    {"rising with older keys between",
     [](uint64_t i, uint64_t, std::mt19937_64& rng) { return i % 3 == 2 ? rng() % (i * 3 + 1) : i * 3; }},
    // Runs of rising keys and runs of random ones, so the writer keeps switching between
    // appending and searching.
    {"rising and random runs",
     [](uint64_t i, uint64_t, std::mt19937_64& rng) { return (i / 50) % 2 == 0 ? 100000 + i : rng() % 200000; }},
    {"every key twice", [](uint64_t i, uint64_t, std::mt19937_64&) { return i / 2; }},
    {"one key", [](uint64_t, uint64_t, std::mt19937_64&) { return uint64_t{7}; }},
};

// Inserts n entries in each order and checks the list against a model in which each
// entry goes before the first entry not below it (so before its equals): the full order
// at level 0, and a seek for every key and between keys, which goes through the upper
// levels.
TEST(SkiplistTest, MatchesAModelForEveryInsertOrder) {
  constexpr uint64_t kInserts = 3000;
  for (const Order& order : kOrders) {
    SCOPED_TRACE(order.name);
    Arena arena(nullptr);
    List list(&arena, KeyPrefixCompare());
    std::deque<std::string> entries;
    std::vector<const char*> model;
    std::mt19937_64 rng(11);
    for (uint64_t i = 0; i < kInserts; i++) {
      entries.push_back(keyText(order.key(i, kInserts, rng)) + "#" + std::to_string(i));
      const char* entry = entries.back().c_str();
      Slice key(entry, kKeySize);
      list.Insert(entry, key);
      auto at = std::lower_bound(model.begin(), model.end(), entry, [](const char* a, const char* b) {
        return std::memcmp(a, b, kKeySize) < 0;
      });
      model.insert(at, entry);
    }

    std::vector<const char*> listed;
    for (SkiplistNode* node = list.First(); node != nullptr; node = node->Next(0)) listed.push_back(node->entry);
    ASSERT_EQ(listed, model);

    SkiplistNode* path[List::kMaxHeight];
    for (size_t i = 0; i <= model.size(); i++) {
      // Probe each entry's own key, and a key just above the one before it.
      for (int above = 0; above < 2; above++) {
        if (i == model.size() && above == 0) continue;
        std::string probe;
        if (above == 0) {
          probe.assign(model[i], kKeySize);
        } else {
          probe = i == 0 ? std::string(kKeySize, '0') : std::string(model[i - 1], kKeySize);
          probe.back() = static_cast<char>(probe.back() + 1);  // digits, so this never wraps
        }
        auto expected = std::lower_bound(model.begin(), model.end(), probe.c_str(),
                                         [](const char* a, const char* b) { return std::memcmp(a, b, kKeySize) < 0; });
        SkiplistNode* found = list.Seek(Slice(probe), path);
        const char* want = expected == model.end() ? nullptr : *expected;
        ASSERT_EQ(found == nullptr ? nullptr : found->entry, want) << "probe " << probe;
      }
    }
  }
}

}  // namespace
}  // namespace krill
