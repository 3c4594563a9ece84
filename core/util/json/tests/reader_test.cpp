/*
 * Pins down the reader's observable behaviour: exact error texts and positions, number ranges,
 * escape decoding, the nesting limit and variants. Most tests push a literal text through parse
 * and outcome and compare the resulting string, so a changed word or a column off by one fails.
 * Probe, read through read_record, stands in for a real record, while the nesting and variant
 * tests drive a Reader directly. The last part of the suite runs damaged documents through the
 * same path and asks only for an orderly result.
 */
#include "core/util/json/reader.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/json/record_reader.hpp"

namespace vandrelle::json {
namespace {

// A small record with one field of each presence kind, used to see the reader's messages as a
// record reader reports them.
struct Probe {
  std::uint16_t port = 0;
  std::string name;
  // Optional by key only: an object may leave it out, but a positional array must carry a value or
  // null here to get as far as list.
  std::optional<bool> flag;
  std::vector<std::int64_t> list;
};

// The order of this list is the positional order and also decides which missing field is named
// first. For {"name": "x"} that is port, although name was given.
Status read_json(Reader& r, Probe& out) {
  return read_record(r, "Probe",
                     {required("port", out.port), required("name", out.name), optional("flag", out.flag),
                      defaulted("list", out.list)});
}

// The full message of reading `text` as a whole document of type T, or "ok".
template <class T>
std::string outcome(std::string_view text) {
  // The value itself is dropped, so "ok" says only that the text was accepted. Tests that care
  // about the result call parse themselves.
  auto v = parse<T>(text);
  return v ? "ok" : v.error().message();
}

// Columns count the bytes taken on the current line. A scalar of the wrong type is taken whole, so
// 1.0 in {"port": 1.0} reports column 12, its last byte. An array of the wrong type is refused
// before its bracket is taken, so {"port": [1]} reports column 9, the space before it.
TEST(ReaderTest, ErrorTextsWithPositions) {
  struct Case {
    const char* what;
    std::string text;
    std::string expect;
  };
  // Syntax errors point at the offending byte: in {"a" 1} the 1 found instead of a colon is byte
  // 6. At the end of the text the column is the number of bytes on the last line, hence 9 for the
  // unclosed object and 0 for the empty text. The two duplicate cases differ by the white space
  // after the key, which is taken before the position is set: 18 without it, 20 with two blanks.
  const std::vector<Case> probe_cases = {
      {"empty object", "{}", "missing field `port` at line 1 column 2"},
      {"first missing in field order", R"({"name": "x"})", "missing field `port` at line 1 column 13"},
      {"fraction for integer", R"({"port": 1.0})",
       "invalid type: floating point `1.0`, expected u16 at line 1 column 12"},
      {"negative for unsigned", R"({"port": -1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {"beyond width", R"({"port": 65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {"minus zero is a float", R"({"port": -0})",
       "invalid type: floating point `-0.0`, expected u16 at line 1 column 11"},
      {"exponent form", R"({"port": 1e2})",
       "invalid type: floating point `100.0`, expected u16 at line 1 column 12"},
      {"string for integer", R"({"port": "80"})",
       "invalid type: string \"80\", expected u16 at line 1 column 13"},
      {"null for required", R"({"port": null})", "invalid type: null, expected u16 at line 1 column 13"},
      {"array for integer", R"({"port": [1]})", "invalid type: sequence, expected u16 at line 1 column 9"},
      {"duplicate before its value", R"({"port": 1, "port": x})",
       "duplicate field `port` at line 1 column 18"},
      {"duplicate after white space", "{\"port\": 1, \"port\"  : 2}",
       "duplicate field `port` at line 1 column 20"},
      {"short positional form", "[1]",
       "invalid length 1, expected struct Probe with 4 elements at line 1 column 3"},
      {"positional too long", R"([1, "x", null, [], 5])", "trailing characters at line 1 column 20"},
      {"positional trailing comma", R"([1, "x", null, [],])", "trailing comma at line 1 column 19"},
      {"scalar for record", "5", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
      {"text after record", R"({"port": 1, "name": "x"} x)", "trailing characters at line 1 column 26"},
      {"unknown member still validated", R"({"port":1,"name":"x","zz":[1,}])",
       "expected value at line 1 column 30"},
      {"multi-line position", "{\n  \"port\": true\n}",
       "invalid type: boolean `true`, expected u16 at line 2 column 14"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"missing comma in object", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"object trailing comma", R"({"port":1,})", "trailing comma at line 1 column 11"},
      {"unclosed object", R"({"port":1)", "EOF while parsing an object at line 1 column 9"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"bad literal", R"({"flag": nul})", "expected ident at line 1 column 13"},
      {"null for optional is none", R"({"port": 1, "name": "", "flag": null})", "ok"},
      {"unknown keys of any type", R"({"Port": "x", "port": 1, "name": "", "z": {"a": [null, 1e999]}})",
       "ok"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists all failing
  // rows. The label and the text tell the rows apart.
  for (const auto& c : probe_cases) {
    EXPECT_EQ(outcome<Probe>(c.text), c.expect) << c.what << ": " << c.text;
  }

  const std::vector<Case> value_cases = {
      {"unterminated string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"invalid escape", R"("\x")", "invalid escape at line 1 column 3"},
      {"bad hex digit", R"("\u12g4")", "invalid escape at line 1 column 7"},
      {"short hex escape", R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"lone trailing surrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate alone", R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then letter", R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"two leading surrogates", R"("\ud800\ud800")",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"surrogate pair", R"("\ud83d\ude00")", "ok"},
      {"invalid UTF-8", "\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"dot without digits", "1.", "EOF while parsing a value at line 1 column 2"},
      {"dot then letter", "1.x", "invalid number at line 1 column 3"},
      {"exponent without digits", "1e+", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : value_cases) {
    // The first byte selects the target type: a quoted text is read as a string, the rest as
    // double. A new row for another kind of value would need its own branch, or it would be read
    // as a number.
    if (c.text.starts_with("\"")) {
      EXPECT_EQ(outcome<std::string>(c.text), c.expect) << c.what;
    }
    if (!c.text.starts_with("\"")) {
      EXPECT_EQ(outcome<double>(c.text), c.expect) << c.what;
    }
  }
}

// Runs each text through four integer types, since the same number can be fine for one and out of
// range for another. An integer that does not fit is an invalid value; a float or boolean is an
// invalid type.
TEST(ReaderTest, IntegerWidthsAndFloats) {
  struct Case {
    std::string text;
    std::string as_u8, as_i8, as_u64, as_i64;
  };
  // The rows sit on the borders of the types. 255 is the largest u8 and too big for i8, whose
  // limit is 127; -128 is the smallest i8. 18446744073709551615 is the largest u64, and one more
  // no longer fits any 64-bit integer, so it is taken as a float and the error changes from
  // invalid value to invalid type, with the number printed in its shortest float form.
  const std::vector<Case> cases = {
      {"255", "ok", "invalid value: integer `255`, expected i8 at line 1 column 3", "ok", "ok"},
      {"-128", "invalid value: integer `-128`, expected u8 at line 1 column 4", "ok",
       "invalid value: integer `-128`, expected u64 at line 1 column 4", "ok"},
      {"18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected u8 at line 1 column 20",
       "invalid value: integer `18446744073709551615`, expected i8 at line 1 column 20", "ok",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 20"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u8 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected i8 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 20"},
      {"-9223372036854775808",
       "invalid value: integer `-9223372036854775808`, expected u8 at line 1 column 20",
       "invalid value: integer `-9223372036854775808`, expected i8 at line 1 column 20",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20", "ok"},
      {"1.5", "invalid type: floating point `1.5`, expected u8 at line 1 column 3",
       "invalid type: floating point `1.5`, expected i8 at line 1 column 3",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 3",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected u8 at line 1 column 4",
       "invalid type: boolean `true`, expected i8 at line 1 column 4",
       "invalid type: boolean `true`, expected u64 at line 1 column 4",
       "invalid type: boolean `true`, expected i64 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<std::uint8_t>(c.text), c.as_u8) << c.text;
    EXPECT_EQ(outcome<std::int8_t>(c.text), c.as_i8) << c.text;
    EXPECT_EQ(outcome<std::uint64_t>(c.text), c.as_u64) << c.text;
    EXPECT_EQ(outcome<std::int64_t>(c.text), c.as_i64) << c.text;
  }
  // The extremes are compared as values too, because "ok" alone would not show a wrapped or
  // rounded result.
  EXPECT_EQ(parse<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(parse<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(parse<double>("0.1").value(), 0.1);
  EXPECT_EQ(parse<double>("-12").value(), -12.0);
  // Too small and too large are treated differently: 1e-400 rounds to zero and is accepted, while
  // -1e400 has no finite double and fails at column 6, the end of the number.
  EXPECT_EQ(parse<double>("1e-400").value(), 0.0);
  EXPECT_EQ(outcome<double>("-1e400"), "number out of range at line 1 column 6");
  // A skipped number is never converted, so its range does not matter.
  EXPECT_EQ(outcome<Probe>(R"({"port":1,"name":"","x":1e400})"), "ok");
}

TEST(ReaderTest, StringsDecodeEscapes) {
  EXPECT_EQ(parse<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00")").value(),
            "a\"\\/\b\f\n\r\t\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(parse<std::string>("\"\xE4\xB8\xAD raw\"").value(), "\xE4\xB8\xAD raw");
  // Keys are compared after unescaping.
  auto p = parse<Probe>(R"({"p\u006frt": 7, "name": "n"})");
  // Must stop the test on failure, since p is dereferenced next. Success already shows that the
  // escaped key matched, as port is required.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->port, 7);
}

TEST(ReaderTest, NestingLimit) {
  // Builds depth opening brackets followed by as many closing ones, so the innermost array is
  // empty and the text is well-formed at every depth.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Read as a kept value, the depth counts from the document's top.
  auto read_raw_doc = [](const std::string& text) {
    Reader r(text);
    auto v = r.read_raw();
    return v ? std::string("ok") : v.error().message();
  };
  EXPECT_EQ(read_raw_doc(nested(127)), "ok");
  // The limit strikes on the opening bracket that goes too deep: the 128th one is byte 128, and
  // nothing after it is read.
  EXPECT_EQ(read_raw_doc(nested(128)), "recursion limit exceeded at line 1 column 128");
  // The record's own object counts as one level.
  const std::string deep_member = R"({"port":1,"name":"","list":)" + nested(127) + "}";
  // The list holds integers, so its first element, the second bracket in the row, is refused by
  // type. Only the 27 bytes up to the colon and the first bracket have been taken, which gives
  // column 28.
  EXPECT_EQ(outcome<Probe>(deep_member), "invalid type: sequence, expected i64 at line 1 column 28");
  // Skipping an unknown member walks it without recursion, so its depth is not limited.
  EXPECT_EQ(outcome<Probe>(R"({"port":1,"name":"","skip":)" + nested(5000) + "}"), "ok");
}

// Every prefix of a document and every single-byte corruption of it must give an error value or a
// record, never a crash or a hang; every strict prefix of a complete record is an error.
TEST(ReaderTest, TruncationsAndCorruptionsNeverCrash) {
  // Mixes escapes, a surrogate pair, a line break, the largest i64, a float and an unknown nested
  // member, so cuts and replacements land in many different states of the reader.
  const std::string doc =
      "{\"port\": 8080, \"name\": \"a\\u00e9\\ud83d\\ude00\\\"b\", \"flag\": true,\n"
      " \"list\": [-1, 0, 9223372036854775807], \"x\": {\"y\": [1.5e3, null, false, \"s\"]}}";
  // Guards the loops below: if the intact document were refused, the failing prefixes would prove
  // nothing.
  ASSERT_EQ(outcome<Probe>(doc), "ok");
  // The outer brace closes on the very last byte, so every shorter prefix, the empty one included,
  // leaves the record unfinished and has to fail.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto v = parse<Probe>(std::string_view(doc).substr(0, n));
    ASSERT_FALSE(v) << "prefix of " << n << " bytes";
    EXPECT_GE(v.error().line(), 1u);
  }
  // A fixed seed makes each run try the same replacements, and mt19937 yields the same sequence on
  // every platform, so a reported seed and offset can be replayed.
  const std::uint32_t seed = 20261217;
  std::mt19937 rng(seed);
  // Bytes that mean something to the grammar, plus a control character and 0xC3, a UTF-8 lead byte
  // that is invalid without a continuation byte.
  const std::string alphabet = "{}[]\",:\\0123456789-+.eEtfnu \n\x01\xC3";
  for (std::size_t i = 0; i < doc.size(); ++i) {
    for (int k = 0; k < 4; ++k) {
      std::string bad = doc;
      bad[i] = alphabet[rng() % alphabet.size()];
      auto v = parse<Probe>(bad);
      // Success is allowed: the replacement may equal the old byte, or change a digit or a letter
      // of the name into another valid one. Only a failure without a text counts as wrong.
      if (!v) {
        EXPECT_FALSE(v.error().text().empty()) << "seed " << seed << " at " << i;
      }
    }
  }
}

// A variant is written as its bare name or as an object with that name as its single key and null
// as the value. The result is the index of the name in the list given, so the order of the names
// matters.
TEST(ReaderTest, VariantsInBothForms) {
  static constexpr std::string_view kNames[] = {"match", "literal"};
  // The names have static storage, so the lambdas use them without a capture.
  auto text_outcome = [](std::string_view text) {
    Reader r(text);
    auto v = r.read_variant(kNames);
    return v ? std::to_string(*v) : v.error().message();
  };
  EXPECT_EQ(text_outcome(R"("literal")"), "1");
  EXPECT_EQ(text_outcome(R"({"match": null})"), "0");
  EXPECT_EQ(text_outcome(R"("Match")"),
            "unknown variant `Match`, expected `match` or `literal` at line 1 column 7");
  EXPECT_EQ(text_outcome("null"), "expected value at line 1 column 1");
  EXPECT_EQ(text_outcome("{}"), "expected value at line 1 column 2");
  // The object form ends after one member. The first null ends at byte 14, and the comma after it
  // is where a closing brace was due.
  EXPECT_EQ(text_outcome(R"({"match": null, "literal": null})"), "expected value at line 1 column 14");
  EXPECT_EQ(text_outcome(R"({"match": 1})"), "invalid type: integer `1`, expected unit at line 1 column 11");

  // The same variants read from a kept value. Its errors carry no position, and an object of the
  // wrong size is described as a whole instead of by the byte where reading stopped.
  auto kept_outcome = [](std::string_view text) {
    Reader outer(text);
    auto raw = outer.read_raw();
    if (!raw) return raw.error().message();
    Reader r = raw->reader();
    auto v = r.read_variant(kNames);
    return v ? std::to_string(*v) : v.error().message();
  };
  EXPECT_EQ(kept_outcome(R"({"literal": null})"), "1");
  EXPECT_EQ(kept_outcome("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(kept_outcome(R"({"match": null, "literal": null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(kept_outcome("5"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(kept_outcome(R"({"match": true})"), "invalid type: boolean `true`, expected unit");

  // With four names the message switches from "a or b" to "one of" and a list.
  static constexpr std::string_view kPlatforms[] = {"windows", "macos", "linux", "unknown"};
  Reader r(R"("bsd")");
  EXPECT_EQ(
      r.read_variant(kPlatforms).error().message(),
      "unknown variant `bsd`, expected one of `windows`, `macos`, `linux`, `unknown` at line 1 column 5");
}

}  // namespace
}  // namespace vandrelle::json
