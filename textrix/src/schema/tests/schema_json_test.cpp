/*
 * Pins down the JSON form of field types and schemas: what the reader fills in, what the writer
 * puts out and the exact error texts. Accepted input is read, written and read again, and both the
 * text and the resulting value are compared. Refused input must give a precise message, first for
 * single field types and then for whole schemas, where entry errors come through unchanged. Most
 * written texts are stripped of layout before the comparison, and the real indentation is checked
 * on whole schemas.
 */
#include "textrix/src/schema/schema_json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace textrix {
namespace {

// Compact form of an indented text, so that expectations fit on a line: the writer's layout is
// checked once in full below.
std::string squeeze(const std::string& s) {
  std::string out;
  // Tracks whether the scan is inside a string literal, since blanks there are data and must
  // survive.
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A quote after a backslash belongs to the string and does not end it. The i == 0 test keeps
    // the look back from reading before the start of the text.
    if (c == '"' && (i == 0 || s[i - 1] != '\\')) in_string = !in_string;
    // Spaces and newlines are the characters dropped here; anything else outside strings, a tab
    // for instance, stays and would make the comparison fail.
    if (!in_string && (c == ' ' || c == '\n')) continue;
    out.push_back(c);
  }
  return out;
}

// Reading an entry and writing it back shows the defaults that were filled in and the key order.
TEST(FieldTypeJsonTest, ReadsDefaultsAndWritesKeysInOrder) {
  struct Case {
    // Input as a person might write it: keys in free order, optional ones left out or null,
    // unknown ones present.
    std::string in;
    // The expected text after squeeze, with the keys in the writer's own order. That order depends
    // on the type: ip_addr starts with fast and stored, the numeric types with indexed and
    // fieldnorms.
    std::string out;
  };
  // Some settings are normalised on the way through. A coerce of false is left out, while true is
  // written last. A fast tokenizer of "raw" becomes plain true, but "default" keeps its object
  // form. Null params of a custom type vanish, yet a null nested inside params is kept. Without
  // indexing, a text field omits the key and a json_object writes null. Enum values such as the
  // precision may be a string or a map with one key, and the plain string is written.
  const Case cases[] = {
      // fieldnorms follows indexed when absent or null, and is then written explicitly.
      {R"({"type":"u64","options":{"stored":true,"indexed":true}})",
       R"({"type":"u64","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":true}})"},
      {R"({"type":"i64","options":{"indexed":false,"stored":false,"fieldnorms":null,"fast":true}})",
       R"({"type":"i64","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":false}})"},
      {R"({"type":"f64","options":{"indexed":true,"stored":false,"coerce":false}})",
       R"({"type":"f64","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":false}})"},
      {R"({"type":"bool","options":{"coerce":true,"indexed":false,"stored":false}})",
       R"({"type":"bool","options":{"indexed":false,"fieldnorms":false,"fast":false,"stored":false,"coerce":true}})"},
      {R"({"type":"bytes","options":{"indexed":true,"fast":false,"stored":true}})",
       R"({"type":"bytes","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":true}})"},
      {R"({"type":"date","options":{"indexed":true,"fieldnorms":false,"stored":true}})",
       R"({"type":"date","options":{"indexed":true,"fieldnorms":false,"fast":false,"stored":true,"precision":"seconds"}})"},
      {R"({"type":"date","options":{"indexed":true,"fieldnorms":false,"stored":true,"precision":{"microseconds":null}}})",
       R"({"type":"date","options":{"indexed":true,"fieldnorms":false,"fast":false,"stored":true,"precision":"microseconds"}})"},
      {R"({"options":{"stored":true},"type":"facet"})", R"({"type":"facet","options":{"stored":true}})"},
      {R"({"type":"ip_addr","options":{"indexed":true,"fieldnorms":false,"stored":true,"fast":true}})",
       R"({"type":"ip_addr","options":{"fast":true,"stored":true,"indexed":true,"fieldnorms":false}})"},
      // A text field with empty options is neither indexed, stored nor fast.
      {R"({"type":"text","options":{}})", R"({"type":"text","options":{"stored":false,"fast":false}})"},
      {R"({"type":"text","options":{"indexing":{"tokenizer":"vdzh2_lowercase","record":{"position":null}},"fast":{"with_tokenizer":"raw"},"unknown":[1]}})",
       R"({"type":"text","options":{"indexing":{"record":"position","fieldnorms":true,"tokenizer":"vdzh2_lowercase"},"stored":false,"fast":true}})"},
      {R"({"type":"text","options":{"fast":{"with_tokenizer":"default","x":1},"coerce":true,"stored":true}})",
       R"({"type":"text","options":{"stored":true,"fast":{"with_tokenizer":"default"},"coerce":true}})"},
      {R"({"type":"json_object","options":{"stored":true}})",
       R"({"type":"json_object","options":{"stored":true,"indexing":null,"fast":false,"expand_dots_enabled":false}})"},
      {R"({"type":"json_object","options":{"stored":false,"indexing":{"record":"freq","fieldnorms":false},"fast":true,"expand_dots_enabled":true}})",
       R"({"type":"json_object","options":{"stored":false,"indexing":{"record":"freq","fieldnorms":false,"tokenizer":"default"},"fast":true,"expand_dots_enabled":true}})"},
      {R"({"type":"tie_breaker"})", R"({"type":"tie_breaker"})"},
      {R"({"type":"tie_breaker","options":null})", R"({"type":"tie_breaker"})"},
      {R"({"type":"custom","options":{"type_name":"vec","params":null}})",
       R"({"type":"custom","options":{"type_name":"vec"}})"},
      {R"({"type":"custom","options":{"params":{"z":[1,2.5,"x"],"a":null},"type_name":"vec"}})",
       R"({"type":"custom","options":{"type_name":"vec","params":{"z":[1,2.5,"x"],"a":null}}})"},
      {R"({"type":{"u64":{}},"options":{"indexed":true,"stored":true}})",
       R"({"type":"u64","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":true}})"},
  };
  for (const auto& c : cases) {
    // The result holds either a type or an error, so the ASSERT must come before the value is
    // dereferenced.
    auto type = read_field_type_json(c.in);
    ASSERT_TRUE(type) << c.in << " -> " << type.error().message;
    EXPECT_EQ(squeeze(write_field_type_json(*type)), c.out) << c.in;
    // What was written reads back to the same type.
    auto again = read_field_type_json(write_field_type_json(*type));
    // The second read takes the indented text, not the squeezed one, so the writer's real output
    // is shown to be valid input.
    ASSERT_TRUE(again) << again.error().message;
    // Comparing the types shows that what the writer leaves out, such as a false coerce, defaults
    // back to the same value.
    EXPECT_EQ(*again, *type) << c.in;
  }
}

// The messages are compared in full, so a change of wording, quoting or order in the list of
// expected variants breaks this test.
TEST(FieldTypeJsonTest, RefusesWithTheReadersTexts) {
  struct Case {
    std::string in;
    std::string message;
  };
  // Required keys differ by type: date and ip_addr insist on fieldnorms, while u64 derives it from
  // indexed. Any bad shape of a text field's fast option, even a repeated key inside it, gives the
  // one untagged enum message, whereas a key repeated directly in options is named as a duplicate.
  // A tie_breaker takes absent or null options but not an empty map. The last input is 25 bytes
  // long, so byte 26 is the position just past its end, counted from one.
  const Case cases[] = {
      {R"({"type":"date","options":{"indexed":true,"stored":true}})", "missing field `fieldnorms`"},
      {R"({"type":"u64","options":{"stored":true}})", "missing field `indexed`"},
      {R"({"type":"u64"})", "missing field `options`"},
      {R"({"options":{}})", "missing field `type`"},
      {R"({"type":"ip_addr","options":{"fast":true,"stored":true,"indexed":true}})",
       "missing field `fieldnorms`"},
      {R"({"type":"custom","options":{}})", "missing field `type_name`"},
      {R"({"type":"json_object","options":{}})", "missing field `stored`"},
      {R"({"type":"text","options":{"fast":null}})",
       "data did not match any variant of untagged enum WireFormat"},
      {R"({"type":"text","options":{"fast":"raw"}})",
       "data did not match any variant of untagged enum WireFormat"},
      {R"({"type":"text","options":{"fast":{"tokenizer":"raw"}}})",
       "data did not match any variant of untagged enum WireFormat"},
      {R"({"type":"text","options":{"fast":{"with_tokenizer":"a","with_tokenizer":"b"}}})",
       "data did not match any variant of untagged enum WireFormat"},
      {R"({"type":"text","options":{"indexing":{"record":"positions"}}})",
       "unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
      {R"({"type":"texts","options":{}})",
       "unknown variant `texts`, expected one of `text`, `u64`, `tie_breaker`, `i64`, `f64`, `bool`, `date`, "
       "`facet`, "
       "`bytes`, `json_object`, `ip_addr`, `custom`"},
      {R"({"type":{"u64":1},"options":{}})", "invalid type: map, expected map with a single key"},
      {R"({"type":{"u64":null,"i64":null},"options":{}})",
       "invalid type: map, expected map with a single key"},
      {R"({"type":5,"options":{}})", "invalid type: integer `5`, expected string or map"},
      {R"({"type":"tie_breaker","options":{}})", "invalid type: map, expected unit"},
      {R"({"type":"u64","options":{"indexed":1,"stored":true}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"u64","options":{"indexed":true,"stored":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"facet","options":{"stored":true,"stored":false}})", "duplicate field `stored`"},
      {R"({"type":"text","options":{"indexing":{"tokenizer":7}}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"type":"text","options":)", "invalid JSON at byte 26"},
  };
  for (const auto& c : cases) {
    auto type = read_field_type_json(c.in);
    // Stops at the first input that is wrongly accepted, because reading error() below needs a
    // failed result.
    ASSERT_FALSE(type) << c.in;
    EXPECT_EQ(type.error().message, c.message) << c.in;
  }
}

TEST(SchemaJsonTest, RoundTripKeepsOrderAndLayout) {
  // The keys of the three entries come in different orders, so the output shows that the writer
  // imposes name, type, options while leaving the entries themselves in input order.
  const std::string in = R"([
    {"type": "text", "name": "body", "options": {"indexing": {"record": "position", "tokenizer": "vdzh2_lowercase"}, "stored": true}},
    {"name": "id", "options": {"indexed": true, "stored": true, "fast": true}, "type": "u64"},
    {"name": "tb", "type": "tie_breaker"}
  ])";
  auto schema = read_schema_json(in);
  ASSERT_TRUE(schema) << schema.error().message;
  // Ends the test on a wrong count, since the lookups below use field ids that must exist.
  ASSERT_EQ(schema->num_fields(), 3u);
  // A field's id is its position in the array counted from zero, so reordering the entries would
  // renumber the fields.
  EXPECT_EQ(schema->get_field("id").value(), Field{1});
  EXPECT_EQ(schema->get_field_name(Field{2}), "tb");
  // Each nesting level adds two spaces, and a tie_breaker gets no options key. The fieldnorms and
  // fast values that the input left out appear explicitly.
  EXPECT_EQ(write_schema_json(*schema),
            "[\n"
            "  {\n"
            "    \"name\": \"body\",\n"
            "    \"type\": \"text\",\n"
            "    \"options\": {\n"
            "      \"indexing\": {\n"
            "        \"record\": \"position\",\n"
            "        \"fieldnorms\": true,\n"
            "        \"tokenizer\": \"vdzh2_lowercase\"\n"
            "      },\n"
            "      \"stored\": true,\n"
            "      \"fast\": false\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"id\",\n"
            "    \"type\": \"u64\",\n"
            "    \"options\": {\n"
            "      \"indexed\": true,\n"
            "      \"fieldnorms\": true,\n"
            "      \"fast\": true,\n"
            "      \"stored\": true\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"tb\",\n"
            "    \"type\": \"tie_breaker\"\n"
            "  }\n"
            "]");
  auto again = read_schema_json(write_schema_json(*schema));
  ASSERT_TRUE(again);
  // Compares whole schemas, so entry order and options must both survive the trip.
  EXPECT_EQ(*again, *schema);
  // Embedded in a larger indented document, later lines carry the outer indentation.
  EXPECT_EQ(
      write_schema_json(*read_schema_json(R"([{"name":"f","type":"facet","options":{"stored":false}}])"), 2),
      "[\n    {\n      \"name\": \"f\",\n      \"type\": \"facet\",\n      \"options\": {\n        "
      "\"stored\": "
      "false\n      }\n    }\n  ]");
  // An empty schema stays on one line, with no line break between the brackets.
  EXPECT_EQ(write_schema_json(*read_schema_json("[]")), "[]");
}

TEST(SchemaJsonTest, RefusesMalformedSchemas) {
  struct Case {
    std::string in;
    std::string message;
  };
  // The two kinds of duplicate are told apart: a name key given twice inside one entry is an error
  // of that entry, while two entries that share a name are an error of the schema. The last row
  // shows an error from a field's options reaching the caller without any prefix that names the
  // field.
  const Case cases[] = {
      {R"({"name":"a"})", "invalid type: map, expected struct Schema"},
      {R"(["a"])", "invalid type: string \"a\", expected struct FieldEntry"},
      {R"([{"type":"tie_breaker"}])", "missing field `name`"},
      {R"([{"name":"a","name":"b","type":"tie_breaker"}])", "duplicate field `name`"},
      {R"([{"name":7,"type":"tie_breaker"}])", "invalid type: integer `7`, expected a string"},
      {R"([{"name":"a","type":"tie_breaker"},{"name":"a","type":"tie_breaker"}])",
       "field `a` is defined twice in the schema"},
      {R"([{"name":"a","type":"u64","options":{"indexed":true}}])", "missing field `stored`"},
  };
  // Each row fails for a single reason, so the expected message does not depend on which check
  // runs first.
  for (const auto& c : cases) {
    auto schema = read_schema_json(c.in);
    ASSERT_FALSE(schema) << c.in;
    EXPECT_EQ(schema.error().message, c.message) << c.in;
  }
}

}  // namespace
}  // namespace textrix
