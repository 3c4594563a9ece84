/*
 * Checks how `FileSlice` computes offsets, how it refuses bad ranges and what its debug text
 * shows. Two of the tests use a buffer whose byte at offset i holds i, so a byte read back tells
 * which absolute offset it came from. They work on a slice that starts at 10, which makes a mix-up
 * of relative and absolute offsets visible.
 */
#include "textrix/ownedbytes/file_slice.hpp"

#include <numeric>

#include <gtest/gtest.h>

namespace textrix {
namespace {

FileSlice thirty_bytes() {
  std::vector<std::uint8_t> v(30);
  std::iota(v.begin(), v.end(), 0);
  return FileSlice(OwnedBytes(std::move(v)));
}

TEST(FileSliceTest, RangeArithmetic) {
  const FileSlice s = thirty_bytes().slice(10, 20);
  ASSERT_EQ(s.start(), 10u);
  ASSERT_EQ(s.end(), 20u);
  struct Case {
    FileSlice got;
    std::uint64_t start, end;
  };
  const Case cases[] = {
      {s.slice_from(10), 20, 20},  {s.slice_from_end(3), 17, 20},       {s.split(4).first, 10, 14},
      {s.split(4).second, 14, 20}, {s.split_from_end(6).first, 10, 14}, {s.slice_to(0), 10, 10},
      {s.slice(2, 5), 12, 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.start(), c.start);
    EXPECT_EQ(c.got.end(), c.end);
  }
  EXPECT_EQ(s.slice_from_end(3).read_bytes()->as_slice()[0], 17);
  // A reversed range, 5..3, must give length 0 and not a wrapped difference.
  EXPECT_EQ(FileSlice(s.handle(), 5, 3).len(), 0u);
}

TEST(FileSliceTest, ViolationsStopOrReportInOrder) {
  const FileSlice s = thirty_bytes().slice(10, 20);
  EXPECT_DEATH(s.slice_from(11), "assertion failed: start <= orig_range.end");
  EXPECT_DEATH(s.slice(5, 4), "assertion failed: end >= start");
  EXPECT_DEATH(s.slice(0, 11), "assertion failed: end <= orig_range.end");
  // Untrusted offsets, including ones that would wrap around 64 bits, come back as values.
  EXPECT_EQ(s.checked_slice(11, 11).error().message(), "assertion failed: start <= orig_range.end");
  // Added to the slice's start of 10, 2^64 - 1 would wrap to 9, an offset inside the file.
  EXPECT_EQ(s.checked_slice(~0ULL, ~0ULL).error().message(), "assertion failed: start <= orig_range.end");
  EXPECT_EQ(s.checked_slice(0, ~0ULL).error().message(), "assertion failed: end <= orig_range.end");

  auto r = s.read_bytes_slice(5, 11);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "end of requested range exceeds the fileslice length (11 > 10)");
  // The asynchronous read refuses the same overrun with a text of its own, so both texts are
  // pinned.
  auto fut = s.read_bytes_slice_async(5, 11).get();
  ASSERT_FALSE(fut.has_value());
  EXPECT_EQ(fut.error().message(), "`to` exceeds the fileslice length");
  auto ok = s.read_bytes_slice_async(1, 3).get();
  ASSERT_TRUE(ok.has_value());
  // Relative offset 1 in a slice that starts at 10 is byte 11 of the buffer.
  EXPECT_EQ(ok->as_slice()[0], 11);
}

TEST(FileSliceTest, DebugAndEmpty) {
  const FileSlice s = FileSlice(OwnedBytes::from_string("ab")).slice(1, 2);
  // The debug text lists the whole underlying buffer and then the range, not just the sliced byte.
  EXPECT_EQ(s.debug(), "FileSlice(OwnedBytes([97, 98], len=2), 1..2)");
  EXPECT_TRUE(FileSlice::empty().is_empty());
  EXPECT_TRUE(FileSlice::empty().read_bytes()->is_empty());
  EXPECT_EQ(read_slice_or_error(s)->as_string_view(), "b");
}

}  // namespace
}  // namespace textrix
