/*
 * Checks which dictionary keys a JSON field yields for each kind of leaf, and what becomes of
 * leaves that cannot be indexed. The key tests finish a segment on disk, open it again and list
 * the keys of field 0, comparing them with keys put together by hand from a path, a type code and
 * the value's bytes. The other tests stay in memory and look at the writer's term index or token
 * total after add_json.
 */
#include "textrix/src/postings/json_term.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "textrix/common/log.hpp"
#include "textrix/src/postings/tests/postings_fixture.hpp"
#include "textrix/src/tokenizer/tokenizer_manager.hpp"

namespace textrix {
namespace {

// Writes the high byte first, so that comparing keys byte by byte also orders them by number.
std::string be64(std::uint64_t v) {
  std::string s;
  for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// The zero byte ends the path, so the value after the type code may hold zero bytes of its own.
// Nested names inside the path are joined with 0x01.
std::string key(std::string_view path, char code, std::string value) {
  std::string k(path);
  k.push_back('\0');
  k.push_back(code);
  return k + value;
}

// XOR with the sign bit makes signed numbers sort correctly as unsigned bytes: -1 becomes
// 0x7FFFFFFFFFFFFFFF, 0 becomes 0x8000000000000000 and 1 follows directly.
constexpr std::uint64_t kSign = 0x8000000000000000ULL;

Schema json_schema(bool expand_dots, RecordOption record = RecordOption::WithFreqsAndPositions) {
  JsonObjectOptions options;
  options.indexing = TextFieldIndexing{};
  options.indexing->record = record;
  options.expand_dots_enabled = expand_dots;
  SchemaBuilder b;
  b.add_field(FieldEntry::new_unchecked("j", FieldType::json_object(options)));
  return std::move(b).build();
}

// Every dictionary key of field 0, in order.
std::vector<std::string> dictionary_keys(const Schema& schema, const std::vector<std::string>& json_docs) {
  test::PostingsDir dir;
  auto analyzer = default_tokenizer_manager().get("default");
  PostingsSegmentWriter writer(schema);
  for (std::size_t doc = 0; doc < json_docs.size(); ++doc) {
    auto value = OwnedValue::from_json_text(json_docs[doc]);
    EXPECT_TRUE(value.has_value()) << json_docs[doc];
    EXPECT_TRUE(writer.add_json(static_cast<DocId>(doc), 0, *analyzer, *value).has_value());
    writer.end_document(static_cast<DocId>(doc));
  }
  const auto paths = dir.next_paths();
  EXPECT_TRUE(writer.finish(dir.dir(), paths, static_cast<std::uint32_t>(json_docs.size())).has_value());
  auto reader = PostingsSegmentReader::open(dir.dir(), paths, schema);
  auto dict = reader->dictionary(0);
  std::vector<std::string> keys;
  // Without bounds the stream visits the whole dictionary. A read error ends the loop as well and
  // would show up as missing keys in the comparison.
  auto stream = dict->range();
  while (stream.next().value_or(false)) keys.emplace_back(stream.key());
  return keys;
}

TEST(JsonTermTest, LeafEncodingsAsDictionaryKeys) {
  struct Case {
    const char* label;
    const char* json;
    bool expand_dots;
    std::vector<std::string> keys;
  };
  // Expected keys stand in dictionary order, so in the array case the type codes decide: i, o, s.
  // A whole float becomes an integer if one fits: 1e19 is above the signed limit of about 9.22e18
  // but below 2^64 and becomes u64, while 1e20 fits neither and stays a float. The date lies 1.7
  // seconds before the epoch and gives -1, where rounding down would give -2. A name holding a
  // zero byte hides everything under it.
  const Case cases[] = {
      {"nested object",
       R"({"a": {"b": 1}})",
       false,
       {key("a\x01"
            "b",
            'i', be64(1 ^ kSign))}},
      {"dots expanded",
       R"({"a.b": 1})",
       true,
       {key("a\x01"
            "b",
            'i', be64(1 ^ kSign))}},
      {"dots kept", R"({"a.b": 1})", false, {key("a.b", 'i', be64(1 ^ kSign))}},
      {"array shares the path",
       R"({"x": [1, "two", true]})",
       false,
       {key("x", 'i', be64(1 ^ kSign)), key("x", 'o', be64(1)), key("x", 's', "two")}},
      {"fractional float", R"({"f": 2.5})", false, {key("f", 'f', be64(json_f64_term_value(2.5)))}},
      {"whole float as integer", R"({"f": 2.0})", false, {key("f", 'i', be64(2 ^ kSign))}},
      {"above i64 as u64", R"({"f": 1e19})", false, {key("f", 'u', be64(10000000000000000000ULL))}},
      {"beyond u64 as float", R"({"f": 1e20})", false, {key("f", 'f', be64(json_f64_term_value(1e20)))}},
      {"negative zero", R"({"f": -0.0})", false, {key("f", 'i', be64(kSign))}},
      {"u64 max", R"({"n": 18446744073709551615})", false, {key("n", 'u', be64(UINT64_MAX))}},
      {"i64 max", R"({"n": 9223372036854775807})", false, {key("n", 'i', be64(UINT64_MAX))}},
      {"negative", R"({"n": -1})", false, {key("n", 'i', be64(kSign - 1))}},
      {"date truncated toward zero",
       R"({"d": "1969-12-31T23:59:58.3Z"})",
       false,
       {key("d", 'd', be64(static_cast<std::uint64_t>(-1) ^ kSign))}},
      {"null and hidden keys add nothing", "{\"n\": null, \"a\\u0000b\": {\"c\": 1}}", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(dictionary_keys(json_schema(c.expand_dots), {c.json}), c.keys);
  }
  // Paths first seen in another order give the same keys.
  EXPECT_EQ(dictionary_keys(json_schema(false), {R"({"b": 1, "a": 2})", R"({"a": 3})"}),
            dictionary_keys(json_schema(false), {R"({"a": 2})", R"({"b": 1, "a": 3})"}));
}

TEST(JsonTermTest, UnsupportedLeavesRefuseTheValueWithoutIndexingAnyOfIt) {
  struct Case {
    OwnedValue leaf;
    const char* message;
  };
  const Case cases[] = {
      {OwnedValue(std::vector<std::uint8_t>{1, 2}),
       "not implemented: Bytes support in dynamic fields is not yet implemented"},
      {OwnedValue(CustomValue{}), "not implemented: the JSON field does not support custom field types"},
  };
  auto analyzer = default_tokenizer_manager().get("default");
  for (const Case& c : cases) {
    // The good leaf comes first, so a writer that indexed while walking and stopped at the bad
    // leaf would leave tokens behind. The empty term index shows that the whole value is refused.
    const OwnedValue value(OwnedValue::ObjectType{{"ok", OwnedValue("indexed first?")}, {"bad", c.leaf}});
    PostingsSegmentWriter writer(json_schema(false));
    auto r = writer.add_json(0, 0, *analyzer, value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TextrixError::Kind::SchemaError);
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_EQ(writer.context().term_index.len(), 0u);
  }
}

TEST(JsonTermTest, OverLongTermsAreDroppedAndLoggedNotMerged) {
  std::vector<std::string> lines;
  vandrelle::base::set_log_hook([&](const vandrelle::base::LogLine& line) { lines.emplace_back(line.text); });
  // A 65,530-byte token is a legal token, but with the 9-byte JSON prefix its key passes 65,535.
  const std::string a(65530, 'a');
  // Differs from the first text only in its last byte: keys cut down to the limit would be equal,
  // and two values would share one term.
  std::string b = a;
  b.back() = 'b';
  auto raw = default_tokenizer_manager().get("raw");
  PostingsSegmentWriter writer(json_schema(false));
  // Both calls succeed, because a dropped term is logged and is not an error.
  for (const std::string& text : {a, b}) {
    ASSERT_TRUE(
        writer.add_json(0, 0, *raw, OwnedValue(OwnedValue::ObjectType{{"k", OwnedValue(text)}})).has_value());
  }
  vandrelle::base::reset_log_hook();
  EXPECT_EQ(writer.context().term_index.len(), 0u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "A term exceeding the maximum key length (65539>65535) was dropped.");
}

TEST(JsonTermTest, TokenTotalsCountTextTokensAndOtherTermsTogether) {
  auto analyzer = default_tokenizer_manager().get("default");
  PostingsSegmentWriter writer(json_schema(false));
  auto value = OwnedValue::from_json_text(R"({"t": "one two three", "n": [1, 2], "b": false})");
  ASSERT_TRUE(writer.add_json(0, 0, *analyzer, *value).has_value());
  // Three words from the text, plus two numbers and one boolean.
  EXPECT_EQ(writer.writers().get(0).total_tokens(), 3u + 3u);
}

}  // namespace
}  // namespace textrix
