/*
 * Checks the bytes a BlockBuilder writes and how Block and its iterator read them back. Each entry
 * is a two-byte key-suffix length, the suffix, then the value, with no value length stored. After
 * the entries come a four-byte offset per entry, a four-byte count, the shared key prefix, its
 * two-byte length and one type byte. The helpers build a block and check every pair by index and
 * by iteration. The tests fix exact bytes, the chosen prefix, where seeks land, KVBuffer staging
 * and trailers that do not fit.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lsm/block.h"
#include "lsm/block_builder.h"
#include "util/buffer.h"

namespace krill {
namespace {

using namespace std::string_view_literals;

using KVs = std::vector<std::pair<std::string, std::string>>;

// Little-endian encodings for spelling out expected bytes: u32(21) is "\x15\x00\x00\x00".
std::string u16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string u32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// Pairs go in exactly as given, which lets PrefixNeverExceedsAnyKey feed keys out of bytewise
// order.
std::string build(const KVs& kvs, BlockType type = BlockType::Data) {
  BlockBuilder builder(64, type);
  for (const auto& [k, v] : kvs) builder.AddKV(k, v);
  return builder.Build().ToString();
}

// Every key and value reads back whole, by index and through the iterator.
void expectReadsBack(const std::string& bytes, const KVs& kvs) {
  Block block{Slice(bytes)};
  ASSERT_EQ(block.NumItems(), static_cast<int>(kvs.size()));
  // One string is reused across GetKey calls, and each returned key is compared before the next
  // call.
  std::string key;
  for (size_t i = 0; i < kvs.size(); ++i) {
    EXPECT_EQ(block.GetKey(static_cast<int>(i), key).ToString(), kvs[i].first) << i;
    EXPECT_EQ(block.GetValue(static_cast<int>(i)).ToString(), kvs[i].second) << i;
  }
  auto it = block.NewIterator(compareSlice);
  size_t i = 0;
  for (it->SeekFirst(); it->Valid(); it->Next(), ++i) {
    // Stops the loop if the iterator yields more entries than were added, before kvs[i] would go
    // out of range.
    ASSERT_LT(i, kvs.size());
    EXPECT_EQ(it->GetKey().ToString(), kvs[i].first);
    EXPECT_EQ(it->GetValue().ToString(), kvs[i].second);
  }
  EXPECT_EQ(i, kvs.size());
  // A scan that ended through an error rather than at the end fails here.
  EXPECT_TRUE(it->GetStatus().IsOK());
}

const KVs kFourKeys = {{"app1", "x"}, {"app2", "yy"}, {"app3", ""}, {"app4", "z"}};
const KVs kFiveKeys = {{"app1", "x"}, {"app2", "yy"}, {"app3", ""}, {"app4", "z"}, {"app5", "w"}};

TEST(BlockBuilderTest, FourKeysStoreNoPrefix) {
  // Offsets follow from entry sizes: app1x is 2+4+1 = 7 bytes, app2yy 8 more (15), app3 6 more
  // (21). Four keys sharing "app" still store no prefix, so the prefix length is 0.
  std::string expected = u16(4) + "app1x" + u16(4) + "app2yy" + u16(4) + "app3" + u16(4) + "app4z" +  //
                         u32(0) + u32(7) + u32(15) + u32(21) +                                      //
                         u32(4) + u16(0) + "\x02";
  std::string bytes = build(kFourKeys);
  EXPECT_EQ(bytes, expected);
  expectReadsBack(bytes, kFourKeys);
}

TEST(BlockBuilderTest, FiveKeysShareTheirPrefix) {
  // With five keys "app" is stored once: each entry keeps a one-byte suffix, offsets step by 4, 5,
  // 3, 4, and the trailer holds count 5, "app", length 3, then the type byte.
  std::string expected = u16(1) + "1x" + u16(1) + "2yy" + u16(1) + "3" + u16(1) + "4z" + u16(1) + "5w" +  //
                         u32(0) + u32(4) + u32(9) + u32(12) + u32(16) +                                  //
                         u32(5) + "app" + u16(3) + "\x02";
  std::string bytes = build(kFiveKeys);
  EXPECT_EQ(bytes, expected);
  expectReadsBack(bytes, kFiveKeys);
  EXPECT_EQ(Block(Slice(bytes)).Prefix().ToString(), "app");
}

TEST(BlockBuilderTest, EmptyBlockIsSevenBytes) {
  BlockBuilder builder(0, BlockType::Index);
  EXPECT_EQ(builder.Size(), 0u);
  std::string bytes = builder.Build().ToString();
  // Only the trailer remains: count 0, prefix length 0 and Index's type byte 1, seven bytes.
  EXPECT_EQ(bytes, u32(0) + u16(0) + "\x01");
  Block block{Slice(bytes)};
  EXPECT_EQ(block.NumItems(), 0);
  EXPECT_EQ(block.Type(), BlockType::Index);
  auto it = block.NewIterator(compareSlice);
  it->SeekFirst();
  EXPECT_FALSE(it->Valid());
  // With no entry to fall back on, a seek leaves the iterator invalid.
  it->Seek("a"sv);
  EXPECT_FALSE(it->Valid());
}

// Keys whose first and last share more than some key between them (a versioned or host
// order that is not bytewise) must never lose bytes, nor be read from outside the key.
TEST(BlockBuilderTest, PrefixNeverExceedsAnyKey) {
  struct Case {
    const char* name;
    KVs kvs;
    std::string prefix;
  };
  // In each case a middle key is shorter than, or departs before, what the first and last keys
  // share; the expected prefix is what every key has in common, and an empty key leaves none.
  const std::vector<Case> cases = {
      {"shorter key in the middle", {{"abcd1", "1"}, {"ab", "2"}, {"abc", "3"}, {"abcd", "4"}, {"abcd9", "5"}}, "ab"},
      {"middle key departs early", {{"abcdX", "1"}, {"abzz", "2"}, {"abcd", "3"}, {"abcd", "4"}, {"abcdY", "5"}}, "ab"},
      {"nothing shared by one key", {{"key1", "1"}, {"key2", "2"}, {"", "3"}, {"key3", "4"}, {"key4", "5"}}, ""},
      {"meta block labels after a \"tota\" key",
       {{"totalA", "x"}, {"kvs", "k"}, {"stats", ""}, {"rootIndexStart", "1"}, {"rootIndexLen", "2"},
        {"totalIndexLen", "3"}},
       ""},
      {"meta block labels after a \"rootIndexLe\" key",
       {{"rootIndexLe", "x"}, {"kvs", "k"}, {"stats", ""}, {"rootIndexStart", "1"}, {"rootIndexLen", "2"},
        {"rootIndexLen", "3"}},
       ""},
      {"bytewise order keeps the first/last prefix",
       {{"user1", "1"}, {"user12", "2"}, {"user2", "3"}, {"user3", "4"}, {"user39", "5"}}, "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = build(c.kvs);
    EXPECT_EQ(Block(Slice(bytes)).Prefix().ToString(), c.prefix);
    expectReadsBack(bytes, c.kvs);
  }
}

TEST(BlockBuilderTest, SizeEstimateAndFirstKey) {
  BlockBuilder builder;
  EXPECT_EQ(builder.Size(), 0u);
  builder.AddKV("abc"sv, "defg"sv);
  // One entry with a 3-byte key and a 4-byte value raises the estimate from 0 to 18.
  EXPECT_EQ(builder.Size(), 2u + 3 + 4 + 4 + 5);
  builder.AddKV("abd"sv, ""sv);
  EXPECT_EQ(builder.FirstKey(), "abc");
  builder.Build();
  // Build clears the first key and the size, so the builder starts a new block.
  EXPECT_EQ(builder.FirstKey(), "");
  EXPECT_EQ(builder.Size(), 0u);
  builder.AddKV("x"sv, "1"sv);
  EXPECT_EQ(builder.FirstKey(), "x");
  // The reused builder writes only the new entry: offset 0, count 1, no prefix.
  EXPECT_EQ(builder.Build().ToString(), u16(1) + "x1" + u32(0) + u32(1) + u16(0) + "\x02");
}

// Growing past the reserved size keeps the staged entries.
TEST(BlockBuilderTest, ManyEntriesGrowTheBuffers) {
  KVs kvs;
  // Keys key100000 to key100999 share "key100"; 1000 entries with values up to 36 bytes far exceed
  // the 16 bytes reserved.
  for (int i = 0; i < 1000; ++i) kvs.emplace_back("key" + std::to_string(100000 + i), std::string(i % 37, 'v'));
  BlockBuilder builder(16, BlockType::Data);
  for (const auto& [k, v] : kvs) builder.AddKV(k, v);
  std::string bytes = builder.Build().ToString();
  EXPECT_EQ(Block(Slice(bytes)).Prefix().ToString(), "key100");
  expectReadsBack(bytes, kvs);
}

TEST(KVBufferTest, GetOutOfRangeThrows) {
  Buffer target;
  KVBuffer staged(&target);
  staged.Add("k"sv, "value"sv);
  Slice key, value;
  staged.Get(0, key, value);
  EXPECT_EQ(key.ToString(), "k");
  EXPECT_EQ(value.ToString(), "value");
  try {
    // An index equal to Count throws, naming the index and the count.
    staged.Get(1, key, value);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid index 1 >= 1");
  }
  staged.Finalize();
  // Finalize writes the entry, offset 0 and the count 1, without the prefix and type byte a
  // BlockBuilder appends (compare the one-key block above).
  EXPECT_EQ(std::string(target.BeginPtr(), target.GetUsed()), u16(1) + "kvalue" + u32(0) + u32(1));
  staged.Reset();
  EXPECT_EQ(staged.Count(), 0);
  EXPECT_EQ(target.GetUsed(), 0u);
}

TEST(BlockIteratorTest, SeekLandsOnEqualElsePreviousElseFirst) {
  struct Case {
    std::string target;
    std::string expected;
  };
  // Exact hits, gaps between keys, a target below the first key and one above the last.
  const std::vector<Case> cases = {
      {"c", "c"}, {"d", "c"}, {"b", "a"}, {"0", "a"}, {"z", "e"}, {"a", "a"}, {"e", "e"},
  };
  for (int n : {3, 5}) {
    KVs kvs = {{"a", "1"}, {"c", "2"}, {"e", "3"}};
    if (n == 5) kvs = {{"a", "1"}, {"b0", "x"}, {"c", "2"}, {"c0", "y"}, {"e", "3"}};
    std::string bytes = build(kvs);
    Block block{Slice(bytes)};
    auto it = block.NewIterator(compareSlice);
    for (const auto& c : cases) {
      // In five keys "d" would land on "c0", not the listed "c", so the gap targets written for
      // three keys are skipped.
      if (n == 5 && (c.target == "d" || c.target == "b")) continue;
      it->Seek(c.target);
      ASSERT_TRUE(it->Valid()) << c.target;
      EXPECT_EQ(it->GetKey().ToString(), c.expected) << "seek " << c.target << " in " << n << " keys";
    }
  }
}

TEST(BlockIteratorTest, SeekWithinSharedPrefix) {
  std::string bytes = build(kFiveKeys);
  Block block{Slice(bytes)};
  auto it = block.NewIterator(compareSlice);
  it->Seek("app3"sv);
  EXPECT_EQ(it->GetKey().ToString(), "app3");
  it->Seek("app35"sv);
  EXPECT_EQ(it->GetKey().ToString(), "app3");
  it->Next();
  EXPECT_EQ(it->GetKey().ToString(), "app4");
  EXPECT_EQ(it->GetValue().ToString(), "z");
  it->Seek("aaa"sv);
  EXPECT_EQ(it->GetKey().ToString(), "app1");
}

// A seek starts from where the previous move left the iterator; from every starting
// entry (and from past the end), every target must land where a first seek lands:
// equal, else the last entry below, else the first.
TEST(BlockIteratorTest, SeekFromAnyPositionLandsAsAFirstSeek) {
  for (bool prefixed : {false, true}) {
    KVs kvs;
    const std::string stem = prefixed ? "key" : "";
    // Nine keys b, d, …, r, two letters apart, so every other target falls in a gap.
    for (int i = 0; i < 9; ++i) kvs.emplace_back(stem + std::string(1, static_cast<char>('b' + 2 * i)), "v");
    std::string bytes = build(kvs);
    Block block{Slice(bytes)};
    ASSERT_EQ(block.Prefix().size != 0, prefixed);
    std::vector<std::string> targets;
    for (char c = 'a'; c <= 's'; ++c) targets.push_back(stem + std::string(1, c));
    targets.push_back("");
    targets.push_back(stem + "zz");
    // Last key not above the target, else the first: "e" gives "d", "a" and "" give "b", "zz"
    // gives "r".
    auto expected = [&](const std::string& target) {
      size_t landed = 0;
      for (size_t i = 0; i < kvs.size(); ++i) {
        if (kvs[i].first <= target) landed = i;
      }
      return kvs[landed].first;
    };
    auto it = block.NewIterator(compareSlice);
    // start reaches kvs.size(), so the last round seeks from past the end.
    for (size_t start = 0; start <= kvs.size(); ++start) {
      for (const std::string& target : targets) {
        it->SeekFirst();
        for (size_t i = 0; i < start; ++i) it->Next();
        it->Seek(target);
        ASSERT_TRUE(it->Valid());
        EXPECT_EQ(it->GetKey().ToString(), expected(target)) << "from entry " << start << " to '" << target << "'";
      }
    }
    // Rising seeks one after another, as a scan's lookups make them.
    it->SeekFirst();
    for (const std::string& target : targets) {
      // Keeps only the a to s targets, one rising run.
      if (target.empty() || target == stem + "zz") continue;
      it->Seek(target);
      EXPECT_EQ(it->GetKey().ToString(), expected(target)) << target;
    }
  }
}

TEST(BlockTest, ResetTakesOwnership) {
  std::string bytes = build(kFourKeys);
  auto owned = std::make_unique<char[]>(bytes.size());
  std::memcpy(owned.get(), bytes.data(), bytes.size());
  Slice view(owned.get(), bytes.size());
  Block block;
  EXPECT_EQ(block.NumItems(), 0);
  block.Reset(view, std::move(owned));
  // Overwriting the source shows the block reads only the bytes it now owns.
  bytes.assign(bytes.size(), '\0');
  std::string key;
  EXPECT_EQ(block.NumItems(), 4);
  EXPECT_EQ(block.GetKey(3, key).ToString(), "app4");
}

TEST(BlockTest, TrailerThatDoesNotFitGivesEmptyBlock) {
  // A lone type byte, a count of 1000 offsets and a 500-byte prefix each claim more bytes than
  // there are.
  for (const std::string& bytes : {std::string("\x02"), u32(1000) + u16(0) + "\x02", u32(0) + u16(500) + "\x02"}) {
    Block block{Slice(bytes)};
    EXPECT_EQ(block.NumItems(), 0);
  }
}

}  // namespace
}  // namespace krill
