/*
 * Drives the writer through its public recording calls and checks what the column writers make of
 * them. Most tests serialise to memory and open the result again, so an expectation covers
 * recording, type resolution and reading together. Sort orders are asked from the live writer
 * without serialising. Values must be recorded in ascending document order within a column, while
 * different columns advance independently. Misuse by the caller ends the process and is covered by
 * death tests, but an overlong term comes back as an error value.
 */
#include "textrix/columnar/writer/column_writer.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/columnar/writer/columnar_writer.hpp"
#include "writer_test_util.hpp"

namespace textrix::columnar {
namespace {

using testing::open_bytes;
using testing::open_column;
using testing::serialize_to_bytes;

// Expects `writer` to hold exactly one column, named "c", and reads the cardinality from the
// serialised index instead of from the writer's own state.
Cardinality written_cardinality(ColumnarWriter& writer, std::uint32_t num_docs) {
  const auto reader = open_bytes(serialize_to_bytes(writer, num_docs));
  auto handles = reader.read_columns("c");
  EXPECT_EQ(handles->size(), 1u);
  auto column = open_dynamic_column(handles->at(0));
  return dynamic_column_index(std::move(*column)).cardinality();
}

TEST(ColumnWriterTest, FinalCardinality) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> docs;  // one u64 value per entry
    bool registered;
    std::uint32_t num_docs;
    Cardinality expect;
  };
  // Full needs one value in every document up to `num_docs`, so the same three values are Full for
  // 3 documents and Optional for 5. A second value in any document makes the column Multivalued,
  // even when later documents have none. With zero documents nothing can be missing, hence a
  // registered empty column is Full.
  const Case cases[] = {
      {"every document", {0, 1, 2}, false, 3, Cardinality::Full},
      {"values stop early", {0, 1, 2}, false, 5, Cardinality::Optional},
      {"first value at 5", {5}, false, 6, Cardinality::Optional},
      {"skipped document", {1, 2}, false, 3, Cardinality::Optional},
      {"two values for document 3", {0, 1, 2, 3, 3}, false, 4, Cardinality::Multivalued},
      {"second value at the start", {0, 0, 1}, false, 9, Cardinality::Multivalued},
      {"registered, no value", {}, true, 10, Cardinality::Optional},
      {"registered, no document", {}, true, 0, Cardinality::Full},
  };
  for (const auto& c : cases) {
    ColumnarWriter writer;
    // Registration makes the column exist without a value; otherwise the two empty cases would
    // write no column to inspect.
    if (c.registered) writer.record_column_type("c", ColumnValueType::U64, false);
    for (std::uint32_t doc : c.docs) writer.record_numerical(doc, "c", NumericalValue::u64(doc));
    EXPECT_EQ(written_cardinality(writer, c.num_docs), c.expect) << c.name;
  }
}

TEST(ColumnWriterTest, NumericalTypeResolution) {
  constexpr std::uint64_t kI64Max = 0x7FFFFFFFFFFFFFFFull;
  struct Case {
    const char* name;
    std::vector<NumericalValue> values;
    ColumnValueType expect;
  };
  // Integers settle on I64 where possible, so a lone u64 0 becomes I64, while a lone 2^63-1 is
  // expected to stay U64. Neither integer type holds both -1 and 2^63, so that pair falls back to
  // F64, as does any column here with a float in it.
  const Case cases[] = {
      {"u64 2^63-1 only", {NumericalValue::u64(kI64Max)}, ColumnValueType::U64},
      {"i64 -1 and u64 5", {NumericalValue::i64(-1), NumericalValue::u64(5)}, ColumnValueType::I64},
      {"i64 -1 and u64 2^63",
       {NumericalValue::i64(-1), NumericalValue::u64(kI64Max + 1)},
       ColumnValueType::F64},
      {"u64 0 only", {NumericalValue::u64(0)}, ColumnValueType::I64},
      {"one f64", {NumericalValue::u64(3), NumericalValue::f64(0.5)}, ColumnValueType::F64},
  };
  for (const auto& c : cases) {
    ColumnarWriter writer;
    for (std::uint32_t i = 0; i < c.values.size(); ++i) writer.record_numerical(i, "c", c.values[i]);
    const auto reader = open_bytes(serialize_to_bytes(writer, static_cast<std::uint32_t>(c.values.size())));
    auto handles = reader.read_columns("c");
    ASSERT_EQ(handles->size(), 1u) << c.name;
    EXPECT_EQ(handles->at(0).type, c.expect) << c.name;
  }
  // Mixed values are read back in the settled type: -1 and 5 as I64, 3 and 0.5 as F64.
  ColumnarWriter writer;
  // Document 0 of "f" comes after document 1 of "i", which is allowed because the ascending order
  // applies to each column separately.
  writer.record_numerical(0, "i", NumericalValue::i64(-1));
  writer.record_numerical(1, "i", NumericalValue::u64(5));
  writer.record_numerical(0, "f", NumericalValue::u64(3));
  writer.record_numerical(1, "f", NumericalValue::f64(0.5));
  const auto reader = open_bytes(serialize_to_bytes(writer, 2));
  const auto i = std::get<Column<std::int64_t>>(open_column(reader, "i", ColumnValueType::I64));
  EXPECT_EQ(i.first(0), -1);
  EXPECT_EQ(i.first(1), 5);
  const auto f = std::get<Column<double>>(open_column(reader, "f", ColumnValueType::F64));
  EXPECT_EQ(f.first(0), 3.0);
  EXPECT_EQ(f.first(1), 0.5);
}

TEST(ColumnWriterTest, DictionaryTermsAndLimits) {
  ColumnarWriter writer;
  // Ordinals follow the byte order of the terms, not the order of arrival. The sorted terms are
  // "", a, b, c and the long run of x, so b, a, b, c and "" read back as 2, 1, 2, 3 and 0. The
  // repeated b shares one ordinal.
  const char* values[] = {"b", "a", "b", "c", ""};
  for (std::uint32_t doc = 0; doc < 5; ++doc)
    ASSERT_TRUE(writer.record_str(doc, "s", values[doc]).has_value());
  // Exactly 65,535 bytes is still accepted; one byte more is refused.
  const std::string longest(65535, 'x');
  EXPECT_TRUE(writer.record_str(5, "s", longest).has_value());
  auto refused = writer.record_str(6, "s", longest + "y");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message(),
            "Fast field value of 65536 bytes in column s exceeds the 65535-byte limit of a dictionary term");

  // Seven documents include number 6, so the refused value would show up there if any trace of it
  // had been recorded.
  const auto reader = open_bytes(serialize_to_bytes(writer, 7));
  const auto column = std::get<StrColumn>(open_column(reader, "s", ColumnValueType::Str));
  EXPECT_EQ(column.num_terms(), 5u);  // "", a, b, c and the long value
  const std::uint64_t expect_ords[] = {2, 1, 2, 3, 0, 4};
  for (std::uint32_t doc = 0; doc < 6; ++doc) EXPECT_EQ(column.ords().first(doc), expect_ords[doc]) << doc;
  EXPECT_FALSE(column.ords().first(6));  // the refused value left nothing behind
}

TEST(ColumnWriterTest, SortOrder) {
  ColumnarWriter writer;
  writer.record_numerical(0, "n", NumericalValue::u64(7));
  writer.record_numerical(2, "n", NumericalValue::u64(3));
  writer.record_numerical(3, "n", NumericalValue::u64(7));
  // Document 1 has no value and sorts below every value: first when ascending, last when
  // descending. Documents 0 and 3 tie on 7 and keep ascending document order in both directions,
  // so the descending order is not simply the reversed ascending one.
  EXPECT_EQ(writer.sort_order("n", 4, false), (std::vector<std::uint32_t>{1, 2, 0, 3}));
  EXPECT_EQ(writer.sort_order("n", 4, true), (std::vector<std::uint32_t>{0, 3, 2, 1}));

  // A Str column wins over a Bool column of the same name; later values of a document are ignored.
  ASSERT_TRUE(writer.record_str(0, "s", "b").has_value());
  ASSERT_TRUE(writer.record_str(1, "s", "a").has_value());
  ASSERT_TRUE(writer.record_str(1, "s", "c").has_value());
  writer.record_bool(0, "s", true);
  // Document 2 has no string and comes first, then document 1 by its first value "a", then
  // document 0 with "b". Counting the later "c" instead would put document 0 before document 1.
  EXPECT_EQ(writer.sort_order("s", 3, false), (std::vector<std::uint32_t>{2, 1, 0}));
  EXPECT_EQ(writer.sort_order("missing", 3, false), std::vector<std::uint32_t>{});

  // Negative numbers sort below positive ones through the order-preserving keys.
  writer.record_numerical(0, "signed", NumericalValue::i64(5));
  writer.record_numerical(1, "signed", NumericalValue::i64(-5));
  EXPECT_EQ(writer.sort_order("signed", 2, false), (std::vector<std::uint32_t>{1, 0}));

  // Names count by their first 65,535 bytes.
  const std::string long_name(70000, 'n');
  // Both names agree in their first 65,535 bytes, so the two calls feed one column with 1 for
  // document 0 and 0 for document 1.
  writer.record_numerical(0, long_name, NumericalValue::u64(1));
  writer.record_numerical(1, long_name.substr(0, 65535) + "other", NumericalValue::u64(0));
  EXPECT_EQ(writer.sort_order(long_name.substr(0, 65535), 2, false), (std::vector<std::uint32_t>{1, 0}));
}

TEST(ColumnWriterTest, RegisteringTypes) {
  ColumnarWriter writer;
  // Even a fresh writer reports memory, and the exact figure is pinned here.
  EXPECT_EQ(writer.mem_usage(), 7340224u);
  ASSERT_TRUE(writer.record_str(0, "s", "z").has_value());
  ASSERT_TRUE(writer.record_str(0, "s", "a").has_value());
  // The flag arrives after "z" and "a" were recorded, yet it applies to them: the document reads
  // back as a, z.
  writer.record_column_type("s", ColumnValueType::Str, true);  // values stay, the flag is set
  writer.record_numerical(0, "f", NumericalValue::i64(-1));
  // Forcing a type on a column with values works as long as the type accepts them. F64 can take
  // the -1 recorded before; U64 could not.
  writer.record_column_type("f", ColumnValueType::F64, false);
  const auto reader = open_bytes(serialize_to_bytes(writer, 1));
  const auto column = std::get<StrColumn>(open_column(reader, "s", ColumnValueType::Str));
  auto terms = column.terms_for_doc(0);
  EXPECT_EQ(*terms, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(reader.read_columns("f")->at(0).type, ColumnValueType::F64);
}

// Each statement runs in a child process, so its abort does not end the test run. The patterns are
// regular expressions, hence the escaped parentheses. A forced type is checked from both sides:
// against values that arrive after the registration, and against values already present when it
// happens.
TEST(ColumnWriterDeathTest, CallerErrorsStopTheWriter) {
  EXPECT_DEATH(
      {
        ColumnarWriter writer;
        writer.record_numerical(4, "c", NumericalValue::u64(1));
        writer.record_numerical(2, "c", NumericalValue::u64(1));
      },
      "Column value for document 2 recorded after document 4");
  EXPECT_DEATH(
      {
        ColumnarWriter writer;
        writer.record_column_type("c", ColumnValueType::U64, false);
        writer.record_numerical(0, "c", NumericalValue::i64(-1));
      },
      "Input type forbidden. This column has been forced to type U64, received I64\\(-1\\)");
  EXPECT_DEATH(
      {
        ColumnarWriter writer;
        writer.record_column_type("c", ColumnValueType::Bool, true);
      },
      "sort_values_within_row is only allowed for Bytes and Str columns");
  EXPECT_DEATH(
      {
        ColumnarWriter writer;
        writer.record_numerical(0, "c", NumericalValue::i64(-1));
        writer.record_column_type("c", ColumnValueType::U64, false);
      },
      "assertion failed: self.compatible_numerical_types.is_type_accepted\\(numerical_type\\)");
}

}  // namespace
}  // namespace textrix::columnar
