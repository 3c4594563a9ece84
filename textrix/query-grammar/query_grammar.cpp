/*
 * Turns a query text into a `QueryNode` tree. Control descends from `query` through `clause_list`,
 * `operand_clause`, `boosted_leaf` and `leaf` to `literal`, which tries the value parsers; a
 * parenthesised group leads back to `clause_list`. `combine` folds each list of operands into
 * clauses according to the operators between them, and `rewrite` tidies the finished tree. The
 * parsing methods share the cursor `pos_` and the nesting counter `depth_`, so one `Grammar`
 * serves one parse.
 */
#include "textrix/query-grammar/query_grammar.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace textrix {
namespace {

// Recursive descent with ordered alternatives: every `parse_*` either consumes what it read and
// returns a value, or returns nullopt with `pos_` back where it started, so the caller can try
// the next alternative from the same place.

constexpr std::string_view kWordStops = "\"'():[]\\^`{}";
// The word stops without the backslash: a star followed by a backslash does not stand alone.
constexpr std::string_view kStarStops = ")\"'(:[]^`{}";
// A field name takes these only behind a backslash, except that a lone backslash past the first
// character is kept as it is.
constexpr std::string_view kSpecial = "+^`:{}\"'[]()!\\* ";
// The colon is absent, so a range value such as 12:30 stays in one piece.
constexpr std::string_view kRangeStops = "\"()[]`{}";

bool is_blank(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Wider than `is_blank`: a no-break space ends a word, but clauses are separated by the four
// blanks alone, so two words with a no-break space between them fail to parse.
bool is_white_space(char32_t c) {
  return is_blank(c) || c == 0x0B || c == 0x0C || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The ASCII test must come before the cast, which would cut a wide character down to one byte:
// U+0122 would become 0x22 and match the double quote.
bool in(std::string_view set, char32_t c) { return c < 0x80 && set.find(static_cast<char>(c)) != set.npos; }

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

struct Clause {
  std::optional<ClauseKind> kind;
  QueryNode node;
};

// `None`: no operator was written (an optional would trip GCC's maybe-uninitialized check).
enum class Operator { None, And, Or };

// A clause as written, with the operator in front of it and its own `+` or `-`. The final kind is
// left to `combine`, because it also depends on the operator that follows.
struct Operand {
  Operator op = Operator::None;
  std::optional<ClauseKind> sign;
  QueryNode node;
};

// Keeps a view of the text, which must outlive the object. `query` does not reset the cursor, so a
// second call would go on from where the first one stopped.
class Grammar {
 public:
  explicit Grammar(std::string_view text) : s_(text) {}

  // The text must be consumed to its end: whatever `clause_list` leaves unread, such as the
  // parenthesis in `a)`, fails the parse. Blanks alone give an empty Clauses node, but an empty
  // group `()` fails, since `clause_list` needs a first clause.
  std::optional<QueryNode> query() {
    blanks();
    std::optional<QueryNode> node;
    if (!at_end()) {
      node = clause_list();
      if (!node) return std::nullopt;
    }
    if (!at_end()) return std::nullopt;
    if (!node) return QueryNode::make_clauses({});
    return rewrite(*node);
  }

 private:
  // --- characters ---------------------------------------------------------------------------

  bool at_end() const { return pos_ >= s_.size(); }

  // The character at `at` and its length in bytes. Invalid UTF-8 reads as one byte standing for
  // itself, which is never white space or a stop, so it simply becomes part of a word.
  std::pair<char32_t, std::size_t> char_at(std::size_t at) const {
    const auto b0 = static_cast<unsigned char>(s_[at]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    // The added high bit keeps a bad byte apart from the code point of the same number: a stray
    // 0xA0 would otherwise read as a no-break space and end the word.
    if (len == 1 || at + len > s_.size()) return {b0 | 0x100000u, 1};
    // Removes the length marker from the lead byte: for 0xE2 the length is 3, the mask is 0x7F >>
    // 3 = 0x0F, and the payload is 2.
    char32_t c = b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
      const auto b = static_cast<unsigned char>(s_[at + i]);
      if ((b & 0xC0) != 0x80) return {b0 | 0x100000u, 1};
      c = (c << 6) | (b & 0x3F);
    }
    return {c, len};
  }
  // Zero stands for the end, but a NUL byte in the text reads the same, so the loops test `at_end`
  // themselves.
  char32_t peek() const { return at_end() ? 0 : char_at(pos_).first; }
  // Reads at the cursor without a bounds check; callers rule out the end of the text first.
  std::string_view take_char() {
    auto [c, len] = char_at(pos_);
    std::string_view out = s_.substr(pos_, len);
    pos_ += len;
    return out;
  }
  bool eat(char c) {
    if (at_end() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Checks no word boundary: callers ask for a blank afterwards where one is needed. `substr`
  // shortens near the end of the text, so a word cut off there just fails to match.
  bool eat(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  void blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }
  bool blanks1() {
    const std::size_t start = pos_;
    blanks();
    return pos_ > start;
  }
  // Whether a star just read stands alone. In `*abc` it does not, and the caller gives it back so
  // that the whole is read as a word.
  bool star_follows() const {
    if (at_end()) return true;
    const char32_t c = peek();
    return is_blank(c) || in(kStarStops, c);
  }

  // --- nesting ------------------------------------------------------------------------------

  // Counts recursion through parentheses, NOT and grouped fields; past the limit the current
  // alternative fails, and so does every enclosing one, since none can read the rest.
  struct Nest {
    // The counter belongs to the parser and is lowered by the destructor, so early returns restore
    // it too.
    explicit Nest(std::size_t& depth) : depth_(depth) { ++depth_; }
    ~Nest() { --depth_; }
    // The 256th level still parses; the 257th fails.
    bool too_deep() const { return depth_ > kMaxQueryNesting; }
    std::size_t& depth_;
  };

  // --- tokens -------------------------------------------------------------------------------

  static bool keyword(std::string_view raw) {
    return raw == "AND" || raw == "OR" || raw == "NOT" || raw == "IN";
  }

  // Builds the unescaped word. A backslash is dropped before white space, `-` or a stop and kept
  // before other characters: `a\:b` gives `a:b`, while `a\nb` stays as written. A `-` ends the
  // word only in first place, so `a-b` is one word.
  std::optional<std::string> word() {
    const std::size_t start = pos_;
    std::string out;
    bool first = true;
    while (!at_end()) {
      const char32_t c = peek();
      // A backslash as the last byte marks nothing; it falls to the next branch, where it counts
      // as a stop and stays unread.
      if (c == '\\' && pos_ + 1 < s_.size()) {
        ++pos_;
        const char32_t marked = peek();
        std::string_view ch = take_char();
        if (!(is_white_space(marked) || marked == '-' || in(kWordStops, marked))) out += '\\';
        out += ch;
      } else if (is_white_space(c) || in(kWordStops, c) || (first && c == '-')) {
        break;
      } else {
        out += take_char();
      }
      first = false;
    }
    // The spelling in the text is compared, whole and by case: `ANDROID` and `and` are ordinary
    // words, while `AND` is given back for the operator rules.
    if (pos_ == start || keyword(s_.substr(start, pos_ - start))) {
      pos_ = start;
      return std::nullopt;
    }
    return out;
  }

  // The quote that opened the text must also close it. A backslash is dropped and the character
  // after it is taken whatever it is, which lets the delimiter itself appear inside.
  std::optional<std::string> quoted() {
    const std::size_t start = pos_;
    if (at_end() || (s_[pos_] != '"' && s_[pos_] != '\'')) return std::nullopt;
    const char delimiter = s_[pos_++];
    std::string out;
    while (!at_end() && s_[pos_] != delimiter) {
      if (s_[pos_] == '\\') {
        // Nothing follows the backslash, so the loop ends and the missing delimiter fails the
        // literal.
        if (++pos_ >= s_.size()) break;
      }
      out += take_char();
    }
    if (!eat(delimiter)) {
      pos_ = start;
      return std::nullopt;
    }
    return out;
  }

  std::size_t digits() {
    const std::size_t start = pos_;
    while (!at_end() && is_digit(peek())) ++pos_;
    return pos_ - start;
  }

  // Covers the values that `word` refuses for their leading minus, as in `f:-5`. At the start of a
  // clause `sign` takes the minus first, so a plain `-5` excludes 5.
  std::optional<std::string> negative_number() {
    const std::size_t start = pos_;
    if (!eat('-') || digits() == 0) {
      pos_ = start;
      return std::nullopt;
    }
    const std::size_t before_fraction = pos_;
    // A dot without digits is not part of the number: `-5.` gives `-5` and leaves the dot unread.
    if (!eat('.') || digits() == 0) pos_ = before_fraction;
    return std::string(s_.substr(start, pos_ - start));
  }

  std::optional<std::string> range_value_token() {
    const std::size_t start = pos_;
    while (!at_end()) {
      const char32_t c = peek();
      if (is_white_space(c) || in(kRangeStops, c)) {
        // A backquote ends the token only when it comes first; further on it belongs to the value.
        if (!(c == '`' && pos_ > start)) break;
      }
      take_char();
    }
    if (pos_ == start) return std::nullopt;
    return std::string(s_.substr(start, pos_ - start));
  }

  std::optional<std::string> range_value() {
    if (auto v = negative_number()) return v;
    if (auto v = range_value_token()) return v;
    if (eat('*')) return std::string("*");
    return std::nullopt;
  }

  // Gives the name with its escapes resolved and leaves the cursor at the value: `a\:b : x` gives
  // `a:b`. Without a colon nothing is consumed, and `literal` reads the same text again as a
  // value.
  std::optional<std::string> field_name() {
    const std::size_t start = pos_;
    std::string name;
    auto special_escape = [&]() {
      if (pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
          in(kSpecial, static_cast<unsigned char>(s_[pos_ + 1]))) {
        name += s_[pos_ + 1];
        pos_ += 2;
        return true;
      }
      return false;
    };
    if (at_end()) return std::nullopt;
    if (!special_escape()) {
      const char32_t c = peek();
      // A leading minus is a sign, but later ones are allowed, as in `date-from:x`.
      if (in(kSpecial, c) || c == '-') return std::nullopt;
      name += take_char();
    }
    while (!at_end()) {
      if (special_escape()) continue;
      const char32_t c = peek();
      // This backslash escapes nothing special and stays in the name: `a\.b:x` has the field
      // `a\.b`.
      if (c == '\\') {
        name += '\\';
        ++pos_;
      } else if (!in(kSpecial, c)) {
        name += take_char();
      } else {
        break;
      }
    }
    blanks();
    if (!eat(':')) {
      pos_ = start;
      return std::nullopt;
    }
    blanks();
    return name;
  }

  std::optional<std::string> term_text() {
    if (auto v = negative_number()) return v;
    if (auto v = quoted()) return v;
    return word();
  }

  // --- values -------------------------------------------------------------------------------

  std::optional<QueryLeaf> one_sided_range() {
    const std::size_t start = pos_;
    blanks();
    RangeBound* target = nullptr;
    QueryLeaf leaf = QueryLeaf::make_range(std::nullopt, RangeBound::unbounded(), RangeBound::unbounded());
    RangeBound::Kind kind{};
    // The two-character operators come first; otherwise `>` would match in `>=5` and leave `=5` as
    // the value.
    if (eat(">=")) {
      target = &leaf.lower, kind = RangeBound::Kind::Included;
    } else if (eat("<=")) {
      target = &leaf.upper, kind = RangeBound::Kind::Included;
    } else if (eat('<')) {
      target = &leaf.upper, kind = RangeBound::Kind::Excluded;
    } else if (eat('>')) {
      target = &leaf.lower, kind = RangeBound::Kind::Excluded;
    } else {
      pos_ = start;
      return std::nullopt;
    }
    blanks();
    auto value = range_value();
    if (!value) {
      pos_ = start;
      return std::nullopt;
    }
    *target = RangeBound{kind, std::move(*value)};
    return leaf;
  }

  // Each bracket decides for its own side, so `[1 TO 5}` includes 1 and excludes 5. Blanks round
  // `TO` are required, because without them the value token would swallow it, as in `1TO`.
  std::optional<QueryLeaf> two_sided_range() {
    const std::size_t start = pos_;
    auto fail = [&]() -> std::optional<QueryLeaf> {
      pos_ = start;
      return std::nullopt;
    };
    const bool lower_included = eat('[');
    if (!lower_included && !eat('{')) return fail();
    blanks();
    auto low = range_value();
    if (!low || !blanks1() || !eat("TO") || !blanks1()) return fail();
    auto high = range_value();
    if (!high) return fail();
    blanks();
    const bool upper_included = eat(']');
    if (!upper_included && !eat('}')) return fail();
    auto bound = [](std::string text, bool included) {
      // With a star the bracket on that side has no effect: `[* TO 5]` and `{* TO 5]` give the
      // same range.
      if (text == "*") return RangeBound::unbounded();
      return included ? RangeBound::included(std::move(text)) : RangeBound::excluded(std::move(text));
    };
    return QueryLeaf::make_range(std::nullopt, bound(std::move(*low), lower_included),
                                 bound(std::move(*high), upper_included));
  }

  // Elements are separated by blanks and may be words, quoted texts or negative numbers. `IN []`
  // is accepted and gives a set without elements.
  std::optional<QueryLeaf> set() {
    const std::size_t start = pos_;
    blanks();
    if (!eat("IN") || !blanks1() || !eat('[')) {
      pos_ = start;
      return std::nullopt;
    }
    blanks();
    std::vector<std::string> elements;
    if (auto first = term_text()) {
      elements.push_back(std::move(*first));
      for (;;) {
        const std::size_t before = pos_;
        if (!blanks1()) break;
        auto next = term_text();
        if (!next) {
          pos_ = before;
          break;
        }
        elements.push_back(std::move(*next));
      }
    }
    if (!eat(']')) {
      pos_ = start;
      return std::nullopt;
    }
    return QueryLeaf::make_set(std::nullopt, std::move(elements));
  }

  // The field is not known here: `literal` hands the leaf to `with_field`, which puts in the field
  // that was written or, if there was none, returns the leaf for all documents.
  std::optional<QueryLeaf> exists() {
    const std::size_t start = pos_;
    blanks();
    if (!eat('*') || !star_follows()) {
      pos_ = start;
      return std::nullopt;
    }
    return QueryLeaf::make_exists("");
  }

  std::optional<QueryLeaf> regex() {
    const std::size_t start = pos_;
    if (!eat('/')) return std::nullopt;
    std::string pattern;
    while (!at_end() && s_[pos_] != '/') {
      // Only the escaped slash is resolved; other backslashes belong to the regular expression, so
      // `/a\/b\d/` gives `a/b\d`.
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        pattern += '/';
        pos_ += 2;
      } else {
        pattern += s_[pos_++];
      }
    }
    const bool closed = !pattern.empty() && eat('/');
    // Without a check of what follows, the path `/usr/bin` would be cut into the pattern `usr` and
    // a rest; this way it is given back and read as a word.
    if (!closed || !(at_end() || is_blank(peek()) || peek() == ')' || peek() == '^')) {
      pos_ = start;
      return std::nullopt;
    }
    return QueryLeaf::make_regex(std::nullopt, std::move(pattern));
  }

  // `word` takes `*` and `~` as ordinary characters, so the suffixes act after a quoted text or a
  // negative number: `"a b"~2` has slop 2, while `a~2` is a single word.
  std::optional<QueryLeaf> term() {
    auto text = term_text();
    if (!text) return std::nullopt;
    std::uint32_t slop = 0;
    bool prefix = false;
    if (eat('*')) {
      prefix = true;
    } else if (!at_end() && s_[pos_] == '~') {
      const std::size_t tilde = pos_++;
      const std::size_t digits_start = pos_;
      const std::size_t n = digits();
      // A slop that does not fit in 32 bits is no suffix: the tilde stays unread.
      std::uint64_t value = 0;
      bool fits = n > 0;
      // Stopping at the first value over 32 bits keeps the 64-bit sum from overflowing, however
      // many digits there are: 4294967295 * 10 + 9 still fits.
      for (std::size_t i = digits_start; fits && i < pos_; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(s_[i] - '0');
        fits = value <= std::numeric_limits<std::uint32_t>::max();
      }
      if (fits) {
        slop = static_cast<std::uint32_t>(value);
      } else {
        pos_ = tilde;
      }
    }
    return QueryLeaf::make_text(std::nullopt, std::move(*text), slop, prefix);
  }

  // The order matters: `term` comes last because `word` would also accept `>=5`, `*` and `/a/`.
  std::optional<QueryLeaf> value() {
    if (auto v = one_sided_range()) return v;
    if (auto v = two_sided_range()) return v;
    if (auto v = set()) return v;
    if (auto v = exists()) return v;
    if (auto v = regex()) return v;
    return term();
  }

  // --- structure ----------------------------------------------------------------------------

  std::optional<QueryNode> literal() {
    const std::size_t start = pos_;
    auto field = field_name();
    if (auto leaf = value()) return QueryNode::make_leaf(with_field(std::move(*leaf), std::move(field)));
    // What remains is `field:(`, since no value parser accepts a parenthesis. The field is read
    // again from the start and the group after it.
    pos_ = start;
    field = field_name();
    if (!field || !eat('(')) {
      pos_ = start;
      return std::nullopt;
    }
    Nest nest(depth_);
    if (nest.too_deep()) return fail_at(start);
    blanks();
    auto group = clause_list();
    if (!group || !eat(')')) return fail_at(start);
    // Leaves with a field of their own keep it: in `f:(a g:b)` only `a` gets `f`.
    return apply_default_field(*group, *field);
  }

  std::optional<QueryNode> fail_at(std::size_t start) {
    pos_ = start;
    return std::nullopt;
  }

  // A failed parenthesis ends the attempt at once, as no later form can begin with one. A star or
  // `NOT` that does not stand alone is given back and tried as a literal.
  std::optional<QueryNode> leaf() {
    const std::size_t start = pos_;
    if (eat('(')) {
      Nest nest(depth_);
      if (nest.too_deep()) return fail_at(start);
      auto group = clause_list();
      if (group && eat(')')) return group;
      return fail_at(start);
    }
    if (eat('*')) {
      if (star_follows()) return QueryNode::make_leaf(QueryLeaf::make_all());
      pos_ = start;
    }
    if (eat("NOT")) {
      // The blank tells the operator from a word such as `NOTE`.
      if (blanks1()) {
        Nest nest(depth_);
        if (nest.too_deep()) return fail_at(start);
        // `NOT` covers one leaf: in `NOT a b` only `a` is excluded. A boost is read by the caller,
        // so in `NOT a^2` it applies to the whole negated node.
        if (auto inner = leaf()) {
          return QueryNode::make_clauses({make_clause(ClauseKind::MustNot, std::move(*inner))});
        }
      }
      pos_ = start;
    }
    return literal();
  }

  // The outer optional is empty when the factor overflows, which fails the clause; the inner one
  // is empty when no boost was written. `a^` is the second case: the `^` stays unread and the text
  // fails later.
  std::optional<std::optional<double>> boost() {
    const std::size_t start = pos_;
    if (!eat('^') || digits() == 0) {
      pos_ = start;
      return std::optional<double>{};
    }
    const std::size_t before_fraction = pos_;
    if (!eat('.') || digits() == 0) pos_ = before_fraction;
    // Leaves out the `^` and gives `strtod` the terminated string it needs, which a view does not
    // promise.
    const std::string text(s_.substr(start + 1, pos_ - start - 1));
    const double factor = std::strtod(text.c_str(), nullptr);
    // A digit string too long for a double reads as infinity, which no score survives.
    if (!std::isfinite(factor)) return std::nullopt;
    return std::optional<double>(factor);
  }

  std::optional<QueryNode> boosted_leaf() {
    auto node = leaf();
    if (!node) return std::nullopt;
    auto factor = boost();
    // The cursor is not put back here; both callers return it to their own start.
    if (!factor) return std::nullopt;
    // `a^1` gives the same tree as `a`, so `rewrite` sees the two as duplicates.
    if (*factor && std::abs(**factor - 1.0) > std::numeric_limits<double>::epsilon()) {
      return QueryNode::make_boosted(std::move(*node), **factor);
    }
    return node;
  }

  std::optional<ClauseKind> sign() {
    if (eat('-')) return ClauseKind::MustNot;
    if (eat('+')) return ClauseKind::Must;
    return std::nullopt;
  }

  std::optional<Operand> operand_clause() {
    const std::size_t start = pos_;
    Operator op = Operator::None;
    // The space is part of the operator, so `ANDY` and `ORB` remain words.
    if (eat("AND ")) {
      op = Operator::And;
    } else if (eat("OR ")) {
      op = Operator::Or;
    }
    blanks();
    auto sign_kind = sign();
    auto node = boosted_leaf();
    if (!node) {
      pos_ = start;
      return std::nullopt;
    }
    blanks();
    return Operand{op, sign_kind, std::move(*node)};
  }

  std::optional<QueryNode> clause_list() {
    const std::size_t start = pos_;
    blanks();
    auto first_sign = sign();
    auto first = boosted_leaf();
    if (!first) return fail_at(start);
    // The first clause is read once and shared by both alternatives; reading it again for the
    // second would double the work at every nesting level.
    const std::size_t after_first = pos_;
    std::vector<Operand> operands;
    // Clauses need a blank between them: in `"a"b` the `b` stays unread and the text fails.
    if (blanks1()) {
      while (auto operand = operand_clause()) operands.push_back(std::move(*operand));
    }
    if (operands.empty()) {
      pos_ = after_first;
      blanks();
      // With a single clause a `+` is dropped, but a `-` has to survive, so the node is wrapped:
      // `-a` gives a group with one MustNot entry.
      if (first_sign == ClauseKind::MustNot) {
        return QueryNode::make_clauses({make_clause(ClauseKind::MustNot, std::move(*first))});
      }
      return first;
    }
    blanks();
    operands.insert(operands.begin(), Operand{Operator::None, first_sign, std::move(*first)});
    return combine(std::move(operands));
  }

  // --- combination and rewriting ------------------------------------------------------------

  static QueryNode combine(std::vector<Operand> operands) {
    // A group is a run of operands joined by AND; OR or a missing operator opens the next one. `a
    // AND b OR c` gives {+a, +b} and {c as Should}, and the first group then becomes a Should
    // clause of its own.
    std::vector<std::vector<Clause>> groups;
    // Makes "not this" one alternative of an OR. In `a OR -b` a bare MustNot entry would instead
    // exclude `b` from the whole list.
    auto excluded_alone = [](QueryNode node) {
      return QueryNode::make_clauses({make_clause(ClauseKind::MustNot, std::move(node))});
    };
    for (std::size_t i = 0; i < operands.size(); ++i) {
      Operand& clause = operands[i];
      const bool last = i + 1 == operands.size();
      const Operator next = last ? Operator::None : operands[i + 1].op;
      if (clause.op == Operator::And) {
        if (groups.empty()) groups.emplace_back();
        groups.back().push_back({clause.sign.value_or(ClauseKind::Must), std::move(clause.node)});
        continue;
      }
      groups.emplace_back();
      auto& group = groups.back();
      const bool excluded = clause.sign == ClauseKind::MustNot;
      if (clause.op == Operator::Or) {
        // Before an AND the exclusion can stand as it is, because it shares a group with what
        // follows: `a OR -b AND c` has the second group {-b, +c}.
        if (excluded && (last || next != Operator::And)) {
          group.push_back({ClauseKind::Should, excluded_alone(std::move(clause.node))});
        } else {
          const ClauseKind implied = !last && next == Operator::And ? ClauseKind::Must : ClauseKind::Should;
          group.push_back({clause.sign.value_or(implied), std::move(clause.node)});
        }
      } else if (excluded && !last && next == Operator::Or) {
        group.push_back({ClauseKind::Should, excluded_alone(std::move(clause.node))});
      } else {
        std::optional<ClauseKind> implied;
        if (next == Operator::And) implied = ClauseKind::Must;
        if (next == Operator::Or) implied = ClauseKind::Should;
        // A written sign wins over the operator. With neither, the kind stays unset, as for both
        // clauses of `a b`.
        group.push_back({clause.sign ? clause.sign : implied, std::move(clause.node)});
      }
    }
    auto to_clauses = [](std::vector<Clause> entries) {
      std::vector<QueryClause> out;
      for (auto& entry : entries) out.push_back(make_clause(entry.kind, std::move(entry.node)));
      return QueryNode::make_clauses(std::move(out));
    };
    // One group means that each operator was AND, so its entries need no outer layer: `a AND b`
    // gives (+a +b).
    if (groups.size() == 1) {
      auto& group = groups.front();
      if (group.size() == 1 && group.front().kind != ClauseKind::MustNot)
        return std::move(group.front().node);
      return to_clauses(std::move(group));
    }
    std::vector<QueryClause> out;
    for (auto& group : groups) {
      // A lone entry keeps its own kind, so in `a AND b -c` the exclusion of `c` applies to the
      // whole list.
      if (group.size() == 1) {
        out.push_back(make_clause(group.front().kind, std::move(group.front().node)));
      } else {
        out.push_back(make_clause(ClauseKind::Should, to_clauses(std::move(group))));
      }
    }
    return QueryNode::make_clauses(std::move(out));
  }

  // Has to agree with `==` on clauses, which compares the kind and the subtree. An unset kind
  // counts as 0 and the others start at 1, which keeps unset apart from the first enumerator.
  struct ClauseHash {
    std::size_t operator()(const QueryClause& clause) const {
      return hash_query_node(*clause.node) * 31 +
             (clause.kind ? static_cast<std::size_t>(*clause.kind) + 1 : 0);
    }
  };

  // Children are rewritten before their clause is compared, so clauses that become equal on the
  // way are caught. Leaves and boosted nodes come back unchanged, and with them any group below a
  // boost.
  static QueryNode rewrite(const QueryNode& node) {
    if (node.kind != QueryNode::Kind::Clauses) return node;
    std::vector<QueryClause> kept;
    std::unordered_set<QueryClause, ClauseHash> seen;
    for (const auto& clause : node.clauses) {
      QueryClause rewritten = make_clause(clause.kind, rewrite(*clause.node));
      // The first of several equal clauses stays in its place: `a b a` gives `a b`. The kind
      // counts, so `a +a` keeps both.
      if (!seen.insert(rewritten).second) continue;
      if (!rewritten.kind && rewritten.node->kind == QueryNode::Kind::Clauses &&
          rewritten.node->clauses.size() == 1) {
        // The entry brings its own kind along: `a (-b)` becomes `a -b`. `seen` holds a copy of the
        // clause, which keeps the group alive while it is overwritten by its own entry.
        rewritten = rewritten.node->clauses.front();
      }
      kept.push_back(std::move(rewritten));
    }
    return QueryNode::make_clauses(std::move(kept));
  }

  std::string_view s_;
  // A byte offset, at most `s_.size()`; `substr` would throw beyond that.
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<QueryNode> parse_query_grammar(std::string_view text) { return Grammar(text).query(); }

}  // namespace textrix
