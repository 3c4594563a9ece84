/*
 * Pins down the exact text that the writer and the document tree produce, and checks by reading
 * back that nothing is lost. Fixed tables and literals cover the layouts, while loops over
 * pseudo-random floats and strings send values out through the writer and in again through the
 * parser. The generators have fixed seeds, so a failing value comes up again on the next run.
 */
#include "core/util/json/writer.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/util/json/reader.hpp"
#include "core/util/json/tree.hpp"

namespace vandrelle::json {
namespace {

// The rows sit on both sides of each switch between plain decimals and exponent form: 1e15 is
// still written out in full and 1e16 is not, 1e-5 stays plain and 1e-7 does not.
TEST(WriterTest, FloatTexts) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {-12.25, "-12.25"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e17, "1.25e17"},
      {123456789012.5, "123456789012.5"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text);
  // These go through to_text because the null comes from Writer::number; format_f64 itself would
  // return "NaN" and "-inf".
  EXPECT_EQ(to_text(std::nan("")), "null");
  EXPECT_EQ(to_text(-INFINITY), "null");
}

TEST(WriterTest, ShortestFloatsReadBackExactly) {
  const std::uint32_t seed = 7;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    // Taking all 64 bits as a double reaches subnormals, both signs and the whole exponent range,
    // which a uniform range of values would hardly touch. Patterns that are NaN or infinite are
    // skipped, since they are written as null.
    const double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    const std::string text = to_text(v);
    auto back = parse<double>(text);
    ASSERT_TRUE(back) << "seed " << seed << ": " << text;
    // Comparing bits rather than values also catches a lost sign on zero, because -0.0 == 0.0 is
    // true.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(v))
        << "seed " << seed << ": " << text;
  }
}

TEST(WriterTest, StringEscapesRoundTrip) {
  // 0x1f is the last control character to be escaped; "/", 0x7f and the two bytes of U+00E9 must
  // pass through unchanged.
  EXPECT_EQ(quote("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9"),
            "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"");
  const std::uint32_t seed = 11;
  std::mt19937 rng(seed);
  // Each piece is a complete UTF-8 sequence, so any concatenation is valid UTF-8 too.
  const std::vector<std::string> pieces = {
      "a", "\"",   "\\", "\n",          "\x01", "\x1f", " ", "\xC3\xA9", "\xF0\x9F\x98\x80",
      "/", "\x7f", "\t", "\xE4\xB8\xAD"};
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    // The count runs from 0 to 11, so empty strings are tried as well.
    for (int k = rng() % 12; k > 0; --k) s += pieces[rng() % pieces.size()];
    ASSERT_EQ(parse<std::string>(quote(s)).value(), s) << "seed " << seed;
  }
}

TEST(WriterTest, LayoutsOfNestedValues) {
  // One sequence of calls serves both styles, so the two expected texts may differ only in white
  // space.
  auto write = [](Writer::Style style) {
    Writer w(style);
    w.begin_object();
    w.member("empty_list", std::vector<int>{});
    w.key("empty_object");
    w.begin_object();
    w.end_object();
    w.member("list", std::vector<std::optional<std::int64_t>>{1, std::nullopt, -3});
    w.key("nested");
    w.begin_array();
    w.begin_object();
    w.member("k", "v");
    w.end_object();
    w.end_array();
    w.member("max", UINT64_MAX);
    w.end_object();
    return std::move(w).take();
  };
  EXPECT_EQ(
      write(Writer::Style::kCompact),
      R"({"empty_list":[],"empty_object":{},"list":[1,null,-3],"nested":[{"k":"v"}],"max":18446744073709551615})");
  EXPECT_EQ(write(Writer::Style::kIndented),
            "{\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    null,\n"
            "    -3\n"
            "  ],\n"
            "  \"nested\": [\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ],\n"
            "  \"max\": 18446744073709551615\n"
            "}");
  // An empty list gets no line break between its brackets even when indented, because the closing
  // call breaks the line only after an entry.
  EXPECT_EQ(to_text(std::vector<int>{}, Writer::Style::kIndented), "[]");
}

TEST(TreeTest, KeysComeOutInByteOrderAndNumbersKeepTheirKind) {
  Reader r(R"({"b": 1, "a": {"z": -2, "Z": 1.5}, "_": [true, null, "s"], "b": 18446744073709551615})");
  auto tree = read_tree(r);
  ASSERT_TRUE(tree);
  // Later duplicate wins; upper case sorts before lower case and "_" between them.
  EXPECT_EQ(tree_to_text(*tree), R"({"_":[true,null,"s"],"a":{"Z":1.5,"z":-2},"b":18446744073709551615})");
  Reader bad("[1, 2");
  // The input holds five characters, so the reported column is that of the last one, the "2".
  EXPECT_EQ(read_tree(bad).error().message(), "EOF while parsing a list at line 1 column 5");
}

}  // namespace
}  // namespace vandrelle::json
