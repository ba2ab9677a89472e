#pragma once

#include <cstddef>

// Raw memory for buffers. Returns null when no memory is available; a request of
// 0 bytes still returns a distinct pointer that qx_free accepts.
void* qx_malloc(size_t size);
void qx_free(void* pointer);
