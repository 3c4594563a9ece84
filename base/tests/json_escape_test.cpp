#include "base/json_escape.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vandrelle::base {
namespace {

using namespace std::string_literals;

// One text, its three quoted forms: the JSON writers', the log lines' and the debug form's bytes.
struct Case {
  std::string text;
  std::string json, log, debug;
};

TEST(JsonEscapeTest, EachStyleEscapesItsOwnSetOfBytes) {
  const Case cases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")", R"("plain text")"},
      {R"(say "hi" \ there)", R"("say \"hi\" \\ there")", R"("say \"hi\" \\ there")",
       R"("say \"hi\" \\ there")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")", R"("a\nb\rc\td")", R"("a\nb\rc\td")"},
      // Backspace and form feed: short in JSON, as they are in a log line, \u{..} in the debug form.
      {"\b\f", R"("\b\f")", "\"\b\f\"", R"("\u{8}\u{c}")"},
      {"\x01\x1f", R"("\u0001\u001f")", "\"\x01\x1f\"", R"("\u{1}\u{1f}")"},
      {"nul\0end"s, R"("nul\u0000end")", "\"nul\0end\""s, R"("nul\0end")"},
      // DEL and the C1 control U+0085 are no JSON specials.
      {"\x7f", "\"\x7f\"", "\"\x7f\"", R"("\u{7f}")"},
      {"\xc2\x85", "\"\xc2\x85\"", "\"\xc2\x85\"", R"("\u{85}")"},
      // Valid UTF-8 passes in every style; bytes that are not UTF-8 pass too, but in the debug form.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", "\"\xff\"", "\"\xff\"", R"("\xff")"},
      {"cut \xe2\x82", "\"cut \xe2\x82\"", "\"cut \xe2\x82\"", R"("cut \xe2\x82")"},
      {"\xed\xa0\x80", "\"\xed\xa0\x80\"", "\"\xed\xa0\x80\"", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xc0\xaf", "\"\xc0\xaf\"", "\"\xc0\xaf\"", R"("\xc0\xaf")"},                  // overlong '/'
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted_text(c.text), c.json) << c.json;
    EXPECT_EQ(quoted_text(c.text, QuoteStyle::log), c.log) << c.log;
    EXPECT_EQ(quoted_text(c.text, QuoteStyle::debug), c.debug) << c.debug;
    std::string appended = "x";
    append_quoted(appended, c.text);
    EXPECT_EQ(appended, "x" + c.json);
  }
}

TEST(JsonEscapeTest, TheWordScanFindsASpecialByteAtEveryPlace) {
  // The scan reads eight bytes at a time: a special byte in any lane of a word, or in the tail,
  // must be found, and bytes at or above 0x80 never are.
  for (const char special : {'"', '\\', '\x00', '\x1f', '\n'}) {
    for (std::size_t at = 0; at < 21; ++at) {
      std::string text(21, 'a');
      text[at] = special;
      if (at + 1 < text.size()) text[at + 1] = '\x80';
      EXPECT_EQ(first_json_special(text), at) << int(special) << " at " << at;
      EXPECT_EQ(first_json_special(text, at + 1), text.size());
    }
  }
  EXPECT_EQ(first_json_special(std::string(40, '\xff')), 40u);
  EXPECT_EQ(first_json_special(" !#[]~\x7f"), 7u);
}

}  // namespace
}  // namespace vandrelle::base
