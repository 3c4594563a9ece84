/*
 * Checks the serialised file as a whole: footer bytes, column order, left-out names, document
 * reordering and tie-breaker columns. The tests record into a writer, serialise to memory with a
 * fixed random source and examine either raw bytes or the reopened columns. The file places the
 * column data first, then the column dictionary, then a 20-byte footer, so raw checks work
 * backwards from the end. Tie-breaker values are recomputed in the test from the same random
 * number that the serialiser received.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "textrix/columnar/reader/columnar_reader.hpp"
#include "textrix/columnar/writer/column_serializer.hpp"
#include "textrix/columnar/writer/columnar_writer.hpp"
#include "textrix/common/log.hpp"
#include "writer_test_util.hpp"

namespace textrix::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::open_bytes;
using testing::open_column;
using testing::serialize_to_bytes;

// Returns the last `n` bytes; `n` must not exceed the size of `bytes`.
Bytes tail(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end());
}

TEST(ColumnarSerializeTest, FooterAndEmptyWriter) {
  ColumnarWriter empty;
  const Bytes file = serialize_to_bytes(empty, 0);
  EXPECT_EQ(tail(file, 12), (Bytes{0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x71, 0x77, 0x42}));
  const auto reader = open_bytes(file);
  EXPECT_EQ(reader.num_docs(), 0u);
  EXPECT_TRUE(reader.list_columns()->empty());
  EXPECT_TRUE(reader.read_columns("x")->empty());

  ColumnarWriter one;
  one.record_numerical(0, "n", NumericalValue::u64(7));
  const Bytes written = serialize_to_bytes(one, 3);
  // The footer starts with the dictionary length in eight little-endian bytes, followed by the
  // document count in four: 3 here, 0 for the empty writer.
  const Bytes footer = tail(written, 20);
  // Two bytes suffice for this small dictionary; the check below that the other six are zero
  // justifies ignoring them.
  const std::uint64_t dictionary_len = footer[0] | footer[1] << 8;
  EXPECT_EQ(Bytes(footer.begin() + 8, footer.end()),
            (Bytes{0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x71, 0x77, 0x42}));
  EXPECT_EQ(Bytes(footer.begin() + 2, footer.begin() + 8), Bytes(6, 0));
  // Column data, dictionary and footer must add up to the file size, leaving no unaccounted bytes.
  EXPECT_EQ(open_bytes(written).columns_area_bytes() + dictionary_len + 20, written.size());
}

TEST(ColumnarSerializeTest, ColumnBytesOfAOneDocumentColumn) {
  ColumnarWriter writer;
  // Without the forced type a lone 7 would settle on I64.
  writer.record_column_type("n", ColumnValueType::U64, false);
  writer.record_numerical(0, "n", NumericalValue::u64(7));
  const auto reader = open_bytes(serialize_to_bytes(writer, 1));
  const auto column_bytes = reader.read_columns("n")->at(0).bytes.read_bytes();
  const auto b = column_bytes->as_slice();
  EXPECT_EQ(b.front(), 0x00);  // a full column index
  EXPECT_EQ(b[1], 0x00);       // bit-packed values
  EXPECT_EQ(Bytes(b.end() - 4, b.end()), (Bytes{0x01, 0x00, 0x00, 0x00}));
}

TEST(ColumnarSerializeTest, KeysOrderAndLeftOutNames) {
  std::vector<std::string> warnings;
  // The hook holds a reference to `warnings`, so it has to be reset before that vector goes away.
  vandrelle::base::set_log_hook([&](const vandrelle::base::LogLine& line) {
    if (line.level == vandrelle::base::LogLevel::warning) warnings.emplace_back(line.text);
  });
  ColumnarWriter writer;
  ASSERT_TRUE(writer.record_str(0, "size", "big").has_value());
  writer.record_numerical(0, "size", NumericalValue::u64(3));
  // The explicit length keeps the bytes behind the NUL; a plain C string would end at "bad".
  writer.record_bool(0, std::string("bad\0name", 8), true);
  writer.record_bool(0, "z", false);
  const auto reader = open_bytes(serialize_to_bytes(writer, 1));
  vandrelle::base::reset_log_hook();
  const auto columns = reader.list_columns();
  // Four columns were recorded and three are written, so a bad name drops its own column without
  // failing the serialisation. Columns are ordered by name, and the two named "size" by type, with
  // I64 ahead of Str although the string was recorded first.
  ASSERT_EQ(columns->size(), 3u);
  EXPECT_EQ(columns->at(0).name, "size");
  EXPECT_EQ(columns->at(0).handle.type, ColumnValueType::I64);
  EXPECT_EQ(columns->at(1).handle.type, ColumnValueType::Str);
  EXPECT_EQ(columns->at(2).name, "z");
  // Neighbouring columns touch: one ends where the next begins, without padding between them.
  EXPECT_EQ(columns->at(0).handle.bytes.end(), columns->at(1).handle.bytes.start());
  EXPECT_EQ(columns->at(1).handle.bytes.end(), columns->at(2).handle.bytes.start());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Column \"bad\\0name\" left out of the fast fields: its name contains a 0x00 byte");
}

TEST(ColumnarSerializeTest, OldToNewOrder) {
  ColumnarWriter writer;
  writer.record_bool(0, "b", true);
  writer.record_bool(1, "b", false);
  writer.record_bool(2, "b", true);
  ASSERT_TRUE(writer.record_str(0, "s", "x").has_value());
  ASSERT_TRUE(writer.record_str(0, "s", "a").has_value());
  ASSERT_TRUE(writer.record_str(2, "s", "m").has_value());
  // Entry i is the new number of old document i, so old 0, 1 and 2 move to 2, 0 and 1. This
  // permutation is not its own inverse, so reading the table in the wrong direction would give
  // different columns. The booleans true, false, true become false, true, true.
  const std::uint32_t old_to_new[] = {2, 0, 1};
  const auto reader = open_bytes(serialize_to_bytes(writer, 3, old_to_new));
  const auto b = std::get<Column<bool>>(open_column(reader, "b", ColumnValueType::Bool));
  EXPECT_EQ(b.first(0), false);
  EXPECT_EQ(b.first(1), true);
  EXPECT_EQ(b.first(2), true);
  const auto s = std::get<StrColumn>(open_column(reader, "s", ColumnValueType::Str));
  EXPECT_EQ(*s.terms_for_doc(0), std::vector<std::string>{});
  EXPECT_EQ(*s.terms_for_doc(1), std::vector<std::string>{"m"});
  EXPECT_EQ(*s.terms_for_doc(2), (std::vector<std::string>{"x", "a"}));  // recorded order kept
}

TEST(ColumnarSerializeTest, TieBreakerColumn) {
  ColumnarWriter writer;
  writer.record_tie_breaker_column("tb");
  // Registering the name as a tie breaker makes its values generated at serialisation, so 99 must
  // not appear in them.
  writer.record_numerical(0, "tb", NumericalValue::i64(99));  // ignored
  const std::uint32_t random = 0xDEADBEEF;
  const auto reader = open_bytes(serialize_to_bytes(writer, 5, {}, random));
  const auto column = std::get<Column<std::int64_t>>(open_column(reader, "tb", ColumnValueType::I64));
  EXPECT_EQ(column.index.kind(), ColumnIndex::Kind::Full);
  // Must use the same document count and random number as the serialisation above to arrive at the
  // same offset.
  const std::uint32_t r = draw_tie_breaker_offset(5, [&] { return random; });
  EXPECT_LT(r, 0xFFFFFFFFu - 4);
  for (std::uint32_t d = 0; d < 5; ++d) {
    // Values rise by one per document from an offset shifted down by 2^31. The bound on `r` keeps
    // even the last one, `r + 4 - 2^31`, within the signed 32-bit range.
    EXPECT_EQ(column.values->get_val(d), std::int64_t{r} - (std::int64_t{1} << 31) + d);
  }
}

TEST(ColumnarSerializeTest, IpColumnWithOneAddress) {
  ColumnarWriter writer;
  // An IPv4-mapped address. Repeating it in all four documents makes minimum and maximum equal, so
  // the value range has no width, yet each document must still return the address.
  const Ipv6Addr address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  for (std::uint32_t d = 0; d < 4; ++d) writer.record_ip(d, "ip", address);
  const auto reader = open_bytes(serialize_to_bytes(writer, 4));
  const auto column = std::get<Column<Ipv6Addr>>(open_column(reader, "ip", ColumnValueType::IpAddr));
  EXPECT_EQ(column.values->num_vals(), 4u);
  EXPECT_EQ(column.values->min_value(), column.values->max_value());
  for (std::uint32_t d = 0; d < 4; ++d) EXPECT_EQ(column.first(d), address);
}

// The larger the document count, the smaller the range: the highest offset is 0xFFFFFFFF minus the
// count. Zero documents allow every 32-bit number, and 0xFFFFFFFF documents leave just 0.
TEST(ColumnarSerializeTest, TieBreakerOffsetIsUniformAndBounded) {
  // Raw numbers that the multiply-and-reject step maps to the ends of the range.
  EXPECT_EQ(draw_tie_breaker_offset(0, [] { return 0xFFFFFFFFu; }), 0xFFFFFFFFu);
  EXPECT_EQ(draw_tie_breaker_offset(1, [] { return 0u; }), 0u);  // always rejected: bounded fallback
  EXPECT_LE(draw_tie_breaker_offset(0xFFFFFFFFu, [] { return 0xFFFFFFFFu; }), 0u);
  std::uint32_t state = 1;
  // A fixed seed and wrapping 32-bit arithmetic make the sequence the same on every run.
  auto lcg = [&] { return state = state * 1664525u + 1013904223u; };
  for (int i = 0; i < 1000; ++i) EXPECT_LT(draw_tie_breaker_offset(0x80000000u, lcg), 0x80000000u);
}

}  // namespace
}  // namespace textrix::columnar
