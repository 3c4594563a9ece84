#include "core/search/matcher/expression.hpp"

#include <gtest/gtest.h>

namespace vandrelle::search::matcher {
namespace {

// Evaluates `query` with the given terms found.
bool eval_with(std::string_view query, std::unordered_set<std::string> found) {
  return expression_matches_term_set(parse_expression_tree(query), found);
}

TEST(ExpressionTest, EvaluatesLeftToRightWithNegationScope) {
  struct Case {
    std::string_view query;
    std::unordered_set<std::string> found;
    bool expect;
  };
  const Case cases[] = {
      {"a", {"a"}, true},
      {"a", {}, false},
      // no precedence: (a and b) or c / (a or b) and c
      {"a<and>b<or>c", {"c"}, true},
      {"a<or>b<and>c", {"a"}, false},
      {"a<or>b<and>c", {"a", "c"}, true},
      // a and ((not b) or c)
      {"a<and><not>b<or>c", {"a", "b", "c"}, true},
      {"a<and><not>b<or>c", {"a", "b"}, false},
      {"a<and><not>b<or>c", {"b", "c"}, false},
      // (not a) and b
      {"<not>a<and>b", {"b"}, true},
      {"<not>a<and>b", {"a", "b"}, false},
      {"<not>tmp", {}, true},
      {"<not>tmp", {"tmp"}, false},
      // groups nest as written
      {"a<and><left>b<or>c<right>", {"a", "c"}, true},
      {"a<and><left>b<or>c<right>", {"b", "c"}, false},
      {"<left>a<or>b<right><and>c", {"b", "c"}, true},
      {"<left>a<or>b<right><and>c", {"b"}, false},
      {"a<and><not><left>b<or>c<right>", {"a"}, true},
      {"a<and><not><left>b<or>c<right>", {"a", "c"}, false},
      // a group that ends in a negation still closes where it was opened
      {"<not><left>a<or><not>b<right><and>c", {"b", "c"}, true},
      {"<not><left>a<or><not>b<right><and>c", {"a"}, false},
      {"x<and><left><not>a<and>b<right><or>c", {"c"}, true},
      // operators without their operand count as false
      {"a<and>", {"a"}, false},
      {"a<or>", {"b"}, false},
      {"<and>a", {"a"}, false},
      // spaces around tokens belong to the terms
      {"a <and> b", {"a ", " b"}, true},
      {"a <and> b", {"a", "b"}, false},
      // unbalanced groups: empty expression
      {"<left>a", {"a"}, false},
      {"a<right>", {"a"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_with(c.query, c.found), c.expect) << c.query;
}

TEST(ExpressionTest, AtomsKeepOrderAndDuplicates) {
  ExpressionTree t = parse_expression_tree("b<or>a<and>b<or>é x");
  EXPECT_EQ(t.atoms, (std::vector<std::string>{"b", "a", "b", "é x"}));
  EXPECT_EQ(dedup_terms(t), (std::vector<std::string>{"a", "b", "é x"}));
  EXPECT_TRUE(parse_expression_tree("<left>a").empty());
  EXPECT_TRUE(parse_expression_tree("").empty());
  EXPECT_TRUE(parse_expression_tree("<and><or>").empty());
}

TEST(ExpressionTest, ScannerMasksFollowSortedTermPositions) {
  ExpressionTree t = parse_expression_tree("zz<and>aa<or>zz");
  std::vector<std::string> terms = dedup_terms(t);
  ScannerExpression e = extract_scanner_atoms(t, terms);
  EXPECT_EQ(e.atom_masks, (std::vector<std::uint64_t>{2, 1, 2}));
  EXPECT_TRUE(evaluate_expression(e, 2));   // zz alone: (zz and aa) or zz
  EXPECT_FALSE(evaluate_expression(e, 1));  // aa alone
  EXPECT_THROW(extract_scanner_atoms(t, {"aa"}), std::logic_error);
}

TEST(ExpressionTest, WildcardToRegex) {
  struct Case {
    std::string_view term;
    WildcardOptions options;
    std::string_view expect;
  };
  const WildcardOptions none{};
  const WildcardOptions prefix_suffix{true, true, false, false, false, false};
  const WildcardOptions word{false, false, true, false, false, false};
  const WildcardOptions text_only{false, false, false, true, true, true};
  const Case cases[] = {
      {"a*b", none, "a.*b"},
      {"a*b", prefix_suffix, "^a.*b$"},
      {"x.y", word, "(^|[^a-zA-Z])x\\.y([^a-zA-Z]|$)"},
      {"é", word, "é"},
      {"a?c", none, "a.c"},
      {"$()+.[]^{}|", none, "\\$\\(\\)\\+\\.\\[\\]\\^\\{\\}\\|"},
      {"a\\b", none, "a\\\\b"},
      {"a-b #c", text_only, "a-b #c"},
  };
  for (const Case& c : cases) EXPECT_EQ(wildcard_to_regex(c.term, c.options), c.expect) << c.term;
}

}  // namespace
}  // namespace vandrelle::search::matcher
