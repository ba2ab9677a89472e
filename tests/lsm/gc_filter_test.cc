/*
 * Runs the versions of one key through ItemGCFilter and checks what comes out. Each table case
 * turns (seqno, operation letter, value) triples into versioned keys and sets a watermark, an
 * abort limit, the drop-deletes flag, an optional recording context and an optional merge
 * operator. It then decodes the output back into triples and compares them, along with the three
 * counters and the context's log. Error cases expect Process to throw: a logic_error for duplicate
 * seqnos, a runtime_error otherwise. Further tests cover unresolved delta chains at the bottom
 * level, empty input, and passing the final status on to the context.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lsm/gc_filter.h"

namespace krill {
namespace {

// One version as the test writes it: seqno, operation letter (U, D, X for delta) and value.
struct V {
  uint64_t seqno;
  char op;
  std::string value;
};

// Any letter other than D or X becomes an update, so a mistyped letter in a case quietly turns
// into an update.
Operation opOf(char c) {
  switch (c) {
    case 'D':
      return Operation::Delete;
    case 'X':
      return Operation::Delta;
    default:
      return Operation::Update;
  }
}

// The filter's input: the versions of key "k" in the order given; `keys` holds their bytes.
std::vector<ItemGCFilter::KVPair> versionsOfOneKey(const std::vector<V>& versions, std::vector<std::string>& keys) {
  // The reserve is needed because each pair holds a Slice into a string in `keys`. A reallocation
  // during emplace_back would move those strings and leave the earlier slices dangling. The values
  // are sliced from `versions`, so the caller's vector must also outlive the result.
  keys.clear();
  keys.reserve(versions.size());
  std::vector<ItemGCFilter::KVPair> in;
  for (const V& v : versions) {
    keys.emplace_back();
    // Every version gets the same user key "k", so the filter sees them as one key's history, in
    // the order the case lists them.
    AppendVersionedKey(&keys.back(), Slice("k", 1), v.seqno, opOf(v.op));
    in.emplace_back(Slice(keys.back()), Slice(v.value));
  }
  return in;
}

// Reverses opOf for the three operations the cases use; any other operation reads back as 'U'.
char letterOf(Operation op) {
  switch (op) {
    case Operation::Delete:
      return 'D';
    case Operation::Delta:
      return 'X';
    default:
      return 'U';
  }
}

// Records what the filter tells it; optionally rewrites or deletes the horizon update.
class RecordingContext : public GCContext {
 public:
  enum class Mode { Plain, TransformToDelete, TransformValue };
  RecordingContext(Mode mode, std::vector<std::string>* log) : mode(mode), log(log) {}

  // The expected logs in the cases rely on this exact "drop key=value" format.
  void Callback(const Slice& userKey, const Slice& value) override {
    log->push_back("drop " + userKey.ToString() + "=" + value.ToString());
  }
  // Returning true makes the filter emit the update as a deletion. In the other mode the new value
  // lives in the caller's `buf` and `out` points into it, so the slice is only as good as that
  // buffer.
  bool Transform(const Slice& userKey, const Slice& value, std::string& buf, Slice* out) override {
    log->push_back("transform " + userKey.ToString() + "=" + value.ToString());
    if (mode == Mode::TransformToDelete) return true;
    buf = "new-" + value.ToString();
    *out = Slice(buf);
    return false;
  }
  // In Plain mode Transform is never offered, so only Callback entries reach the log.
  bool EnableTransform() override { return mode != Mode::Plain; }

 private:
  Mode mode;
  std::vector<std::string>* log;
};

// The sequence index's operator: a base means the record is gone; otherwise the newest
// operand survives as a delta.
bool seqIndexMerge(const std::vector<Slice>& operands, const Slice* base, std::string&, Slice* out,
                   bool* stillDelta) {
  // With a base the chain resolves to nothing: the "resolves to nothing" case expects no output.
  // Without a base only the newest operand is kept, still flagged as a delta.
  if (base != nullptr) return true;
  *out = operands.front();
  *stillDelta = true;
  return false;
}

// Joins operands and base into a full value.
bool joinMerge(const std::vector<Slice>& operands, const Slice* base, std::string& buf, Slice* out,
               bool*) {
  // Operands arrive newest first, so operands a, b on base "base" give "a+b+base"; with no base
  // the result ends in "none", e.g. "a+none".
  for (const Slice& operand : operands) buf += operand.ToString() + "+";
  buf += base ? base->ToString() : "none";
  *out = Slice(buf);
  return false;
}

// Each value picks, in the loop below, which RecordingContext mode or merge operator the filter
// gets; None leaves it empty.
enum class Ctx { None, Plain, ToDelete, NewValue };
enum class Merge { None, SeqIndex, Join };

struct Case {
  const char* name;
  std::vector<V> in;
  // Versions with seqno above the watermark pass untouched; those at or below it are open to
  // collection.
  int64_t watermark;
  // Versions above this limit are skipped without being counted or logged. Cases that give 0 here
  // still keep higher seqnos.
  int64_t maxSeqno;
  bool dropDeletes;
  Ctx context;
  Merge merge;
  std::vector<V> out;
  uint64_t dropped, merged, transformed;
  std::vector<std::string> log;
  std::string error;  // expected exception text, empty for none
};

TEST(ItemGCFilterTest, VersionCases) {
  // A seqno of 2^63 + 1 would be negative as an int64. The last case expects it to count as newer
  // than watermark 10, as in unsigned key order.
  const uint64_t k2p63 = uint64_t{1} << 63;
  // A worked case, "horizon update shadows": with watermark 5, v6 is above it and passes. v5 is
  // the newest version at or below it and stays. v4 and the deletion at 3 are dropped, giving
  // NumDropped 2, yet only v4 appears in the log, since deletions are not passed to Callback. In
  // the "identical" case, the v2 at 7 matches the horizon and is dropped without a log line.
  const Case cases[] = {
      {"all versions above the watermark pass unchanged",
       {{9, 'U', "v9"}, {8, 'D', ""}, {7, 'U', "v7"}}, 5, 0, true, Ctx::Plain, Merge::None,
       {{9, 'U', "v9"}, {8, 'D', ""}, {7, 'U', "v7"}}, 0, 0, 0, {}, ""},
      {"horizon update shadows an older update and deletion",
       {{6, 'U', "v6"}, {5, 'U', "v5"}, {4, 'U', "v4"}, {3, 'D', ""}}, 5, 0, false, Ctx::Plain,
       Merge::None, {{6, 'U', "v6"}, {5, 'U', "v5"}}, 2, 0, 0, {"drop k=v4"}, ""},
      {"horizon deletion dropped with everything older",
       {{5, 'D', ""}, {4, 'U', "v4"}, {3, 'U', "v3"}}, 10, 0, true, Ctx::Plain, Merge::None, {}, 3,
       0, 0, {"drop k=v4", "drop k=v3"}, ""},
      {"horizon deletion kept without drop deletes", {{5, 'D', ""}, {4, 'U', "v4"}}, 10, 0, false,
       Ctx::None, Merge::None, {{5, 'D', ""}}, 1, 0, 0, {}, ""},
      {"aborted version above the limit is skipped", {{8, 'U', "aborted"}, {5, 'U', "committed"}},
       10, 7, false, Ctx::Plain, Merge::None, {{5, 'U', "committed"}}, 0, 0, 0, {}, ""},
      {"aborted version skipped above the watermark too", {{8, 'U', "aborted"}, {5, 'U', "c"}}, 0,
       7, false, Ctx::Plain, Merge::None, {{5, 'U', "c"}}, 0, 0, 0, {}, ""},
      {"first version numbered 0", {{0, 'U', "v"}}, 10, 0, false, Ctx::None, Merge::None, {}, 0, 0,
       0, {}, "duplicate sn found - 0"},
      {"two versions with one seqno", {{6, 'U', "a"}, {6, 'U', "b"}}, 1, 0, false, Ctx::None,
       Merge::None, {}, 0, 0, 0, {}, "duplicate sn found - 6"},
      {"delta chain on an update resolves to nothing",
       {{5, 'X', "x5"}, {4, 'X', "x4"}, {3, 'X', "x3"}, {2, 'U', "base"}}, 10, 0, false, Ctx::Plain,
       Merge::SeqIndex, {}, 1, 1, 0, {}, ""},
      {"delta chain without a base collapses to one delta", {{5, 'X', "x5"}, {4, 'X', "x4"}}, 10, 0,
       false, Ctx::Plain, Merge::SeqIndex, {{5, 'X', "x5"}}, 0, 0, 0, {}, ""},
      {"delta merged into its base; older versions dropped",
       {{7, 'U', "v7"}, {5, 'X', "a"}, {4, 'X', "b"}, {3, 'U', "base"}, {2, 'U', "old"}}, 6, 0,
       false, Ctx::Plain, Merge::Join, {{7, 'U', "v7"}, {5, 'U', "a+b+base"}}, 1, 1, 0,
       {"drop k=old"}, ""},
      {"delta run ended by a deletion has no base",
       {{5, 'X', "a"}, {4, 'D', ""}, {3, 'U', "old"}}, 10, 0, false, Ctx::Plain, Merge::Join,
       {{5, 'U', "a+none"}}, 2, 1, 0, {"drop k=old"}, ""},
      {"delta chain on a deletion stays a delta above it",
       {{5, 'X', "x5"}, {4, 'D', ""}, {3, 'U', "old"}}, 10, 0, false, Ctx::Plain, Merge::SeqIndex,
       {{5, 'X', "x5"}, {4, 'D', ""}}, 1, 0, 0, {"drop k=old"}, ""},
      {"delta chain on a deletion at the bottom level drops the deletion",
       {{5, 'X', "x5"}, {4, 'D', ""}, {3, 'U', "old"}}, 10, 0, true, Ctx::Plain, Merge::SeqIndex,
       {{5, 'X', "x5"}}, 2, 0, 0, {"drop k=old"}, ""},
      {"delta without a merge operator", {{5, 'X', "a"}}, 10, 0, false, Ctx::None, Merge::None, {},
       0, 0, 0, {}, "merge function not available"},
      {"transform to deletion is emitted as a deletion",
       {{5, 'U', "v5"}, {4, 'U', "v4"}}, 10, 0, false, Ctx::ToDelete, Merge::None, {{5, 'D', ""}},
       1, 0, 0, {"transform k=v5", "drop k=v5", "drop k=v4"}, ""},
      {"transform to deletion with drop deletes emits nothing", {{5, 'U', "v5"}}, 10, 0, true,
       Ctx::ToDelete, Merge::None, {}, 1, 0, 0, {"transform k=v5", "drop k=v5"}, ""},
      {"transform keeps a rewritten value", {{5, 'U', "v5"}}, 10, 0, false, Ctx::NewValue,
       Merge::None, {{5, 'U', "new-v5"}}, 0, 0, 1, {"transform k=v5"}, ""},
      {"transform is not asked about deletions", {{5, 'D', ""}}, 10, 0, false, Ctx::NewValue,
       Merge::None, {{5, 'D', ""}}, 0, 0, 0, {}, ""},
      {"an update identical to the horizon is the same write again, not a superseded one",
       {{9, 'U', "v2"}, {8, 'U', "v1"}, {7, 'U', "v2"}, {6, 'U', "v1"}}, 10, 0, false, Ctx::Plain,
       Merge::None, {{9, 'U', "v2"}}, 3, 0, 0, {"drop k=v1", "drop k=v1"}, ""},
      {"an update identical to a horizon the context deletes is reported once",
       {{9, 'U', "v"}, {8, 'U', "v"}}, 10, 0, false, Ctx::ToDelete, Merge::None, {{9, 'D', ""}}, 1, 0,
       0, {"transform k=v", "drop k=v"}, ""},
      {"updates identical to each other under a horizon deletion are superseded",
       {{9, 'D', ""}, {8, 'U', "v"}, {7, 'U', "v"}}, 10, 0, false, Ctx::Plain, Merge::None,
       {{9, 'D', ""}}, 2, 0, 0, {"drop k=v", "drop k=v"}, ""},
      {"seqno at 2^63 is newer than the watermark, like the key order says",
       {{k2p63 + 1, 'U', "high"}, {5, 'U', "v5"}}, 10, 0, false, Ctx::Plain, Merge::None,
       {{k2p63 + 1, 'U', "high"}, {5, 'U', "v5"}}, 0, 0, 0, {}, ""},
  };

  // Each case gets a fresh filter, log and key store, so the counters start from zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    std::unique_ptr<GCContext> context;
    if (c.context == Ctx::Plain) {
      context = std::make_unique<RecordingContext>(RecordingContext::Mode::Plain, &log);
    } else if (c.context == Ctx::ToDelete) {
      context = std::make_unique<RecordingContext>(RecordingContext::Mode::TransformToDelete, &log);
    } else if (c.context == Ctx::NewValue) {
      context = std::make_unique<RecordingContext>(RecordingContext::Mode::TransformValue, &log);
    }
    // For Merge::None the operator stays empty; a delta in that case must throw "merge function
    // not available".
    MergeOperator merge;
    if (c.merge == Merge::SeqIndex) merge = seqIndexMerge;
    if (c.merge == Merge::Join) merge = joinMerge;
    // The filter now owns the context, which writes to `log`. Since `log` is declared earlier, it
    // is destroyed after the filter.
    ItemGCFilter filter(c.watermark, c.maxSeqno, compareSlice, c.dropDeletes, std::move(context),
                        merge);

    // `keys` backs the slices in both `in` and `out`, so it must live until the checks below end.
    std::vector<std::string> keys;
    const std::vector<ItemGCFilter::KVPair> in = versionsOfOneKey(c.in, keys);
    std::vector<ItemGCFilter::KVPair> out;
    if (!c.error.empty()) {
      try {
        filter.Process(in, out);
        ADD_FAILURE() << "expected " << c.error;
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
        // rfind at position 0 is a prefix test: duplicate-seqno errors must be logic_errors, all
        // others runtime_errors.
        if (c.error.rfind("duplicate", 0) == 0) {
          EXPECT_NE(dynamic_cast<const std::logic_error*>(&e), nullptr);
        } else {
          EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
        }
      }
      // A throwing case leaves nothing to compare, so the output checks are skipped.
      continue;
    }
    filter.Process(in, out);

    // An ASSERT inside the loop returns from the whole test, so a size mismatch also stops the
    // remaining cases.
    ASSERT_EQ(out.size(), c.out.size());
    for (size_t i = 0; i < out.size(); i++) {
      // Output keys must decode back to user key "k" with the expected seqno and operation.
      VersionedKey key = DecodeVersionedKey(out[i].first);
      EXPECT_EQ(key.userKey.ToString(), "k");
      EXPECT_EQ(key.seqno, c.out[i].seqno) << i;
      EXPECT_EQ(letterOf(key.op), c.out[i].op) << i;
      EXPECT_EQ(out[i].second.ToString(), c.out[i].value) << i;
    }
    EXPECT_EQ(filter.NumDropped, c.dropped);
    EXPECT_EQ(filter.NumMerged, c.merged);
    EXPECT_EQ(filter.NumTransformed, c.transformed);
    EXPECT_EQ(log, c.log);
  }
}

// Where deltas only retire what lies below them, an unresolved chain at the bottom level
// retires nothing and goes; elsewhere, or without the setting, it stays.
TEST(ItemGCFilterTest, UnresolvedDeltaChainsAtTheBottomLevel) {
  struct DeltaCase {
    const char* name;
    std::vector<V> in;
    int64_t watermark;
    bool bottom;
    bool dropUnresolved;
    std::vector<V> out;
    uint64_t dropped;
  };
  const DeltaCase cases[] = {
      {"dropped at the bottom", {{5, 'X', "x5"}, {4, 'X', "x4"}}, 10, true, true, {}, 1},
      {"kept above the bottom", {{5, 'X', "x5"}, {4, 'X', "x4"}}, 10, false, true, {{5, 'X', "x5"}}, 0},
      {"kept without the setting", {{5, 'X', "x5"}, {4, 'X', "x4"}}, 10, true, false, {{5, 'X', "x5"}}, 0},
      {"kept while a reader may see it", {{5, 'X', "x5"}}, 4, true, true, {{5, 'X', "x5"}}, 0},
      {"dropped with the deletion below it", {{5, 'X', "x5"}, {4, 'D', ""}, {3, 'U', "old"}}, 10, true, true, {},
       3},
      {"a chain on an update still resolves to nothing", {{5, 'X', "x5"}, {4, 'U', "base"}}, 10, true, true, {}, 1},
  };
  for (const DeltaCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Here the bottom-level flag takes the place of dropDeletes. There is no context, so nothing
    // is logged, and the seventh argument switches dropping of unresolved chains on or off.
    ItemGCFilter filter(c.watermark, 0, compareSlice, c.bottom, nullptr, seqIndexMerge, c.dropUnresolved);
    std::vector<std::string> keys;
    const std::vector<ItemGCFilter::KVPair> in = versionsOfOneKey(c.in, keys);
    std::vector<ItemGCFilter::KVPair> out;
    filter.Process(in, out);
    ASSERT_EQ(out.size(), c.out.size());
    for (size_t i = 0; i < out.size(); i++) {
      VersionedKey key = DecodeVersionedKey(out[i].first);
      EXPECT_EQ(key.seqno, c.out[i].seqno) << i;
      EXPECT_EQ(letterOf(key.op), c.out[i].op) << i;
      EXPECT_EQ(out[i].second.ToString(), c.out[i].value) << i;
    }
    EXPECT_EQ(filter.NumDropped, c.dropped);
  }
}

TEST(ItemGCFilterTest, EmptyInputLeavesOutputUntouched) {
  // The filter has no context and no merge operator, which is enough since no version reaches
  // them.
  ItemGCFilter filter(10, 0, compareSlice, false, nullptr, nullptr);
  // The output is prefilled so the test can tell that Process with no input neither clears nor
  // appends.
  std::vector<ItemGCFilter::KVPair> out{{Slice("x", 1), Slice("y", 1)}};
  filter.Process({}, out);
  EXPECT_EQ(out.size(), 1u);
}

TEST(ItemGCFilterTest, FinalStatusReachesTheContext) {
  std::vector<std::string> log;
  auto owned = std::make_unique<RecordingContext>(RecordingContext::Mode::Plain, &log);
  // The raw pointer stays valid because the filter, which takes ownership below, lives until the
  // end of the test.
  RecordingContext* context = owned.get();
  ItemGCFilter filter(10, 0, compareSlice, false, std::move(owned), nullptr);
  EXPECT_TRUE(context->FinalStatus.IsOK());
  filter.SetStatus(Status(Status::IOError, "flush failed"));
  EXPECT_EQ(context->FinalStatus.String(), "IOError: flush failed");

  ItemGCFilter bare(10, 0, compareSlice, false, nullptr, nullptr);
  // With no context SetStatus has nothing to inform; the test only requires it to return.
  bare.SetStatus(Status(Status::IOError, "ignored"));  // no context: nothing to tell
}

}  // namespace
}  // namespace krill
