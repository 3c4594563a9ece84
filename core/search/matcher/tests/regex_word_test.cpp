// The word read from a regular expression must be held by every match: any form the reading does
// not follow gives no word, and a literal under a quantifier, inside a group or beside an
// alternation is never taken.
#include "core/search/matcher/regex_word.hpp"

#include <gtest/gtest.h>

namespace vandrelle::search::matcher {
namespace {

TEST(RegexRequiredWord, TakesOnlyWhatEveryMatchHolds) {
  const struct {
    const char* pattern;
    const char* word;
  } cases[] = {
      {"rep.*t\\.pdf$", "t.pdf"},
      {"report", "report"},
      {"^budget_final", "budget_final"},
      {"abc?def", "def"},  // the quantified c goes, and with it the run it ended
      {"abcd*ef", "abc"},
      {"ab+cd", "cd"},
      {"xyz{2}ab", "xy"},
      {"xyz{1,3}ab", "xy"},
      {"xyz{,3}ab", "xy"},
      {"a{b", "a{b"},               // a brace that opens no count is a character
      {"(ab|cd)report", "report"},  // groups are skipped whole, alternatives inside them too
      {"(?:long)x", "x"},
      {"[/(|)]report", "report"},  // a class holds no structure
      {"[]x]report", "report"},
      {"\\d+report\\b", "report"},
      {"a\\.b\\-c", "a.b-c"},
      {"dir/name", "name"},  // never across a separator
      {"dir\\/name", "name"},
      {"caf\xC3\xA9 noir", " noir"},  // non-ASCII characters end a run
      // Nothing every match must hold, or a form the reading does not follow.
      {"report|budget", ""},
      {"(?i)report", ""},
      {"(*UTF)report", ""},
      {"(?=x)report", ""},
      {"\\Qa|b\\Ereport", ""},
      {"\\x72eport", ""},
      {"(a)\\1report", ""},
      {"[[:alpha:]]report", ""},
      {"report)", ""},
      {"(report", ""},
      {"report\\", ""},
      {"a*", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(regex_required_word(c.pattern), c.word) << c.pattern;
}

}  // namespace
}  // namespace vandrelle::search::matcher
