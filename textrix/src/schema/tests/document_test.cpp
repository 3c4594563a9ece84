/*
 * Checks the values a document is built from and the bytes DefaultDocument keeps for them. A
 * document has two buffers: field_values holds one seven-byte entry per value, and node_data holds
 * the payloads that do not fit into an entry. Values go in through add_field_value or add_text and
 * come back as views, which to_owned turns into values again. The facet and JSON tests cover the
 * conversions from text that yield such values.
 */
#include <gtest/gtest.h>

#include "textrix/src/schema/default_document.hpp"
#include "textrix/src/schema/facet.hpp"
#include "textrix/src/schema/pre_tokenized_string.hpp"

namespace textrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FacetTest, ParsesAndDisplays) {
  struct Case {
    std::string text;
    std::string encoded;
    std::string display;
  };
  // The encoding drops the leading slash and puts a zero byte between segments, so the root is
  // empty and a trailing slash leaves an empty last segment. A lone backslash at the end
  // disappears. Strings holding a zero byte pass their length, since a bare literal would stop
  // there.
  const Case cases[] = {
      {"/", "", "/"},
      {"/a/b", std::string("a\0b", 3), "/a/b"},
      {"/a\\/b", "a/b", "/a\\/b"},
      {"/a/", std::string("a\0", 2), "/a/"},
      {"/x\\\\y", "x\\y", "/x\\/y"},
      {"/a\\", "a", "/a"},
  };
  for (const auto& c : cases) {
    const auto f = Facet::from_text(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->encoded(), c.encoded) << c.text;
    EXPECT_EQ(f->to_string(), c.display) << c.text;
  }
  // A facet must start with a slash, so the empty text is refused even though the root's encoding
  // is empty.
  for (const std::string bad : {"a/b", ""}) {
    const auto f = Facet::from_text(bad);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().display(), "Failed to parse the facet string: '" + bad + "'");
  }
}

TEST(OwnedValueTest, ConvertsJson) {
  struct Case {
    std::string json;
    OwnedValue expected;
  };
  // An integer becomes i64 if it fits and u64 otherwise, so 5 is signed and 18446744073709551615
  // unsigned. A text that merely starts like a date, such as "2020", stays text.
  const Case cases[] = {
      {"5", OwnedValue(std::int64_t{5})},
      {"-5", OwnedValue(std::int64_t{-5})},
      {"18446744073709551615", OwnedValue(std::uint64_t{18446744073709551615ULL})},
      {"1.5", OwnedValue(1.5)},
      {"\"2020-01-01T00:00:00Z\"", OwnedValue(DateTime{1577836800LL * 1000000000LL})},
      {"\"2020\"", OwnedValue("2020")},
      {"\"12 apples\"", OwnedValue("12 apples")},
      {"\"abc\"", OwnedValue("abc")},
      // Beyond the signed 64-bit range of nanoseconds: stays text.
      {"\"9999-01-01T00:00:00Z\"", OwnedValue("9999-01-01T00:00:00Z")},
      {"null", OwnedValue()},
      {"[true,{\"b\":[]}]",
       OwnedValue(OwnedValue::ArrayType{OwnedValue(true), OwnedValue(OwnedValue::ObjectType{
                                                              {"b", OwnedValue(OwnedValue::ArrayType{})}})})},
  };
  for (const auto& c : cases) {
    auto v = OwnedValue::from_json_text(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(*v, c.expected) << c.json;
  }
  EXPECT_FALSE(OwnedValue::from_json_text("{"));
}

TEST(PreTokenizedStringTest, JsonFormsAndRefusals) {
  PreTokenizedString p{"Hi", {}};
  // offset_from and position_length keep their defaults, which the JSON below shows as 0 and 1.
  Token t;
  t.offset_to = 2;
  t.position = 0;
  t.text = "hi";
  p.tokens.push_back(t);
  EXPECT_EQ(
      pre_tokenized_to_json(p),
      R"({"text":"Hi","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"hi","position_length":1}]})");
  EXPECT_EQ(pre_tokenized_from_json(pre_tokenized_to_json(p)).value(), p);
  // Array forms, keys in any order, unknown keys skipped, white space after.
  EXPECT_EQ(pre_tokenized_from_json(R"(["Hi", [[0, 2, 0, "hi", 1]]] )").value(), p);
  EXPECT_EQ(
      pre_tokenized_from_json(
          R"({"x":1,"tokens":[{"text":"hi","position_length":1,"position":0,"offset_to":2,"offset_from":0}],"text":"Hi"})")
          .value(),
      p);
  struct Case {
    std::string json;
    std::string message;
  };
  // A repeated key is refused instead of the last one winning. Positions count from 1: the stray x
  // has 25 characters before it and is reported at byte 26.
  const Case cases[] = {
      {R"({"text":"a"})", "missing field `tokens`"},
      {R"({"text":"a","tokens":[],"text":"b"})", "duplicate field `text`"},
      {R"({"text":"a","tokens":[{"offset_from":0}]})", "missing field `offset_to`"},
      {R"({"text":"a","tokens":[]} x)", "invalid JSON at byte 26"},
  };
  for (const auto& c : cases) {
    const auto r = pre_tokenized_from_json(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().kind(), TextrixError::Kind::InvalidArgument) << c.json;
    EXPECT_EQ(r.error().text(), c.message) << c.json;
  }
}

TEST(DefaultDocumentTest, NodeDataLayout) {
  DefaultDocument empty_array;
  ASSERT_TRUE(empty_array.add_field_value(Field{0}, OwnedValue(OwnedValue::ArrayType{})));
  EXPECT_EQ(Bytes(empty_array.node_data().begin(), empty_array.node_data().end()), Bytes{0x80});
  // An entry is the field id in two little-endian bytes, a type code, and four little-endian bytes
  // with the value itself or its offset in node_data. Here the array is at offset 0, where 0x80 is
  // its length.
  EXPECT_EQ(Bytes(empty_array.field_values().begin(), empty_array.field_values().end()),
            (Bytes{0, 0, 12, 0, 0, 0, 0}));

  DefaultDocument object;
  ASSERT_TRUE(
      object.add_field_value(Field{258}, OwnedValue(OwnedValue::ObjectType{{"k", OwnedValue(true)}})));
  // The key's text is at offset 0 and the object at offset 2. 0x84 gives the object's length in
  // bytes, not items: a code and a VInt for the key (1, offset 0) and for the value (9, inline 1).
  // The entry thus ends in code 11 and offset 2. The store uses other codes; an object is 13
  // there.
  EXPECT_EQ(Bytes(object.node_data().begin(), object.node_data().end()),
            (Bytes{0x81, 'k', 0x84, 0x01, 0x80, 0x09, 0x81}));
  EXPECT_EQ(Bytes(object.field_values().begin(), object.field_values().end()), (Bytes{2, 1, 11, 2, 0, 0, 0}));

  // Any non-zero inline value of a bool reads as true.
  const Bytes none;
  EXPECT_TRUE(ValueView(none, 9, 2).as_bool());
  // A damaged list ends the iteration with a reason.
  const Bytes bad_list{0x82, 14, 0x80};
  // next() gives nothing for a damaged list, so a caller has to ask error() to tell damage from
  // the end.
  auto it = ValueView(bad_list, 12, 0).array();
  EXPECT_FALSE(it.next());
  EXPECT_EQ(it.error(), "Invalid value type id: 14");
  const Bytes cut_list{0x82, 1, 0x05};
  auto it2 = ValueView(cut_list, 12, 0).array();
  EXPECT_FALSE(it2.next());
  EXPECT_EQ(it2.error(), "Reach end of buffer while reading VInt");
}

TEST(DefaultDocumentTest, EveryKindRoundTrips) {
  Ipv6Octets ip{};
  ip[0] = 0x20;
  ip[15] = 7;
  PreTokenizedString pre{"t", {}};
  // The index doubles as the field id. 1 << 63 is beyond i64 and DateTime{-1} lies before the
  // epoch, so a mistaken sign would show.
  const OwnedValue values[] = {
      OwnedValue(),
      OwnedValue("text"),
      OwnedValue(pre),
      OwnedValue(std::uint64_t{1} << 63),
      OwnedValue(std::int64_t{-42}),
      OwnedValue(-0.25),
      OwnedValue(false),
      OwnedValue(DateTime{-1}),
      OwnedValue(Facet::from_text("/a/b").value()),
      OwnedValue(Bytes{0, 255}),
      OwnedValue(ip),
      OwnedValue(CustomValue{{1, 2}}),
      OwnedValue(OwnedValue::ArrayType{OwnedValue("x"), OwnedValue(OwnedValue::ArrayType{OwnedValue(1.0)})}),
      OwnedValue(OwnedValue::ObjectType{{"a", OwnedValue(OwnedValue::ObjectType{{"b", OwnedValue()}})},
                                        {"c", OwnedValue(pre)}}),
  };
  DefaultDocument doc;
  for (std::size_t i = 0; i < std::size(values); ++i)
    ASSERT_TRUE(doc.add_field_value(Field{static_cast<std::uint32_t>(i)}, values[i]));
  ASSERT_EQ(doc.len(), std::size(values));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const auto [field, view] = doc.entry(i);
    EXPECT_EQ(field.id, i);
    EXPECT_EQ(view.to_owned(), values[i]) << i;
  }
  // A view of a document value can be added to another document.
  DefaultDocument copy;
  // Entry 13 is the nested object. Its offsets refer to doc's node_data, so adding it must write
  // the whole tree anew into copy's own buffer.
  ASSERT_TRUE(copy.add_field_value(Field{1}, doc.entry(13).second));
  EXPECT_EQ(copy.get_first(Field{1})->to_owned(), values[13]);
}

TEST(DefaultDocumentTest, AddTextMatchesAStringValue) {
  // Empty, short, and large enough for its buffer to be mapped rather than taken from the heap.
  const std::string texts[] = {"", "x", "two words", std::string(300'000, 'q') + "end"};
  DefaultDocument by_value, by_text;
  // Both documents get the same texts at the same ids, so add_text must produce exactly the layout
  // of the general path.
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    ASSERT_TRUE(by_value.add_field_value(Field{static_cast<std::uint32_t>(i)}, OwnedValue(texts[i])));
    ASSERT_TRUE(by_text.add_text(Field{static_cast<std::uint32_t>(i)}, texts[i]));
  }
  EXPECT_EQ(Bytes(by_text.node_data().begin(), by_text.node_data().end()),
            Bytes(by_value.node_data().begin(), by_value.node_data().end()));
  EXPECT_EQ(Bytes(by_text.field_values().begin(), by_text.field_values().end()),
            Bytes(by_value.field_values().begin(), by_value.field_values().end()));
  // A copy keeps the mapped buffer's bytes.
  const DefaultDocument copy = by_text;
  EXPECT_EQ(copy.get_first(Field{3})->as_str(), texts[3]);
  const auto refused = by_text.add_text(Field{65536}, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "support only up to u16::MAX field ids");
  EXPECT_EQ(by_text.len(), std::size(texts));
}

TEST(DefaultDocumentTest, GetFirstAndFieldLimit) {
  DefaultDocument doc;
  EXPECT_FALSE(doc.get_first(Field{1}));
  ASSERT_TRUE(doc.add_field_value(Field{1}, OwnedValue("first")));
  ASSERT_TRUE(doc.add_field_value(Field{2}, OwnedValue("other")));
  ASSERT_TRUE(doc.add_field_value(Field{1}, OwnedValue("second")));
  // With two values in field 1 the earlier one is returned.
  EXPECT_EQ(doc.get_first(Field{1})->as_str(), "first");
  ASSERT_TRUE(doc.add_field_value(Field{65535}, OwnedValue()));
  // Ids take two bytes: 65535 is the last that fits. The refused value leaves no entry, so len
  // stays at the four accepted ones.
  const auto refused = doc.add_field_value(Field{65536}, OwnedValue("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "support only up to u16::MAX field ids");
  EXPECT_EQ(doc.len(), 4u);
}

}  // namespace
}  // namespace textrix
