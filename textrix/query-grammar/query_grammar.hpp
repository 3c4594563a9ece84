// The grammar of the query language: a query text read into a `QueryNode` tree.
//
//   a b           clauses with unset kinds (the parser's default decides)
//   +a -b         Must / MustNot
//   a AND b OR c  (a AND b) OR c: AND binds tighter; "AND"/"OR" must be followed by a space
//   NOT a         MustNot
//   field:value   a field name, a colon, a value; `field:(a b)` gives the group that field
//   "a b"~2  'x'  quoted texts (either quote); `~N` slop, `*` prefix after quoted texts
//   a^1.5         boost
//   f:[1 TO 5}    ranges: [ ] included, { } excluded, * open; also f:>=1, f:<5
//   f: IN [a b]   sets
//   f:*  *        exists (with a field) / all documents (without)
//   /ap.*/        a regular expression
//
// Pure and thread-safe. A text that cannot be read to its end fails as a whole, with no position
// and no message: the caller reports the whole text. Nesting (parentheses, NOT, grouped fields)
// deeper than `kMaxQueryNesting` levels fails the same way, so that text from a page or a peer
// cannot exhaust the stack. A boost that overflows to infinity fails too.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "textrix/query-grammar/query_node.hpp"

namespace textrix {

inline constexpr std::size_t kMaxQueryNesting = 256;

// The tree of `text`, after duplicate clauses are removed and single-entry groups of unset kind
// are lifted; an empty or blank text gives an empty Clauses node. nullopt: a syntax error.
std::optional<QueryNode> parse_query_grammar(std::string_view text);

}  // namespace textrix
