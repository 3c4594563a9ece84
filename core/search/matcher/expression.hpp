// Query expressions of the name search: the operator-token text ("<and>", "<or>", "<not>",
// "<left>", "<right>" between terms) parsed into a tree, evaluated against the terms found in a
// text, and the translation of one wildcard term into a pattern of the scanner library.
//
// Evaluation has no precedence between and and or: plain operands combine from left to right
// ("a<and>b<or>c" is (a and b) or c). A not applies to the one operand after it, and an operator
// that follows a negated operand takes that negation as its left operand, so
// "a<and><not>b<or>c" is a and ((not b) or c). Unbalanced groups give the empty expression.
//
// Everything here is a pure function of its arguments and safe on any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/search/query.hpp"

namespace vandrelle::search::matcher {

enum class Operator : std::uint8_t { kNone, kAnd, kOr, kNot };

// A child of a node: empty, another node or an atom (by index).
struct ChildRef {
  enum class Kind : std::uint8_t { kEmpty, kNode, kAtom };
  Kind kind = Kind::kEmpty;
  std::uint32_t index = 0;
  bool empty() const { return kind == Kind::kEmpty; }
};

struct ExprNode {
  std::optional<std::uint32_t> parent;
  ChildRef left;
  ChildRef right;
  bool unary = false;
  Operator op = Operator::kNone;
};

struct ExpressionTree {
  // The terms in the order they occur, duplicates kept; spaces next to tokens belong to them.
  std::vector<std::string> atoms;
  // Node 0 is the initial two-operand node; `head` is the root.
  std::vector<ExprNode> nodes;
  std::uint32_t head = 0;
  bool empty() const { return atoms.empty(); }
};

// Parses an operator-token text. Tokens are recognised wherever their exact bytes occur. More
// groups opened than closed (or the reverse) give the empty expression (no atoms, no nodes).
ExpressionTree parse_expression_tree(std::string_view text);

// The distinct atom texts sorted by bytes; a term's position is its pattern id and mask bit.
std::vector<std::string> dedup_terms(const ExpressionTree& tree);

// The atom texts every match holds when the expression is a plain conjunction (terms joined by
// and, in groups or not, every operator with both operands); empty for any other expression, where
// no term is known to be needed.
std::vector<std::string> conjunction_terms(const ExpressionTree& tree);

// A tree whose atoms carry the one-bit mask of their term's position in the sorted terms.
struct ScannerExpression {
  std::vector<ExprNode> nodes;
  std::uint32_t head = 0;
  std::vector<std::uint64_t> atom_masks;
};

// `sorted_terms` must be dedup_terms(tree) (at most 64 of them); anything else is a program
// fault and throws std::logic_error.
ScannerExpression extract_scanner_atoms(const ExpressionTree& tree,
                                        const std::vector<std::string>& sorted_terms);

// The expression's value with an atom true when its mask shares a bit with `hit_mask`. An
// operator missing an operand ("unexpected operator usage") or no value at all count as false.
bool evaluate_expression(const ScannerExpression& expr, std::uint64_t hit_mask);

// The same evaluation with an atom true when its text is in `matched_terms`.
bool expression_matches_term_set(const ExpressionTree& tree,
                                 const std::unordered_set<std::string>& matched_terms);

// The scanner pattern of one wildcard term: `*` ".*", `?` ".", metacharacters escaped, with
// "^"/"$" for prefix/suffix and ASCII-letter word bounds for an all-ASCII term with
// match_whole_word. The three text options never change the pattern.
std::string wildcard_to_regex(std::string_view term, const WildcardOptions& options);

}  // namespace vandrelle::search::matcher
