/*
 * Drives the writer from schema to file: documents are added, the segment file is written, and the
 * columns are read back through the readers. Ids follow the order of the successful `add_document`
 * calls, so the document numbers in the expectations depend on the order of those calls. Other
 * cases cover construction that fails on an unknown tokenizer, the limits of JSON values, and a
 * schema that produces no columns.
 */
#include "textrix/src/fastfield/fast_fields_writer.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fastfield_test_util.hpp"
#include "textrix/src/schema/facet.hpp"

namespace textrix::fastfield {
namespace {

using columnar::ColumnValueType;
using testing::document;
using testing::fast_numeric;
using testing::fast_text;
using testing::schema_of;
using Arr = OwnedValue::ArrayType;
using Obj = OwnedValue::ObjectType;

// These are field ids, so the order must match the entry list in `full_schema` exactly. A field
// inserted in one place and not in the other would send values to the wrong field.
enum : std::uint32_t {
  kTitle,
  kName,
  kSize,
  kDelta,
  kRatio,
  kFlag,
  kWhen,
  kTag,
  kBlob,
  kAddr,
  kTb,
  kAttrs,
  kSlow
};

// One field for each kind that can be recorded, plus `slow`, a u64 field left without the fast
// option to show that its values are ignored. `title` and `name` differ only in their tokenizer.
Schema full_schema() {
  DateOptions date;
  date.fast = true;
  BytesOptions bytes;
  bytes.fast = true;
  IpAddrOptions ip;
  ip.fast = true;
  JsonObjectOptions json;
  json.fast.tokenizer = "raw";
  return schema_of({
      FieldEntry::new_unchecked("title", FieldType::text(fast_text("default"))),
      FieldEntry::new_unchecked("name", FieldType::text(fast_text("raw"))),
      FieldEntry::new_unchecked("size", FieldType::u64(fast_numeric())),
      FieldEntry::new_unchecked("delta", FieldType::i64(fast_numeric())),
      FieldEntry::new_unchecked("ratio", FieldType::f64(fast_numeric())),
      FieldEntry::new_unchecked("flag", FieldType::boolean(fast_numeric())),
      FieldEntry::new_unchecked("when", FieldType::date(date)),
      FieldEntry::new_unchecked("tag", FieldType::facet(FacetOptions{})),
      FieldEntry::new_unchecked("blob", FieldType::bytes(bytes)),
      FieldEntry::new_unchecked("addr", FieldType::ip_addr(ip)),
      FieldEntry::new_unchecked("tb", FieldType::tie_breaker()),
      FieldEntry::new_unchecked("attrs", FieldType::json_object(json)),
      FieldEntry::new_unchecked("slow", FieldType::u64(NumericOptions{})),
  });
}

TEST(FastFieldsWriterTest, RecordsEveryKind) {
  const Schema schema = full_schema();
  auto writer = FastFieldsWriter::from_schema(schema, default_tokenizer_manager());
  ASSERT_TRUE(writer.has_value()) << writer.error().display();
  const Ipv6Octets addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
  const auto doc0 = document({
      {kTitle, "Hello World"},
      {kName, "Hello World"},
      {kSize, Arr{std::uint64_t{1}, Arr{std::uint64_t{2}, std::uint64_t{3}}}},
      {kDelta, std::int64_t{-4}},
      {kRatio, 0.25},
      {kFlag, true},
      {kWhen, DateTime{-1'500'000'000}},
      {kTag, Facet::from_encoded("z")},
      {kTag, Facet::from_encoded("a")},
      {kBlob, std::vector<std::uint8_t>{0, 1, 2}},
      {kAddr, addr},
      {kTb, std::int64_t{99}},
      {kAttrs, Obj{{"a", std::int64_t{1}}, {"b", Obj{{"c", "x"}}}, {"n", OwnedValue()}}},
      {kSlow, std::uint64_t{5}},
  });
  ASSERT_TRUE(writer->add_document(doc0).has_value());
  // An empty document still takes an id, so the object recorded next belongs to document 2.
  ASSERT_TRUE(writer->add_document(DefaultDocument()).has_value());
  // An object given for a u64 field is recorded as JSON under the field's name.
  ASSERT_TRUE(writer->add_document(document({{kSize, Obj{{"k", std::uint64_t{5}}}}})).has_value());
  EXPECT_EQ(writer->num_docs(), 3u);

  testing::FastFile file;
  file.write(*writer);
  const auto readers = file.readers(schema);
  // The same text was given to both fields: the default tokenizer splits and lowercases it, while
  // raw keeps it as one value.
  EXPECT_EQ((*readers.str("title"))->terms_for_doc(0), (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ((*readers.str("name"))->terms_for_doc(0), (std::vector<std::string>{"Hello World"}));
  std::vector<std::uint64_t> sizes;
  readers.u64("size")->values_for_doc(0, sizes);
  // The nested array was flattened in order, giving three values for one document.
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{1, 2, 3}));
  // The facets were added as z, then a; they come back sorted within the document.
  EXPECT_EQ((*readers.str("tag"))->terms_for_doc(0), (std::vector<std::string>{"a", "z"}));
  // The length is spelled out because the value starts with a zero byte, which would end a plain C
  // string at once.
  EXPECT_EQ((*readers.bytes("blob"))->terms_for_doc(0), (std::vector<std::string>{std::string("\0\1\2", 3)}));
  EXPECT_EQ((*readers.ip_addr("addr"))->first(0),
            (columnar::Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}));

  // Opens the column with this exact name and type. The `std::get` at each call then also checks
  // the opened kind, as it throws if the variant holds another one.
  auto open = [&](const char* name, ColumnValueType type) {
    auto handle = readers.column_handle_by_type(name, type);
    EXPECT_TRUE(handle.has_value() && handle->has_value()) << name;
    return *columnar::open_dynamic_column(**handle);
  };
  EXPECT_EQ(std::get<columnar::Column<std::int64_t>>(open("delta", ColumnValueType::I64)).first(0), -4);
  EXPECT_EQ(std::get<columnar::Column<double>>(open("ratio", ColumnValueType::F64)).first(0), 0.25);
  EXPECT_EQ(std::get<columnar::Column<bool>>(open("flag", ColumnValueType::Bool)).first(0), true);
  // -1.5 seconds becomes -1 second, not -2, because truncation goes toward zero even for dates
  // before the epoch.
  EXPECT_EQ(std::get<columnar::Column<DateTime>>(open("when", ColumnValueType::DateTime)).first(0),
            DateTime{-1'000'000'000});
  const auto tb = std::get<columnar::Column<std::int64_t>>(open("tb", ColumnValueType::I64));
  // Every document has a value, although only document 0 supplied one.
  EXPECT_EQ(tb.index.kind(), columnar::ColumnIndex::Kind::Full);
  EXPECT_EQ(*tb.first(1) - *tb.first(0), 1);  // made-up consecutive numbers, not the 99 given
  EXPECT_EQ(std::get<columnar::Column<std::int64_t>>(open("attrs.a", ColumnValueType::I64)).first(0), 1);
  EXPECT_EQ((*readers.str("attrs.b.c"))->terms_for_doc(0), std::vector<std::string>{"x"});
  // A JSON null records nothing, so its path never becomes a column.
  EXPECT_TRUE(readers.column_handles("attrs.n")->empty());
  // `size` is not a JSON field, so the dotted path lookup does not reach this column and the raw
  // name with its separator byte is used. The u64 5 reads back as signed because it fits I64.
  EXPECT_EQ(std::get<columnar::Column<std::int64_t>>(
                *columnar::open_dynamic_column(readers.columnar().read_columns("size\x01k")->at(0)))
                .first(2),
            5);
  EXPECT_FALSE(readers.columnar().read_columns("slow")->size());
}

TEST(FastFieldsWriterTest, MissingTokenizers) {
  JsonObjectOptions json;
  json.fast.tokenizer = "nope";
  struct Case {
    FieldType type;
    const char* expect;
  };
  // The two messages differ only in the backticks around the tokenizer name. `display` adds the
  // prefix for the error kind, which `text` leaves out.
  const Case cases[] = {
      {FieldType::text(fast_text("nope")), "An invalid argument was passed: 'Tokenizer `nope` not found'"},
      {FieldType::json_object(json), "An invalid argument was passed: 'Tokenizer nope not found'"},
  };
  for (const auto& c : cases) {
    // The failure comes from construction, before any document is added.
    auto writer = FastFieldsWriter::from_schema(schema_of({FieldEntry::new_unchecked("f", c.type)}),
                                                default_tokenizer_manager());
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error().kind(), TextrixError::Kind::InvalidArgument);
    EXPECT_EQ(writer.error().display(), c.expect);
  }
}

TEST(FastFieldsWriterTest, JsonValues) {
  JsonObjectOptions json;
  json.fast.tokenizer = "default";
  const Schema schema = schema_of({FieldEntry::new_unchecked("j", FieldType::json_object(json))});
  auto writer = FastFieldsWriter::from_schema(schema, default_tokenizer_manager());
  ASSERT_TRUE(writer.has_value());
  // 20 levels below the field are recorded, the 21st is dropped.
  auto nested = [](int levels) {
    OwnedValue value = std::uint64_t{7};
    // `levels` counts the keys on the way down to the number: `nested(1)` is d holding 7, and
    // `nested(3)` reaches it through d.d.d. The outermost object is added by the return, so the
    // loop starts at 1.
    for (int i = 1; i < levels; ++i) value = Obj{{"d", value}};
    return Obj{{"d", value}};
  };
  ASSERT_TRUE(writer->add_document(document({{0, nested(20)}})).has_value());
  ASSERT_TRUE(writer->add_document(document({{0, nested(21)}})).has_value());
  // An array of objects feeds the same column; a tokenized string gives one value per token.
  ASSERT_TRUE(
      writer->add_document(document({{0, Obj{{"l", Arr{Obj{{"k", "One two"}}, Obj{{"k", "THREE"}}}}}}}))
          .has_value());
  // A facet inside JSON is refused with an error value. The document gets no id, so the three
  // added before it remain the only ones.
  auto refused = writer->add_document(document({{0, Obj{{"f", Facet::from_encoded("a")}}}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "not implemented: Facet support in dynamic fields is not yet implemented");

  testing::FastFile file;
  file.write(*writer);
  const auto readers = file.readers(schema);
  // Builds the name with exactly 20 segments below the field, matching `nested(20)`.
  std::string path20 = "j";
  for (int i = 0; i < 20; ++i) path20 += ".d";
  const auto deep = readers.column_handles(path20);
  ASSERT_EQ(deep->size(), 1u);
  const auto column = std::get<columnar::Column<std::int64_t>>(*columnar::open_dynamic_column(deep->at(0)));
  EXPECT_EQ(column.first(0), 7);
  // Document 1 was accepted although its number lay one level too deep; the value is missing here,
  // and the next check shows that no deeper column was created either.
  EXPECT_FALSE(column.first(1));
  EXPECT_TRUE(readers.column_handles(path20 + ".d")->empty());
  // Both objects of the array add to one column, in array order, so the tokens of the first come
  // before those of the second.
  EXPECT_EQ((*readers.str("j.l.k"))->terms_for_doc(2), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(FastFieldsWriterTest, SchemaWithoutFastFields) {
  const Schema schema = schema_of({FieldEntry::new_unchecked("n", FieldType::u64(NumericOptions{}))});
  auto writer = FastFieldsWriter::from_schema(schema, default_tokenizer_manager());
  ASSERT_TRUE(writer->add_document(document({{0, std::uint64_t{1}}})).has_value());
  ASSERT_TRUE(writer->add_document(DefaultDocument()).has_value());
  testing::FastFile file;
  file.write(*writer);
  const auto readers = file.readers(schema);
  // The document count is kept even when there is no column to derive it from.
  EXPECT_EQ(readers.columnar().num_docs(), 2u);
  EXPECT_TRUE(readers.columnar().list_columns()->empty());
}

}  // namespace
}  // namespace textrix::fastfield
