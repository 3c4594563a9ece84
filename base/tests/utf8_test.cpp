#include "base/utf8.hpp"

#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "base/text_case.hpp"

namespace vandrelle::base {
namespace {

TEST(Utf8Test, EncodesScalarValuesAndRefusesTheRest) {
  struct Case {
    char32_t code_point;
    std::string_view bytes;  // empty: refused
  };
  const Case cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, ""},
      {0xDFFF, ""},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.code_point));
    std::string out = "x";
    EXPECT_EQ(append_utf8(out, c.code_point), !c.bytes.empty());
    EXPECT_EQ(out, "x" + std::string(c.bytes));
    if (!c.bytes.empty()) {
      EXPECT_TRUE(is_valid_utf8(c.bytes));
      EXPECT_EQ(utf8_sequence_length(static_cast<unsigned char>(c.bytes[0])), c.bytes.size());
    }
  }
}

TEST(Utf8Test, ValidationTable) {
  struct Case {
    const char* what;
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "plain text", true},
      {"two-byte", "caf\xC3\xA9", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"nul inside", std::string_view("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead 0xF5", "\xF5\x80\x80\x80", false},
      {"cut short", "\xE2\x82", false},
      {"bad continuation", "\xE2\x28\xA1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
    // A text that is one sequence is valid exactly when that sequence has its full length.
    if (!c.bytes.empty() && utf8_sequence_length(static_cast<unsigned char>(c.bytes[0])) == c.bytes.size()) {
      EXPECT_EQ(valid_utf8_sequence_length(c.bytes, 0), c.valid ? c.bytes.size() : 0u) << c.what;
    }
  }
  // Mid-text: the step a lossy conversion takes at each position.
  EXPECT_EQ(valid_utf8_sequence_length("a\xC3\xA9"
                                       "b",
                                       1),
            2u);
  EXPECT_EQ(valid_utf8_sequence_length("a\xC3\xA9"
                                       "b",
                                       2),
            0u);
  EXPECT_EQ(valid_utf8_sequence_length("a\xE2\x82", 1), 0u);
}

// Every position of the first high byte, on both sides of the eight-byte steps.
TEST(Utf8Test, FirstNonAsciiAtEveryOffset) {
  for (std::size_t size = 0; size < 20; ++size) {
    const std::string ascii(size, 'a');
    EXPECT_EQ(first_non_ascii(ascii), size);
    EXPECT_TRUE(is_ascii(ascii));
    for (std::size_t at = 0; at < size; ++at) {
      std::string text = ascii;
      text[at] = '\xC3';
      EXPECT_EQ(first_non_ascii(text), at) << size << " " << at;
      EXPECT_FALSE(is_ascii(text));
    }
  }
}

// Encoding every scalar value of a seeded sample and validating the result agree.
TEST(Utf8Test, RandomScalarsRoundTheValidator) {
  const unsigned seed = 20231;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::uint32_t> pick(0, 0x10FFFF);
  for (int i = 0; i < 20000; ++i) {
    const char32_t cp = pick(rng);
    std::string out;
    const bool encoded = append_utf8(out, cp);
    EXPECT_EQ(encoded, cp < 0xD800 || cp > 0xDFFF)
        << "seed " << seed << " cp " << static_cast<std::uint32_t>(cp);
    if (encoded) {
      EXPECT_TRUE(is_valid_utf8(out)) << "seed " << seed;
      EXPECT_EQ(utf8_sequence_length(static_cast<unsigned char>(out[0])), out.size());
    }
  }
}

// The two letter cases are different jobs: protocol words change only in their ASCII letters;
// text people read folds by Unicode, the same under every language setting.
TEST(TextCaseTest, AsciiAndUnicodeLowerCaseKeepTheirOwnJobs) {
  struct Case {
    std::string_view text, ascii, unicode;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", "content-type"},
      {"ÄRGER.TXT", "Ärger.txt", "ärger.txt"},
      {"ΟΔΟΣ", "ΟΔΟΣ", "οδος"},             // final sigma by its context
      {"IİI", "iİi", "ii̇i"},                // the root locale's mapping, not Turkish
      {"A\xff", "a\xff", "a\xef\xbf\xbd"},  // a byte that is not UTF-8
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ascii_lower(c.text), c.ascii);
    EXPECT_EQ(unicode_lower(c.text), c.unicode);
  }
  EXPECT_TRUE(ascii_iequals("X-Vandrelle-Instance-Id", "x-vandrelle-instance-id"));
  EXPECT_FALSE(ascii_iequals("Ä", "ä"));
  EXPECT_FALSE(ascii_iequals("abc", "ab"));
  EXPECT_TRUE(ascii_icontains("https://Example.ORG/x", "example.org"));
  EXPECT_FALSE(ascii_icontains("https://example.net/", "example.org"));
}

}  // namespace
}  // namespace vandrelle::base
