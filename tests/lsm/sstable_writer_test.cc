/*
 * Checks the table writer's output by reading the file image back with a small reader of its own.
 * Hand-encoded helpers rebuild frames, entries, block pointers and the footer, so one small table
 * can be compared byte for byte. TableImage verifies each block's checksum and flags before
 * parsing it with Block. IndexWalk descends from the footer's root pointer to collect every index
 * level and all data pairs, which the depth, split, compression and alignment tests compare
 * against the writer's statistics and the meta block. MemoryFile captures direct-I/O writes in
 * memory so their bytes can be matched against a buffered run.
 */
#include <gtest/gtest.h>
#include <snappy.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lsm/block.h"
#include "lsm/sstable_config.h"
#include "lsm/sstable_format.h"
#include "lsm/sstable_writer.h"
#include "platform/crc32c.h"
#include "support/temp_dir.h"
#include "util/bloom_filter.h"
#include "support/raw_file.h"

namespace krill {
namespace {

using namespace std::string_view_literals;

// Little-endian encoders: the low byte comes first, so u16(0x0102) is the byte 0x02 followed by
// 0x01.
std::string u16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string u32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}
std::string u64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}
// A 12-byte block pointer: the type sits in the top three bits of the 64-bit offset word, followed
// by the 32-bit length; pointer(2, 0, 27) is a type-2 block of 27 payload bytes at offset 0.
std::string pointer(uint64_t type, uint64_t offset, uint32_t length) { return u64(type << 61 | offset) + u32(length); }
// An entry stores only the key's u16 length; the value runs until the next entry, whose start
// comes from the block's offset array.
std::string entry(std::string_view key, std::string_view value) {
  return u16(static_cast<uint16_t>(key.size())) + std::string(key) + std::string(value);
}
uint32_t crc(std::string_view bytes, uint32_t seed) {
  return crc32c(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), seed);
}
// A 9-byte header: the checksum covers the payload, seeded with the checksum of the length and
// flags bytes that follow it. Bit 0 of flags marks compression and bits 1 to 3 hold the block
// type, so 2 << 1 is an uncompressed type-2 block.
std::string frame(const std::string& payload, uint8_t flags) {
  std::string lengthAndFlags = u32(static_cast<uint32_t>(payload.size())) + static_cast<char>(flags);
  return u32(crc(payload, crc(lengthAndFlags, 0))) + lengthAndFlags + payload;
}

// A minimal reader of the file format, enough to check what the writer produced.
struct TableImage {
  std::string bytes;
  SSTableFooter footer;
  uint64_t footerOffset = 0;

  explicit TableImage(std::string b) : bytes(std::move(b)) {
    // The footer sits at the last multiple of the footer alignment and nothing follows it, so the
    // image size must be exactly that offset plus the footer size.
    footerOffset = bytes.size() / sstable::kFooterAlignment * sstable::kFooterAlignment;
    EXPECT_EQ(bytes.size(), footerOffset + sstable::kFooterSize);
    EXPECT_TRUE(SSTableFooter::Decode(Slice(bytes.data() + footerOffset, sstable::kFooterSize), &footer));
  }

  // The flags byte is the ninth byte of the header, after four checksum bytes and four length
  // bytes.
  uint8_t flags(const BlockPointer& p) const { return static_cast<uint8_t>(bytes[p.Offset() + 8]); }

  // The block bytes, checksum verified and decompressed.
  std::string block(const BlockPointer& p) const {
    std::string_view header(bytes.data() + p.Offset(), sstable::kBlockHeaderSize);
    std::string_view payload(bytes.data() + p.Offset() + sstable::kBlockHeaderSize, p.Length());
    // Rechecks the header against the pointer: the stored length must equal the pointer's length,
    // the checksum must match one recomputed from the payload seeded by header bytes 4 to 8, and
    // the type bits must equal the pointer's type.
    EXPECT_EQ(std::string(header.substr(4, 4)), u32(p.Length()));
    EXPECT_EQ(std::string(header.substr(0, 4)), u32(crc(payload, crc(header.substr(4, 5), 0))));
    EXPECT_EQ((flags(p) >> 1) & 7, static_cast<int>(p.Type()));
    // With bit 0 clear the payload is stored as is; otherwise it is Snappy data, and the pointer's
    // length is the compressed size.
    if ((flags(p) & 1) == 0) return std::string(payload);
    std::string out;
    EXPECT_TRUE(snappy::Uncompress(payload.data(), payload.size(), &out));
    return out;
  }

  std::vector<std::pair<std::string, std::string>> entries(const BlockPointer& p) const {
    std::string b = block(p);
    Block parsed{Slice(b)};
    std::vector<std::pair<std::string, std::string>> out;
    std::string key;
    // GetKey writes into the reused buffer and returns a view of it, so each key is copied out at
    // once.
    for (int i = 0; i < parsed.NumItems(); ++i) out.emplace_back(parsed.GetKey(i, key).ToString(), parsed.GetValue(i).ToString());
    return out;
  }
};

class SSTableWriterTest : public ::testing::Test {
 protected:
  // Each test writes into its own temporary directory; tests that write several tables change Path
  // per case so their files do not collide.
  SSTableConfig config() {
    SSTableConfig cfg;
    cfg.Path = dir.File("sstable.1.data");
    return cfg;
  }
  // Writes the pairs (canSplit on every key) and returns the file image.
  std::string write(const SSTableConfig& cfg, const std::vector<std::pair<std::string, std::string>>& kvs,
                    WriterStats* statsOut = nullptr) {
    SSTableWriter writer(cfg);
    EXPECT_TRUE(writer.Init().IsOK());
    for (const auto& [k, v] : kvs) EXPECT_TRUE(writer.AddKV(k, v, true).IsOK());
    Status s = writer.Close();
    EXPECT_TRUE(s.IsOK()) << s;
    if (statsOut) *statsOut = writer.Stats();
    // Size reports the footer's offset, which is the file size rounded down to the footer
    // alignment, not the file's full length.
    EXPECT_EQ(writer.Size(), test::ReadRawFile(cfg.Path).size() / sstable::kFooterAlignment * sstable::kFooterAlignment);
    return test::ReadRawFile(cfg.Path);
  }

  test::TempDir dir;
};

// Hashes a key to its last byte, so the expected filter below can be built from the characters '1'
// and '2'.
void lastByteHash(const Slice& key, uint32_t* out) { *out = key.size ? static_cast<unsigned char>(key.data[key.size - 1]) : 0; }

TEST_F(SSTableWriterTest, SmallUncompressedTableWithBloomFilterByteForByte) {
  SSTableConfig cfg = config();
  cfg.EnableBloomFilter = true;
  cfg.KeyHash = lastByteHash;
  WriterStats stats;
  std::string file = write(cfg, {{"k1", "v1"}, {"k2", "v2"}}, &stats);

  // Data block traced: two 6-byte entries (12 bytes), entry offsets 0 and 6, item count 2, a zero
  // u16 and the type byte, 27 bytes in all.
  std::string data = entry("k1", "v1") + entry("k2", "v2") + u32(0) + u32(6) + u32(2) + u16(0) + "\x02";
  std::string dataFrame = frame(data, 2 << 1);
  // The root holds one 16-byte entry pointing at the data block (frame at offset 0, 27 payload
  // bytes). Its last byte is 1, while its frame flags carry type 0, the type of the footer's root
  // pointer.
  std::string root = entry("k1", pointer(2, 0, 27)) + u32(0) + u32(1) + u16(0) + "\x01";
  std::string rootFrame = frame(root, 0 << 1);
  // Meta entries in order: the first and last keys; three u64 counters (two updates, no deletes,
  // zero logical size); empty user stats; and the index region as decimal text. The region starts
  // at 36, after the 36-byte data frame, spans the 36-byte root frame, and its payload totals 27.
  std::string meta = entry("k1", "k2") + entry("kvs", u64(2) + u64(0) + u64(0)) + entry("stats", "") +
                     entry("rootIndexStart", "36") + entry("rootIndexLen", "36") + entry("totalIndexLen", "27");
  // Entry offsets follow from the entry sizes 6, 29, 7, 18, 16 and 17. Adding six offsets, the
  // count, the u16 and the type byte gives a payload of 93 + 31 = 124.
  meta += u32(0) + u32(6) + u32(35) + u32(42) + u32(60) + u32(76) + u32(6) + u16(0) + "\x02";
  std::string metaFrame = frame(meta, 2 << 1);
  BloomFilterBuilder bloomBuilder(2, 0.01f);
  bloomBuilder.AddHash('1');
  bloomBuilder.AddHash('2');
  std::string bloom = entry("bf", bloomBuilder.Build().ToString()) + u32(0) + u32(1) + u16(0) + "\x02";
  std::string bloomFrame = frame(bloom, 2 << 1);

  ASSERT_EQ(data.size(), 27u);
  ASSERT_EQ(root.size(), 27u);
  ASSERT_EQ(meta.size(), 124u);
  std::string expected = dataFrame + rootFrame + metaFrame + bloomFrame;
  // Frames lie back to back: data takes 36 bytes, the root 36 and meta 9 + 124 = 133, so the bloom
  // frame starts at 205.
  uint64_t bloomOffset = 36 + 36 + 133;
  // Zero padding runs up to the 16384-byte footer offset. The footer then holds the magic with its
  // terminating zero, a zero u32, the root, meta and bloom pointers, and a checksum over all of
  // that, 52 bytes in total.
  expected.resize(16384, '\0');
  std::string footer = std::string("sstable\0"sv) + u32(0) + pointer(0, 36, 27) + pointer(2, 72, 124) +
                       pointer(2, bloomOffset, static_cast<uint32_t>(bloom.size()));
  footer += u32(crc(footer, 0));
  expected += footer;

  EXPECT_EQ(file.size(), expected.size());
  EXPECT_EQ(file, expected);
  EXPECT_EQ(stats.NInserts, 2u);
  // Incoming bytes are key plus value lengths, 2 + 2 for each of the two pairs.
  EXPECT_EQ(stats.NBytesIncoming, 8u);
  EXPECT_EQ(stats.NDataBlockWrites, 1u);
  EXPECT_EQ(stats.NIndexBlockWrites, 1u);
  // Nine writes are expected, two for each of the four blocks and one for the footer. NWriteBytes
  // likewise counts the footer's 52 bytes but not the padding before it.
  EXPECT_EQ(stats.NWriteIOs, 2u * 4 + 1);
  EXPECT_EQ(stats.NWriteBytes, bloomOffset + bloomFrame.size() + 52);
  EXPECT_EQ(stats.NSyncs, 1u);
}

TEST_F(SSTableWriterTest, EmptyTable) {
  SSTableConfig cfg = config();
  cfg.EnableBloomFilter = true;
  TableImage table(write(cfg, {}));
  EXPECT_EQ(table.footerOffset, 16384u);
  // With no keys the root is the only index block: at offset 0, seven bytes made of a zero count,
  // the u16 and type byte 1. The bloom pointer stays zero although the filter is enabled.
  EXPECT_EQ(table.footer.RootIndex, BlockPointer(BlockType::RootIndex, 0, 7));
  EXPECT_EQ(table.block(table.footer.RootIndex), u32(0) + u16(0) + "\x01");
  EXPECT_TRUE(table.footer.Bloom.IsZero());
  auto meta = table.entries(table.footer.Meta);
  ASSERT_EQ(meta.size(), 6u);
  // Empty first and last keys. The index region starts at 0, its framed length is 9 + 7 = 16 and
  // its payload is 7.
  EXPECT_EQ(meta[0], std::make_pair(std::string(), std::string()));
  EXPECT_EQ(meta[3].second, "0");
  EXPECT_EQ(meta[4].second, "16");
  EXPECT_EQ(meta[5].second, "7");
}

// Meta labels read back unchanged whatever the table's first key shares with them.
TEST_F(SSTableWriterTest, MetaBlockLabelsSurviveAnyFirstKey) {
  // Each first key is a prefix of a meta label, extends one, or equals one, and every meta label
  // must still read back whole.
  for (const std::string first : {"tota", "totalIndexLen0", "rootIndexLe", "kvs", "stat"}) {
    SCOPED_TRACE(first);
    SSTableConfig cfg = config();
    cfg.Path = dir.File("sstable." + first + ".data");
    // Keys ending in "del" count as deletes, and every update is estimated at 100 logical bytes.
    cfg.ExtractOp = [](const Slice& k) { return k.View().ends_with("del") ? Operation::Delete : Operation::Update; };
    cfg.LogicalSizeEstimator = [](const Slice&, const Slice&) -> size_t { return 100; };
    TableImage table(write(cfg, {{first, "1"}, {first + "del", "22"}, {first + "x", "3"}}));
    auto meta = table.entries(table.footer.Meta);
    ASSERT_EQ(meta.size(), 6u);
    EXPECT_EQ(meta[0], std::make_pair(first, first + "x"));
    EXPECT_EQ(meta[1].first, "kvs");
    // The counters are two updates and one delete. The expected logical size is 100 for each
    // update plus the delete's key length (first plus three) and its value length, 2.
    EXPECT_EQ(meta[1].second, u64(2) + u64(1) + u64(200 + first.size() + 3 + 2));
    EXPECT_EQ(meta[2].first, "stats");
    EXPECT_EQ(meta[3].first, "rootIndexStart");
    EXPECT_EQ(meta[4].first, "rootIndexLen");
    EXPECT_EQ(meta[5].first, "totalIndexLen");
  }
}

TEST_F(SSTableWriterTest, UserStatsAreStored) {
  struct CountingBuilder : SSTableUserStatsBuilder {
    std::string encoded;
    int items = 0;
    void Update(const Slice&, const Slice&) override { ++items; }
    Slice Encode() override {
      encoded = "items=" + std::to_string(items);
      return Slice(encoded);
    }
  };
  SSTableConfig cfg = config();
  // The builder sees each added pair, and its encoding lands in the third meta entry.
  cfg.MakeUserStatsBuilder = [] { return std::make_unique<CountingBuilder>(); };
  TableImage table(write(cfg, {{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(table.entries(table.footer.Meta)[2].second, "items=3");
}

// Keys from key000000 upward sort in insertion order, and each value is valueSize copies of a
// letter cycling through the alphabet.
std::vector<std::pair<std::string, std::string>> numberedKeys(int n, size_t valueSize) {
  std::vector<std::pair<std::string, std::string>> kvs;
  char key[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(key, sizeof(key), "key%06d", i);
    kvs.emplace_back(key, std::string(valueSize, static_cast<char>('a' + i % 26)));
  }
  return kvs;
}

// Walks the index from the root: every entry names its child's first key, all leaves
// are data blocks at one depth, and the data blocks hold every pair in order.
struct IndexWalk {
  explicit IndexWalk(const TableImage& t) : table(t) {}

  const TableImage& table;
  std::vector<std::vector<BlockPointer>> levels;  // levels[0] = root
  std::vector<std::pair<std::string, std::string>> pairs;
  uint64_t indexPayloadBytes = 0;

  std::string firstKey(const BlockPointer& p) { return table.entries(p).front().first; }

  // Data blocks end a branch and are appended in visit order, so pairs equals the table's content
  // only if the index lists children left to right. Every index block, root included, adds its
  // payload length to indexPayloadBytes and must end in the Index type byte.
  void walk(const BlockPointer& p, size_t depth) {
    if (p.Type() == BlockType::Data) {
      auto kvs = table.entries(p);
      pairs.insert(pairs.end(), kvs.begin(), kvs.end());
      if (levels.size() <= depth) levels.resize(depth + 1);
      levels[depth].push_back(p);
      return;
    }
    if (levels.size() <= depth) levels.resize(depth + 1);
    levels[depth].push_back(p);
    indexPayloadBytes += p.Length();
    std::string b = table.block(p);
    EXPECT_EQ(static_cast<uint8_t>(b.back()), static_cast<uint8_t>(BlockType::Index));
    for (const auto& [key, value] : table.entries(p)) {
      EXPECT_EQ(value.size(), sstable::kBlockPointerSize);
      BlockPointer child = BlockPointer::DecodeFrom(value.data());
      EXPECT_NE(child.Type(), BlockType::RootIndex);
      // An index key must equal the first key of the block it points to, and no pointer below the
      // root may carry the root type.
      EXPECT_EQ(key, firstKey(child));
      walk(child, depth + 1);
    }
  }
};

TEST_F(SSTableWriterTest, IndexLevelsUpToTheMaximumDepth) {
  struct Case {
    uint64_t maxDepth;
    size_t indexLevels;  // root included; fewer when one block remains early; 0 acts as 1
  };
  auto kvs = numberedKeys(2000, 8);
  // Depths 0 and 1 both give a root directly over the data blocks. Depth 6 stops at six levels,
  // because a single block remains before the cap is reached.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 3}, Case{3, 4}, Case{6, 6}}) {
    SCOPED_TRACE("MaxIndexDepth " + std::to_string(c.maxDepth));
    SSTableConfig cfg = config();
    cfg.Path = dir.File("sstable." + std::to_string(c.maxDepth) + ".data");
    // Blocks of 64 bytes spread the 2000 keys over many data blocks and force several index
    // levels.
    cfg.DataBlockSize = 64;
    cfg.IndexBlockSize = 64;
    cfg.MaxIndexDepth = c.maxDepth;
    WriterStats stats;
    TableImage table(write(cfg, kvs, &stats));
    // The root's frame flags read 0: uncompressed, with the root type.
    EXPECT_EQ(table.flags(table.footer.RootIndex), 0);
    IndexWalk walk(table);
    walk.walk(table.footer.RootIndex, 0);
    // The walk adds one more level, for the data blocks under the index levels.
    ASSERT_EQ(walk.levels.size(), c.indexLevels + 1);
    EXPECT_EQ(walk.pairs, kvs);
    EXPECT_EQ(walk.levels.back().size(), stats.NDataBlockWrites);
    size_t indexBlocks = 0;
    for (size_t level = 0; level + 1 < walk.levels.size(); ++level) indexBlocks += walk.levels[level].size();
    // The root counts among the index block writes.
    EXPECT_EQ(indexBlocks, stats.NIndexBlockWrites);
    // The root indexes every block of the level below it.
    EXPECT_EQ(table.entries(table.footer.RootIndex).size(), walk.levels[1].size());
    // Beyond a depth of 1, the root must sit over several blocks rather than a single chain.
    if (c.maxDepth > 1) {
      EXPECT_GT(walk.levels[1].size(), 1u);
    }

    // The index region holds the levels from the lowest up, the root last.
    auto meta = table.entries(table.footer.Meta);
    // meta[3] to meta[5] hold the index start, its framed length and its payload total, stored as
    // decimal text.
    uint64_t start = std::stoull(meta[3].second);
    uint64_t length = std::stoull(meta[4].second);
    EXPECT_EQ(std::stoull(meta[5].second), walk.indexPayloadBytes);
    // The meta block directly follows the index region, and the root's frame (9-byte header plus
    // payload) is the last thing in that region.
    EXPECT_EQ(start + length, table.footer.Meta.Offset());
    EXPECT_EQ(table.footer.RootIndex.Offset() + 9 + table.footer.RootIndex.Length(), start + length);
    for (size_t level = 1; level + 1 < walk.levels.size(); ++level) {
      for (const auto& p : walk.levels[level]) {
        EXPECT_EQ(table.flags(p), static_cast<int>(BlockType::Index) << 1);
        EXPECT_GE(p.Offset(), start);
        EXPECT_LT(p.Offset(), table.footer.RootIndex.Offset());
        // This check applies only when the level below is also an index level. Each block here
        // lies after every block of that lower level, so lower levels are written first.
        if (level + 2 < walk.levels.size()) {
          EXPECT_GT(p.Offset(), walk.levels[level + 1].back().Offset()) << "level " << level;
        }
      }
    }
  }
}

TEST_F(SSTableWriterTest, BlocksAreCutOnlyWhereAllowed) {
  SSTableConfig cfg = config();
  cfg.DataBlockSize = 64;
  SSTableWriter writer(cfg);
  ASSERT_TRUE(writer.Init().IsOK());
  auto kvs = numberedKeys(100, 8);
  // Splits are allowed only after items 49 and 99. Despite the 64-byte block size, exactly two
  // data blocks appear, starting at keys 0 and 50.
  for (size_t i = 0; i < kvs.size(); ++i) ASSERT_TRUE(writer.AddKV(kvs[i].first, kvs[i].second, i % 50 == 49).IsOK());
  ASSERT_TRUE(writer.Close().IsOK());
  EXPECT_EQ(writer.Stats().NDataBlockWrites, 2u);
  TableImage table(test::ReadRawFile(cfg.Path));
  auto root = table.entries(table.footer.RootIndex);
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0].first, kvs[0].first);
  EXPECT_EQ(root[1].first, kvs[50].first);
}

TEST_F(SSTableWriterTest, CompressedOnlyWhenSmaller) {
  // A fixed seed makes the random values the same on every run.
  std::mt19937 rng(7);
  auto random = [&rng] {
    std::string out(3000, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
  };
  struct Case {
    const char* name;
    std::string value1, value2;
    bool compressed;
  };
  // Two random 3000-byte values leave the block over 6000 bytes, so it is stored raw. Runs of one
  // letter shrink below 3000 bytes and are stored compressed.
  for (const Case& c : {Case{"incompressible", random(), random(), false},
                        Case{"repetitive", std::string(3000, 'r'), std::string(3000, 's'), true}}) {
    SCOPED_TRACE(c.name);
    SSTableConfig cfg = config();
    cfg.Path = dir.File(std::string("sstable.") + c.name + ".data");
    cfg.UseCompression = true;
    TableImage table(write(cfg, {{"k1", c.value1}, {"k2", c.value2}}));
    // The table's only data block is the one the root's first entry points at.
    BlockPointer data = BlockPointer::DecodeFrom(table.entries(table.footer.RootIndex)[0].second.data());
    EXPECT_EQ(table.flags(data) & 1, c.compressed ? 1 : 0);
    if (c.compressed) {
      EXPECT_LT(data.Length(), 3000u);
    } else {
      EXPECT_GT(data.Length(), 6000u);
    }
    auto kvs = table.entries(data);
    ASSERT_EQ(kvs.size(), 2u);
    EXPECT_EQ(kvs[0].second, c.value1);
    EXPECT_EQ(kvs[1].second, c.value2);
  }
}

TEST_F(SSTableWriterTest, AlignedBlocksStartAtMultiplesOf4096) {
  SSTableConfig cfg = config();
  cfg.AlignBlocks = true;
  cfg.EnableBloomFilter = true;
  // A 1000-byte data size and a 64-byte index size yield more than ten blocks, each of which must
  // start at a 4096-byte boundary.
  cfg.DataBlockSize = 1000;
  cfg.IndexBlockSize = 64;
  auto kvs = numberedKeys(300, 50);
  TableImage table(write(cfg, kvs));
  IndexWalk walk(table);
  walk.walk(table.footer.RootIndex, 0);
  EXPECT_EQ(walk.pairs, kvs);
  std::vector<BlockPointer> all = {table.footer.Meta, table.footer.Bloom};
  for (const auto& level : walk.levels) all.insert(all.end(), level.begin(), level.end());
  EXPECT_GT(all.size(), 10u);
  for (const auto& p : all) {
    EXPECT_EQ(p.Offset() % 4096, 0u) << p.Offset();
    // The gap after each block reads as zeros.
    uint64_t end = p.Offset() + 9 + p.Length();
    EXPECT_EQ(table.bytes.substr(end, sstable::RoundUp(end, 4096) - end),
              std::string(sstable::RoundUp(end, 4096) - end, '\0'));
  }
}

TEST_F(SSTableWriterTest, BloomHashesOfConsecutiveEqualKeysCountOnce) {
  SSTableConfig cfg = config();
  cfg.EnableBloomFilter = true;
  cfg.KeyHash = [](const Slice& key, uint32_t* out) { *out = static_cast<unsigned char>(key.data[0]); };
  // The hash is the first byte, so the keys hash to a, a, b, a. The two adjacent a's count once
  // and the later a counts again, three hashes in all.
  TableImage table(write(cfg, {{"a1", ""}, {"a2", ""}, {"b1", ""}, {"a3", ""}}));
  BloomFilterBuilder expected(3, 0.01f);
  for (uint32_t h : {'a', 'b', 'a'}) expected.AddHash(h);
  auto bloom = table.entries(table.footer.Bloom);
  ASSERT_EQ(bloom.size(), 1u);
  EXPECT_EQ(bloom[0].first, "bf");
  EXPECT_EQ(bloom[0].second, expected.Build().ToString());
}

// An in-memory file that accepts the Direct flag (the default file refuses it) and
// checks that direct writes are whole aligned units.
class MemoryFile : public File {
 public:
  // The image string belongs to the caller and must outlive the file.
  explicit MemoryFile(std::string* image) : image(image) {}
  Status Open(int flags) override {
    // Only Open tells whether writes are direct; Write then checks their alignment.
    direct = (flags & OpenFlag::Direct) != 0;
    return Status();
  }
  Status Size(size_t* out) override {
    *out = image->size();
    return Status();
  }
  // Reads, Mmap and CachedSize return errors; these tests only write.
  Status Read(int64_t, size_t, char*, size_t*) override { return Status(Status::Error, "not used"); }
  Status Write(int64_t offset, const char* data, size_t n) override {
    if (direct) {
      EXPECT_EQ(offset % 4096, 0);
      EXPECT_EQ(n % 4096, 0u);
    }
    // A write past the end grows the image and zero-fills any gap, as a sparse file would read.
    if (image->size() < offset + n) image->resize(offset + n, '\0');
    image->replace(offset, n, data, n);
    return Status();
  }
  Status Sync() override { return Status(); }
  Status Close() override { return Status(); }
  Status Destroy() override { return Status(); }
  Status Mmap(char**) override { return Status(Status::Error, "not used"); }
  Status Munmap() override { return Status(); }
  Status CachedSize(size_t, size_t, size_t&) override { return Status(Status::Error, "not used"); }
  // The 4096-byte block size matches the alignment that Write demands in direct mode.
  size_t GetBlockSize() override { return 4096; }

 private:
  std::string* image;
  bool direct = false;
};

// Direct writes go out in 512 KiB units and a padded tail; the bytes are those of a
// buffered write, with the footer in a 4096-byte unit of its own.
TEST_F(SSTableWriterTest, DirectWritesProduceTheSameTable) {
  // 20000 keys with 60-byte values give a table over 1 MiB, so direct writes span more than two
  // 512 KiB units.
  auto kvs = numberedKeys(20000, 60);
  std::string buffered, direct;
  WriterStats directStats;
  for (bool useDirect : {false, true}) {
    std::string* image = useDirect ? &direct : &buffered;
    SSTableConfig cfg = config();
    cfg.DirectIOWrites = useDirect;
    cfg.EnableBloomFilter = true;
    // Each run writes into its own string through MemoryFile instead of to a file on disk.
    cfg.FileConstructor = [image](const std::string&) { return std::make_unique<MemoryFile>(image); };
    SSTableWriter writer(cfg);
    ASSERT_TRUE(writer.Init().IsOK());
    for (const auto& [k, v] : kvs) ASSERT_TRUE(writer.AddKV(k, v, true).IsOK());
    ASSERT_TRUE(writer.Close().IsOK());
    if (useDirect) directStats = writer.Stats();
  }
  ASSERT_GT(buffered.size(), 2u * 524288);
  // Direct output is the buffered file with its 52-byte footer padded out to a 4096-byte unit.
  // Everything up to the end of the buffered image matches byte for byte.
  ASSERT_EQ(direct.size(), buffered.size() - 52 + 4096);
  EXPECT_EQ(direct.substr(0, buffered.size()), buffered);
  TableImage table(buffered);
  uint64_t blocksEnd = table.footer.Bloom.Offset() + sstable::kBlockHeaderSize + table.footer.Bloom.Length();
  // Direct writes count whole units: the blocks up to the bloom block's end rounded up to 4096,
  // plus the footer's unit. Zeros between that point and the footer offset are not counted.
  EXPECT_EQ(directStats.NWriteBytes, sstable::RoundUp(blocksEnd, 4096) + 4096);
  IndexWalk walk(table);
  walk.walk(table.footer.RootIndex, 0);
  EXPECT_EQ(walk.pairs, kvs);
}

}  // namespace
}  // namespace krill
