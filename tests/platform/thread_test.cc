/*
 * Starts threads with qx_create_named_thread and uses a Probe that each thread fills in. The tests
 * check that the name is visible inside the thread and cut to 15 bytes, that join waits for the
 * thread to finish, and that bad arguments start nothing.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

struct Probe {
  std::string seenName;
  // Atomic because the started thread writes it and the test thread reads it.
  std::atomic<bool> done{false};
};

void recordName(void* arg) {
  auto* probe = static_cast<Probe*>(arg);
  probe->seenName = qx::currentThreadName();
  // Linger so that a join which does not wait is caught by the check after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  probe->done = true;
}

TEST(NamedThreadTest, NameIsVisibleInsideTheThreadAndLongNamesAreCut) {
  struct Case {
    const char* name;
    const char* want;
  };
  // The 28-byte name keeps only its first 15 bytes, while a name of exactly 15 bytes is kept
  // whole.
  const Case cases[] = {
      {"krl:wal", "krl:wal"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"kr:compactor:0:default-group", "kr:compactor:0:"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Probe probe;
    qx_thread_t handle;
    ASSERT_EQ(qx_create_named_thread(&handle, recordName, &probe, 0, c.name), 0) << c.name;
    ASSERT_EQ(qx_join_thread(handle), 0);
    EXPECT_TRUE(probe.done) << "join returned before the thread finished";
    EXPECT_EQ(probe.seenName, c.want);
  }
}

TEST(NamedThreadTest, NoNameStillStartsTheThread) {
  Probe probe;
  qx_thread_t handle;
  ASSERT_EQ(qx_create_named_thread(&handle, recordName, &probe, 0, nullptr), 0);
  ASSERT_EQ(qx_join_thread(handle), 0);
  EXPECT_TRUE(probe.done);
}

TEST(NamedThreadTest, BadArgumentsStartNothing) {
  Probe probe;
  qx_thread_t handle;
  // A nonzero fourth argument and a null start routine are both refused; probe.done staying false
  // shows recordName never ran.
  EXPECT_NE(qx_create_named_thread(&handle, recordName, &probe, 1, "x"), 0);
  EXPECT_NE(qx_create_named_thread(&handle, nullptr, &probe, 0, "x"), 0);
  EXPECT_FALSE(probe.done);
}

}  // namespace
