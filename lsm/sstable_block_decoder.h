#pragma once

// Turning a framed block read from a table file (layout: lsm/sstable_format.h) into the
// bytes of a Block. A block reaches its reader on one of two roads:
//
//   - Through the block cache. The read transform (DecodeFramedBlock) runs on the raw
//     frame as it leaves the file, before the cache keeps it. It verifies the checksum
//     and produces the cached form:
//        byte 0     1 when the rest is snappy-compressed, 0 when not
//        byte 1..   the payload
//     Index blocks are decompressed here, so they enter the cache ready to use; data
//     blocks are cached as stored. DecodeCachedForm turns a cached form into block
//     bytes, decompressing a compressed payload again at every read.
//   - Straight from the file (no block cache, or a block kept out of it). DecodeFrame
//     verifies the raw frame and decompresses it when needed.
//
// Either way the block's layout (CheckBlockLayout) is checked before anyone walks it:
// a cached form once, when it is loaded (a compressed one is decompressed once for
// that); a block read straight from the file at every read. The block bytes live in the cached form or in the
// reader's BlockMemory: nothing is allocated once the reader's memory has grown to its
// blocks.

#include <cstdint>
#include <memory>

#include "libkrill/slice.h"
#include "libkrill/status.h"
#include "lsm/block.h"
#include "lsm/block_cache.h"

namespace krill {

// Corruption "Invalid checksum", "Invalid snappy data", "Unable to uncompress snappy
// data" or a bad layout of a block it leaves uncompressed; OK with the cached form in
// out/outLength.
Status DecodeFramedBlock(const char* frame, uint64_t length, bool decompress, std::unique_ptr<char[]>& out,
                         uint64_t& outLength);

// The block bytes of a raw frame: verified, then decompressed into memory.Decoded when
// compressed, else the payload inside the frame; their layout checked.
Status DecodeFrame(const char* frame, uint64_t length, BlockMemory& memory, Slice* block);

// The block bytes of a cached form: decompressed into memory.Decoded when compressed,
// else the payload inside the cached form. Its layout was checked at the load.
Status DecodeCachedForm(const Slice& cached, BlockMemory& memory, Slice* block);

// Checks that the trailer, the offset array and every entry's key suffix lie inside the
// block, so that iterating it reads nothing outside. A checksum only says the bytes are
// the ones written; a foreign or hand-made file can still carry a bad layout.
Status CheckBlockLayout(const Slice& block);

}  // namespace krill
