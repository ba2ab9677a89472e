/*
 * Zero-byte requests ask malloc for one byte instead.
 */
#include "platform/memory.h"

#include <cstdlib>

void* qx_malloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void qx_free(void* pointer) { std::free(pointer); }
