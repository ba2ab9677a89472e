/*
 * Drives SyncManager one thread at a time and checks it through its String() text. A table of
 * scripts replays calls through apply and compares each returned token and the resulting text with
 * what the script expects. Separate cases check that each misuse throws std::runtime_error with
 * the state text appended and leaves that text unchanged. Other tests cover state names, the
 * readiness closure from GetSyncable, and Size as the combined count of FlushQueue and SyncQueue
 * entries.
 */
#include "krill/sync_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace krill {
namespace {

// One value per manager call that apply can make; Reset takes no token and returns nothing.
enum class Op { BeginFlush, CompleteFlush, FailFlush, BeginSync, CompleteSync, Reset };

// One call on the manager, the token it must return (BeginFlush and BeginSync only) and
// the manager's text after it.
struct Step {
  // Which manager call this step makes.
  Op op;
  // Argument for CompleteFlush, FailFlush and CompleteSync; the other calls ignore it, so scripts
  // put 0 there.
  int64_t token;
  // Compared only after BeginFlush and BeginSync, where -1 means BeginSync found nothing to sync.
  int64_t want;
  // Expected String() after the step; nullptr skips the text check for that step.
  const char* state;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

// Runs one step on the manager and returns the token for BeginFlush and BeginSync. Every other
// call returns 0, so callers must only read the result of the two Begin calls.
int64_t apply(SyncManager& manager, const Step& step) {
  switch (step.op) {
    case Op::BeginFlush:
      return manager.BeginFlush();
    case Op::CompleteFlush:
      manager.CompleteFlush(step.token);
      return 0;
    case Op::FailFlush:
      manager.FailFlush(step.token);
      return 0;
    case Op::BeginSync:
      return manager.BeginSync();
    case Op::CompleteSync:
      manager.CompleteSync(step.token);
      return 0;
    case Op::Reset:
      manager.Reset();
      return 0;
  }
  // Reached only if step.op holds a value outside the enum; the switch returns for every named
  // one.
  return 0;
}

// Built once on first call as a function-local static and handed out by reference. In
// FlushesFinishingOutOfOrderAreSyncedTogether, tokens 2 and 3 are Flushed while token 1 is still
// Created, so BeginSync gives -1. Once 1 completes, BeginSync returns 3 and SyncQueue holds a
// single seqno:3 entry, because a run of Flushed tokens from the front collapses into its last
// one.
const std::vector<Script>& scripts() {
  static const std::vector<Script> all = {
      {"OneTokenThroughEveryState",
       {
           {Op::BeginFlush, 0, 1,
            "flushToken:1 maxSyncedToken:0\nFlushQueue:[seqno:1| tokenState:Created]\nSyncQueue:"},
           {Op::CompleteFlush, 1, 0,
            "flushToken:1 maxSyncedToken:0\nFlushQueue:[seqno:1| tokenState:Flushed]\nSyncQueue:"},
           {Op::BeginSync, 0, 1,
            "flushToken:1 maxSyncedToken:0\nFlushQueue:\nSyncQueue:[seqno:1| tokenState:SyncRequested]"},
           {Op::CompleteSync, 1, 0, "flushToken:1 maxSyncedToken:1\nFlushQueue:\nSyncQueue:"},
       }},
      {"NothingToSyncGivesMinusOne",
       {
           {Op::BeginSync, 0, -1, "flushToken:0 maxSyncedToken:0\nFlushQueue:\nSyncQueue:"},
           {Op::CompleteSync, -1, 0, "flushToken:0 maxSyncedToken:0\nFlushQueue:\nSyncQueue:"},
       }},
      {"CreatedTokenAtTheFrontBlocksLaterFlushedOnes",
       {
           {Op::BeginFlush, 0, 1, nullptr},
           {Op::BeginFlush, 0, 2, nullptr},
           {Op::CompleteFlush, 2, 0,
            "flushToken:2 maxSyncedToken:0\nFlushQueue:[seqno:1| tokenState:Created][seqno:2| tokenState:Flushed]"
            "\nSyncQueue:"},
           {Op::BeginSync, 0, -1, nullptr},
           {Op::CompleteSync, -1, 0,
            "flushToken:2 maxSyncedToken:0\nFlushQueue:[seqno:1| tokenState:Created][seqno:2| tokenState:Flushed]"
            "\nSyncQueue:"},
       }},
      {"FlushesFinishingOutOfOrderAreSyncedTogether",
       {
           {Op::BeginFlush, 0, 1, nullptr},
           {Op::BeginFlush, 0, 2, nullptr},
           {Op::BeginFlush, 0, 3, nullptr},
           {Op::CompleteFlush, 2, 0, nullptr},
           {Op::CompleteFlush, 3, 0, nullptr},
           {Op::BeginSync, 0, -1, nullptr},
           {Op::CompleteFlush, 1, 0, nullptr},
           {Op::BeginSync, 0, 3,
            "flushToken:3 maxSyncedToken:0\nFlushQueue:\nSyncQueue:[seqno:3| tokenState:SyncRequested]"},
           {Op::CompleteSync, 3, 0, "flushToken:3 maxSyncedToken:3\nFlushQueue:\nSyncQueue:"},
       }},
      {"RunStopsAtTheFirstTokenNotFlushed",
       {
           {Op::BeginFlush, 0, 1, nullptr},
           {Op::BeginFlush, 0, 2, nullptr},
           {Op::BeginFlush, 0, 3, nullptr},
           {Op::CompleteFlush, 1, 0, nullptr},
           {Op::CompleteFlush, 3, 0, nullptr},
           {Op::BeginSync, 0, 1,
            "flushToken:3 maxSyncedToken:0\nFlushQueue:[seqno:2| tokenState:Created][seqno:3| tokenState:Flushed]"
            "\nSyncQueue:[seqno:1| tokenState:SyncRequested]"},
       }},
      // A later sync request may finish first; the mark waits for the earlier one.
      {"SyncsCompletingOutOfOrderAdvanceTheMarkInTokenOrder",
       {
           {Op::BeginFlush, 0, 1, nullptr},
           {Op::CompleteFlush, 1, 0, nullptr},
           {Op::BeginSync, 0, 1, nullptr},
           {Op::BeginFlush, 0, 2, nullptr},
           {Op::CompleteFlush, 2, 0, nullptr},
           {Op::BeginSync, 0, 2, nullptr},
           {Op::CompleteSync, 2, 0,
            "flushToken:2 maxSyncedToken:0\nFlushQueue:\nSyncQueue:[seqno:1| tokenState:SyncRequested]"
            "[seqno:2| tokenState:Synced]"},
           {Op::CompleteSync, 1, 0, "flushToken:2 maxSyncedToken:2\nFlushQueue:\nSyncQueue:"},
       }},
      {"CompletingATokenNeverIssuedEntersItAsFlushed",
       {
           {Op::CompleteFlush, 7, 0,
            "flushToken:0 maxSyncedToken:0\nFlushQueue:[seqno:7| tokenState:Flushed]\nSyncQueue:"},
           {Op::BeginSync, 0, 7, nullptr},
       }},
      // A failed delta write keeps its token Created: nothing after it is synced until
      // the retried write completes it.
      {"FailedFlushHoldsTheSyncUntilItsRetryCompletes",
       {
           {Op::BeginFlush, 0, 1, nullptr},
           {Op::FailFlush, 1, 0, "flushToken:1 maxSyncedToken:0\nFlushQueue:[seqno:1| tokenState:Created]\nSyncQueue:"},
           {Op::BeginFlush, 0, 2, nullptr},
           {Op::CompleteFlush, 2, 0, nullptr},
           {Op::BeginSync, 0, -1, nullptr},
           {Op::FailFlush, 1, 0, nullptr},
           {Op::BeginSync, 0, -1, nullptr},
           {Op::CompleteFlush, 1, 0, nullptr},
           {Op::BeginSync, 0, 2, nullptr},
           {Op::CompleteSync, 2, 0, "flushToken:2 maxSyncedToken:2\nFlushQueue:\nSyncQueue:"},
       }},
      {"ResetReturnsToTheInitialStateAndDropsFailedTokens",
       {
           {Op::BeginFlush, 0, 1, nullptr},
           {Op::CompleteFlush, 1, 0, nullptr},
           {Op::BeginSync, 0, 1, nullptr},
           {Op::CompleteSync, 1, 0, nullptr},
           {Op::BeginFlush, 0, 2, nullptr},
           {Op::FailFlush, 2, 0, nullptr},
           {Op::BeginFlush, 0, 3, nullptr},
           {Op::CompleteFlush, 3, 0, nullptr},
           {Op::Reset, 0, 0, "flushToken:0 maxSyncedToken:0\nFlushQueue:\nSyncQueue:"},
           {Op::BeginFlush, 0, 1,
            "flushToken:1 maxSyncedToken:0\nFlushQueue:[seqno:1| tokenState:Created]\nSyncQueue:"},
       }},
  };
  return all;
}

// Each script gets a fresh manager, so scripts never see each other's tokens or queues.
TEST(SyncManagerTest, StateMachine) {
  for (const auto& script : scripts()) {
    SCOPED_TRACE(script.name);
    auto manager = std::make_shared<SyncManager>();
    for (size_t i = 0; i < script.steps.size(); ++i) {
      // Stacked on the script's trace, so a failure names both the script and the step index.
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = script.steps[i];
      int64_t got = apply(*manager, step);
      // Other calls return a placeholder 0, so only these two results are checked.
      if (step.op == Op::BeginFlush || step.op == Op::BeginSync) {
        EXPECT_EQ(got, step.want);
      }
      if (step.state != nullptr) {
        EXPECT_EQ(manager->String(), step.state);
      }
    }
  }
}

// Misuse throws with the manager's text at the moment of the error and changes nothing.
TEST(SyncManagerTest, MisuseThrowsWithTheStateText) {
  // Setup steps run unchecked, and misuse is the one call expected to throw. message is the whole
  // what() text: a "SyncManager: " prefix, the reason, then String() as it stood before the call.
  struct Case {
    const char* name;
    std::vector<Step> setup;
    Step misuse;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"CompleteFlushTwice",
       {{Op::BeginFlush, 0, 1, nullptr}, {Op::CompleteFlush, 1, 0, nullptr}},
       {Op::CompleteFlush, 1, 0, nullptr},
       "SyncManager: Token already created. flushToken:1 maxSyncedToken:0\nFlushQueue:[seqno:1| "
       "tokenState:Flushed]\nSyncQueue:"},
      {"CompleteSyncNeverRequested",
       {{Op::BeginFlush, 0, 1, nullptr}, {Op::CompleteFlush, 1, 0, nullptr}},
       {Op::CompleteSync, 1, 0, nullptr},
       "SyncManager: Cannot Sync a token without Sync being requested first. flushToken:1 maxSyncedToken:0\n"
       "FlushQueue:[seqno:1| tokenState:Flushed]\nSyncQueue:"},
      {"CompleteSyncTwice",
       {{Op::BeginFlush, 0, 1, nullptr},
        {Op::CompleteFlush, 1, 0, nullptr},
        {Op::BeginSync, 0, 1, nullptr},
        {Op::CompleteSync, 1, 0, nullptr}},
       {Op::CompleteSync, 1, 0, nullptr},
       "SyncManager: Cannot Sync a token without Sync being requested first. flushToken:1 maxSyncedToken:1\n"
       "FlushQueue:\nSyncQueue:"},
      {"CompleteSyncOfATokenStillBeingFlushed",
       {{Op::BeginFlush, 0, 1, nullptr}},
       {Op::CompleteSync, 1, 0, nullptr},
       "SyncManager: Cannot Sync a token without Sync being requested first. flushToken:1 maxSyncedToken:0\n"
       "FlushQueue:[seqno:1| tokenState:Created]\nSyncQueue:"},
      {"FailAFlushedToken",
       {{Op::BeginFlush, 0, 1, nullptr}, {Op::CompleteFlush, 1, 0, nullptr}},
       {Op::FailFlush, 1, 0, nullptr},
       "SyncManager: Cannot fail a token that is not being flushed. flushToken:1 maxSyncedToken:0\n"
       "FlushQueue:[seqno:1| tokenState:Flushed]\nSyncQueue:"},
      {"FailATokenNeverIssued",
       {},
       {Op::FailFlush, 4, 0, nullptr},
       "SyncManager: Cannot fail a token that is not being flushed. flushToken:0 maxSyncedToken:0\n"
       "FlushQueue:\nSyncQueue:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = std::make_shared<SyncManager>();
    // Setup results and texts are ignored here; the scripts above already check such sequences.
    for (const auto& step : c.setup) apply(*manager, step);
    // Captured so the check after the catch proves the throwing call changed nothing visible.
    const std::string before = manager->String();
    try {
      apply(*manager, c.misuse);
      // Reached only if the misuse returned normally instead of throwing.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(manager->String(), before);
  }
}

TEST(SyncManagerTest, StateTexts) {
  EXPECT_EQ(SyncManager::stringify(SyncManager::Created), "Created");
  EXPECT_EQ(SyncManager::stringify(SyncManager::Flushed), "Flushed");
  EXPECT_EQ(SyncManager::stringify(SyncManager::SyncRequested), "SyncRequested");
  EXPECT_EQ(SyncManager::stringify(SyncManager::Synced), "Synced");
  // Four is one past the last of the four named states, and stringify answers it with an empty
  // string.
  EXPECT_EQ(SyncManager::stringify(static_cast<SyncManager::tokenState>(4)), "");
}

// A key-index state made after token T waits until T is synced, and keeps waiting while
// an earlier token's write has failed.
TEST(SyncManagerTest, SyncableFollowsTheTokensIssuedBeforeIt) {
  auto manager = std::make_shared<SyncManager>();
  // Taken before any token is issued, so it has nothing to wait for and is already true.
  auto beforeAnyFlush = manager->GetSyncable();
  EXPECT_TRUE(beforeAnyFlush());

  int64_t first = manager->BeginFlush();
  int64_t second = manager->BeginFlush();
  auto afterTwo = manager->GetSyncable();
  EXPECT_FALSE(afterTwo());
  // Later flushes do not affect a closure taken before them; it depends only on tokens issued
  // before it was made.
  EXPECT_TRUE(beforeAnyFlush());

  // Token 1 stays Created after the failure. Token 2 is Flushed behind it, so BeginSync returns
  // -1, and CompleteSync(-1) is accepted as doing nothing.
  manager->FailFlush(first);
  manager->CompleteFlush(second);
  manager->CompleteSync(manager->BeginSync());
  EXPECT_FALSE(afterTwo());

  manager->CompleteFlush(first);
  int64_t sync = manager->BeginSync();
  // Tokens 1 and 2 are both Flushed now, so the run collapses into token 2.
  EXPECT_EQ(sync, second);
  EXPECT_FALSE(afterTwo()) << "a requested sync is not yet durable";
  manager->CompleteSync(sync);
  EXPECT_TRUE(afterTwo());

  // The test keeps the manager alive on its own.
  manager.reset();
  // The closure still answers, and keeps its result, after the test's own pointer to the manager
  // is dropped.
  EXPECT_TRUE(afterTwo());
}

TEST(SyncManagerTest, SizeCountsBothQueues) {
  auto manager = std::make_shared<SyncManager>();
  EXPECT_EQ(manager->Size(), 0u);
  int64_t a = manager->BeginFlush();
  int64_t b = manager->BeginFlush();
  int64_t c = manager->BeginFlush();
  // Three Created entries sit in FlushQueue.
  EXPECT_EQ(manager->Size(), 3u);
  manager->CompleteFlush(a);
  manager->CompleteFlush(b);
  int64_t sync = manager->BeginSync();
  // The run of two leaves one entry in SyncQueue.
  EXPECT_EQ(manager->Size(), 2u);
  manager->CompleteSync(sync);
  // Completing the sync removes its SyncQueue entry, so only c remains.
  EXPECT_EQ(manager->Size(), 1u);
  manager->CompleteFlush(c);
  // c is flushed, requested and synced in one line, which empties both queues.
  manager->CompleteSync(manager->BeginSync());
  EXPECT_EQ(manager->Size(), 0u);
}

}  // namespace
}  // namespace krill
