/*
 * Checks that the MVCC adaptor turns a plain key/value source into versioned keys. Every key is
 * stamped with the one seqno and operation given at construction, while values pass through
 * unchanged.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "lsm/mvcc_iterator.h"
#include "vector_iterator.h"

namespace krill {
namespace {

TEST(MvccIteratorAdaptorTest, AddsOneVersionToEveryKey) {
  test::VectorIterator source(test::VectorIterator::Pairs{{"a", "1"}, {"bc", "2"}});
  // Seqno 42 and Delete apply to both keys alike, and Seek is not supported, throwing
  // runtime_error with "unimplemented".
  mvccIteratorAdaptor adaptor(&source, Operation::Delete, 42);
  adaptor.SeekFirst();
  std::vector<std::string> keys;
  for (; adaptor.Valid(); adaptor.Next()) {
    keys.push_back(mvccKeyStringer(adaptor.GetKey()) + " " + adaptor.GetValue().ToString());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"k(1)=0x61('a'), sn=42, op=delete 1",
                                            "k(2)=0x6263('bc'), sn=42, op=delete 2"}));
  EXPECT_TRUE(adaptor.GetStatus().IsOK());
  try {
    adaptor.Seek(Slice("a", 1));
    ADD_FAILURE() << "Seek must refuse";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unimplemented");
  }
}

}  // namespace
}  // namespace krill
