/*
 * Builds, compares, hashes and prints the nodes of a query tree, and hands a field name down
 * through it. The factories set `kind` and the members that go with it, and the other functions
 * switch on that kind. Children sit behind shared pointers to const nodes, so a copied clause
 * shares its subtree, and a change such as `apply_default_field` builds new nodes. Equality and
 * hashing must change together, because the grammar finds duplicate clauses through both.
 */
#include "textrix/query-grammar/query_node.hpp"

#include <functional>

#include <fmt/format.h>

namespace textrix {

QueryLeaf QueryLeaf::make_text(std::optional<std::string> field, std::string text, std::uint32_t slop,
                               bool prefix) {
  QueryLeaf leaf;
  leaf.kind = Kind::Text;
  leaf.field = std::move(field);
  leaf.text = std::move(text);
  leaf.slop = slop;
  leaf.prefix = prefix;
  return leaf;
}

QueryLeaf QueryLeaf::make_range(std::optional<std::string> field, RangeBound lower, RangeBound upper) {
  QueryLeaf leaf;
  leaf.kind = Kind::Range;
  leaf.field = std::move(field);
  leaf.lower = std::move(lower);
  leaf.upper = std::move(upper);
  return leaf;
}

QueryLeaf QueryLeaf::make_set(std::optional<std::string> field, std::vector<std::string> elements) {
  QueryLeaf leaf;
  leaf.kind = Kind::Set;
  leaf.field = std::move(field);
  leaf.elements = std::move(elements);
  return leaf;
}

QueryLeaf QueryLeaf::make_exists(std::string field) {
  QueryLeaf leaf;
  leaf.kind = Kind::Exists;
  leaf.field = std::move(field);
  return leaf;
}

// The pattern is stored in `text`, the member a Text leaf uses too; `kind` tells them apart.
QueryLeaf QueryLeaf::make_regex(std::optional<std::string> field, std::string pattern) {
  QueryLeaf leaf;
  leaf.kind = Kind::Regex;
  leaf.field = std::move(field);
  leaf.text = std::move(pattern);
  return leaf;
}

// Compares the nodes and not the pointers, so equal subtrees built separately match. Neither node
// may be null.
bool operator==(const QueryClause& a, const QueryClause& b) { return a.kind == b.kind && *a.node == *b.node; }

QueryNode QueryNode::make_clauses(std::vector<QueryClause> clauses) {
  QueryNode node;
  node.kind = Kind::Clauses;
  node.clauses = std::move(clauses);
  return node;
}

QueryNode QueryNode::make_leaf(QueryLeaf leaf) {
  QueryNode node;
  node.kind = Kind::Leaf;
  node.leaf = std::move(leaf);
  return node;
}

QueryNode QueryNode::make_boosted(QueryNode child, double boost) {
  QueryNode node;
  node.kind = Kind::Boosted;
  node.child = std::make_shared<const QueryNode>(std::move(child));
  node.boost = boost;
  return node;
}

// Clauses are compared in order, so `a b` and `b a` are different trees.
bool operator==(const QueryNode& a, const QueryNode& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case QueryNode::Kind::Clauses:
      return a.clauses == b.clauses;
    case QueryNode::Kind::Leaf:
      return a.leaf == b.leaf;
    case QueryNode::Kind::Boosted:
      return a.boost == b.boost && *a.child == *b.child;
  }
  return false;
}

QueryClause make_clause(std::optional<ClauseKind> kind, QueryNode node) {
  return {kind, std::make_shared<const QueryNode>(std::move(node))};
}

namespace {

// The old seed goes into each step, which makes the result depend on the order of the values.
void mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hash_leaf(const QueryLeaf& leaf) {
  std::hash<std::string> hs;
  std::size_t seed = static_cast<std::size_t>(leaf.kind);
  // Adding 1 keeps a field whose hash is 0 apart from no field at all.
  mix(seed, leaf.field ? hs(*leaf.field) + 1 : 0);
  mix(seed, hs(leaf.text));
  mix(seed, leaf.slop);
  mix(seed, leaf.prefix);
  for (const RangeBound* bound : {&leaf.lower, &leaf.upper}) {
    mix(seed, static_cast<std::size_t>(bound->kind));
    mix(seed, hs(bound->text));
  }
  for (const auto& element : leaf.elements) mix(seed, hs(element));
  return seed;
}

// Escaping the quote and the backslash keeps the end of the text recognisable: a"b prints as
// "a\"b".
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// An open end has no quotes, which tells it from a bound whose text is a star.
std::string bound_display(const RangeBound& bound) {
  return bound.kind == RangeBound::Kind::Unbounded ? std::string("*") : quoted(bound.text);
}

std::string leaf_display(const QueryLeaf& leaf) {
  std::string out = leaf.field ? *leaf.field + ":" : "";
  switch (leaf.kind) {
    case QueryLeaf::Kind::Text:
      out += quoted(leaf.text);
      if (leaf.slop != 0) out += fmt::format("~{}", leaf.slop);
      if (leaf.prefix) out += '*';
      return out;
    case QueryLeaf::Kind::All:
      return "*";
    case QueryLeaf::Kind::Range:
      // Square brackets mean included, so an open end gets a curly one: `[* TO 5]` prints as {* TO
      // "5"].
      out += leaf.lower.kind == RangeBound::Kind::Included ? "[" : "{";
      out += bound_display(leaf.lower) + " TO " + bound_display(leaf.upper);
      out += leaf.upper.kind == RangeBound::Kind::Included ? "]" : "}";
      return out;
    case QueryLeaf::Kind::Set: {
      out += "IN[";
      for (std::size_t i = 0; i < leaf.elements.size(); ++i)
        out.append(i ? " " : "").append(quoted(leaf.elements[i]));
      return out + "]";
    }
    case QueryLeaf::Kind::Exists:
      return out + "EXISTS";
    case QueryLeaf::Kind::Regex:
      return out + "/" + leaf.text + "/";
  }
  return out;
}

}  // namespace

// Walks the same parts as `==`, so equal trees hash alike. It recurses as deep as the tree goes.
std::size_t hash_query_node(const QueryNode& node) {
  std::size_t seed = static_cast<std::size_t>(node.kind) + 1;
  switch (node.kind) {
    case QueryNode::Kind::Clauses:
      for (const auto& clause : node.clauses) {
        mix(seed, clause.kind ? static_cast<std::size_t>(*clause.kind) + 1 : 0);
        mix(seed, hash_query_node(*clause.node));
      }
      break;
    case QueryNode::Kind::Leaf:
      mix(seed, hash_leaf(node.leaf));
      break;
    case QueryNode::Kind::Boosted:
      // 0.0 and -0.0 compare equal, so they must hash alike.
      mix(seed, std::hash<double>{}(node.boost == 0.0 ? 0.0 : node.boost));
      mix(seed, hash_query_node(*node.child));
      break;
  }
  return seed;
}

// Unset kinds print without a mark and Should prints as `?`: `a -b` gives ("a" -"b"), and `a OR b`
// gives (?"a" ?"b").
std::string query_node_display(const QueryNode& node) {
  switch (node.kind) {
    case QueryNode::Kind::Leaf:
      return leaf_display(node.leaf);
    case QueryNode::Kind::Boosted:
      return fmt::format("{}^{}", query_node_display(*node.child), node.boost);
    case QueryNode::Kind::Clauses:
      break;
  }
  std::string out = "(";
  for (std::size_t i = 0; i < node.clauses.size(); ++i) {
    if (i) out += ' ';
    const auto& kind = node.clauses[i].kind;
    if (kind) out += *kind == ClauseKind::Must ? "+" : *kind == ClauseKind::MustNot ? "-" : "?";
    out += query_node_display(*node.clauses[i].node);
  }
  return out + ")";
}

// Replaces the field outright, even with nullopt. An exists test cannot do without a field, so it
// turns into the leaf for all documents.
QueryLeaf with_field(QueryLeaf leaf, std::optional<std::string> field) {
  switch (leaf.kind) {
    case QueryLeaf::Kind::All:
      return leaf;
    case QueryLeaf::Kind::Exists:
      return field ? QueryLeaf::make_exists(std::move(*field)) : QueryLeaf::make_all();
    default:
      leaf.field = std::move(field);
      return leaf;
  }
}

// Returns a new tree of the same shape, with kinds and boosts kept; the tree passed in is not
// changed.
QueryNode apply_default_field(const QueryNode& node, const std::string& field) {
  switch (node.kind) {
    case QueryNode::Kind::Clauses: {
      std::vector<QueryClause> clauses;
      clauses.reserve(node.clauses.size());
      for (const auto& clause : node.clauses) {
        clauses.push_back(make_clause(clause.kind, apply_default_field(*clause.node, field)));
      }
      return QueryNode::make_clauses(std::move(clauses));
    }
    case QueryNode::Kind::Boosted:
      return QueryNode::make_boosted(apply_default_field(*node.child, field), node.boost);
    case QueryNode::Kind::Leaf:
      break;
  }
  QueryLeaf leaf = node.leaf;
  // Within a group a lone star was read as all documents. Under a field it asks for the field's
  // presence, so `f:(*)` means the same as `f:*`.
  if (leaf.kind == QueryLeaf::Kind::All) {
    leaf = QueryLeaf::make_exists(field);
  } else if (leaf.kind != QueryLeaf::Kind::Exists && !leaf.field) {
    leaf.field = field;
  }
  return QueryNode::make_leaf(std::move(leaf));
}

}  // namespace textrix
