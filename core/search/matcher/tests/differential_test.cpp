// The name scanner against an independent oracle: random wildcard expressions and regular
// expressions over random names, each answer compared with the backtracking engine run on
// patterns built here from the same terms and options, combined by a direct evaluation of the
// generated expression. Zero differences are allowed.
#include <random>

#include <gtest/gtest.h>

// pcre2.h refuses to compile without a width, so this has to stand above its include. Eight maps
// the plain names such as pcre2_compile to the byte versions, whose lengths are counted in bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/records/search_request.hpp"
#include "core/search/matcher/name_scanner.hpp"

namespace vandrelle::search::matcher {
namespace {

// Fixed, so that a failing query comes back on every run; the traces print it.
constexpr std::uint32_t kSeed = 20261217;

// Letters in both cases (ASCII and not), digits, separators, metacharacters and a Han character.
const std::vector<std::string> kAlphabet = {"a", "b", "c", "A", "B", "x", "1", " ", ".",  "_",
                                            "-", "+", "(", "$", "é", "É", "ü", "Ü", "中", "ö"};

// Owns the compiled pattern and its match data, hence no copying: two destructors would free the
// same pointers. match() writes into the match data although it is const, so one Oracle must not
// be used by two threads at once.
class Oracle {
 public:
  Oracle(const std::string& pattern, bool caseless) {
    int err = 0;
    PCRE2_SIZE off = 0;
    // UTF mode makes "." and classes take whole characters rather than bytes, and lets caseless
    // matching fold é with É. A pattern that fails to compile leaves a null pointer, which valid()
    // reports.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | (caseless ? PCRE2_CASELESS : 0), &err, &off, nullptr);
    md_ = pcre2_match_data_create(1, nullptr);
  }
  ~Oracle() {
    pcre2_match_data_free(md_);
    pcre2_code_free(code_);
  }
  Oracle(const Oracle&) = delete;
  bool valid() const { return code_ != nullptr; }
  bool match(std::string_view text) const {
    // Zero counts as a match: PCRE2 returns it when the pattern matched but captured more groups
    // than the single offset pair can hold, as "(ab|c)" does. Negative values are no match or an
    // error.
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md_, nullptr) >=
           0;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* md_ = nullptr;
};

// The meaning of a wildcard term, written for the oracle without the matcher's translation.
std::string oracle_pattern(const std::string& term, const WildcardOptions& o) {
  // A lone star needs at least one character and ignores the options, whereas "**" goes through
  // the loop, becomes ".*.*" and also matches the empty text.
  if (term == "*") return ".+";
  bool ascii =
      std::all_of(term.begin(), term.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string p = o.match_prefix ? "^" : "";
  // The boundary may consume a character, even after "^". With prefix and whole word both set,
  // "ab" becomes "^(?:^|[^a-zA-Z])\Qab\E(?:[^a-zA-Z]|$)", which accepts "ab" and "1ab" but not
  // "xab". A term with any non-ASCII character gets no boundaries.
  if (o.match_whole_word && ascii) p += "(?:^|[^a-zA-Z])";
  for (std::size_t i = 0; i < term.size();) {
    if (term[i] == '*') {
      p += ".*";
      ++i;
      continue;
    }
    if (term[i] == '?') {
      p += ".";
      ++i;
      continue;
    }
    // Takes the continuation bytes along with their lead byte. Quoting the two bytes of "é"
    // separately would put "\E\Q" between them and make the pattern invalid UTF-8.
    std::size_t n = 1;
    while (i + n < term.size() && (static_cast<unsigned char>(term[i + n]) & 0xC0) == 0x80) ++n;
    p += "\\Q" + term.substr(i, n) + "\\E";
    i += n;
  }
  if (o.match_whole_word && ascii) p += "(?:[^a-zA-Z]|$)";
  if (o.match_suffix) p += "$";
  return p;
}

// A generated expression: units joined by operators; a unit is a term or a group of units.
struct Unit {
  bool negated = false;
  std::string term;         // when not a group
  std::vector<Unit> group;  // a group's units
  std::vector<bool> ops;    // true = and, between group units
};

struct Gen {
  std::mt19937 rng;
  // Uses the raw engine output, which the standard fixes, instead of a distribution, whose results
  // differ between libraries. n must be positive.
  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

  std::string term() {
    std::string t;
    int len = 1 + pick(4);
    for (int i = 0; i < len; ++i) {
      int r = pick(10);
      t += r == 0   ? "*"
           : r == 1 ? "?"
                    : kAlphabet[static_cast<std::size_t>(pick(static_cast<int>(kAlphabet.size())))];
    }
    return t;
  }
  std::string name() {
    std::string n;
    int len = 1 + pick(12);
    for (int i = 0; i < len; ++i)
      n += kAlphabet[static_cast<std::size_t>(pick(static_cast<int>(kAlphabet.size())))];
    return n;
  }
  Unit unit(int depth) {
    Unit u;
    u.negated = pick(4) == 0;
    // Groups nest at most two deep, which ends the recursion between unit() and chain().
    if (depth < 2 && pick(5) == 0) {
      chain(u.group, u.ops, depth + 1);
    } else {
      u.term = term();
    }
    return u;
  }
  void chain(std::vector<Unit>& units, std::vector<bool>& ops, int depth) {
    int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      // ops[i - 1] joins units i - 1 and i, so there is always one operator fewer than units. At
      // least one unit is added, so an empty group reliably marks a term.
      if (i) ops.push_back(pick(2) == 0);
      units.push_back(unit(depth));
    }
  }
};

std::string render(const std::vector<Unit>& units, const std::vector<bool>& ops) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i) out += ops[i - 1] ? "<and>" : "<or>";
    if (units[i].negated) out += "<not>";
    out +=
        units[i].group.empty() ? units[i].term : "<left>" + render(units[i].group, units[i].ops) + "<right>";
  }
  return out;
}

template <typename TermTest>
bool eval_unit(const Unit& u, const TermTest& test);

// Left to right without precedence; a negated operand after the first takes the rest of the
// chain as its own left-to-right chain.
template <typename TermTest>
bool eval_chain(const std::vector<Unit>& units, const std::vector<bool>& ops, std::size_t from,
                const TermTest& test) {
  bool value = eval_unit(units[from], test);
  for (std::size_t i = from + 1; i < units.size(); ++i) {
    const bool is_and = ops[i - 1];
    // For "a <or> <not>b <and> c" with a and b true and c false, the right side is (not b and c) =
    // false and the result is true; plain left-to-right order would give false. The recursion
    // starts at the negated unit and reads it through eval_unit, so it always advances.
    const bool right = units[i].negated ? eval_chain(units, ops, i, test) : eval_unit(units[i], test);
    value = is_and ? (value && right) : (value || right);
    // The recursive call has already evaluated the rest of the chain.
    if (units[i].negated) break;
  }
  return value;
}

template <typename TermTest>
bool eval_unit(const Unit& u, const TermTest& test) {
  bool v = u.group.empty() ? test(u.term) : eval_chain(u.group, u.ops, 0, test);
  return u.negated ? !v : v;
}

void collect_terms(const std::vector<Unit>& units, std::vector<std::string>& out) {
  for (const Unit& u : units) {
    if (u.group.empty()) {
      out.push_back(u.term);
    } else {
      collect_terms(u.group, out);
    }
  }
}

TEST(DifferentialTest, WildcardExpressionsAgreeWithOracle) {
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  Gen gen{std::mt19937(kSeed)};
  std::vector<std::string> names;
  for (int i = 0; i < 400; ++i) names.push_back(gen.name());
  int compared = 0, refused = 0;
  for (int q = 0; q < 2000; ++q) {
    std::vector<Unit> units;
    std::vector<bool> ops;
    if (gen.pick(3) == 0) {
      units.push_back(Unit{false, gen.term(), {}, {}});  // single words reach the fast forms
    } else {
      gen.chain(units, ops, 0);
    }
    const std::string query = render(units, ops);
    const bool case_sensitive = gen.pick(3) == 0;
    WildcardOptions options;
    if (gen.pick(3) == 0) {
      options.match_prefix = gen.pick(2) == 0;
      options.match_suffix = gen.pick(2) == 0;
      options.match_whole_word = gen.pick(2) == 0;
    }
    std::vector<std::string> terms;
    collect_terms(units, terms);
    std::map<std::string, std::unique_ptr<Oracle>> oracles;
    for (const std::string& t : terms) {
      // The term alone is enough as a key because options and case are fixed within one query; a
      // repeated term keeps its first oracle.
      oracles.try_emplace(t, std::make_unique<Oracle>(oracle_pattern(t, options), !case_sensitive));
      ASSERT_TRUE(oracles[t]->valid()) << t;
    }
    SCOPED_TRACE(query);
    auto scanner = compile_name_scanner(query, QueryMode::wildcard, options, case_sensitive);
    if (!scanner) {
      // Only patterns that match the empty text are refused by the scanner library.
      bool some_empty =
          std::any_of(oracles.begin(), oracles.end(), [](auto& o) { return o.second->match(""); });
      EXPECT_TRUE(some_empty) << scanner.error().message();
      ++refused;
      continue;
    }
    auto scratch = scanner->make_scratch();
    ASSERT_TRUE(scratch.has_value());
    for (const std::string& name : names) {
      bool expect = eval_chain(units, ops, 0, [&](const std::string& t) { return oracles[t]->match(name); });
      auto got = scanner->is_match(*scratch, name);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(*got, expect) << "name \"" << name << "\" case_sensitive=" << case_sensitive
                              << " prefix=" << options.match_prefix << " suffix=" << options.match_suffix
                              << " word=" << options.match_whole_word;
      ++compared;
    }
  }
  // 2000 queries over 400 names give at most 800000 comparisons. These bounds keep the test from
  // passing because most queries were refused.
  EXPECT_GT(compared, 500000);
  EXPECT_LT(refused, 400);
}

TEST(DifferentialTest, RegexQueriesAgreeWithOracle) {
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  Gen gen{std::mt19937(kSeed + 1)};
  // Each piece is complete by itself, so any sequence of them compiles. "\1" means the first group
  // of the whole expression: in "(ab|c)(a)\1" it repeats what "(ab|c)" matched.
  const std::vector<std::string> pieces = {"a",    "b",      "é",  "Ü",   "中",     ".",    "a+",  "[a-c]",
                                           "[^ ]", "(ab|c)", "x?", "\\d", "(a)\\1", "b{2}", "\\.", "É*"};
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back(gen.name());
  int compared = 0;
  for (int q = 0; q < 1500; ++q) {
    std::string regex;
    int len = 1 + gen.pick(4);
    if (gen.pick(4) == 0) regex += "^";
    for (int i = 0; i < len; ++i)
      regex += pieces[static_cast<std::size_t>(gen.pick(static_cast<int>(pieces.size())))];
    if (gen.pick(4) == 0) regex += "$";
    const bool case_sensitive = gen.pick(2) == 0;
    SCOPED_TRACE(regex);
    Oracle oracle(regex, !case_sensitive);
    ASSERT_TRUE(oracle.valid());
    auto scanner = compile_name_scanner(regex, QueryMode::regex, {}, case_sensitive);
    if (!scanner) {
      // A refusal is accepted only if the whole expression matches the empty text, as "x?" or
      // "^É*$" does.
      EXPECT_TRUE(oracle.match("")) << scanner.error().message();
      continue;
    }
    auto scratch = scanner->make_scratch();
    ASSERT_TRUE(scratch.has_value());
    for (const std::string& name : names) {
      auto got = scanner->is_match(*scratch, name);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(*got, oracle.match(name)) << "name \"" << name << "\" case_sensitive=" << case_sensitive;
      ++compared;
    }
  }
  // Refusals are not capped here; this floor instead requires at least 334 of the 1500 expressions
  // to be compared over all 300 names.
  EXPECT_GT(compared, 100000);
}

}  // namespace
}  // namespace vandrelle::search::matcher
