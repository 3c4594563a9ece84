/*
 * Checks how a column handle is opened into a typed column, a u64 view and a size split. Corrupt
 * input is written out by hand as a few bytes, so that each case breaks one step of the decoding.
 * The remaining tests send three documents through ColumnarWriter and compare the different ways
 * of opening the same handle with each other.
 */
#include "textrix/columnar/reader/dynamic_column.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/columnar/column_values/value_mapping.hpp"
#include "textrix/columnar/writer/columnar_writer.hpp"
#include "textrix/columnar/writer/tests/writer_test_util.hpp"

namespace textrix::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::open_bytes;
using testing::serialize_to_bytes;

// Wraps raw bytes as a format version 2 handle, with no file or footer around them.
ColumnHandle handle_over(Bytes column, ColumnValueType type) {
  return ColumnHandle{FileSlice(OwnedBytes(std::move(column))), 2, type};
}

// Every document has exactly one value in each column, so all three columns are Full. Column "s"
// holds a, b, a, which makes its ordinals 0, 1, 0.
ColumnarReader sample_reader() {
  ColumnarWriter writer;
  for (std::uint32_t d = 0; d < 3; ++d) {
    EXPECT_TRUE(writer.record_str(d, "s", d == 1 ? "b" : "a").has_value());
    EXPECT_TRUE(
        writer.record_bytes(d, "b", std::vector<std::uint8_t>{static_cast<std::uint8_t>(d)}).has_value());
    writer.record_numerical(d, "f", NumericalValue::f64(-1.5 * d));
  }
  return open_bytes(serialize_to_bytes(writer, 3));
}

TEST(DynamicColumnTest, CorruptColumnBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    ColumnValueType type;
    const char* message;  // nullptr: InvalidData with our own text
  };
  // Read these from the end. In {0, 3, 1, 0, 0, 0} the trailer gives L = 1, so the index is the
  // byte 0 and the values block starts with codec byte 3. In the last case L = 0 leaves the index
  // empty, and the leading 1 belongs to the values.
  const Case cases[] = {
      {"shorter than the trailer", {0, 0, 0}, ColumnValueType::U64, nullptr},
      {"index length beyond the bytes", {0, 0, 9, 0, 0, 0}, ColumnValueType::U64, nullptr},
      {"dictionary length beyond the bytes", {0, 9, 0, 0, 0}, ColumnValueType::Str, nullptr},
      {"codec byte 3", {0, 3, 1, 0, 0, 0}, ColumnValueType::U64, "Failed to read codec type"},
      {"no codec byte", {0, 1, 0, 0, 0}, ColumnValueType::I64, "Failed to read codec type"},
      {"u128 code 2", {0, 0x81, 2, 1, 0, 0, 0}, ColumnValueType::IpAddr, "Unknown code `2.`"},
      {"empty column index",
       {1, 0, 0, 0, 0},
       ColumnValueType::Bool,
       "Failed to deserialize column index. Empty buffer."},
  };
  for (const auto& c : cases) {
    auto column = open_dynamic_column(handle_over(c.bytes, c.type));
    ASSERT_FALSE(column.has_value()) << c.name;
    if (c.message) {
      EXPECT_EQ(column.error().message(), c.message) << c.name;
    } else {
      EXPECT_EQ(column.error().kind(), IoErrorKind::InvalidData) << c.name;
    }
  }
}

TEST(DynamicColumnTest, TypedAndLenientViews) {
  const auto reader = sample_reader();
  const auto s = reader.read_columns("s")->at(0);
  auto dynamic = open_dynamic_column(s);
  ASSERT_TRUE(dynamic.has_value());
  EXPECT_EQ(dynamic_column_type(*dynamic), ColumnValueType::Str);
  // The accessors take the column by value; passing the lvalue hands them a copy, so `dynamic` can
  // be asked again.
  EXPECT_FALSE(bytes_column_from_dynamic(*dynamic));
  EXPECT_FALSE(u64_column_from_dynamic(*dynamic));
  const auto str = str_column_from_dynamic(*dynamic);
  ASSERT_TRUE(str);
  const auto lenient = open_u64_lenient(s);
  ASSERT_TRUE(lenient.has_value());
  // The lenient view of a Str column yields term ordinals, not text, and has to agree with the
  // typed column for each document.
  for (std::uint32_t d = 0; d < 3; ++d) EXPECT_EQ(lenient->first(d), str->ords().first(d));
  EXPECT_EQ(lenient->index.kind(), str->ords().index.kind());

  const auto f = open_u64_lenient(reader.read_columns("f")->at(0));
  // Floats come back as their order-preserving stored image, not converted to an integer.
  EXPECT_EQ(f->first(1), F64Mapping::to_stored(-1.5));

  const auto b = reader.read_columns("b")->at(0);
  auto bytes = open_dynamic_column(b);
  EXPECT_EQ(dynamic_column_index(std::move(*bytes)).kind(), ColumnIndex::Kind::Full);
}

TEST(DynamicColumnTest, NumBytesSplitsTheDictionary) {
  const auto reader = sample_reader();
  const auto s = reader.read_columns("s")->at(0);
  const auto size = dynamic_column_num_bytes(s);
  ASSERT_TRUE(size.has_value());
  const auto raw = s.bytes.read_bytes()->as_slice();
  // Reads only the two low bytes of the trailer D, enough for a dictionary below 65536 bytes such
  // as this two-term one.
  const std::uint64_t stored_d = raw[raw.size() - 4] | raw[raw.size() - 3] << 8;
  EXPECT_EQ(size->dictionary, stored_d);
  // The part outside the dictionary includes the four bytes of the D trailer itself.
  EXPECT_EQ(size->column_bytes(), s.bytes.len() - stored_d);
  const auto f = dynamic_column_num_bytes(reader.read_columns("f")->at(0));
  EXPECT_FALSE(f->dictionary);
  EXPECT_EQ(f->total, reader.read_columns("f")->at(0).bytes.len());
}

}  // namespace
}  // namespace textrix::columnar
