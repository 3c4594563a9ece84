#include "core/search/matcher/expression.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

#include "base/utf8.hpp"

namespace vandrelle::search::matcher {
namespace {

enum class Last : std::uint8_t { kNothing, kAtomChar, kOperator, kGroupOpen, kGroupClose };

constexpr std::array<std::pair<std::string_view, int>, 5> kTokens = {
    {{"<and>", 0}, {"<or>", 1}, {"<not>", 2}, {"<left>", 3}, {"<right>", 4}}};

bool is_full(const ExprNode& n) {
  if (n.unary) return !n.left.empty();
  return !n.left.empty() && !n.right.empty();
}

class Parser {
 public:
  explicit Parser(ExpressionTree& t) : t_(t) { t_.nodes.push_back(ExprNode{}); }

  void op(Operator o) {
    if (last_ == Last::kAtomChar || last_ == Last::kGroupClose) {
      ExprNode& n = t_.nodes[tail_];
      if (!is_full(n)) {
        n.op = o;
      } else {
        std::uint32_t m = add_node(ExprNode{n.parent, {ChildRef::Kind::kNode, tail_}, {}, false, o});
        replace_child(tail_, m);
        tail_ = m;
      }
    } else {
      std::uint32_t m = add_node(ExprNode{tail_, {}, {}, true, o});
      attach_to_tail({ChildRef::Kind::kNode, m});
      tail_ = m;
    }
    last_ = Last::kOperator;
  }

  void group_open() {
    open_groups_.push_back(tail_);
    std::uint32_t m = add_node(ExprNode{tail_, {}, {}, false, Operator::kNone});
    attach_to_tail({ChildRef::Kind::kNode, m});
    tail_ = m;
    ++depth_;
    last_ = Last::kGroupOpen;
  }

  // Closing returns to the node the group hangs from. Stepping up one level from the tail is
  // not enough: after a negation inside the group ("<left>a<or><not>b<right>") the tail sits
  // below the group's root, and an operator after the group would be put inside it, so
  // "<not><left>a<or><not>b<right><and>c" would read as not ((a or not b) and c). The group's
  // root always stays a child of that node, whatever operators replaced it meanwhile.
  void group_close() {
    if (!open_groups_.empty()) {
      tail_ = open_groups_.back();
      open_groups_.pop_back();
    } else if (auto p = t_.nodes[tail_].parent) {
      tail_ = *p;  // more groups closed than opened: the expression is refused at the end anyway
    }
    --depth_;
    last_ = Last::kGroupClose;
  }

  void atom_char(std::string_view ch) {
    if (last_ != Last::kAtomChar) start_atom();
    t_.atoms.back().append(ch);
    last_ = Last::kAtomChar;
  }

  int depth() const { return depth_; }

 private:
  std::uint32_t add_node(ExprNode n) {
    t_.nodes.push_back(n);
    return static_cast<std::uint32_t>(t_.nodes.size() - 1);
  }

  // M takes N's place among the children of N's parent, or becomes the head.
  void replace_child(std::uint32_t n, std::uint32_t m) {
    auto parent = t_.nodes[n].parent;
    t_.nodes[n].parent = m;
    if (!parent) {
      t_.head = m;
      return;
    }
    ExprNode& p = t_.nodes[*parent];
    ChildRef& slot = (p.left.kind == ChildRef::Kind::kNode && p.left.index == n) ? p.left : p.right;
    slot = {ChildRef::Kind::kNode, m};
  }

  void attach_to_tail(ChildRef c) {
    ExprNode& n = t_.nodes[tail_];
    (n.left.empty() ? n.left : n.right) = c;
  }

  void start_atom() {
    t_.atoms.emplace_back();
    ChildRef c{ChildRef::Kind::kAtom, static_cast<std::uint32_t>(t_.atoms.size() - 1)};
    if (t_.nodes[tail_].left.empty()) {
      t_.nodes[tail_].left = c;
      return;
    }
    // Up from the tail to the first node with a free right operand; none leaves it unattached.
    std::optional<std::uint32_t> at = tail_;
    while (at) {
      ExprNode& n = t_.nodes[*at];
      if (n.right.empty()) {
        n.right = c;
        return;
      }
      at = n.parent;
    }
  }

  ExpressionTree& t_;
  std::uint32_t tail_ = 0;
  Last last_ = Last::kNothing;
  int depth_ = 0;
  std::vector<std::uint32_t> open_groups_;  // per open group, the node it is attached to
};

enum class Value : std::uint8_t { kNone, kTrue, kFalse, kError };

Value of(bool b) { return b ? Value::kTrue : Value::kFalse; }

template <typename AtomTest>
Value eval_child(const std::vector<ExprNode>& nodes, ChildRef c, const AtomTest& test, int depth);

template <typename AtomTest>
Value eval_node(const std::vector<ExprNode>& nodes, std::uint32_t i, const AtomTest& test, int depth) {
  const ExprNode& n = nodes[i];
  if (n.left.empty()) return Value::kNone;
  Value left = eval_child(nodes, n.left, test, depth + 1);
  if (left == Value::kError || left == Value::kNone) return left;
  auto right_operand = [&]() {
    Value r = n.right.empty() ? Value::kNone : eval_child(nodes, n.right, test, depth + 1);
    return r == Value::kNone ? Value::kError : r;  // "unexpected operator usage"
  };
  switch (n.op) {
    case Operator::kNone:
      return left;
    case Operator::kAnd:
      return left == Value::kFalse ? Value::kFalse : right_operand();
    case Operator::kOr:
      return left == Value::kTrue ? Value::kTrue : right_operand();
    case Operator::kNot: {
      if (!n.right.empty()) {
        Value r = eval_child(nodes, n.right, test, depth + 1);
        if (r == Value::kError) return r;
        if (r != Value::kNone) return Value::kError;
      }
      return of(left == Value::kFalse);
    }
  }
  return Value::kError;
}

template <typename AtomTest>
Value eval_child(const std::vector<ExprNode>& nodes, ChildRef c, const AtomTest& test, int depth) {
  if (c.kind == ChildRef::Kind::kAtom) return of(test(c.index));
  if (c.kind == ChildRef::Kind::kEmpty) return Value::kNone;
  // Trees come from the parser, which links nodes into a proper tree; the depth guard only
  // protects against a hand-built cycle.
  if (depth > 100000 || c.index >= nodes.size()) return Value::kError;
  return eval_node(nodes, c.index, test, depth);
}

template <typename AtomTest>
bool evaluate(const std::vector<ExprNode>& nodes, std::uint32_t head, const AtomTest& test) {
  if (head >= nodes.size()) return false;
  return eval_node(nodes, head, test, 0) == Value::kTrue;
}

}  // namespace

ExpressionTree parse_expression_tree(std::string_view text) {
  ExpressionTree tree;
  Parser p(tree);
  std::size_t i = 0;
  while (i < text.size()) {
    int token = -1;
    for (const auto& [bytes, id] : kTokens) {
      if (text.substr(i, bytes.size()) == bytes) {
        token = id;
        i += bytes.size();
        break;
      }
    }
    switch (token) {
      case 0:
        p.op(Operator::kAnd);
        continue;
      case 1:
        p.op(Operator::kOr);
        continue;
      case 2:
        p.op(Operator::kNot);
        continue;
      case 3:
        p.group_open();
        continue;
      case 4:
        p.group_close();
        continue;
      default:
        break;
    }
    std::size_t n =
        std::min(base::utf8_sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    p.atom_char(text.substr(i, n));
    i += n;
  }
  if (p.depth() != 0) return ExpressionTree{};
  return tree;
}

std::vector<std::string> dedup_terms(const ExpressionTree& tree) {
  std::vector<std::string> terms(tree.atoms.begin(), tree.atoms.end());
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

namespace {

// Collects the atoms below `c`; false as soon as anything but and, a group or an atom is met, or
// an operand is missing (its value would be an error, not a term's).
bool collect_conjunction(const std::vector<ExprNode>& nodes, ChildRef c, std::vector<std::uint32_t>& atoms,
                         int depth) {
  if (c.kind == ChildRef::Kind::kAtom) {
    atoms.push_back(c.index);
    return true;
  }
  if (c.kind == ChildRef::Kind::kEmpty || depth > 100000 || c.index >= nodes.size()) return false;
  const ExprNode& n = nodes[c.index];
  if (n.unary) return false;
  // A node without operator is worth its left operand alone.
  if (n.op == Operator::kNone) return collect_conjunction(nodes, n.left, atoms, depth + 1);
  if (n.op != Operator::kAnd) return false;
  return collect_conjunction(nodes, n.left, atoms, depth + 1) &&
         collect_conjunction(nodes, n.right, atoms, depth + 1);
}

}  // namespace

std::vector<std::string> conjunction_terms(const ExpressionTree& tree) {
  std::vector<std::uint32_t> atoms;
  if (tree.head >= tree.nodes.size() ||
      !collect_conjunction(tree.nodes, {ChildRef::Kind::kNode, tree.head}, atoms, 0))
    return {};
  std::vector<std::string> terms;
  for (std::uint32_t a : atoms)
    if (a < tree.atoms.size()) terms.push_back(tree.atoms[a]);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

ScannerExpression extract_scanner_atoms(const ExpressionTree& tree,
                                        const std::vector<std::string>& sorted_terms) {
  ScannerExpression out{tree.nodes, tree.head, {}};
  out.atom_masks.reserve(tree.atoms.size());
  for (const std::string& atom : tree.atoms) {
    auto it = std::lower_bound(sorted_terms.begin(), sorted_terms.end(), atom);
    if (it == sorted_terms.end() || *it != atom) {
      throw std::logic_error("scanner atoms extracted from this tree");
    }
    auto bit = static_cast<std::size_t>(it - sorted_terms.begin());
    out.atom_masks.push_back(bit < 64 ? std::uint64_t{1} << bit : 0);
  }
  return out;
}

bool evaluate_expression(const ScannerExpression& expr, std::uint64_t hit_mask) {
  return evaluate(expr.nodes, expr.head,
                  [&](std::uint32_t atom) { return (expr.atom_masks[atom] & hit_mask) != 0; });
}

bool expression_matches_term_set(const ExpressionTree& tree,
                                 const std::unordered_set<std::string>& matched_terms) {
  return evaluate(tree.nodes, tree.head,
                  [&](std::uint32_t atom) { return matched_terms.contains(tree.atoms[atom]); });
}

std::string wildcard_to_regex(std::string_view term, const WildcardOptions& options) {
  bool ascii = base::is_ascii(term);
  bool bounds = options.match_whole_word && ascii;
  std::string out;
  out.reserve(term.size() * 2 + 32);
  if (options.match_prefix) out += '^';
  if (bounds) out += "(^|[^a-zA-Z])";
  for (char c : term) {
    switch (c) {
      case '*':
        out += ".*";
        break;
      case '?':
        out += '.';
        break;
      case '\\':
        out += "\\\\";
        break;
      case '$':
      case '(':
      case ')':
      case '+':
      case '.':
      case '[':
      case ']':
      case '^':
      case '{':
      case '}':
      case '|':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  if (bounds) out += "([^a-zA-Z]|$)";
  if (options.match_suffix) out += '$';
  return out;
}

}  // namespace vandrelle::search::matcher
