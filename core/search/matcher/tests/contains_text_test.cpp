#include "core/search/matcher/contains_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vandrelle::search::matcher {
namespace {

TEST(ContainsTextTest, Table) {
  struct Case {
    std::string text;
    std::string pattern;
    bool exact;
    bool folded;
  };
  const Case cases[] = {
      {"", "", true, true},
      {"abc", "", true, true},
      {"", "a", false, false},
      {"ab", "abc", false, false},
      {"Readme.TXT", "txt", false, true},
      {"a.b", ".", true, true},
      {"ab", ".", false, false},
      {"xAy", "a", false, true},
      {std::string(70, 'x') + "Q", "q", false, true},  // the 64-byte block path
      {"\xE2\x84\xAA", "k", false, false},             // Kelvin sign: one-byte patterns fold ASCII only
      {"\xE2\x84\xAA"
       "a",
       "ka", false, true},  // Unicode folding lowers the Kelvin sign to k
      {"x\xC3\x84"
       "By",
       "\xC3\xA4"
       "b",
       false, true},                                                  // äb in xÄBy
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xA3", true, false},  // ΟΔΟΣ: final sigma lowers to ς
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\xA3", true, true},
      {"report-2024.PDF", "2024.pdf", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contains_text(c.text, c.pattern, /*case_sensitive=*/true), c.exact)
        << c.text << " / " << c.pattern;
    EXPECT_EQ(contains_text(c.text, c.pattern, /*case_sensitive=*/false), c.folded)
        << c.text << " / " << c.pattern;
  }
}

}  // namespace
}  // namespace vandrelle::search::matcher
