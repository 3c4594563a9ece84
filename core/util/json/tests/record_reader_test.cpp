/*
 * Checks read_record through records that use each kind of member, in object and positional form,
 * from text and from kept values. Shape is the main subject; Single covers the one-element
 * wording, and local member tables cover the rest and strict options. Several tests call the
 * Reader step by step, because where it stands after a record or an error is part of what they
 * check.
 */
#include "core/util/json/record_reader.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/json/raw_value.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::json {
namespace {

// Shows what a custom reader owes its caller: it passes on the reader's own errors, and writes out
// only once the value has been accepted.
Status read_label(Reader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  // Fixing the error here ties it to the end of the string. For {"kind": "k", "label": ""} that is
  // column 25; left unpositioned, it would be reported after the closing brace, at 26.
  if (s->empty()) return std::unexpected(r.fix(Error::custom("label must not be empty")));
  out = std::move(*s);
  return {};
}

// Required, optional (positionally required), required, then defaulted fields: the positional
// form needs three values and may carry up to five.
struct Shape {
  std::string kind;
  std::optional<std::uint32_t> size;
  std::string label;
  bool on = true;
  std::vector<std::string> tags;
};

Status read_json(Reader& r, Shape& out) {
  // Missing members keep what the target holds, so the defaults, on = true among them, must be
  // restored before reading. It has to come first, or it would wipe the values just read.
  out = Shape{};
  return read_record(r, "Shape",
                     {required("kind", out.kind), optional("size", out.size),
                      custom<read_label>("label", Presence::kRequired, out.label), defaulted("on", out.on),
                      defaulted("tags", out.tags)});
}

struct Single {
  bool flag = false;
};

Status read_json(Reader& r, Single& out) {
  out = Single{};
  return read_record(r, "Single", {defaulted("flag", out.flag)});
}

// Flattens a record into one line, such as k|none|l|on|0, so a table row can expect either a value
// or an error text. Tags are shown by count only.
std::string outcome(std::string_view text) {
  auto v = parse<Shape>(text);
  if (!v) return v.error().message();
  return v->kind + "|" + (v->size ? std::to_string(*v->size) : "none") + "|" + v->label + "|" +
         (v->on ? "on" : "off") + "|" + std::to_string(v->tags.size());
}

TEST(RecordReaderTest, ObjectAndPositionalForms) {
  struct Case {
    std::string text;
    std::string expect;
  };
  // 4294967296 is 2^32, one more than u32 holds. The null for on fails because a defaulted field
  // may be absent but, once given, must have its own type. An object with only kind names label as
  // missing, not size, which is optional by key.
  const std::vector<Case> cases = {
      {R"({"label": "l", "kind": "k"})", "k|none|l|on|0"},
      {R"({"kind": "k", "size": null, "label": "l", "on": false, "tags": ["a", "b"]})", "k|none|l|off|2"},
      {R"({"kind": "k", "size": 4294967296, "label": "l"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {R"({"kind": "k", "label": "l", "on": null})",
       "invalid type: null, expected a boolean at line 1 column 38"},
      {R"({"kind": "k", "label": "l", "tags": "a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 39"},
      {R"({"kind": "k", "label": ""})", "label must not be empty at line 1 column 25"},
      {R"({"kind": "k"})", "missing field `label` at line 1 column 13"},
      {R"(["k", null, "l"])", "k|none|l|on|0"},
      {R"(["k", 3, "l", false, ["t"]])", "k|3|l|off|1"},
      // The optional field may be missing by key but not by position.
      {R"(["k"])", "invalid length 1, expected struct Shape with 5 elements at line 1 column 5"},
      {R"(["k", 1])", "invalid length 2, expected struct Shape with 5 elements at line 1 column 8"},
      {R"(["k", 1, "l", true, [], 0])", "trailing characters at line 1 column 25"},
      {"[]", "invalid length 0, expected struct Shape with 5 elements at line 1 column 2"},
      {"null", "invalid type: null, expected struct Shape at line 1 column 4"},
      {R"("k")", "invalid type: string \"k\", expected struct Shape at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expect) << c.text;

  // A record read as a member of a larger document leaves the reader just after it.
  Reader r(R"([{"kind": "a", "label": "b"}, 7])");
  // Follows the order the reader expects: open the array, ask next_element before every value,
  // then end_array and finish. Were a byte of the record left over, the second next_element would
  // fail.
  ASSERT_TRUE(r.begin_array("a sequence"));
  ASSERT_TRUE(r.next_element().value());
  Shape s;
  ASSERT_TRUE(r.read(s));
  EXPECT_EQ(s.kind, "a");
  ASSERT_TRUE(r.next_element().value());
  EXPECT_EQ(r.read_int<int>().value(), 7);
  // A false result means the closing bracket is next but not yet taken; end_array takes it, and
  // finish confirms that nothing follows.
  EXPECT_FALSE(r.next_element().value());
  EXPECT_TRUE(r.end_array());
  EXPECT_TRUE(r.finish());
}

TEST(RecordReaderTest, TablesOfRecords) {
  // Unlike a record, a map accepts a repeated key and the later value wins, so b ends up with kind
  // z. The two forms may also be mixed within one table.
  auto table = parse<std::map<std::string, Shape>>(
      R"({"b": {"kind": "x", "label": "l"}, "a": ["y", null, "m"], "b": ["z", 2, "n"]})");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(table->at("b").kind, "z");
  using Table = std::map<std::string, int>;
  // Written in the map's sorted order, not in the order of insertion.
  EXPECT_EQ(to_text(Table{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
  EXPECT_EQ(parse<Table>("[]").error().message(),
            "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(parse<Table>(R"({"a": 1, "b": "2"})").error().message(),
            "invalid type: string \"2\", expected i32 at line 1 column 17");
}

// Kept values: every error is unpositioned until the reader that kept the value positions it, and
// surplus positional values are counted rather than reported as trailing text.
TEST(RecordReaderTest, KeptValuesTryShapesInOrder) {
  Reader outer(R"({"shape": ["k", 1, "l", true, [], 0, 0], "n": 5})");
  ASSERT_TRUE(outer.begin_object("a map"));
  ASSERT_EQ(outer.next_key().value(), "shape");
  ASSERT_TRUE(outer.colon());
  auto raw = outer.read_raw();
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->is_array());

  // The kept array has seven values for Shape's five members. All five are read first, then the
  // two left over are counted, giving length 7.
  Reader as_shape = raw->reader();
  Shape s;
  auto failed = as_shape.read(s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid length 7, expected 5 elements in sequence");
  EXPECT_FALSE(failed.error().positioned());
  // The outer reader stands just behind the kept array, whose closing bracket is byte 39, so
  // fixing the error there gives it that column.
  EXPECT_EQ(outer.fix(failed.error()).message(),
            "invalid length 7, expected 5 elements in sequence at line 1 column 39");

  // Each call to reader() starts again at the beginning of the value, so the failed attempt above
  // does not disturb this one.
  Reader as_list = raw->reader();
  std::vector<RawValue> items;
  ASSERT_TRUE(as_list.read(items));
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[4].text(), "[]");

  const RawValue two("[true, 1]");
  Reader single = two.reader();
  Single one;
  EXPECT_EQ(single.read(one).error().message(), "invalid length 2, expected 1 element in sequence");
  const RawValue no_label(R"({"kind": "k"})");
  Reader missing = no_label.reader();
  EXPECT_EQ(missing.read(s).error().message(), "missing field `label`");
}

TEST(RecordReaderTest, RestKeepsUntakenMembersForAnEmbeddedRecord) {
  Reader r(R"({"syntax": "simple", "kind": "k", "other": {"a": [1]}, "label": "l"})");
  std::string syntax;
  RawMembers rest;
  // Only syntax is a field here. Kind, other and label match nothing in the table and so go to
  // rest, in document order.
  const Member members[] = {required("syntax", syntax)};
  ASSERT_TRUE(read_record(r, RecordOptions{.name = "Rule", .rest = &rest}, members));
  EXPECT_EQ(syntax, "simple");
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[1].first, "other");
  EXPECT_EQ(rest[1].second.text(), R"({"a": [1]})");

  const RawValue embedded = RawValue::make_object(rest);
  // The object is put together without blanks between members, while each value keeps its own
  // text, including the blank inside {"a": [1]}.
  EXPECT_EQ(embedded.text(), R"({"kind":"k","other":{"a": [1]},"label":"l"})");
  Reader inner = embedded.reader();
  Shape s;
  ASSERT_TRUE(inner.read(s));
  EXPECT_EQ(s.label, "l");

  // Members handed on keep their duplicates, so the embedded record still refuses them.
  Reader dup(R"({"syntax": "x", "kind": "a", "kind": "b", "label": "l"})");
  RawMembers rest2;
  // Passes although kind comes twice: only keys in the member table are checked for duplicates,
  // and unknown ones are appended to rest as they come.
  ASSERT_TRUE(read_record(dup, RecordOptions{.name = "Rule", .rest = &rest2}, members));
  const RawValue dup_object = RawValue::make_object(rest2);
  Reader dup_inner = dup_object.reader();
  EXPECT_EQ(dup_inner.read(s).error().message(), "duplicate field `kind`");
}

// A record that replaces a stored one whole: nothing but its own object, with something in it.
TEST(RecordReaderTest, StrictTakesOnlyTheObjectWithItsOwnKeys) {
  const auto strict = [](std::string_view text) -> std::string {
    Reader r(text);
    std::string kind;
    bool on = false;
    // Both members are defaulted, so no missing-field error can arise and {} gets as far as the
    // check for at least one field.
    const Member members[] = {defaulted("kind", kind), defaulted("on", on)};
    if (auto s = read_record(r, RecordOptions{.name = "Pair", .strict = true}, members); !s)
      return s.error().message();
    // read_record stops behind the closing brace; finish is what would refuse further text.
    if (auto s = r.finish(); !s) return s.error().message();
    return kind + "|" + (on ? "on" : "off");
  };
  // Arrays are refused at column 0, before any byte is taken, but null is read whole and gives 4.
  // The nested unknown value is skipped before the error is raised, so its column, 37, is that of
  // the outer closing brace.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"kind": "k"})", "k|off"},
      {R"({"on": true, "kind": "k"})", "k|on"},
      {"[]", "invalid type: sequence, expected struct Pair at line 1 column 0"},
      {R"(["k", true])", "invalid type: sequence, expected struct Pair at line 1 column 0"},
      {"{}", "invalid length 0, expected struct Pair with at least one field at line 1 column 2"},
      {R"({"other": 1})", "unknown field `other`, expected `kind` or `on` at line 1 column 12"},
      {R"({"kind": "k", "other": {"deep": [1]}})",
       "unknown field `other`, expected `kind` or `on` at line 1 column 37"},
      {R"({"kind": "k", "kind": "j"})", "duplicate field `kind` at line 1 column 20"},
      {"null", "invalid type: null, expected struct Pair at line 1 column 4"},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(strict(text), expect) << text;
}

}  // namespace
}  // namespace vandrelle::json
