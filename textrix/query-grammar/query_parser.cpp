/*
 * Turns a query text into an executable query in stages. The grammar yields a schema-free syntax
 * tree, `LogicalBuilder` resolves that tree against the parser's schema, default fields,
 * tokenizers and boosts into a logical tree of typed terms, and `simplify`, `trim` and `to_query`
 * reduce the logical tree to query objects. Errors in leaves do not stop the build: they collect
 * in the builder, a null or empty node takes the leaf's place, and `parse_query` reports the first
 * one. The conversion must therefore wait until that error list has been checked.
 */
#include "textrix/query-grammar/query_parser.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "textrix/common/debug_text.hpp"
#include "textrix/query-grammar/query_grammar.hpp"
#include "textrix/query-grammar/token_terms.hpp"
#include "textrix/src/query/all_query.hpp"
#include "textrix/src/query/boolean_query.hpp"
#include "textrix/src/query/boost_query.hpp"
#include "textrix/src/query/exists_query.hpp"
#include "textrix/src/query/fuzzy_term_query.hpp"
#include "textrix/src/query/phrase_prefix_query.hpp"
#include "textrix/src/query/phrase_query.hpp"
#include "textrix/src/query/range_query.hpp"
#include "textrix/src/query/regex_automaton.hpp"
#include "textrix/src/query/regex_query.hpp"
#include "textrix/src/query/term_query.hpp"
#include "textrix/src/query/term_set_query.hpp"
#include "textrix/src/schema/facet.hpp"
#include "textrix/src/schema/rfc3339.hpp"

namespace textrix {

using Kind = QueryParseError::Kind;

// --- the logical tree --------------------------------------------------------------------------

// Terms have no empty value; an open bound carries a placeholder that nothing reads.
static Bound<Term> open_bound() { return {Bound<Term>::Kind::Unbounded, Term::from_text(Field{0}, "")}; }

// One resolved leaf: `type` decides which members carry meaning, and the rest keep their defaults.
// A default-constructed literal is already the match-all leaf, which `from_leaf` relies on for
// `*`.
struct LogicalLiteral {
  enum class Type { SingleTerm, Phrase, Range, Set, All, Regex, Exists };
  Type type = Type::All;
  std::optional<Term> term;                                // SingleTerm
  std::vector<std::pair<std::uint32_t, Term>> phrase;      // Phrase
  std::uint32_t slop = 0;                                  // Phrase
  bool prefix = false;                                     // Phrase
  Bound<Term> lower = open_bound(), upper = open_bound();  // Range
  std::vector<Term> set;                                   // Set
  std::shared_ptr<const RegexAutomaton> regex;             // Regex
  std::uint32_t field = 0;                                 // Regex
  std::string field_name;                                  // Exists
};

struct LogicalNode;
struct LogicalClause {
  ClauseKind kind;
  std::shared_ptr<LogicalNode> node;
};

// A node of the resolved tree. A default-constructed node is an empty clause list, and that is how
// this code spells "nothing to search for"; `trim` later removes such lists. `leaf` is set just
// for Leaf nodes and `child` just for Boosted ones, so check `type` before following either.
struct LogicalNode {
  enum class Type { Clauses, Leaf, Boosted };
  Type type = Type::Clauses;
  std::vector<LogicalClause> clauses;
  std::shared_ptr<const LogicalLiteral> leaf;
  std::shared_ptr<LogicalNode> child;
  float boost = 1.0f;

  // The literal is frozen behind a const pointer, so clauses copied by `simplify` and `trim` can
  // share it without one tree altering the other.
  static std::shared_ptr<LogicalNode> leaf_of(LogicalLiteral literal) {
    auto node = std::make_shared<LogicalNode>();
    node->type = Type::Leaf;
    node->leaf = std::make_shared<const LogicalLiteral>(std::move(literal));
    return node;
  }
  static std::shared_ptr<LogicalNode> boosted(std::shared_ptr<LogicalNode> child, float boost) {
    auto node = std::make_shared<LogicalNode>();
    node->type = Type::Boosted;
    node->child = std::move(child);
    node->boost = boost;
    return node;
  }
};

namespace {

// Tolerance for treating a boost as 1. Both boost checks compare against it in float, so a factor
// of exactly 1 + epsilon still counts as a real boost.
constexpr float kF32Epsilon = std::numeric_limits<float>::epsilon();

// Builds the error's debug form as its text; the doubled braces are the escape for literal ones,
// giving for example "ParseIntError { kind: InvalidDigit }".
QueryParseError int_error(std::string_view kind) {
  return QueryParseError::of(Kind::ExpectedInt, fmt::format("ParseIntError {{ kind: {} }}", kind));
}

// Decimal digits with an optional sign, as the engine's integer parser reads them.
std::expected<std::uint64_t, QueryParseError> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(int_error(text.empty() ? "Empty" : "InvalidDigit"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(int_error("InvalidDigit"));
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, because unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 gives a limit of 1844674407370955161 and
    // passes, reaching the maximum 18446744073709551615; a 6 lowers the limit by one and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::unexpected(int_error("PosOverflow"));
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::int64_t, QueryParseError> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    // A sign with nothing after it is an invalid digit, while a text that was empty from the start
    // is reported as Empty below.
    if (text.empty()) return std::unexpected(int_error("InvalidDigit"));
  }
  if (text.empty()) return std::unexpected(int_error("Empty"));
  // `parse_u64` skips a leading plus of its own, so without this check "-+5" would be read as -5.
  if (text.front() == '+' || text.front() == '-') return std::unexpected(int_error("InvalidDigit"));
  auto magnitude = parse_u64(text);
  if (!magnitude) return std::unexpected(magnitude.error());
  // 2^63, the magnitude of the smallest signed value. It is allowed after a minus but is one too
  // large for a positive number, hence `>` in one test below and `>=` in the other.
  constexpr std::uint64_t kMaxNeg = std::uint64_t{1} << 63;
  if (negative) {
    if (*magnitude > kMaxNeg) return std::unexpected(int_error("NegOverflow"));
    // Negates while still unsigned, where wrapping is defined. For a magnitude of 2^63, 0 - 2^63
    // is again 2^63, and the cast turns that into the minimum; negating after the cast would
    // overflow.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude >= kMaxNeg) return std::unexpected(int_error("PosOverflow"));
  return static_cast<std::int64_t>(*magnitude);
}

std::expected<double, QueryParseError> parse_f64(std::string_view text) {
  // `strtod` needs a terminated string, which a view does not promise.
  const std::string owned(text);
  // `strtod` accepts more than the query language does, such as leading blanks and hexadecimal
  // numbers. The character filter refuses those: "0x10" fails on the x, though `strtod` would read
  // it as 16. Infinity and NaN have to match one of the exact spellings listed next.
  const bool plain = !owned.empty() && owned.find_first_not_of("+-0123456789.eE") == std::string::npos;
  const bool named =
      owned == "inf" || owned == "-inf" || owned == "+inf" || owned == "NaN" || owned == "infinity";
  char* end = nullptr;
  const double value = std::strtod(owned.c_str(), &end);
  // The end pointer must reach the end of the text. This catches inputs that use permitted
  // characters in a wrong order: "1.5-2" stops after 1.5, and "+-" consumes nothing.
  if ((!plain && !named) || end != owned.c_str() + owned.size()) {
    return std::unexpected(QueryParseError::of(
        Kind::ExpectedFloat,
        fmt::format("ParseFloatError {{ kind: {} }}", owned.empty() ? "Empty" : "Invalid")));
  }
  return value;
}

// Standard base64 (plus and slash) with the canonical padding.
std::expected<std::vector<std::uint8_t>, QueryParseError> parse_base64(std::string_view text) {
  auto fail = [](std::string what) {
    return std::unexpected(QueryParseError::of(Kind::ExpectedBase64, std::move(what)));
  };
  // Padding is mandatory, so a valid length is a multiple of four. An empty text passes and
  // decodes to no bytes.
  if (text.size() % 4 != 0) return fail("InvalidLength");
  std::vector<std::uint8_t> out;
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Four symbols of 6 bits make one 24-bit block, from which up to three bytes are taken. "TWE="
  // gives the values 19, 22 and 4 plus one pad, the block 0x4D6100, and so the bytes 0x4D and
  // 0x61.
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t block = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts as such only in the last two places of the final group. Elsewhere `=` falls
      // through to `value_of`, which returns -1 for it. The shift keeps the earlier symbols in
      // their usual bit positions.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        block <<= 6;
        continue;
      }
      const int v = value_of(c);
      // The `pad > 0` part refuses a symbol that follows padding, as in "TW=E".
      if (v < 0 || pad > 0) {
        return fail(
            fmt::format("InvalidByte({}, {})", i + k, static_cast<unsigned>(static_cast<unsigned char>(c))));
      }
      block = (block << 6) | static_cast<std::uint32_t>(v);
    }
    // Canonical form: the bits dropped by padding must be zero.
    if ((pad == 1 && (block & 0xFF) != 0) || (pad == 2 && (block & 0xFFFF) != 0)) {
      // Without this check several texts would decode to the same bytes. "TWF=" differs from
      // "TWE=" just in bits that padding discards; its block ends in 0x40, so it fails as
      // InvalidLastSymbol(2, 70), the position and code of the F.
      return fail(fmt::format("InvalidLastSymbol({}, {})", i + 3 - pad,
                              static_cast<unsigned>(static_cast<unsigned char>(text[i + 3 - pad]))));
    }
    out.push_back(static_cast<std::uint8_t>(block >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(block >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(block));
  }
  return out;
}

std::expected<Ipv6Octets, QueryParseError> parse_ip(std::string_view text) {
  const std::string owned(text);
  Ipv6Octets octets{};
  in_addr v4{};
  // IPv6 is tried first and fills the 16 octets directly; a dotted IPv4 text has no colons, fails
  // here and moves on to the next attempt.
  if (inet_pton(AF_INET6, owned.c_str(), octets.data()) == 1) return octets;
  if (inet_pton(AF_INET, owned.c_str(), &v4) == 1) {
    // IPv4 addresses are stored as their IPv4-mapped IPv6 form.
    octets = {};
    // The mapped form is ten zero bytes, two of 0xFF, then the four address bytes. `inet_pton`
    // leaves `v4` in network order, so a plain byte copy keeps them in the order written.
    octets[10] = octets[11] = 0xFF;
    std::memcpy(octets.data() + 12, &v4, 4);
    return octets;
  }
  return std::unexpected(QueryParseError::of(Kind::IpFormatError, "invalid IP address syntax"));
}

std::expected<DateTime, QueryParseError> parse_date(std::string_view text, bool truncate_to_seconds) {
  auto nanos = parse_rfc3339_nanos(text);
  if (!nanos) return std::unexpected(QueryParseError::of(Kind::DateFormatError));
  // Works in 128 bits so that a date outside the 64-bit nanosecond range can be clamped to the
  // nearest end instead of wrapping to an unrelated moment.
  __int128 value = *nanos;
  // Integer division drops the fraction towards zero: 1'500'000'000 becomes 1'000'000'000, and
  // -1'500'000'000 becomes -1'000'000'000. Text leaves ask for this; range bounds and set elements
  // keep full precision.
  if (truncate_to_seconds) value = value / 1'000'000'000 * 1'000'000'000;
  const __int128 lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  return DateTime{static_cast<std::int64_t>(value < lo ? lo : value > hi ? hi : value)};
}

// Appends the string type tag and then the raw bytes to a copy of the path term. The text is not
// tokenized, so it stands as one value under that path.
Term text_term_of_json(const Term& path_term, std::string_view text) {
  Term term = path_term;
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(TermType::Str)};
  bytes.insert(bytes.end(), text.begin(), text.end());
  term.append_bytes(bytes);
  return term;
}

}  // namespace

// Turns syntax trees into logical trees for one parser, collecting errors in the order leaves are
// met. Friend of `QueryParser`.
class LogicalBuilder {
 public:
  // Keeps a reference to the parser, which must outlive the builder; `parse_query` meets this by
  // using a local builder.
  explicit LogicalBuilder(const QueryParser& parser) : p_(parser) {}

  // Walks the syntax tree depth first and left to right, which is what puts `errors` in leaf
  // order. It does not stop at a bad leaf, and it does not return null, so callers may dereference
  // the result.
  std::shared_ptr<LogicalNode> from_node(const QueryNode& node) {
    switch (node.kind) {
      case QueryNode::Kind::Clauses: {
        auto out = std::make_shared<LogicalNode>();
        for (const auto& clause : node.clauses) {
          // A clause with neither sign nor operator takes the parser's default kind here; from
          // this point on a clause has a definite kind.
          out->clauses.push_back({clause.kind.value_or(p_.default_kind_), from_node(*clause.node)});
        }
        return out;
      }
      case QueryNode::Kind::Boosted: {
        auto child = from_node(*node.child);
        // The factor is narrowed before the comparison, so 1.00000001 rounds to 1.0f and the boost
        // disappears. This spares the query a wrapper that would change nothing.
        const auto factor = static_cast<float>(node.boost);
        if (std::abs(factor - 1.0f) < kF32Epsilon) return child;
        return LogicalNode::boosted(std::move(child), factor);
      }
      case QueryNode::Kind::Leaf:
        break;
    }
    auto leaf = from_leaf(node.leaf);
    // A null leaf means either a recorded error or a range open at both ends. Both become an empty
    // list, which keeps child pointers valid for the passes that follow.
    return leaf ? leaf : std::make_shared<LogicalNode>();
  }

  std::vector<QueryParseError> errors;

 private:
  void record(QueryParseError error) { errors.push_back(std::move(error)); }

  const FieldEntry& entry(Field field) const { return p_.schema_.get_field_entry(field); }

  std::shared_ptr<LogicalNode> from_leaf(const QueryLeaf& leaf) {
    switch (leaf.kind) {
      case QueryLeaf::Kind::All:
        return LogicalNode::leaf_of(LogicalLiteral{});
      case QueryLeaf::Kind::Exists: {
        LogicalLiteral literal;
        literal.type = LogicalLiteral::Type::Exists;
        literal.field_name = leaf.field.value_or("");
        return LogicalNode::leaf_of(std::move(literal));
      }
      case QueryLeaf::Kind::Range:
        return range_leaf(leaf);
      case QueryLeaf::Kind::Set:
        return set_leaf(leaf);
      case QueryLeaf::Kind::Regex:
        return regex_leaf(leaf);
      case QueryLeaf::Kind::Text:
        return text_leaf(leaf);
    }
    return nullptr;
  }

  // Splits a written name into the schema field and the remaining path, which is empty when the
  // name is the field itself. An unknown name is recorded here, so callers simply return null.
  std::optional<std::pair<Field, std::string>> resolve(const std::string& name) {
    auto found = p_.schema_.find_field(name);
    if (!found) {
      record(QueryParseError::about_field(Kind::FieldDoesNotExist, name));
      return std::nullopt;
    }
    return std::pair{found->first, std::string(found->second)};
  }

  std::shared_ptr<LogicalNode> range_leaf(const QueryLeaf& leaf) {
    if (!leaf.field) {
      record(QueryParseError::of(Kind::UnsupportedQuery, "Range query need to target a specific field."));
      return nullptr;
    }
    auto target = resolve(*leaf.field);
    if (!target) return nullptr;
    auto bound = [&](const RangeBound& written) -> std::optional<Bound<Term>> {
      Bound<Term> out = open_bound();
      // A written `*` counts as an open end even when its bracket marked it included or excluded,
      // and no term is built for it.
      if (written.kind == RangeBound::Kind::Unbounded || written.text == "*") return out;
      auto term = bound_term(target->first, target->second, written.text);
      if (!term) {
        record(std::move(term.error()));
        return std::nullopt;
      }
      out.kind = written.kind == RangeBound::Kind::Included ? Bound<Term>::Kind::Included
                                                            : Bound<Term>::Kind::Excluded;
      out.value = std::move(*term);
      return out;
    };
    // Both ends are resolved before either is tested, so a range with two bad bounds records both
    // errors, the lower one first.
    auto lower = bound(leaf.lower);
    auto upper = bound(leaf.upper);
    if (!lower || !upper) return nullptr;
    // With both ends open there is no term to bound the search, and the leaf is dropped without an
    // error.
    if (lower->kind == Bound<Term>::Kind::Unbounded && upper->kind == Bound<Term>::Kind::Unbounded)
      return nullptr;
    LogicalLiteral literal;
    literal.type = LogicalLiteral::Type::Range;
    literal.lower = std::move(*lower);
    literal.upper = std::move(*upper);
    return LogicalNode::leaf_of(std::move(literal));
  }

  std::shared_ptr<LogicalNode> set_leaf(const QueryLeaf& leaf) {
    if (!leaf.field) {
      record(QueryParseError::of(Kind::UnsupportedQuery, "Range query need to target a specific field."));
      return nullptr;
    }
    auto target = resolve(*leaf.field);
    if (!target) return nullptr;
    LogicalLiteral literal;
    literal.type = LogicalLiteral::Type::Set;
    for (const auto& element : leaf.elements) {
      auto term = bound_term(target->first, target->second, element);
      if (!term) {
        record(std::move(term.error()));
        // Carries on so that errors of later elements are recorded too. The shortened set does no
        // harm: one recorded error makes `parse_query` fail before a query is built from it.
        continue;
      }
      literal.set.push_back(std::move(*term));
    }
    return LogicalNode::leaf_of(std::move(literal));
  }

  std::shared_ptr<LogicalNode> regex_leaf(const QueryLeaf& leaf) {
    auto unsupported = [&](std::string text) -> std::shared_ptr<LogicalNode> {
      record(QueryParseError::of(Kind::UnsupportedQuery, std::move(text)));
      return nullptr;
    };
    // The checks run from cheap to costly, and the pattern is compiled last. A parser that does
    // not allow regexes therefore refuses one without compiling it, whatever its field.
    if (!p_.regexes_allowed_) return unsupported("Regex queries are not allowed.");
    if (!leaf.field) return unsupported("Regex query need to target a specific field.");
    auto target = resolve(*leaf.field);
    if (!target) return nullptr;
    if (!target->second.empty()) return unsupported("Regex query does not support json paths.");
    if (entry(target->first).type.kind() != FieldTypeKind::Str)
      return unsupported("Regex query only supported on text fields");
    // The size limit bounds what a single pattern may grow to when compiled; exceeding it is
    // reported like a syntax fault in the pattern.
    auto compiled = RegexAutomaton::compile(leaf.text, kRegexSizeLimitBytes);
    if (!compiled) return unsupported("Invalid regex: " + compiled.error().text());
    LogicalLiteral literal;
    literal.type = LogicalLiteral::Type::Regex;
    literal.regex = std::move(*compiled);
    literal.field = target->first.id;
    return LogicalNode::leaf_of(std::move(literal));
  }

  // Searches the text in one or more target fields. Without a field name the targets are the
  // default fields; a known name gives one target; an unknown name may still be a path inside a
  // default JSON field. Each target analyzes the text by its own rules, so the same words can
  // yield different terms per field.
  std::shared_ptr<LogicalNode> text_leaf(const QueryLeaf& leaf) {
    std::vector<std::pair<Field, std::string>> targets;
    if (!leaf.field) {
      if (p_.default_fields_.empty()) {
        record(QueryParseError::of(Kind::NoDefaultFieldDeclared));
        return nullptr;
      }
      for (Field field : p_.default_fields_) targets.emplace_back(field, "");
    } else if (auto found = p_.schema_.find_field(*leaf.field)) {
      targets.emplace_back(found->first, std::string(found->second));
    } else {
      // The whole unknown name becomes the path. If `color` is not a field but the indexed JSON
      // field `attrs` is a default, `color:red` searches `attrs` under the path `color`. The name
      // is an error only when no default field qualifies.
      for (Field field : p_.default_fields_) {
        const auto& type = entry(field).type;
        if (type.kind() == FieldTypeKind::JsonObject && type.is_indexed())
          targets.emplace_back(field, *leaf.field);
      }
      if (targets.empty()) {
        record(QueryParseError::about_field(Kind::FieldDoesNotExist, *leaf.field));
        return nullptr;
      }
    }
    std::vector<std::shared_ptr<LogicalNode>> nodes;
    for (const auto& [field, path] : targets) {
      auto literals = text_literals(field, path, leaf);
      if (!literals) {
        record(std::move(literals.error()));
        // One failing target does not hide errors in the others, but it still fails the whole
        // query, even if another default field accepted the text.
        continue;
      }
      const auto boost = p_.boosts_.find(field.id);
      for (auto& literal : *literals) {
        auto node = LogicalNode::leaf_of(std::move(literal));
        // The field's boost wraps each literal separately, so fields with different boosts can
        // stand side by side in one clause list.
        if (boost != p_.boosts_.end() && std::abs(boost->second - 1.0f) >= kF32Epsilon) {
          node = LogicalNode::boosted(std::move(node), boost->second);
        }
        nodes.push_back(std::move(node));
      }
    }
    if (nodes.size() == 1) return nodes.front();
    auto out = std::make_shared<LogicalNode>();
    // Alternatives are joined with Should whatever the default kind is: a word searched in two
    // default fields has to match in one of them, even when the clauses of the query are required
    // by default. With no nodes, as when the analyzer yields no tokens, the list stays empty.
    for (auto& node : nodes) out->clauses.push_back({ClauseKind::Should, std::move(node)});
    return out;
  }

  // The analyzer registered under `name`, or UnknownTokenizer for the field.
  std::expected<std::unique_ptr<Analyzer>, QueryParseError> analyzer(const std::string& name,
                                                                     const std::string& field_name) const {
    // Looked up for each leaf, so a tokenizer missing from the registry shows up when a query
    // first touches the field.
    auto found = p_.tokenizers_.get(name);
    if (!found) {
      QueryParseError error = QueryParseError::about_field(Kind::UnknownTokenizer, field_name);
      error.tokenizer = name;
      return std::unexpected(std::move(error));
    }
    return found;
  }

  // Phrase offsets are 32-bit; positions of one query text never come near that.
  static std::vector<std::pair<std::uint32_t, Term>> offsets(PositionedTerms terms) {
    // Takes the terms by value and moves them out; positions are kept as the analyzer gave them,
    // gaps included, because phrase matching depends on them.
    std::vector<std::pair<std::uint32_t, Term>> out;
    out.reserve(terms.size());
    for (auto& [position, term] : terms)
      out.emplace_back(static_cast<std::uint32_t>(position), std::move(term));
    return out;
  }

  // Literals of a tokenized text: none, one term, or a phrase (or a phrase prefix). A prefix
  // search of one token is a phrase prefix without leading terms: a range over the dictionary
  // keys that begin with the token, so a single quoted word followed by a star still works.
  std::expected<std::vector<LogicalLiteral>, QueryParseError> token_literals(
      std::vector<std::pair<std::uint32_t, Term>> terms, const QueryLeaf& leaf, const FieldEntry& e) const {
    std::vector<LogicalLiteral> out;
    if (terms.empty()) return out;
    LogicalLiteral literal;
    if (terms.size() == 1 && !leaf.prefix) {
      literal.type = LogicalLiteral::Type::SingleTerm;
      literal.term = std::move(terms.front().second);
    } else {
      // Positions are needed just to check that two or more terms stand in order. A single-token
      // prefix also becomes a Phrase literal but passes without them.
      if (terms.size() >= 2 && e.type.record_option() != RecordOption::WithFreqsAndPositions) {
        return std::unexpected(QueryParseError::about_field(Kind::FieldDoesNotHavePositionsIndexed, e.name));
      }
      literal.type = LogicalLiteral::Type::Phrase;
      literal.phrase = std::move(terms);
      literal.slop = leaf.slop;
      literal.prefix = leaf.prefix;
    }
    out.push_back(std::move(literal));
    return out;
  }

  std::expected<std::vector<LogicalLiteral>, QueryParseError> text_literals(Field field,
                                                                            const std::string& path,
                                                                            const QueryLeaf& leaf) const {
    // Chooses how the text is read from the field's type. Str fields go through their analyzer,
    // JSON fields through `json_literals`, and the remaining searchable types parse the whole text
    // as one typed value, so `slop` and `prefix` have no effect on those.
    const FieldEntry& e = entry(field);
    const FieldTypeKind kind = e.type.kind();
    if (!path.empty() && kind != FieldTypeKind::JsonObject) {
      return std::unexpected(QueryParseError::about_field(Kind::FieldDoesNotExist, e.name + "." + path));
    }
    auto not_indexed = [&]() {
      return std::unexpected(QueryParseError::about_field(Kind::FieldNotIndexed, e.name));
    };
    auto single = [](Term term) {
      LogicalLiteral literal;
      literal.type = LogicalLiteral::Type::SingleTerm;
      literal.term = std::move(term);
      return std::vector<LogicalLiteral>{std::move(literal)};
    };
    if (kind == FieldTypeKind::Str) {
      if (!e.type.text_options()->indexing) return not_indexed();
      auto text_analyzer = analyzer(e.type.text_options()->indexing->tokenizer, e.name);
      if (!text_analyzer) return std::unexpected(text_analyzer.error());
      PositionedTerms terms;
      (*text_analyzer)->token_stream(leaf.text)->process([&](const Token& t) {
        push_token_term(field, terms, t);
      });
      return token_literals(offsets(std::move(terms)), leaf, e);
    }
    if (kind == FieldTypeKind::JsonObject) return json_literals(field, path, leaf, e);
    if (kind == FieldTypeKind::TieBreaker || kind == FieldTypeKind::Custom) return not_indexed();
    // Text search needs an index, and being a fast field is not enough here, unlike in
    // `bound_term`. Facets are exempt from the flag.
    if (kind != FieldTypeKind::Facet && !e.type.is_indexed()) return not_indexed();
    auto term = typed_term(field, e, leaf.text, /*truncate_dates=*/true);
    if (!term) return std::unexpected(term.error());
    return single(std::move(*term));
  }

  std::expected<std::vector<LogicalLiteral>, QueryParseError> json_literals(Field field,
                                                                            const std::string& path,
                                                                            const QueryLeaf& leaf,
                                                                            const FieldEntry& e) const {
    const JsonObjectOptions& options = *e.type.json_object_options();
    if (!options.indexing)
      return std::unexpected(QueryParseError::about_field(Kind::FieldNotIndexed, e.name));
    const Term path_term = term_for_json_path(field, path, options.expand_dots_enabled);
    std::vector<LogicalLiteral> out;
    // A JSON value has no declared type, so "42" may be stored as a number or as text. The
    // inferred typed term is added beside the token terms, and `text_leaf` joins them with Should,
    // so either form matches. A prefix search is about text, hence no typed term for it.
    if (!leaf.prefix) {
      if (auto typed = json_term_with_inferred_value(path_term, leaf.text, /*truncate_dates=*/true)) {
        LogicalLiteral literal;
        literal.type = LogicalLiteral::Type::SingleTerm;
        literal.term = std::move(*typed);
        out.push_back(std::move(literal));
      }
    }
    auto json_analyzer = analyzer(options.indexing->tokenizer, e.name);
    if (!json_analyzer) return std::unexpected(json_analyzer.error());
    PositionedTerms positioned;
    (*json_analyzer)->token_stream(leaf.text)->process([&](const Token& t) {
      push_json_token_term(field, path, options, positioned, t);
    });
    auto terms = offsets(std::move(positioned));
    // Uses the record setting of the JSON indexing options: a text of two or more tokens is a
    // phrase and needs positions, while a single token does not.
    if (terms.size() >= 2 && options.indexing->record != RecordOption::WithFreqsAndPositions) {
      return std::unexpected(QueryParseError::about_field(Kind::FieldDoesNotHavePositionsIndexed, e.name));
    }
    auto more = token_literals(std::move(terms), leaf, e);
    if (!more) return std::unexpected(more.error());
    for (auto& literal : *more) out.push_back(std::move(literal));
    return out;
  }

  // The term of a non-text value, by the field's type.
  std::expected<Term, QueryParseError> typed_term(Field field, const FieldEntry& e, std::string_view text,
                                                  bool truncate_dates) const {
    // Parses the whole text as one value of the field's type and passes on the parser's error. Str
    // and JSON fields are handled by the callers beforehand; other kinds without a case end in
    // FieldNotIndexed. The TieBreaker case serves range bounds and sets, because `text_literals`
    // turns that kind away earlier.
    switch (e.type.kind()) {
      case FieldTypeKind::U64: {
        auto v = parse_u64(text);
        if (!v) return std::unexpected(v.error());
        return Term::from_u64(field, *v);
      }
      case FieldTypeKind::I64:
      case FieldTypeKind::TieBreaker: {
        auto v = parse_i64(text);
        if (!v) return std::unexpected(v.error());
        return Term::from_i64(field, *v);
      }
      case FieldTypeKind::F64: {
        auto v = parse_f64(text);
        if (!v) return std::unexpected(v.error());
        return Term::from_f64(field, *v);
      }
      case FieldTypeKind::Bool:
        // Only the two lower-case spellings are accepted; "True" or "1" is an error.
        if (text == "true" || text == "false") return Term::from_bool(field, text == "true");
        return std::unexpected(QueryParseError::of(Kind::ExpectedBool, "ParseBoolError"));
      case FieldTypeKind::Date: {
        auto v = parse_date(text, truncate_dates);
        if (!v) return std::unexpected(v.error());
        return Term::from_date(field, *v);
      }
      case FieldTypeKind::Facet: {
        auto facet = Facet::from_text(text);
        if (!facet) {
          return std::unexpected(QueryParseError::of(
              Kind::FacetFormatError, fmt::format("Failed to parse the facet string: '{}'", text)));
        }
        return Term::from_facet(field, facet->encoded());
      }
      case FieldTypeKind::Bytes: {
        auto bytes = parse_base64(text);
        if (!bytes) return std::unexpected(bytes.error());
        return Term::from_bytes(field, *bytes);
      }
      case FieldTypeKind::IpAddr: {
        auto ip = parse_ip(text);
        if (!ip) return std::unexpected(ip.error());
        return Term::from_ip(field, *ip);
      }
      default:
        break;
    }
    return std::unexpected(QueryParseError::about_field(Kind::FieldNotIndexed, e.name));
  }

  // The term of a range bound or set element.
  std::expected<Term, QueryParseError> bound_term(Field field, const std::string& path,
                                                  std::string_view text) const {
    // Unlike a text leaf, a bound or set element must come down to exactly one term, since it is
    // compared as a single value.
    const FieldEntry& e = entry(field);
    const FieldTypeKind kind = e.type.kind();
    if (!path.empty() && kind != FieldTypeKind::JsonObject) {
      return std::unexpected(QueryParseError::of(
          Kind::UnsupportedQuery, "Json path is not supported for field " + debug_quote(e.name)));
    }
    // Either an index or a fast column will do here. Facet and TieBreaker fields pass without the
    // flags being consulted, and Custom fields are refused whatever theirs say.
    if (kind == FieldTypeKind::Custom || (kind != FieldTypeKind::Facet && kind != FieldTypeKind::TieBreaker &&
                                          !e.type.is_indexed() && !e.type.is_fast())) {
      return std::unexpected(QueryParseError::about_field(Kind::FieldNotIndexed, e.name));
    }
    if (kind == FieldTypeKind::Str) {
      const TextOptions& options = *e.type.text_options();
      // The bound must be normalized like the stored values, so the index tokenizer comes first,
      // then the one set for the fast column, then "raw".
      const std::string tokenizer =
          options.indexing ? options.indexing->tokenizer : options.fast.tokenizer.value_or("raw");
      auto bound_analyzer = analyzer(tokenizer, e.name);
      if (!bound_analyzer) return std::unexpected(bound_analyzer.error());
      PositionedTerms terms;
      (*bound_analyzer)->token_stream(text)->process([&](const Token& t) {
        push_token_term(field, terms, t);
      });
      // Takes the term only when there is exactly one. A bound such as "new york" that splits in
      // two is refused with both terms listed, and a bound that yields no token is refused as
      // well.
      if (terms.size() == 1) return std::move(terms.front().second);
      std::string listed;
      for (const auto& [position, term] : terms) listed += (listed.empty() ? "" : ", ") + display_term(term);
      return std::unexpected(QueryParseError::of(
          Kind::UnsupportedQuery, fmt::format("Range query boundary cannot have multiple tokens: {} [{}].",
                                              debug_quote(text), listed)));
    }
    if (kind == FieldTypeKind::JsonObject) {
      const Term path_term =
          term_for_json_path(field, path, e.type.json_object_options()->expand_dots_enabled);
      // The inferred type decides which values the bound is compared with: "10" becomes a number
      // when inference succeeds, and a text that fits no other type is taken as a string. Dates
      // keep their fraction, so a bound can fall within a second.
      if (auto typed = json_term_with_inferred_value(path_term, text, /*truncate_dates=*/false))
        return std::move(*typed);
      return text_term_of_json(path_term, text);
    }
    return typed_term(field, e, text, /*truncate_dates=*/false);
  }

  const QueryParser& p_;
};

namespace {

// True when no leaf can be reached without passing through a MustNot clause. `-a -b` and `(-a -b)`
// are excluding, `-a b` is not. Boosts are looked through, and an empty list also returns true,
// which is why `parse_query` tests for an empty top level first.
bool all_excluding(const LogicalNode& node) {
  switch (node.type) {
    case LogicalNode::Type::Leaf:
      return false;
    case LogicalNode::Type::Boosted:
      return all_excluding(*node.child);
    case LogicalNode::Type::Clauses:
      break;
  }
  for (const auto& clause : node.clauses) {
    if (clause.kind != ClauseKind::MustNot && !all_excluding(*clause.node)) return false;
  }
  return true;
}

// Should and Must clauses whose child is a clause list of the same kind throughout are replaced
// by that list's entries.
void simplify(LogicalNode& node) {
  if (node.type != LogicalNode::Type::Clauses) return;
  std::vector<LogicalClause> out;
  for (auto& clause : node.clauses) {
    // Children go first, so nested lists collapse from the inside: with Should throughout, `a (b
    // (c d))` becomes `a (b c d)` and then `a b c d`.
    simplify(*clause.node);
    const LogicalNode& child = *clause.node;
    // MustNot is left out because lifting entries from a negated list would change the meaning:
    // `-(-a)` is not `-a`. A mixed list such as `(+a b)` also keeps its own level. An empty Must
    // or Should list passes this test and vanishes, having nothing to insert.
    const bool same_kind = clause.kind != ClauseKind::MustNot && child.type == LogicalNode::Type::Clauses &&
                           std::all_of(child.clauses.begin(), child.clauses.end(),
                                       [&](const LogicalClause& inner) { return inner.kind == clause.kind; });
    if (same_kind) {
      out.insert(out.end(), child.clauses.begin(), child.clauses.end());
    } else {
      out.push_back(clause);
    }
  }
  node.clauses = std::move(out);
}

// Nothing when the node holds no leaf at all.
std::shared_ptr<LogicalNode> trim(const std::shared_ptr<LogicalNode>& node) {
  // Leaves and boosts are returned as they are. An empty list under a boost is not seen here;
  // `to_query` trims it when it descends into the child.
  if (node->type != LogicalNode::Type::Clauses) return node;
  auto out = std::make_shared<LogicalNode>();
  for (const auto& clause : node->clauses) {
    // Rebuilds the list instead of editing it, dropping clauses of whatever kind that hold
    // nothing, so a list of empty lists is itself reported as null.
    if (auto kept = trim(clause.node)) out->clauses.push_back({clause.kind, std::move(kept)});
  }
  if (out->clauses.empty()) return nullptr;
  return out;
}

std::expected<QueryPtr, QueryParseError> to_query(const std::shared_ptr<LogicalNode>& node,
                                                  const std::map<std::uint32_t, FuzzySetting>& fuzzy);

std::expected<QueryPtr, QueryParseError> literal_query(const LogicalLiteral& literal,
                                                       const std::map<std::uint32_t, FuzzySetting>& fuzzy) {
  // Query constructors can refuse their input; their message is passed on as an UnsupportedQuery
  // error.
  auto engine_error = [](const TextrixError& e) {
    return std::unexpected(QueryParseError::of(Kind::UnsupportedQuery, e.display()));
  };
  switch (literal.type) {
    case LogicalLiteral::Type::SingleTerm: {
      // Fuzzy matching is set per field and applies to single terms only; phrases, ranges and sets
      // on the same field stay exact.
      if (auto it = fuzzy.find(literal.term->field().id); it != fuzzy.end()) {
        return QueryPtr(std::make_unique<FuzzyTermQuery>(
            *literal.term, it->second.distance, it->second.transposition_cost_one, it->second.prefix));
      }
      // Frequencies are enough for a lone term; positions matter just for phrases.
      return QueryPtr(std::make_unique<TermQuery>(*literal.term, RecordOption::WithFreqs));
    }
    case LogicalLiteral::Type::Phrase: {
      if (literal.prefix) {
        auto q = PhrasePrefixQuery::create(literal.phrase);
        if (!q) return engine_error(q.error());
        return QueryPtr(std::make_unique<PhrasePrefixQuery>(std::move(*q)));
      }
      auto q = PhraseQuery::create(literal.phrase, literal.slop);
      if (!q) return engine_error(q.error());
      return QueryPtr(std::make_unique<PhraseQuery>(std::move(*q)));
    }
    case LogicalLiteral::Type::Range:
      return QueryPtr(std::make_unique<RangeQuery>(literal.lower, literal.upper));
    case LogicalLiteral::Type::Set:
      return QueryPtr(std::make_unique<TermSetQuery>(literal.set));
    case LogicalLiteral::Type::All:
      return QueryPtr(std::make_unique<AllQuery>());
    case LogicalLiteral::Type::Regex:
      return QueryPtr(std::make_unique<RegexQuery>(literal.regex, literal.field));
    case LogicalLiteral::Type::Exists:
      return QueryPtr(std::make_unique<ExistsQuery>(literal.field_name, /*json_subpaths=*/true));
  }
  return QueryPtr(std::make_unique<EmptyQuery>());
}

std::expected<QueryPtr, QueryParseError> to_query(const std::shared_ptr<LogicalNode>& node,
                                                  const std::map<std::uint32_t, FuzzySetting>& fuzzy) {
  // Each recursion trims its own node again. This is what reaches lists hidden below a boost,
  // which the trim of the parent passed over.
  auto trimmed = trim(node);
  if (!trimmed) return QueryPtr(std::make_unique<EmptyQuery>());
  switch (trimmed->type) {
    case LogicalNode::Type::Leaf:
      return literal_query(*trimmed->leaf, fuzzy);
    case LogicalNode::Type::Boosted: {
      auto child = to_query(trimmed->child, fuzzy);
      // The first failing child ends the conversion and its error is returned unchanged.
      if (!child) return child;
      return QueryPtr(std::make_unique<BoostQuery>(std::move(*child), trimmed->boost));
    }
    case LogicalNode::Type::Clauses:
      break;
  }
  std::vector<BooleanQuery::Clause> clauses;
  for (const auto& clause : trimmed->clauses) {
    auto child = to_query(clause.node, fuzzy);
    if (!child) return child;
    clauses.emplace_back(clause.kind, std::move(*child));
  }
  return QueryPtr(std::make_unique<BooleanQuery>(std::move(clauses)));
}

}  // namespace

// Runs the stages in a fixed order: parse, resolve, check, simplify, convert. Besides the leaf
// errors gathered by the builder, a query can still fail in the last stage, when a query object
// refuses its terms.
std::expected<QueryPtr, QueryParseError> QueryParser::parse_query(std::string_view text) const {
  auto tree = parse_query_grammar(text);
  if (!tree) return std::unexpected(QueryParseError::of(Kind::SyntaxError, std::string(text)));
  LogicalBuilder builder(*this);
  auto logical = builder.from_node(*tree);
  // A top level that resolved to nothing is allowed and ends as an `EmptyQuery`; without this
  // exception `all_excluding` would report it as holding only exclusions.
  const bool empty_list = logical->type == LogicalNode::Type::Clauses && logical->clauses.empty();
  if (!empty_list && all_excluding(*logical))
    builder.errors.push_back(QueryParseError::of(Kind::AllButQueryForbidden));
  // The all-excluding error was appended last, so it surfaces only when no leaf failed. Returning
  // here also keeps the placeholders left by failed leaves out of the final query.
  if (!builder.errors.empty()) return std::unexpected(builder.errors.front());
  simplify(*logical);
  return to_query(logical, fuzzy_);
}

}  // namespace textrix
