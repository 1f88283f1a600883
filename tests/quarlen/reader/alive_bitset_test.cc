// Alive bitsets: opening a deleted-documents file, the alive count, and the
// intersection of two sets.

#include "quarlen/reader/alive_bitset.h"

#include <gtest/gtest.h>

#include "quarlen/common/test_writer.h"
#include "quarlen/reader/alive_sets.h"
#include "quarlen/reader/segment_reader.h"

namespace zelkor::quarlen::reader {
namespace {

using qtest::alive_except;

TEST(AliveBitSet, OpensADeletesFileAndCountsAliveDocuments) {
  // At 64 bits a word, 130 documents fill two words and two bits of a third. The removed documents
  // are the first bit of the first word, the first of the second and the last one in use.
  BitSet set = BitSet::with_max_value_and_full(130);
  for (DocId d : {0u, 64u, 129u}) set.remove(d);
  auto log = std::make_shared<qtest::WriterLog>();
  qtest::TestWriter file(log);
  ASSERT_TRUE(set.serialize(file));
  auto opened = AliveBitSet::open(SharedBytes(log->bytes));
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(opened->max_value(), 130u);
  EXPECT_EQ(opened->num_alive_docs(), 127u);
  // Ids at or past the maximum, 130 and 1000, are reported as deleted, so a caller may ask about
  // them.
  for (DocId d : {0u, 64u, 129u, 130u, 1000u}) EXPECT_TRUE(opened->is_deleted(d)) << d;
  for (DocId d : {1u, 63u, 65u, 128u}) EXPECT_TRUE(opened->is_alive(d)) << d;

  // Words missing for the documents the header announces.
  std::string short_file = {char(130), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The file gives a count of 130 in four bytes and then eight bytes, a single word where three
  // are needed.
  auto refused = AliveBitSet::open(SharedBytes(std::move(short_file)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidData);
}

TEST(AliveBitSet, IntersectionDeletesWhatEitherDeletes) {
  const AliveBitSet a = alive_except(10, {1, 3});
  const AliveBitSet b = alive_except(10, {2});
  auto both = intersect_alive_bitsets(a, b);
  ASSERT_TRUE(both);
  // The deleted sets do not overlap, so three documents go: 1, 2 and 3.
  EXPECT_EQ(both->num_alive_docs(), 10u - 3);
  for (DocId d = 0; d < 10; ++d) EXPECT_EQ(both->is_deleted(d), d >= 1 && d <= 3) << d;

  // Sets over 10 and 11 documents cannot describe the same segment, so the call fails instead of
  // cutting one short.
  auto mismatched = intersect_alive_bitsets(a, alive_except(11, {}));
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().kind(), IoErrorKind::InvalidInput);
}

TEST(AliveBitSet, OptionalIntersectionKeepsTheOnePresent) {
  // One dereference opens the result and leaves the optional: two absent sets are a success
  // without a set, not an error.
  EXPECT_FALSE(*intersect_alive_bitset(std::nullopt, std::nullopt));
  auto left = intersect_alive_bitset(alive_except(8, {5}), std::nullopt);
  ASSERT_TRUE(left && *left);
  EXPECT_TRUE((*left)->is_deleted(5));
  auto right = intersect_alive_bitset(std::nullopt, alive_except(8, {6}));
  ASSERT_TRUE(right && *right);
  EXPECT_EQ((*right)->num_alive_docs(), 7u);
  auto both = intersect_alive_bitset(alive_except(8, {5}), alive_except(8, {6}));
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->num_alive_docs(), 6u);
  // Without a dereference this tests the result itself: when both sets are present, differing
  // sizes are still an error.
  EXPECT_FALSE(intersect_alive_bitset(alive_except(8, {}), alive_except(9, {})));
}

}  // namespace
}  // namespace zelkor::quarlen::reader
