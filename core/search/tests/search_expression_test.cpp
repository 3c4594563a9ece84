/*
 * Runs normalize_search_expression over a table of texts and compares either the normalised form
 * or the whole error message. The rows cover the simple rewrite, blank input, advanced text, the
 * operator checks and verbatim mode. A second test ties three of the failures to their error
 * codes.
 */
#include "core/search/search_expression.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vandrelle::search {
namespace {

TEST(SearchExpressionTest, NormalisesOrRefuses) {
  // `expect` serves both outcomes and `fails` says which one is meant; its default lets the rows
  // that succeed leave it out.
  struct Case {
    std::string text;
    std::string syntax;
    bool verbatim;
    std::string expect;  // the normalised text, or the error message when `fails`
    bool fails = false;
  };
  // Error offsets are counted in the rewritten text. "(a)b" has 6 bytes of opening group, 1 of
  // condition and 7 of closing group before the "b", hence byte 14.
  const std::vector<Case> cases = {
      // simple rewrites
      {"report 2024", "simple", false, "report<and>2024"},
      {"a|b", "simple", false, "a<or>b"},
      {"!tmp", "simple", false, "<not>tmp"},
      {"(a|b) c", "simple", false, "<left>a<or>b<right><and>c"},
      {"a&b", "simple", false, "a<and>b"},
      {"  a   b  ", "simple", false, "a<and>b"},
      {"a\t\n b", "simple", false, "a<and>b"},
      {"a\u3000b", "simple", false, "a<and>b"},   // ideographic space separates
      {"a\u0085b", "simple", false, "a\u0085b"},  // NEL is not white space here
      {"\"#$%'", "simple", false, "\"#$%'"},
      {"r\xC3\xA9sum\xC3\xA9 x", "simple", false, "r\xC3\xA9sum\xC3\xA9<and>x"},
      // empty and blank give "" without a check
      {"", "simple", false, ""},
      {"  \u3000\uFEFF ", "simple", false, ""},
      {"", "advanced", false, ""},
      // advanced text is checked but not trimmed
      {" a<and>b", "advanced", false, " a<and>b"},
      {"<not><left>a<or>b<right>", "advanced", false, "<not><left>a<or>b<right>"},
      {"a<and> <or>b", "advanced", false, "Invalid condition at byte 6", true},
      {"a<and>", "advanced", false, "Incomplete expression", true},
      // the checks, with offsets in the token form
      {"a & b", "simple", false, "Missing operand at byte 6", true},
      {"a!b", "simple", false, "Unexpected NOT at byte 1", true},
      {"a(b)", "simple", false, "Missing operator at byte 1", true},
      {"(a", "simple", false, "Incomplete expression", true},
      {"a)", "simple", false, "Unexpected closing group at byte 1", true},
      {"()", "simple", false, "Unexpected closing group at byte 6", true},
      {"(a)b", "simple", false, "Invalid condition at byte 14", true},
      {"|a", "simple", false, "Missing operand at byte 0", true},
      {"a|", "simple", false, "Incomplete expression", true},
      {"!", "simple", false, "Incomplete expression", true},
      {"(a))", "simple", false, "Unexpected closing group at byte 14", true},
      // verbatim skips every check but the syntax name
      {"(((", "simple", true, "((("},
      {"  a b ", "advanced", true, "  a b "},
      {"(((", "regex", true, "Unknown expression syntax: regex", true},
      {"a", "Simple", false, "Unknown expression syntax: Simple", true},
      {"a", "", false, "Unknown expression syntax: ", true},
  };
  for (const auto& c : cases) {
    // Names the row in each failure printed during this pass of the loop.
    SCOPED_TRACE("text=[" + c.text + "] syntax=" + c.syntax);
    const auto got = normalize_search_expression(c.text, c.syntax, c.verbatim);
    if (c.fails) {
      // ASSERT leaves the test when a value came back, since error() may not be called then. The
      // streamed *got is evaluated only in that failing case, where a value exists.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.expect);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.expect);
    }
  }
}

TEST(SearchExpressionTest, ErrorCodesMatchMessages) {
  // error() is called without a look at has_value(), so inputs in this test must be ones that
  // fail.
  EXPECT_EQ(normalize_search_expression("a!b", "simple", false).error().code(), Error::Code::kUnexpectedNot);
  EXPECT_EQ(normalize_search_expression("x", "y", false).error().code(), Error::Code::kUnknownSyntax);
  EXPECT_EQ(normalize_search_expression("(a", "simple", false).error().code(), Error::Code::kIncomplete);
}

}  // namespace
}  // namespace vandrelle::search
