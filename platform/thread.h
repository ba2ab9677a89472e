#pragma once

#include <pthread.h>

#include <string>

// Named threads over pthreads.
using qx_thread_t = pthread_t;
using qx_thread_func = void (*)(void*);

// Starts function(argument) on a new thread named `name` (cut to the platform's 15
// bytes; a naming failure does not fail the start). `flags` is reserved and must be 0.
// Returns 0 on success; otherwise no thread runs.
int qx_create_named_thread(qx_thread_t* handle, qx_thread_func function, void* argument, int flags,
                           const char* name);

// Waits for a started thread to return. Returns 0 on success.
int qx_join_thread(qx_thread_t handle);

namespace qx {
// The calling thread's name as the platform reports it.
std::string currentThreadName();
}  // namespace qx
