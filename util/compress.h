#pragma once

#include <cstddef>
#include <cstdint>

// Thin wrappers over snappy for callers that want plain buffers. Thread-safe.
namespace krill {

// Compresses n bytes into dst. When snappy's bound for n exceeds `capacity`, nothing is
// written and that bound is returned, so a result above `capacity` says how much room is
// needed. Otherwise returns the compressed length.
size_t Compress(const char* src, size_t n, char* dst, size_t capacity);

// False when the header cannot be parsed, the uncompressed length exceeds `capacity`,
// or the data does not decompress.
bool Uncompress(const char* src, size_t n, char* dst, size_t capacity);

// snappy's bound on the compressed size of n bytes. REQUIRES: n >= 0.
size_t GetMaxCompressedLength(int32_t n);

// The uncompressed length recorded in the header; 0 when the header cannot be parsed.
size_t GetUncompressLen(const char* src, size_t n);

}  // namespace krill
