/*
 * Checks that slices of `OwnedBytes` point into one shared buffer and keep it alive, that the
 * `try_` forms return an error where `split` aborts, and that a failed read consumes nothing.
 */
#include "textrix/ownedbytes/owned_bytes.hpp"

#include <gtest/gtest.h>

namespace textrix {
namespace {

TEST(OwnedBytesTest, SlicesShareStorageAndOutliveTheOriginal) {
  OwnedBytes tail;
  {
    OwnedBytes all = OwnedBytes::from_string("hello world");
    auto [left, right] = all.split(5);
    EXPECT_EQ(left.as_string_view(), "hello");
    EXPECT_EQ(right.data(), all.data() + 5);  // no copy
    tail = right.slice(1, 6);
  }
  EXPECT_EQ(tail.as_string_view(), "world");  // the owner lives on in the slice
  tail.advance(2);
  EXPECT_EQ(tail.as_string_view(), "rld");
}

TEST(OwnedBytesTest, CheckedFormsRefuseOutOfRange) {
  OwnedBytes b = OwnedBytes::from_string("abc");
  auto split = b.try_split(4);
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().message(), "mid > len");
  EXPECT_FALSE(b.try_advance(4).has_value());
  // A refused advance leaves the view as it was.
  EXPECT_EQ(b.len(), 3u);
  EXPECT_FALSE(b.try_slice(2, 1).has_value());
  EXPECT_FALSE(b.try_slice(0, 4).has_value());
  // A split at the length itself is within bounds; 4 is the first position refused.
  EXPECT_TRUE(b.try_split(3).has_value());
  EXPECT_DEATH(b.split(4), "mid > len");
}

TEST(OwnedBytesTest, LittleEndianReadsAndDebug) {
  OwnedBytes b(std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9});
  EXPECT_EQ(b.read_u32().value(), 1u);
  EXPECT_EQ(b.read_u64().value(), 2u);
  // The two reads took 4 + 8 of the 13 bytes, and the one left is too short for a u32.
  auto r = b.read_u32();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(b.len(), 1u);

  // Ten bytes are listed at most, while `len` still gives all twelve.
  EXPECT_EQ(OwnedBytes(std::vector<std::uint8_t>(12, 7)).debug(),
            "OwnedBytes([7, 7, 7, 7, 7, 7, 7, 7, 7, 7], len=12)");
  EXPECT_EQ(OwnedBytes::empty().debug(), "OwnedBytes([], len=0)");
}

}  // namespace
}  // namespace textrix
