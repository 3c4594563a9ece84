// The syntax tree of the query language: what `parse_query_grammar` reads a query text into.
// Field names stay names and values stay texts; nothing here knows the schema. The query parser
// resolves the tree against a schema into query objects.
//
// Trees are plain values: each node owns its children, copies are deep, and two trees compare
// equal when their kinds, texts, flags, numbers and boost factors (as doubles) are equal. The hash
// agrees with that equality, which duplicate-clause removal relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "textrix/src/query/boolean_query.hpp"  // ClauseKind

namespace textrix {

// One end of a range as written: `Included`/`Excluded` carry the bound's text.
struct RangeBound {
  enum class Kind : std::uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };
  Kind kind = Kind::Unbounded;
  std::string text;  // empty when unbounded

  static RangeBound included(std::string text) { return {Kind::Included, std::move(text)}; }
  static RangeBound excluded(std::string text) { return {Kind::Excluded, std::move(text)}; }
  static RangeBound unbounded() { return {}; }
  friend bool operator==(const RangeBound&, const RangeBound&) = default;
};

// A leaf of the tree. Which members are meaningful depends on `kind`; the others keep their
// defaults so that the defaulted equality stays structural.
struct QueryLeaf {
  enum class Kind : std::uint8_t { Text, All, Range, Set, Exists, Regex };
  Kind kind = Kind::All;
  std::optional<std::string> field;   // always present for Exists
  std::string text;                   // Text: the text, escapes resolved; Regex: the pattern
  std::uint32_t slop = 0;             // Text
  bool prefix = false;                // Text
  RangeBound lower, upper;            // Range
  std::vector<std::string> elements;  // Set

  static QueryLeaf make_text(std::optional<std::string> field, std::string text, std::uint32_t slop = 0,
                             bool prefix = false);
  static QueryLeaf make_all() { return {}; }
  static QueryLeaf make_range(std::optional<std::string> field, RangeBound lower, RangeBound upper);
  static QueryLeaf make_set(std::optional<std::string> field, std::vector<std::string> elements);
  static QueryLeaf make_exists(std::string field);
  static QueryLeaf make_regex(std::optional<std::string> field, std::string pattern);
  friend bool operator==(const QueryLeaf&, const QueryLeaf&) = default;
};

struct QueryNode;

// A clause of a `Clauses` node: the kind is unset when neither a sign nor an operator decided it.
struct QueryClause {
  std::optional<ClauseKind> kind;
  std::shared_ptr<const QueryNode> node;  // never null; shared only because trees are immutable
  friend bool operator==(const QueryClause& a, const QueryClause& b);
};

struct QueryNode {
  enum class Kind : std::uint8_t { Clauses, Leaf, Boosted };
  Kind kind = Kind::Clauses;
  std::vector<QueryClause> clauses;        // Clauses
  QueryLeaf leaf;                          // Leaf
  std::shared_ptr<const QueryNode> child;  // Boosted; never null there
  double boost = 1.0;                      // Boosted

  static QueryNode make_clauses(std::vector<QueryClause> clauses);
  static QueryNode make_leaf(QueryLeaf leaf);
  static QueryNode make_boosted(QueryNode child, double boost);
  friend bool operator==(const QueryNode& a, const QueryNode& b);
};

QueryClause make_clause(std::optional<ClauseKind> kind, QueryNode node);

// A hash consistent with `operator==`.
std::size_t hash_query_node(const QueryNode& node);

// A one-line form for tests and diagnostics: a Text leaf as `field:"text"~slop*`, All as `*`,
// Exists as `field:EXISTS`, ranges as `field:[lo TO hi}` (`*` unbounded), sets as
// `field:IN["a" "b"]`, regexes as `field:/pattern/`, clause lists as `(+a -b ?c d)` (Must,
// MustNot, Should, unset) and boosts as `node^1.5`.
std::string query_node_display(const QueryNode& node);

// The leaf with its field replaced: Text, Range, Set and Regex take `field` (also none); All stays
// All; Exists becomes Exists of `field`, or All when none is given.
QueryLeaf with_field(QueryLeaf leaf, std::optional<std::string> field);

// Sets `field` on every leaf below Clauses and Boosted nodes that has none, and turns All into
// Exists of `field`; Exists leaves and leaves with a field are left alone.
QueryNode apply_default_field(const QueryNode& node, const std::string& field);

}  // namespace textrix
