/*
 * Pins the byte layout of composite files and the errors for damaged ones. Sub-files are written
 * to an in-memory directory and closed, then the raw bytes and the reopened view are both checked.
 * The layout is the sub-file bodies, a table (entry count, then offset delta, field and index per
 * entry) and the table's length in the last four bytes. The count, deltas and indexes are VInts
 * whose final byte carries the stop bit 0x80.
 */
#include "textrix/src/directory/composite_file.hpp"

#include <gtest/gtest.h>

#include "textrix/src/directory/managed_directory.hpp"
#include "textrix/src/directory/ram_directory.hpp"
#include "textrix/src/directory/tests/temp_dir.hpp"

namespace textrix {
namespace {

using test::bytes_of;

std::string body_of(const RamDirectory& ram, const char* name) {
  auto bytes = ram.read_atomic(name).value();
  return std::string(bytes.begin(), bytes.end());
}

TEST(CompositeFileTest, EmptyCompositeHasOneByteTable) {
  RamDirectory ram;
  CompositeFileWriter w(ram.create_writer("c").value());
  ASSERT_TRUE(w.close().has_value());
  // 0x80 is a count of 0 with its stop bit, and 01 00 00 00 is the table length 1, little-endian.
  // The explicit 5 is needed because the string would otherwise end at the first zero byte.
  EXPECT_EQ(body_of(ram, "c"), std::string("\x80\x01\x00\x00\x00", 5));
  auto c = CompositeFile::open(ram.open_slice("c").value());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->num_sub_files(), 0u);
  EXPECT_FALSE(c->open_sub_file(0).has_value());
  EXPECT_FALSE(CompositeFile::empty().open_sub_file(0).has_value());
}

TEST(CompositeFileTest, SubFilesInStartOrderWithDeltas) {
  RamDirectory ram;
  CompositeFileWriter w(ram.create_writer("c").value());
  ASSERT_TRUE(w.write_sub_file(5, bytes_of("0123456789")).has_value());
  // Nothing is written between this start and the next, so field 2 is empty and shares offset 10
  // with field 9.
  w.start_sub_file(2);
  w.start_sub_file(9);
  ASSERT_TRUE(w.write(bytes_of("abcdefg")).has_value());
  ASSERT_TRUE(w.close().has_value());

  // The start offsets 0, 10 and 10 are stored as differences 0, 10 and 0. An entry takes 1 + 4 + 1
  // bytes, so the table has 1 + 3 * 6 = 19 bytes, the 0x13 in the length after it.
  const std::string table = std::string("\x83", 1) +                      // 3 entries
                            std::string("\x80\x05\x00\x00\x00\x80", 6) +  // delta 0, field 5, index 0
                            std::string("\x8a\x02\x00\x00\x00\x80", 6) +  // delta 10, field 2
                            std::string("\x80\x09\x00\x00\x00\x80", 6);   // delta 0, field 9
  EXPECT_EQ(body_of(ram, "c"), "0123456789abcdefg" + table + std::string("\x13\x00\x00\x00", 4));

  auto c = CompositeFile::open(ram.open_slice("c").value()).value();
  EXPECT_EQ(c.open_sub_file(5)->read_bytes()->as_string_view(), "0123456789");
  EXPECT_TRUE(c.open_sub_file(2)->is_empty());
  // The last sub-file ends where the table starts: 10 + 7 = 17.
  const FileSlice nine = *c.open_sub_file(9);
  EXPECT_EQ(nine.start(), 10u);
  EXPECT_EQ(nine.end(), 17u);
  EXPECT_FALSE(c.open_sub_file(9, 1).has_value());
  EXPECT_EQ(c.space_usage_by_field(), (std::map<std::uint32_t, std::uint64_t>{{2, 0}, {5, 10}, {9, 7}}));
  EXPECT_DEATH(w.start_sub_file(5), "assertion failed: !self.offsets.iter\\(\\).any");
}

TEST(CompositeFileTest, CorruptTablesAreErrors) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // The last four bytes of each body give the table length. "abc" is too short to hold one; 0x10
  // asks for 16 bytes where none precede it; 01 01 never sets a stop bit; 81 80 01 leaves one byte
  // of a four-byte field. In the last case the entry starts at offset 5, but the table itself
  // starts at 0.
  const Case cases[] = {
      {"3 bytes", "abc", "failed to fill whole buffer"},
      {"table longer than body", std::string("\x10\x00\x00\x00", 4), "failed to fill whole buffer"},
      {"count without stop bit", std::string("\x01\x01\x02\x00\x00\x00", 6),
       "Reach end of buffer while reading VInt"},
      {"field cut short", std::string("\x81\x80\x01\x03\x00\x00\x00", 7), "failed to fill whole buffer"},
      {"offset past table", std::string("\x81\x85\x01\x00\x00\x00\x80\x07\x00\x00\x00", 11),
       "composite file table has an offset past the table"},
  };
  for (const auto& c : cases) {
    auto r = CompositeFile::open(FileSlice(OwnedBytes::from_string(c.body)));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    auto shared = CompositeFile::open_or_error(FileSlice(OwnedBytes::from_string(c.body)));
    ASSERT_FALSE(shared.has_value());
    EXPECT_EQ(shared.error().kind(), TextrixError::Kind::IoError);
  }
}

TEST(CompositeFileTest, RoundTripThroughManagedDirectoryFooter) {
  auto dir = ManagedDirectory::wrap(std::make_unique<RamDirectory>()).value();
  CompositeFileWriter w(dir.create_writer("seg.fieldnorm").value());
  ASSERT_TRUE(w.write_sub_file(1, bytes_of("norms-1")).has_value());
  ASSERT_TRUE(w.write_sub_file(3, bytes_of("norms-3")).has_value());
  ASSERT_TRUE(w.close().has_value());
  // The table length is read from the end of the slice, so open_slice must leave out the footer
  // that the managed writer appended.
  auto c = CompositeFile::open_or_error(dir.open_slice("seg.fieldnorm").value());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->open_sub_file(3)->read_bytes()->as_string_view(), "norms-3");
}

}  // namespace
}  // namespace textrix
