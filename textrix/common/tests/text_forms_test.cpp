// Byte counts, date-time text, JSON paths and debug quoting.
#include <string>

#include <gtest/gtest.h>

#include "textrix/common/byte_count.hpp"
#include "textrix/common/date_time.hpp"
#include "textrix/common/debug_text.hpp"
#include "textrix/common/json_path_writer.hpp"

namespace textrix {
namespace {

TEST(ByteCountTest, UnitsAndRounding) {
  struct Case {
    std::uint64_t n;
    const char* expect;
  };
  const Case cases[] = {
      {0, "0 B"},
      {123, "123 B"},
      {999, "999 B"},
      {1000, "1.00 KB"},
      {1536, "1.54 KB"},
      {999'999, "1000.00 KB"},
      {1'000'000, "1.00 MB"},
      {2'500'000'000, "2.50 GB"},
      {1'000'000'000'000, "1.00 TB"},
      {1'000'000'000'000'000, "1.00 PB"},
      {~0ULL, "18446.74 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_byte_count(c.n), c.expect) << c.n;
}

TEST(DateTimeTest, DebugText) {
  struct Case {
    std::int64_t nanos;
    const char* expect;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {1'614'834'367'250'000'000, "2021-03-04T05:06:07.25Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTime{c.nanos}.debug(), c.expect) << c.nanos;
}

TEST(DateTimeTest, OffsetConversionFitsOrClamps) {
  EXPECT_EQ(DateTime::try_from_unix(1, 5)->timestamp_nanos, 1'000'000'005);
  EXPECT_FALSE(DateTime::try_from_unix(10'000'000'000, 0).has_value());
  EXPECT_EQ(DateTime::from_unix_clamped(10'000'000'000, 0).timestamp_nanos, INT64_MAX);
  EXPECT_EQ(DateTime::from_unix_clamped(-10'000'000'000, 0).timestamp_nanos, INT64_MIN);
}

TEST(JsonPathWriterTest, ExpandDotsAndPop) {
  JsonPathWriter w;
  w.set_expand_dots(true);
  w.push("a.b");
  w.push("c");
  EXPECT_EQ(w.as_str(), std::string_view("a\x01"
                                         "b\x01"
                                         "c"));
  w.pop();
  EXPECT_EQ(w.as_str(), std::string_view("a\x01"
                                         "b"));
  w.pop();
  w.pop();  // popping an empty writer does nothing
  EXPECT_EQ(w.as_str(), "");

  JsonPathWriter plain;
  plain.push("a.b");
  plain.push("c");
  EXPECT_EQ(plain.as_str(), std::string_view("a.b\x01"
                                             "c"));
}

TEST(DebugTextTest, QuotesEscapesAndInvalidUtf8) {
  EXPECT_EQ(debug_quote("meta.json"), "\"meta.json\"");
  EXPECT_EQ(debug_quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(debug_quote(std::string_view("\x01", 1)), "\"\\u{1}\"");
  EXPECT_EQ(debug_quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(debug_quote("é"), "\"é\"");
  EXPECT_EQ(path_plain(std::filesystem::path("a\xffz")), "a\xEF\xBF\xBDz");
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));  // overlong NUL
  EXPECT_TRUE(is_valid_utf8("\xE4\xB8\xAD"));
  // Long ASCII runs are passed over 64 bytes at a time, then 8: a fault in or just after one, and
  // a character across the edge of such a run, are still judged byte by byte; a run of other
  // characters is judged sequence after sequence, each by the ranges of its first two bytes.
  const std::string run(13, 'a');
  const std::string block(32, 'a');
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {run + "\xE4\xB8\xAD" + run, true},
      {run.substr(0, 7) + "\xE4\xB8\xAD", true},
      {run + "\xFF", false},
      {run.substr(0, 8) + "\xE4\xB8" + run, false},
      {run + run + "\xED\xA0\x80", false},  // a surrogate after sixteen ASCII bytes
      {run + run.substr(0, 3) + "\xC3", false},
      {block + block + "\xE4\xB8\xAD" + block, true},
      {block.substr(0, 31) + "\xE4\xB8\xAD" + block, true},                // across the first run's edge
      {block.substr(0, 30) + "\xFF" + block + block, false},               // inside the first run
      {block + block.substr(0, 31) + "\xC0\x80" + block, false},           // overlong, across an edge
      {block + block + "\xE4\xB8", false},                                 // cut short after two runs
      {block + "\xED\xA0\x80" + block.substr(0, 29), false},               // a surrogate filling a run
      {block + block.substr(0, 30) + "\xE4\xB8\xAD" + block, true},        // across a 64-byte run's edge
      {block + block + block.substr(0, 7) + "\xFF", false},                // just after a run, then 7
      {run + "\xC3\xA9\xC3\xA8\xE4\xB8\xAD\xF0\x9F\x98\x80" + run, true},  // é, è, 中, 😀 in one run
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", true},  // range edges
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},                                  // U+10000, U+10FFFF
      {"\xC1\xBF", false},                                                         // overlong, two bytes
      {"\xE0\x9F\xBF", false},                                                     // overlong, three bytes
      {"\xF0\x8F\xBF\xBF", false},                                                 // overlong, four bytes
      {"\xF4\x90\x80\x80", false},                                                 // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE4\xB8\x41", false},          // an ASCII byte as a tail
      {"\xC3\xA9\x80", false},          // a tail without a lead
      {block + "\xF0\x9F\x98", false},  // four bytes cut to three
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << debug_quote(c.text);
}

}  // namespace
}  // namespace textrix
