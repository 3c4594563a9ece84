/*
 * Pins the store's byte format and checks that damaged input is refused with a known message.
 * serialize_value appends a value to a byte vector, and deserialize_value reads it back through a
 * span that it shortens from the front, so what remains in the span shows how far a read went. The
 * document tests add a schema, which decides what gets written, and the text map test holds a
 * reader against a skipper. Readers also take the store version, which sets the unit of dates.
 */
#include "textrix/src/schema/document_serializer.hpp"

#include <random>

#include <gtest/gtest.h>

#include "textrix/common/vint.hpp"

namespace textrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The check is EXPECT_TRUE because gtest's ASSERT macros need a function returning void.
Bytes serialized(const OwnedValue& v) {
  Bytes out;
  EXPECT_TRUE(serialize_value(ValueView(v), out));
  return out;
}

TEST(DocumentSerializerTest, ValueGoldenBytes) {
  Ipv6Octets loopback{};
  loopback[15] = 1;
  PreTokenizedString pre{"a", {}};
  struct Case {
    OwnedValue value;
    Bytes bytes;
  };
  // Fixed-width payloads follow the type code least significant byte first, so the address ending
  // in 1 starts with 1. Lengths and counts are VInts whose last byte has the top bit set: 0x82 is
  // 2. An object's count covers keys and values, hence 0x82 for one pair. A positive f64 gets its
  // top bit set and a negative one has all bits flipped: 0.0 becomes 0x8000000000000000 and -0.0
  // 0x7FFFFFFFFFFFFFFF, just below it.
  const Case cases[] = {
      {OwnedValue(std::uint64_t{1}), {1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue(std::int64_t{-1}), {2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {OwnedValue(0.0), {6, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {OwnedValue(-0.0), {6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {OwnedValue(true), {9, 1}},
      {OwnedValue(), {11}},
      {OwnedValue(loopback), {10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue("hi"), {0, 0x82, 'h', 'i'}},
      {OwnedValue(Facet::from_text("/a/b").value()), {3, 0x83, 'a', 0, 'b'}},
      {OwnedValue(Bytes{7}), {4, 0x81, 7}},
      {OwnedValue(DateTime{1}), {5, 1, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue(OwnedValue::ObjectType{{"a", OwnedValue(std::uint64_t{1})}}),
       {13, 0x82, 0, 0x81, 'a', 1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue(OwnedValue::ArrayType{}), {12, 0x80}},
      {OwnedValue(OwnedValue::ObjectType{}), {13, 0x80}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialized(c.value), c.bytes);
    std::span<const std::uint8_t> cursor(c.bytes);
    auto back = deserialize_value(cursor, 2);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(cursor.empty());
  }
  // The f64 images order as the values do.
  const Bytes a = serialized(OwnedValue(-1.0)), b = serialized(OwnedValue(0.0)),
              c = serialized(OwnedValue(1.0)), d = serialized(OwnedValue(2.0));
  auto image = [](const Bytes& x) {
    std::uint64_t v = 0;
    for (int i = 8; i >= 1; --i) v = v << 8 | x[static_cast<std::size_t>(i)];
    return v;
  };
  EXPECT_LT(image(a), image(b));
  EXPECT_LT(image(b), image(c));
  EXPECT_LT(image(c), image(d));
  Bytes scratch;
  EXPECT_FALSE(serialize_value(ValueView(OwnedValue(CustomValue{{1}})), scratch));
}

// Field ids follow the order of the add_field calls and the tests use those numbers, so a new
// field belongs at the end.
Schema fixture_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry::new_text("a", {}));  // 0: not stored
  NumericOptions stored_number;
  stored_number.stored = true;
  b.add_field(FieldEntry::new_u64("b", stored_number));                       // 1
  b.add_field(FieldEntry::new_unchecked("c", FieldType::custom({"x", ""})));  // 2: never stored
  TextOptions stored;
  stored.stored = true;
  b.add_field(FieldEntry::new_text("d", stored));  // 3
  return std::move(b).build();
}

TEST(DocumentSerializerTest, DocumentGoldenBytesAndRoundTrip) {
  const Schema schema = fixture_schema();
  // Neither field is stored, so the document is a bare zero count. The custom value in field 2
  // causes no error because it is left out, not written.
  DefaultDocument nothing_stored;
  ASSERT_TRUE(nothing_stored.add_field_value(Field{0}, OwnedValue("x")));
  ASSERT_TRUE(nothing_stored.add_field_value(Field{2}, OwnedValue(CustomValue{{1}})));
  Bytes out;
  ASSERT_TRUE(serialize_document(nothing_stored, schema, out));
  EXPECT_EQ(out, Bytes{0x80});

  DefaultDocument hi;
  ASSERT_TRUE(hi.add_field_value(Field{3}, OwnedValue("hi")));
  out.clear();
  ASSERT_TRUE(serialize_document(hi, schema, out));
  // Count 1, field id 3 in four little-endian bytes, type code 0 for text, length 2, then the
  // letters.
  EXPECT_EQ(out, (Bytes{0x81, 3, 0, 0, 0, 0, 0x82, 'h', 'i'}));

  // A top-level pre-tokenized value is stored as its text; nested ones keep their tokens.
  PreTokenizedString pre{"Tok", {}};
  pre.tokens.push_back(Token{0, 3, 0, "tok", 1});
  DefaultDocument doc;
  ASSERT_TRUE(doc.add_field_value(Field{3}, OwnedValue(pre)));
  ASSERT_TRUE(doc.add_field_value(Field{0}, OwnedValue("skipped")));
  ASSERT_TRUE(doc.add_field_value(Field{3}, OwnedValue(OwnedValue::ArrayType{OwnedValue(pre)})));
  ASSERT_TRUE(doc.add_field_value(Field{1}, OwnedValue(std::uint64_t{9})));
  out.clear();
  ASSERT_TRUE(serialize_document(doc, schema, out));
  std::span<const std::uint8_t> cursor(out);
  auto pairs = deserialize_document(cursor, 2);
  ASSERT_TRUE(pairs) << pairs.error().display();
  // Four values went in and the one in field 0 is dropped; the rest keep the order of adding (3,
  // 3, 1), not field order.
  ASSERT_EQ(pairs->size(), 3u);
  EXPECT_EQ((*pairs)[0].second, OwnedValue("Tok"));
  EXPECT_EQ((*pairs)[1].second, OwnedValue(OwnedValue::ArrayType{OwnedValue(pre)}));
  EXPECT_EQ((*pairs)[2].first, Field{1});
  std::span<const std::uint8_t> again(out);
  auto rebuilt = deserialize_default_document(again, 2);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->get_first(Field{1})->as_u64(), 9u);

  DefaultDocument custom_stored;
  // This field is stored, so the custom value nested in it does reach the value writer and the
  // document is refused.
  const Schema s = [] {
    SchemaBuilder b;
    JsonObjectOptions stored;
    stored.stored = true;
    b.add_field(FieldEntry::new_unchecked("j", FieldType::json_object(stored)));
    return std::move(b).build();
  }();
  ASSERT_TRUE(custom_stored.add_field_value(
      Field{0}, OwnedValue(OwnedValue::ObjectType{{"k", OwnedValue(CustomValue{{1}})}})));
  out.clear();
  const auto refused = serialize_document(custom_stored, s, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the store does not support custom field types");
}

// A head's read passes over a text map without keeping it, a window's read keeps its marks: both
// check it alike, so a damaged map fails both, at every length it may be cut to, and a whole one
// leaves both just past it.
TEST(DocumentSerializerTest, TextMapsAreReadOrPassedOverAlike) {
  const Schema schema = fixture_schema();
  DefaultDocument doc;
  ASSERT_TRUE(doc.add_field_value(Field{3}, OwnedValue("hi")));
  TextMap map;
  map.field = 3;
  // The numbers need VInts of one to four bytes, so the cuts below also land inside a number.
  map.marks = {{0, 0}, {700, 4096}, {300000, 5000000}};
  Bytes out;
  ASSERT_TRUE(serialize_document(doc, schema, out, &map));
  // The count, the field id, then the map.
  const std::span<const std::uint8_t> at_map = std::span<const std::uint8_t>(out).subspan(5);
  ASSERT_TRUE(is_text_map(at_map));
  // Both functions start at the same byte and must stop at the same one, or the two kinds of read
  // would disagree on where the next entry begins.
  std::span<const std::uint8_t> read = at_map, skipped = at_map;
  const auto marks = read_text_map(read);
  ASSERT_TRUE(marks);
  EXPECT_EQ(*marks, map.marks);
  ASSERT_TRUE(skip_text_map(skipped));
  EXPECT_EQ(skipped.data(), read.data());
  EXPECT_EQ(read[0], 3) << "the text's field id follows the map";
  const std::size_t map_bytes = static_cast<std::size_t>(read.data() - at_map.data());
  for (std::size_t cut = 0; cut < map_bytes; ++cut) {
    std::span<const std::uint8_t> a = at_map.first(cut), b = at_map.first(cut);
    EXPECT_FALSE(read_text_map(a)) << cut;
    EXPECT_FALSE(skip_text_map(b)) << cut;
  }
  // Two marks whose offsets add up past 32 bits.
  Bytes far(at_map.begin(), at_map.begin() + 2);
  // After the map's first two bytes come a count of 2 and the marks, each written as its distance
  // from the one before. Either 3000000000 fits 32 bits, but their sum of 6000000000 passes
  // 4294967295, and both functions have to notice.
  for (const std::uint64_t v : {2u, 0u, 3000000000u, 1u, 3000000000u}) append_vint(v, far);
  std::span<const std::uint8_t> a(far), b(far);
  EXPECT_FALSE(read_text_map(a));
  EXPECT_FALSE(skip_text_map(b));
}

TEST(DocumentSerializerTest, ReadFailures) {
  struct Case {
    Bytes bytes;
    std::string display;
  };
  // Some cases depend on the order of checks. In {13, 0x82, 1, 0} the key's code 1 is refused
  // before its payload is read, so the error is a type mismatch although the input is also too
  // short. In {12, 0x85, 11} the array claims five items, the null is read and the second item is
  // missing.
  const Case cases[] = {
      {{}, "The value could not be read: failed to fill whole buffer"},
      {{1}, "The value could not be read: failed to fill whole buffer"},
      {{9, 2}, "The value could not be read: invalid bool value on deserialization, data corrupted"},
      {{7, 1}, "The value could not be read: No extended field type is associated with code 1"},
      {{0x20}, "The value could not be read: No field type is associated with code 32"},
      {{0, 0x05}, "The value could not be read: Reach end of buffer while reading VInt"},
      {{0, 0x81, 0xFF}, "The value could not be read: stream did not contain valid UTF-8"},
      {{4, 0x85, 1}, "The value could not be read: failed to fill whole buffer"},
      {{7, 0, 0x81, '{'}, "The value could not be read: Failed to parse string data as PreTokenizedString."},
      {{13, 0x82, 1, 0}, "Type Mismatch: Expected String but found U64"},
      {{12, 0x85, 11}, "The value could not be read: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> cursor(c.bytes);
    const auto r = deserialize_value(cursor, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
  // A text whose length passes the input ends there; the following read fails.
  const Bytes short_text{0, 0x85, 'a', 'b'};
  // Five bytes are announced and two are there. Text yields what it has and leaves the span empty,
  // unlike the byte string {4, 0x85, 1} above, which fails.
  std::span<const std::uint8_t> cursor(short_text);
  EXPECT_EQ(deserialize_value(cursor, 2).value(), OwnedValue("ab"));
  EXPECT_FALSE(deserialize_value(cursor, 2));
}

TEST(DocumentSerializerTest, DatesByStoreVersionAndOlderJsonObjects) {
  const Bytes micros{5, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0};  // 1,000,000
  // Version 1 counts microseconds, so the payload becomes 1,000,000,000 nanoseconds; version 2
  // takes the same number as nanoseconds.
  std::span<const std::uint8_t> v1(micros), v2(micros);
  EXPECT_EQ(deserialize_value(v1, 1).value(), OwnedValue(DateTime{1'000'000'000}));
  EXPECT_EQ(deserialize_value(v2, 2).value(), OwnedValue(DateTime{1'000'000}));

  const std::string json = R"( {"d": "2020-01-01T00:00:00Z", "n": 5, "s": "x}"})";
  // Code 8 is followed by JSON text without a length, so the parser alone finds the end. The brace
  // inside the string and the null (11) placed right behind the object would expose a wrong end.
  Bytes bytes{8};
  bytes.insert(bytes.end(), json.begin(), json.end());
  bytes.push_back(11);
  std::span<const std::uint8_t> cursor(bytes);
  const auto obj = deserialize_value(cursor, 2);
  ASSERT_TRUE(obj) << obj.error().display();
  EXPECT_EQ(*obj, OwnedValue(OwnedValue::ObjectType{{"d", OwnedValue(DateTime{1577836800LL * 1000000000LL})},
                                                    {"n", OwnedValue(std::int64_t{5})},
                                                    {"s", OwnedValue("x}")}}));
  // The parser stopped after the object's closing brace.
  EXPECT_EQ(deserialize_value(cursor, 2).value(), OwnedValue());

  Bytes deep{8};
  for (int i = 0; i < 130; ++i) deep.push_back('{');
  std::span<const std::uint8_t> deep_cursor(deep);
  EXPECT_FALSE(deserialize_value(deep_cursor, 2));
}

// Damaged input of any shape is refused or read, never a crash or an unbounded allocation; what
// reads back writes out in canonical form and reads back as the same value.
TEST(DocumentSerializerTest, SurvivesRandomBytes) {
  const unsigned seed = 4242;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int read_back = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes(1 + rng() % 24);
    // About a quarter of the bytes come from 0 to 13, the range of the type codes above, so that
    // more inputs get past the first code.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 14 : rng());
    // The modulo falls back to index 0 when there is a single byte.
    if (round % 3 == 0) bytes[1 % bytes.size()] = 0xFF;  // huge VInt lengths and counts
    std::span<const std::uint8_t> cursor(bytes);
    const auto v = deserialize_value(cursor, 2);
    std::span<const std::uint8_t> doc_cursor(bytes);
    (void)deserialize_document(doc_cursor, 1);
    if (!v) continue;
    // The rewritten bytes, not the input, are the reference: a text cut short is read as what is
    // there and written back with its true length.
    Bytes again;
    ASSERT_TRUE(serialize_value(ValueView(*v), again));
    std::span<const std::uint8_t> again_cursor(again);
    const auto w = deserialize_value(again_cursor, 2);
    ASSERT_TRUE(w) << w.error().display();
    // NaN payloads compare unequal to themselves; compare their bytes instead.
    Bytes third;
    ASSERT_TRUE(serialize_value(ValueView(*w), third));
    EXPECT_EQ(third, again);
    EXPECT_TRUE(again_cursor.empty());
    ++read_back;
  }
  // Inputs that fail to read skip the round trip, so this proves that enough of them got there.
  EXPECT_GT(read_back, 100);
}

TEST(DocumentSerializerTest, RefusesFieldIdsBeyondDocumentLimit) {
  // DefaultDocument keeps ids in two bytes, where 65536 would turn into 0, so an id that the
  // store's four bytes can hold must still be refused.
  const Bytes doc{0x81, 0, 0, 1, 0, 11};  // field 65536, null
  std::span<const std::uint8_t> cursor(doc);
  const auto r = deserialize_default_document(cursor, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "support only up to u16::MAX field ids");
}

}  // namespace
}  // namespace textrix
