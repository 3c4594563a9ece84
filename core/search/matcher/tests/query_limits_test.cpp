#include "core/search/matcher/query_limits.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vandrelle::search::matcher {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(QueryLimitsTest, ExpandedPositionsUnrollCountedRepetition) {
  struct Case {
    const char* pattern;
    std::size_t positions;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {".*x+y?", 3},  // unbounded quantifiers multiply nothing
      {"a{3}", 3},
      {"a{2,5}b", 6},  // the larger bound
      {"a{4,}", 4},
      {"(ab){10}", 20},
      {"(?:.{99}){99}", 9900},  // ":" reads as one more position: an upper estimate
      {"((a{2}){3}){4}", 24},
      {"(a|bc){2}", 6},   // branches summed
      {"[a-z]{50}", 50},  // a class is one position
      {"[]{}]{5}", 5},    // ']' first in a class is a member, braces inside are literal
      {"[^]x]{3}", 3},
      {"[[:alpha:]]{7}", 7},
      {"\\{5}", 3},       // an escaped brace starts no count: three literals
      {"\\x{41}{3}", 3},  // the braces of \x{..} are its argument, not a count
      {"a{x}", 4},        // not a count: literal braces
      {"a{,3}", 3},
      {"{3}", 3},       // a count with nothing before it: the braces are literal
      {"(a))){9}", 4},  // unbalanced ')': the library refuses it; no atom to count
  };
  for (const Case& c : cases) EXPECT_EQ(regex_expanded_positions(c.pattern), c.positions) << c.pattern;
  // Saturation instead of overflow.
  EXPECT_GT(regex_expanded_positions("(((.{99999}){99999}){99999}){99999}"), kMaxRegexPositions);
}

TEST(QueryLimitsTest, BoundsAreCheckedOnQueryThenPathFilter) {
  struct Case {
    const char* label;
    SearchQuery query;
    std::optional<std::string> error;
  };
  const auto wildcard = [](std::string text) {
    SearchQuery q;
    q.text = std::move(text);
    return q;
  };
  const auto regex = [](std::string text) {
    SearchQuery q;
    q.mode = QueryMode::regex;
    q.text = std::move(text);
    return q;
  };
  const auto with_path = [](SearchQuery q, std::string path, PathSyntax syntax) {
    q.path = std::move(path);
    q.path_syntax = syntax;
    return q;
  };
  const Case cases[] = {
      {"plain word", wildcard("report"), std::nullopt},
      {"at the byte limit", wildcard(std::string(1024, 'a')), std::nullopt},
      {"past the byte limit", wildcard(std::string(1025, 'a')), "Pattern too long: 1025 bytes, at most 1024"},
      {"10 KB of wildcards", wildcard(repeat("*?", 5000)), "Pattern too long: 10000 bytes, at most 1024"},
      {"64 wildcards", wildcard(repeat("*?", 32)), std::nullopt},
      {"65 wildcards", wildcard(repeat("*?", 32) + "*"), "Pattern has too many wildcards: 65, at most 64"},
      {"wildcards counted over every term", wildcard(repeat("*a?<or>", 33)),
       "Pattern has too many wildcards: 66, at most 64"},
      {"regex stars are not wildcards", regex(repeat(".*", 100)), std::nullopt},
      {"regex at the position limit", regex(".{1024}"), std::nullopt},
      {"nested counts", regex("(?:.{99}){99}"), "Pattern repeats too much: 9900 positions, at most 1024"},
      {"counts in wildcard mode are text", wildcard("(?:.{99}){99}"), std::nullopt},
      {"path filter of a whole path",
       with_path(wildcard("a"), "/" + std::string(4095, 'p'), PathSyntax::wildcard), std::nullopt},
      {"path filter too long", with_path(wildcard("a"), std::string(4097, 'p'), PathSyntax::wildcard),
       "Pattern too long: 4097 bytes, at most 4096"},
      {"path filter wildcards", with_path(wildcard("a"), repeat("?", 65), PathSyntax::other),
       "Pattern has too many wildcards: 65, at most 64"},
      {"path filter regex", with_path(wildcard("a"), "(.{40}){40}", PathSyntax::regex),
       "Pattern repeats too much: 1600 positions, at most 1024"},
      {"query first",
       with_path(wildcard(std::string(2000, 'q')), std::string(5000, 'p'), PathSyntax::wildcard),
       "Pattern too long: 2000 bytes, at most 1024"},
  };
  for (const Case& c : cases) {
    const auto refused = check_query_limits(c.query);
    ASSERT_EQ(refused.has_value(), c.error.has_value()) << c.label;
    if (refused) {
      EXPECT_EQ(refused->message(), *c.error) << c.label;
      EXPECT_TRUE(refused->is_cost_refusal()) << c.label;
    }
  }
  EXPECT_FALSE(Error::unsupported_mode().is_cost_refusal());
}

TEST(QueryLimitsTest, BudgetIsSpentForEveryPieceOnceTheDeadlinePasses) {
  ScanBudget roomy(std::chrono::hours(1));
  EXPECT_FALSE(roomy.spent());
  EXPECT_FALSE(roomy.was_spent());
  ScanBudget none(std::chrono::milliseconds(0));
  EXPECT_FALSE(none.was_spent());  // nobody looked at the clock yet
  EXPECT_TRUE(none.spent());
  EXPECT_TRUE(none.was_spent());
  EXPECT_EQ(Error::over_budget(none.limit().count()).message(), "Search took longer than its budget of 0 ms");
}

}  // namespace
}  // namespace vandrelle::search::matcher
