/*
 * Checks how columns are found and opened by field name and by JSON path, and which lookups give
 * an error and which give an empty result. `fixture` records two documents, writes the segment
 * file and opens readers on it, and each test that needs columns builds its own. The JSON path
 * test builds it twice, with and without dot expansion, because that option changes both the
 * recorded paths and the way a query name is resolved.
 */
#include "textrix/src/fastfield/fast_field_readers.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fastfield_test_util.hpp"

namespace textrix::fastfield {
namespace {

using columnar::ColumnValueType;
using testing::document;
using testing::fast_numeric;
using testing::fast_text;
using testing::schema_of;
using Obj = OwnedValue::ObjectType;

// `readers` is optional because it can be created only once the file is written. Being declared
// last, it is destroyed first, before the file and the schema it was built from.
struct Fixture {
  explicit Fixture(Schema s) : schema(std::move(s)) {}
  Schema schema;
  testing::FastFile file;
  std::optional<FastFieldReaders> readers;
};

// The numbers in the documents below are field ids, which follow the order of this entry list:
// `drive_idx` is 0 and `attrs` is 3.
std::unique_ptr<Fixture> fixture(bool expand_dots) {
  JsonObjectOptions json;
  json.fast.tokenizer = "raw";
  json.expand_dots_enabled = expand_dots;
  auto f = std::make_unique<Fixture>(schema_of({
      FieldEntry::new_unchecked("drive_idx", FieldType::u64(fast_numeric())),
      FieldEntry::new_unchecked("body", FieldType::text(fast_text("raw"))),
      FieldEntry::new_unchecked("slow", FieldType::u64(NumericOptions{})),
      FieldEntry::new_unchecked("attrs", FieldType::json_object(json)),
  }));
  auto writer = FastFieldsWriter::from_schema(f->schema, default_tokenizer_manager());
  EXPECT_TRUE(writer.has_value());
  // The key `a.b` contains a real dot and sits beside a plain `a`, so the tests can tell one
  // segment from two.
  const Obj attrs = {{"a", std::uint64_t{1}}, {"b", "t"}, {"m", std::int64_t{-2}}, {"a.b", "dotted"}};
  EXPECT_TRUE(writer->add_document(document({{0, std::uint64_t{3}}, {1, "x"}, {3, attrs}})).has_value());
  EXPECT_TRUE(writer->add_document(document({{3, Obj{{"m", "text"}}}})).has_value());
  f->file.write(*writer);
  f->readers.emplace(f->file.readers(f->schema));
  return f;
}

TEST(FastFieldReadersTest, TypedOpeners) {
  const auto f = fixture(false);
  const auto& r = *f->readers;
  EXPECT_EQ(r.u64("drive_idx")->first(0), 3u);
  // `body` is fast but holds text, and `unknown` is not in the schema; the typed opener reports
  // both with the same text.
  for (const char* name : {"body", "unknown"}) {
    auto missing = r.u64(name);
    ASSERT_FALSE(missing.has_value()) << name;
    EXPECT_EQ(missing.error().kind(), TextrixError::Kind::SchemaError);
    EXPECT_EQ(missing.error().text(),
              std::string("Field `") + name + "` is missing or is not configured as a fast field.");
  }
  auto not_fast = r.str("slow");
  ASSERT_FALSE(not_fast.has_value());
  EXPECT_EQ(not_fast.error().text(), "Field \"slow\" is not configured as fast field");
  EXPECT_FALSE(r.u64_lenient("slow").has_value());
  // A path on a field that is not JSON is nothing, fast or not.
  EXPECT_FALSE(*r.str("body.x"));
  EXPECT_FALSE(*r.str("slow.x"));
  // Asking a fast field for the wrong kind succeeds with an empty optional, unlike the non-fast
  // field above, which is an error.
  EXPECT_FALSE(*r.bytes("body"));
  const auto lenient = r.u64_lenient("body");
  ASSERT_TRUE(lenient.has_value() && lenient->has_value());
  EXPECT_EQ((*lenient)->second, ColumnValueType::Str);
  // The type filter excludes the Str column that the unfiltered call has just opened.
  const ColumnValueType only_u64[] = {ColumnValueType::U64};
  EXPECT_FALSE(*r.u64_lenient("body", only_u64));
}

TEST(FastFieldReadersTest, JsonPaths) {
  const auto off = fixture(false);
  // attrs.m holds a number in one document and text in another: two columns of one name.
  const auto both = off->readers->column_handles("attrs.m");
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ(both->at(0).type, ColumnValueType::I64);
  EXPECT_EQ(both->at(1).type, ColumnValueType::Str);
  EXPECT_EQ((*off->readers->column_handle_by_type("attrs.m", ColumnValueType::Str))->type,
            ColumnValueType::Str);
  EXPECT_EQ(off->readers->subpath_column_handles("attrs")->size(), 5u);  // a, a.b, b, m (I64), m (Str)
  // The object itself has no column, only the paths beneath it.
  EXPECT_TRUE(off->readers->column_handles("attrs")->empty());
  // Without expand_dots the key "a.b" is one segment, reached with an escaped dot only.
  EXPECT_EQ(**off->readers->resolve_column_name("attrs.a\\.b"), std::string("attrs\x01"
                                                                            "a.b"));
  // Resolving only builds the name; this fixture has no such column. The literals are split
  // because a hex escape would otherwise swallow the letters a and b that follow it.
  EXPECT_EQ(**off->readers->resolve_column_name("attrs.a.b"), std::string("attrs\x01"
                                                                          "a\x01"
                                                                          "b"));

  const auto on = fixture(true);
  EXPECT_EQ(**on->readers->resolve_column_name("attrs.a.b"), std::string("attrs\x01"
                                                                         "a\x01"
                                                                         "b"));
  // With expansion on, the escaped and the plain dot lead to the same column name.
  EXPECT_EQ(**on->readers->resolve_column_name("attrs.a\\.b"), std::string("attrs\x01"
                                                                           "a\x01"
                                                                           "b"));
  EXPECT_EQ((*on->readers->str("attrs.a.b"))->terms_for_doc(0), std::vector<std::string>{"dotted"});
}

TEST(FastFieldReadersTest, MissingFastFieldText) {
  // The name is quoted inside the message's own quotes.
  const auto error = fast_field_missing_error("size");
  EXPECT_EQ(error.kind(), TextrixError::Kind::SchemaError);
  EXPECT_EQ(error.text(), "Fast field not available: '\"size\"'");
}

}  // namespace
}  // namespace textrix::fastfield
