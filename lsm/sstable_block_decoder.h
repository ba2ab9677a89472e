#pragma once

// Turning a framed block read from a table file (layout: lsm/sstable_format.h) into a
// parsed Block, in two steps:
//
//   1. The read transform (DecodeFramedBlock) runs on the raw frame as it leaves the
//      file, before the block cache keeps it. It verifies the checksum and produces the
//      cached form:
//        byte 0     1 when the rest is snappy-compressed, 0 when not
//        byte 1..   the payload
//      Index blocks are decompressed here, so they enter the cache ready to use; data
//      blocks are cached as stored.
//   2. LoadCachedBlock turns a copy of the cached form into a Block, decompressing a
//      compressed payload again, and checks that the block's layout fits its bytes.

#include <cstdint>
#include <memory>

#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "lsm/block.h"

namespace krill {

// Corruption "Invalid checksum", "Invalid snappy data" or "Unable to uncompress snappy
// data"; OK with the cached form in out/outLength.
Status DecodeFramedBlock(const char* frame, uint64_t length, bool decompress, std::unique_ptr<char[]>& out,
                         uint64_t& outLength);

// Takes the cached form and makes `block` own the block bytes.
Status LoadCachedBlock(std::unique_ptr<char[]> cached, uint64_t length, Block* block);

// Checks that the trailer, the offset array and every entry's key suffix lie inside the
// block, so that iterating it reads nothing outside. A checksum only says the bytes are
// the ones written; a foreign or hand-made file can still carry a bad layout.
Status CheckBlockLayout(const Slice& block);

}  // namespace krill
