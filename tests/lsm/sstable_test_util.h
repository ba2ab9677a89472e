#pragma once

// Small fixtures shared by the table reader and table iterator tests: tables written by
// the real writer, and hand-made files for the damage no writer produces.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lsm/block_builder.h"
#include "lsm/block_encoding.h"
#include "lsm/common.h"
#include "lsm/mvcc.h"
#include "lsm/sstable.h"
#include "lsm/sstable_config.h"
#include "lsm/sstable_format.h"
#include "lsm/sstable_writer.h"
#include "support/raw_file.h"

namespace krill::test {

struct KV {
  std::string key;
  std::string value;
};

inline std::string versionedKey(const std::string& userKey, uint64_t seqno, Operation op = Operation::Update) {
  std::string key;
  AppendVersionedKey(&key, userKey, seqno, op);
  return key;
}

// Writes `items` in order; a data block may end only where `canSplit` says (by default
// after every item). Returns the writer's statistics through *stats when given.
inline Status writeTable(const SSTableConfig& config, const std::vector<KV>& items,
                         const std::vector<bool>& canSplit = {}, WriterStats* stats = nullptr,
                         KVAggregatedStats* aggregated = nullptr) {
  SSTableWriter writer(config);
  Status s = writer.Init();
  for (size_t i = 0; s.IsOK() && i < items.size(); ++i) {
    s = writer.AddKV(items[i].key, items[i].value, canSplit.empty() ? true : canSplit[i]);
  }
  if (s.IsOK()) s = writer.Close();
  if (stats) *stats = writer.Stats();
  if (aggregated) {
    aggregated->NumUpdates = writer.Aggregated().NumUpdates;
    aggregated->NumDeletes = writer.Aggregated().NumDeletes;
    aggregated->LogicalSize = writer.Aggregated().LogicalSize;
  }
  return s;
}

// A framed block as the writer lays it out.
inline std::string frame(const Slice& payload, bool compressed, BlockType type) {
  std::string out(sstable::kBlockHeaderSize, '\0');
  sstable::EncodeFrameHeader(out.data(), payload, compressed, type);
  out.append(payload.data, payload.size);
  return out;
}

// Builds a file by hand: blocks appended in order, footer at the next 16 KiB boundary.
class HandMadeTable {
 public:
  // Appends a framed block and returns its pointer.
  BlockPointer Add(const Slice& payload, BlockType type, bool compressed = false) {
    BlockPointer pointer(type, bytes.size(), static_cast<uint32_t>(payload.size));
    bytes += frame(payload, compressed, type);
    return pointer;
  }

  static std::string BlockBytes(BlockType type, const std::vector<KV>& entries) {
    BlockBuilder builder(4096, type);
    for (const auto& e : entries) builder.AddKV(e.key, e.value);
    return builder.Build().ToString();
  }

  // The six meta entries of a well-formed table, for tests to spoil one of.
  static std::vector<KV> MetaEntries() {
    return {{"a", "z"}, {"kvs", std::string(24, '\0')}, {"stats", ""}, {"rootIndexStart", "0"},
            {"rootIndexLen", "16"}, {"totalIndexLen", "7"}};
  }

  std::string Finish(const SSTableFooter& footer) const {
    std::string out = bytes;
    out.resize(sstable::RoundUp(out.size(), sstable::kFooterAlignment), '\0');
    return out + footer.Encode();
  }

  std::string bytes;
};

}  // namespace krill::test
