/*
 * Starts pthreads that name themselves. A heap ThreadStart carries the function, the argument and
 * a truncated name to threadMain, which takes ownership of it.
 */
#include "platform/thread.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace {

struct ThreadStart {
  qx_thread_func function;
  void* argument;
  char name[16];
  bool named;
};

void* threadMain(void* raw) {
  // Copied and freed at once, so the heap block does not live as long as the thread.
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  // Naming from inside the thread: the name is visible before any user code runs.
  if (start.named) (void)pthread_setname_np(pthread_self(), start.name);
  start.function(start.argument);
  return nullptr;
}

}  // namespace

int qx_create_named_thread(qx_thread_t* handle, qx_thread_func function, void* argument, int flags,
                           const char* name) {
  if (flags != 0 || function == nullptr || handle == nullptr) return EINVAL;
  auto* start = new (std::nothrow) ThreadStart{function, argument, {}, name != nullptr};
  if (start == nullptr) return ENOMEM;
  // The braces zeroed name and at most 15 bytes are copied, so it stays NUL-terminated.
  if (name != nullptr) std::strncpy(start->name, name, sizeof start->name - 1);
  int rc = pthread_create(handle, nullptr, threadMain, start);
  // On failure no thread received start, so it is freed here.
  if (rc != 0) delete start;
  return rc;
}

int qx_join_thread(qx_thread_t handle) { return pthread_join(handle, nullptr); }

namespace qx {
std::string currentThreadName() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}
}  // namespace qx
