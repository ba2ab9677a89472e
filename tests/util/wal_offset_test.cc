/*
 * Checks WALOffset's segment:offset text, its JSON round trip, the json exceptions raised for bad
 * input, and its ordering.
 */
#include "libkrill/wal_offset.h"

#include <gtest/gtest.h>

namespace krill {
namespace {

TEST(WALOffsetTest, TextForm) {
  EXPECT_EQ((WALOffset{3, 4096}).String(), "3:4096");
  EXPECT_EQ(WALOffset().String(), "0:0");
  // Both fields print as unsigned, so the 32-bit maximum appears in full.
  EXPECT_EQ((WALOffset{4294967295u, 4294967295u}).String(), "4294967295:4294967295");
}

TEST(WALOffsetTest, JSONRoundTrip) {
  WALOffset offset{7, 123456};
  nlohmann::json j = offset.EncodeJSON();
  EXPECT_EQ(j.dump(), R"({"SegID":7,"SegOffset":123456})");
  WALOffset back;
  back.DecodeJSON(j);
  EXPECT_EQ(back, offset);
}

TEST(WALOffsetTest, DecodeRejectsMissingKeysAndNonNumbers) {
  WALOffset offset;
  nlohmann::json missing = {{"SegID", 1}};
  // A missing key raises json::out_of_range, and a string where a number belongs raises
  // json::type_error; both reach the caller.
  EXPECT_THROW(offset.DecodeJSON(missing), nlohmann::json::out_of_range);
  nlohmann::json text = {{"SegID", "1"}, {"SegOffset", 2}};
  EXPECT_THROW(offset.DecodeJSON(text), nlohmann::json::type_error);
}

TEST(WALOffsetTest, OrdersBySegmentThenOffset) {
  EXPECT_LT((WALOffset{2, 9000}), (WALOffset{3, 0}));
  EXPECT_LT((WALOffset{3, 0}), (WALOffset{3, 1}));
  // The segment is compared first, so segment 3 sorts above even the largest offset in segment 2.
  EXPECT_GT((WALOffset{3, 1}), (WALOffset{2, 4294967295u}));
  EXPECT_EQ((WALOffset{5, 5}), (WALOffset{5, 5}));
  EXPECT_LE((WALOffset{5, 5}), (WALOffset{5, 5}));
  EXPECT_NE((WALOffset{5, 5}), (WALOffset{5, 6}));
}

}  // namespace
}  // namespace krill
