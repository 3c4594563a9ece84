/*
 * Tests the schema after it has been built: the properties derived from field options, the lookup
 * of fields by dotted path, the choice of a sort field and the contracts of the builder. Schemas
 * mostly come from JSON text, and a field's position in that text is the id the expectations rely
 * on. Bad settings and unknown names come back as errors, while breaking a builder or index
 * contract ends the process.
 */
#include "textrix/src/schema/schema.hpp"

#include <gtest/gtest.h>

#include "textrix/src/schema/schema_json.hpp"

namespace textrix {
namespace {

// Parses the text and moves the schema out of the result. ADD_FAILURE is used because the fatal
// ASSERT macros need a function that returns void.
Schema schema_of(const char* json) {
  auto s = read_schema_json(json);
  if (!s) ADD_FAILURE() << s.error().message;
  return std::move(*s);
}

TEST(SchemaTest, DerivedPropertiesFollowTheOptions) {
  const Schema s = schema_of(R"([
    {"name":"t","type":"text","options":{"indexing":{"record":"freq","fieldnorms":false},"fast":true}},
    {"name":"n","type":"i64","options":{"indexed":true,"fieldnorms":true,"stored":true}},
    {"name":"f","type":"facet","options":{"stored":false}},
    {"name":"j","type":"json_object","options":{"stored":true,"indexing":{}}},
    {"name":"tb","type":"tie_breaker"},
    {"name":"c","type":"custom","options":{"type_name":"x"}},
    {"name":"d","type":"date","options":{"indexed":false,"fieldnorms":true,"stored":false}}
  ])");
  struct Expect {
    bool indexed;
    // Empty for a field that is not indexed, as there are no postings to describe.
    std::optional<RecordOption> record;
    bool norms;
    bool fast;
    bool stored;
    char code;
  };
  // One row per schema entry, in the same order. A facet counts as indexed and fast without asking
  // for either, and a tie_breaker is fast yet neither indexed nor stored. The json_object has no
  // norms although its indexing object does not turn them off. The tie_breaker shares the code 'i'
  // with i64, so the code alone does not identify the field type.
  const Expect expect[] = {
      {true, RecordOption::WithFreqs, false, true, false, 's'},
      {true, RecordOption::Basic, true, false, true, 'i'},
      {true, RecordOption::Basic, false, true, false, 'h'},
      {true, RecordOption::Basic, false, false, true, 'j'},
      {false, std::nullopt, false, true, false, 'i'},
      {false, std::nullopt, false, false, false, 'c'},
      // Not indexed: no norms even when asked for.
      {false, std::nullopt, false, false, false, 'd'},
  };
  for (std::uint32_t i = 0; i < s.num_fields(); ++i) {
    const FieldType& t = s.get_field_entry(Field{i}).type;
    // Adds the field name to any failure below, which would otherwise show just two values.
    SCOPED_TRACE(s.get_field_name(Field{i}));
    EXPECT_EQ(t.is_indexed(), expect[i].indexed);
    EXPECT_EQ(t.record_option(), expect[i].record);
    EXPECT_EQ(t.has_fieldnorms(), expect[i].norms);
    EXPECT_EQ(t.is_fast(), expect[i].fast);
    EXPECT_EQ(t.is_stored(), expect[i].stored);
    EXPECT_EQ(t.value_type_code(), expect[i].code);
  }
}

TEST(SchemaTest, FindsFieldsBehindJsonPaths) {
  // One name is a prefix of another and one is empty, so the lookup has to choose between
  // candidates.
  const Schema s = schema_of(R"([
    {"name":"a","type":"json_object","options":{"stored":true}},
    {"name":"a.b","type":"json_object","options":{"stored":true}},
    {"name":"","type":"facet","options":{"stored":true}}
  ])");
  struct Case {
    std::string name;
    std::optional<std::uint32_t> field;
    std::string rest;
  };
  // The longest matching name wins: "a.b.c" gives field 1 with "c" left over, not field 0 with
  // "b.c". An escaped dot finds "a.b" too, and escapes in the remaining path are handed back
  // untouched. The field with the empty name is found by the empty string but is no fallback for
  // "zzz.y".
  const Case cases[] = {
      {"a.b.c", 1, "c"},
      {"a.b", 1, ""},
      {"a.x", 0, "x"},
      {"a\\.b.c", 1, "c"},
      {"zzz.y", std::nullopt, ""},
      {"", 2, ""},
      {"a.x\\.y.z", 0, "x\\.y.z"},
  };
  for (const auto& c : cases) {
    const auto found = s.find_field(c.name);
    ASSERT_EQ(found.has_value(), c.field.has_value()) << c.name;
    // Both sides are empty here, as the ASSERT has just shown, so there is nothing to dereference.
    if (!found) continue;
    EXPECT_EQ(found->first.id, *c.field) << c.name;
    EXPECT_EQ(found->second, c.rest) << c.name;
  }
  EXPECT_EQ(s.get_field("nope").error().display(), "The field does not exist: 'nope'");
  EXPECT_EQ(Field{2}.debug(), "Field(2)");
}

TEST(SchemaTest, SplitsDottedPaths) {
  using V = std::vector<std::string>;
  // Empty input gives one empty segment, not an empty list.
  EXPECT_EQ(split_dotted_path(""), V{""});
  // A trailing dot opens a last, empty segment. The extra parentheses keep the macro from
  // splitting its arguments at the comma inside the braces.
  EXPECT_EQ(split_dotted_path("a."), (V{"a", ""}));
  EXPECT_EQ(split_dotted_path("a\\.b.c"), (V{"a.b", "c"}));
  // The path is a\\.b: the first backslash escapes the second, so the dot is a plain separator.
  EXPECT_EQ(split_dotted_path("a\\\\.b"), (V{"a\\", "b"}));
  // A lone backslash at the end has nothing to escape and is dropped.
  EXPECT_EQ(split_dotted_path("a\\"), V{"a"});
}

TEST(SchemaTest, ChecksSortSettings) {
  const Schema s = schema_of(R"([
    {"name":"u","type":"u64","options":{"indexed":false,"stored":false,"fast":true}},
    {"name":"slow","type":"u64","options":{"indexed":false,"stored":false}},
    {"name":"b","type":"bool","options":{"indexed":false,"stored":false,"fast":true}},
    {"name":"f","type":"facet","options":{"stored":false}},
    {"name":"tb","type":"tie_breaker"},
    {"name":"c","type":"custom","options":{"type_name":"x"}},
    {"name":"t","type":"text","options":{"fast":true}}
  ])");
  struct Case {
    // May be null, which is refused when a sort field is given.
    const Schema* schema;
    // Empty means that no sorting is asked for, in which case a manual mapping is allowed.
    std::optional<std::string_view> field;
    bool manual;
    std::string error;  // empty: accepted
  };
  // The order of the checks shows in the messages. The tie_breaker is fast but gets its own
  // refusal, and the custom field is turned down for not being fast before its type matters.
  const Case cases[] = {
      {nullptr, "u", false, "no schema passed"},
      {&s, "u", true, "IndexSettings::manual_doc_id_mapping cannot be combined with sort_by_field"},
      {&s, std::nullopt, true, ""},
      {&s, "u", false, ""},
      {&s, "t", false, ""},
      {&s, "zz", false, "Field to sort index zz not found in schema"},
      {&s, "tb", false, "Field tb is a tie-breaker field and cannot be used to sort an index"},
      {&s, "slow", false,
       "Field slow is no fast field. Field needs to be a single value fast field to be used to sort an "
       "index"},
      {&s, "c", false,
       "Field c is no fast field. Field needs to be a single value fast field to be used to sort an index"},
      {&s, "b", false,
       "Unsupported field type in sort_by_field: Bool. Supported field types: [I64, U64, F64, Date, Str, "
       "Bytes] "},
      // Facets are always fast, so they fail on their type, not on speed.
      {&s, "f", false,
       "Unsupported field type in sort_by_field: Facet. Supported field types: [I64, U64, F64, Date, Str, "
       "Bytes] "},
  };
  for (const auto& c : cases) {
    const auto r = check_index_sort_settings(c.schema, c.field, c.manual);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.field.value_or("-");
    } else {
      ASSERT_FALSE(r) << c.field.value_or("-");
      EXPECT_EQ(r.error().kind(), TextrixError::Kind::InvalidArgument);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(SchemaDeathTest, BuilderRefusesBrokenContracts) {
  // The second argument is a regular expression, so the parentheses of the expected message are
  // escaped.
  EXPECT_DEATH(FieldEntry::new_text("-x", {}), "assertion failed: is_valid_field_name\\(&field_name\\)");
  EXPECT_DEATH(FieldEntry::new_u64("", {}), "is_valid_field_name");
  EXPECT_DEATH(
      {
        SchemaBuilder b;
        b.add_field(FieldEntry::new_text("title", {}));
        b.add_field(FieldEntry::new_u64("title", {}));
      },
      "Field already exists in schema title");
  SchemaBuilder b;
  EXPECT_EQ(b.add_field(FieldEntry::new_text("title", {})), Field{0});
  EXPECT_EQ(b.add_field(FieldEntry::new_u64("n", {})), Field{1});
  // The builder is moved from here and must not be used afterwards.
  const Schema s = std::move(b).build();
  // Two fields have the ids 0 and 1, so 2 is the first id out of range.
  EXPECT_DEATH(s.get_field_entry(Field{2}), "index out of bounds");
}

}  // namespace
}  // namespace textrix
