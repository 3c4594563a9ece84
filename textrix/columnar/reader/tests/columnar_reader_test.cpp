/*
 * Builds small columnar files in memory, opens them again and checks what the reader accepts,
 * finds and refuses. The files come from ColumnarOutput with filler in place of real column data,
 * since these tests stop at the column handles and never decode a column. Damage is done
 * afterwards, by overwriting a footer field counted from the end or by erasing bytes at the front.
 * The cases keep errors raised on opening apart from those that only a lookup brings out.
 */
#include "textrix/columnar/reader/columnar_reader.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/columnar/writer/columnar_output.hpp"
#include "textrix/columnar/writer/tests/writer_test_util.hpp"

namespace textrix::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file whose columns hold only the given filler bytes, one column per key.
Bytes file_with_keys(const std::vector<std::pair<std::string, ColumnValueType>>& keys,
                     std::uint32_t num_docs = 3) {
  VecSink sink;
  ColumnarOutput output(sink);
  for (const auto& [name, type] : keys) {
    output.begin_column(name, type);
    // Three bytes, each holding the length of the name, so "a" gives 1, 1, 1. The listing test
    // relies on the size of 3.
    const Bytes filler(3, static_cast<std::uint8_t>(name.size()));
    EXPECT_TRUE(output.write(filler).has_value());
    output.end_column();
  }
  EXPECT_TRUE(output.finish(num_docs).has_value());
  return std::move(sink.bytes());
}

std::expected<ColumnarReader, IoError> open(Bytes bytes) {
  return open_columnar(FileSlice(OwnedBytes(std::move(bytes))));
}

// Overwrites four bytes, little-endian, starting `from_end` bytes before the end; `from_end` must
// lie between 4 and the buffer size. The footer cases use 4 for the magic, 8 for the version and
// 20 for the dictionary length.
void set_u32(Bytes& bytes, std::size_t from_end, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[bytes.size() - from_end + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(ColumnarReaderTest, FooterChecks) {
  const Bytes good = file_with_keys({{"a", ColumnValueType::U64}});
  struct Case {
    const char* name;
    Bytes bytes;
    IoErrorKind kind;
    const char* message;  // nullptr: only the kind is fixed
  };
  std::vector<Case> cases;
  // Patches a fresh copy, so each case has one damaged field and `good` stays intact for the
  // version 1 check.
  auto with_u32 = [&](std::size_t from_end, std::uint32_t v) {
    Bytes b = good;
    set_u32(b, from_end, v);
    return b;
  };
  cases.push_back({"wrong magic", with_u32(4, 0x42777103), IoErrorKind::InvalidData, "Invalid data"});
  cases.push_back({"version 0", with_u32(8, 0), IoErrorKind::InvalidData, "Invalid data"});
  cases.push_back({"version 3", with_u32(8, 3), IoErrorKind::InvalidData, "Invalid data"});
  // The dictionary length starts 20 bytes before the end, so keeping 19 bytes cuts into it.
  cases.push_back(
      {"shorter than the footer", Bytes(good.end() - 19, good.end()), IoErrorKind::InvalidData, nullptr});
  cases.push_back({"dictionary beyond the file", with_u32(20, 100000), IoErrorKind::InvalidData, nullptr});
  cases.push_back({"dictionary shorter than its tail", with_u32(20, 19), IoErrorKind::UnexpectedEof,
                   "failed to fill whole buffer"});
  for (const auto& c : cases) {
    auto reader = open(c.bytes);
    ASSERT_FALSE(reader.has_value()) << c.name;
    EXPECT_EQ(reader.error().kind(), c.kind) << c.name;
    if (c.message) {
      EXPECT_EQ(reader.error().message(), c.message) << c.name;
    }
  }

  // Version 1 still opens, and the footer's version is passed on to the column handle, which needs
  // it to decode the column.
  auto v1 = open(with_u32(8, 1));
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->format_version(), 1u);
  EXPECT_EQ(v1->read_columns("a")->at(0).format_version, 1u);
  EXPECT_EQ(open(file_with_keys({}, 0))->num_docs(), 0u);
}

TEST(ColumnarReaderTest, LookupsByNameAndSubPath) {
  // The keys stand in byte order, which is also the order expected from list_columns. The literals
  // are split after \x01 because b and c are hex digits and would otherwise be read as part of the
  // escape.
  const Bytes file = file_with_keys({{"a", ColumnValueType::I64},
                                     {"a", ColumnValueType::Str},
                                     {std::string("a\x01"
                                                  "b"),
                                      ColumnValueType::U64},
                                     {std::string("a\x01"
                                                  "c"),
                                      ColumnValueType::Bool},
                                     {"ab", ColumnValueType::F64}});
  const auto reader = open(file);
  ASSERT_TRUE(reader.has_value());
  const auto exact = reader->read_columns("a");
  ASSERT_EQ(exact->size(), 2u);
  EXPECT_EQ(exact->at(0).type, ColumnValueType::I64);
  EXPECT_EQ(exact->at(1).type, ColumnValueType::Str);
  // A sub path is the name followed by \x01, so neither "a" itself nor "ab" may appear here.
  const auto sub = reader->read_subpath_columns("a");
  ASSERT_EQ(sub->size(), 2u);
  EXPECT_EQ(sub->at(0).type, ColumnValueType::U64);
  EXPECT_EQ(sub->at(1).type, ColumnValueType::Bool);
  EXPECT_TRUE(reader->read_columns("b")->empty());
  EXPECT_EQ(reader->read_columns("ab")->size(), 1u);
  const auto all = reader->list_columns();
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ(all->at(2).name, std::string("a\x01"
                                         "b"));
  EXPECT_EQ(all->at(4).num_bytes(), 3u);
}

TEST(ColumnarReaderTest, BadKeysAndRanges) {
  // Opening succeeds because the type code in a key is checked only when the key is looked up.
  auto unknown = open(file_with_keys({{"x", static_cast<ColumnValueType>(8)}}));
  ASSERT_TRUE(unknown.has_value());
  auto listed = unknown->read_columns("x");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "Unknown column code `8`");

  // Dropping bytes of the columns area leaves the dictionary's ranges pointing past it.
  Bytes shifted = file_with_keys({{"x", ColumnValueType::U64}});
  // Three filler bytes shrink to one while the dictionary still records a length of three. The
  // footer is located from the end, so opening does not notice.
  shifted.erase(shifted.begin(), shifted.begin() + 2);
  auto reader = open(shifted);
  ASSERT_TRUE(reader.has_value());
  auto outside = reader->read_columns("x");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind(), IoErrorKind::InvalidData);
}

}  // namespace
}  // namespace textrix::columnar
