/*
 * Turns a name query into one of four matching strategies and then runs that strategy against
 * entry texts. compile_name_scanner fills a Rep whose fields, apart from the fallback slot, are
 * read-only from then on; is_match switches on its form. Each searching thread first takes its own
 * scratch from make_scratch and passes it to every is_match call. The caseless word form compares
 * bytes first and turns to a Unicode-aware PatternSet when a non-ASCII text gave no match. That
 * set is compiled lazily, so its scratch is made inside is_match too, and a compile failure is
 * kept aside for fallback_error.
 */
#include "core/search/matcher/name_scanner.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "core/search/matcher/expression.hpp"
#include "core/search/matcher/text_options.hpp"

namespace vandrelle::search::matcher {
namespace {

constexpr std::size_t kMaxFastQueryBytes = 256;
// One bit per term in the 64-bit hit mask that is_match builds.
constexpr std::size_t kMaxTerms = 64;

bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
// The range test matters: setting bit 0x20 on any byte would make '[' equal to '{'.
unsigned char fold_ascii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; }

bool any_option(const WildcardOptions& o) { return o != WildcardOptions{}; }

}  // namespace

// The default form matches nothing, so compile_name_scanner can return an untouched scanner for a
// query without terms. `needle` belongs to the two word forms, `db` and `expr` to the database
// form.
struct NameScanner::Rep {
  ScannerForm form = ScannerForm::kMatchNothing;
  std::string needle;
  // Index into `needle` of its first ASCII letter; meaningful in the ASCII caseless form, where
  // such a letter exists.
  std::size_t first_letter = 0;
  std::string fallback_pattern;
  std::optional<PatternSet> db;
  // Empty for a regex query, in which case a single hit decides the match.
  std::optional<ScannerExpression> expr;
  std::vector<std::string> required_terms;

  // The fallback slot: empty until the first non-ASCII text needs it, then compiled or failed.
  mutable std::once_flag fallback_once;
  mutable std::optional<PatternSet> fallback;
  mutable std::optional<Error> fallback_err;

  bool ascii_candidate_match(std::string_view text) const;
  std::expected<bool, Error> fallback_match(ScannerScratch& scratch, std::string_view text) const;
};

bool NameScanner::Rep::ascii_candidate_match(std::string_view text) const {
  const std::size_t n = needle.size();
  if (text.size() < n) return false;
  const unsigned char lower = fold_ascii(static_cast<unsigned char>(needle[first_letter]));
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto* nd = reinterpret_cast<const unsigned char*>(needle.data());
  // Last position where the anchor letter can stand with the whole word still inside the text. For
  // "2024-Report" (11 bytes, letter at 5) in "my 2024-report" (14 bytes), p runs from 5 to 14 - 11
  // + 5 = 8, finds 'r' at 8 and compares from 8 - 5 = 3. The size check above keeps the
  // subtraction from wrapping.
  const std::size_t last = text.size() - n + first_letter;
  for (std::size_t p = first_letter; p <= last; ++p) {
    // `lower` is a lowercase letter, so exactly its two cases pass this test; a byte of 0x80 or
    // more keeps its high bit and fails.
    if ((t[p] | 0x20) != lower) continue;
    const unsigned char* start = t + (p - first_letter);
    std::size_t i = 0;
    while (i < n && fold_ascii(start[i]) == fold_ascii(nd[i])) ++i;
    if (i == n) return true;
  }
  return false;
}

std::expected<bool, Error> NameScanner::Rep::fallback_match(ScannerScratch& scratch,
                                                            std::string_view text) const {
  // Threads arriving during the compile wait here, so afterwards either `fallback` or
  // `fallback_err` is set and both can be read without a lock. A failed compile is not tried
  // again.
  std::call_once(fallback_once, [&] {
    std::string pattern = fallback_pattern;
    auto set = PatternSet::compile(std::span<const std::string>(&pattern, 1), kNameFlagsCaseless);
    if (set) {
      fallback.emplace(std::move(*set));
    } else {
      fallback_err = set.error();
    }
  });
  if (!fallback) return false;
  if (!scratch.fallback) {
    auto s = fallback->make_scratch(kCreateFallbackScanner);
    if (!s) return std::unexpected(s.error());
    scratch.fallback.emplace(std::move(*s));
  }
  bool hit = false;
  fallback->scan(*scratch.fallback, text, [&](unsigned, unsigned long long, unsigned long long) {
    hit = true;
    return true;
  });
  return hit;
}

NameScanner::NameScanner() : rep_(std::make_unique<Rep>()) {}
NameScanner::NameScanner(NameScanner&&) noexcept = default;
NameScanner& NameScanner::operator=(NameScanner&&) noexcept = default;
NameScanner::~NameScanner() = default;

ScannerForm NameScanner::form() const { return rep_->form; }
const PatternSet* NameScanner::database() const { return rep_->db ? &*rep_->db : nullptr; }

// The view points into the Rep, so it survives a move of the scanner but not its destruction.
std::string_view NameScanner::word() const {
  const bool one_word = rep_->form == ScannerForm::kLiteral || rep_->form == ScannerForm::kAsciiCaseless;
  return one_word ? std::string_view(rep_->needle) : std::string_view();
}

std::span<const std::string> NameScanner::required_terms() const { return rep_->required_terms; }

std::optional<Error> NameScanner::fallback_error() const {
  // Only read after the scan's threads have joined, which orders it after the once-only write.
  return rep_->fallback_err;
}

std::expected<ScannerScratch, Error> NameScanner::make_scratch() const {
  ScannerScratch s;
  // Without a database `s.main` stays invalid, which is fine because is_match reads it in the
  // database form alone.
  if (rep_->db) {
    auto main = rep_->db->make_scratch(kCreateMainScanner);
    if (!main) return std::unexpected(main.error());
    s.main = std::move(*main);
  }
  return s;
}

std::expected<bool, Error> NameScanner::is_match(ScannerScratch& scratch, std::string_view text) const {
  const Rep& r = *rep_;
  switch (r.form) {
    case ScannerForm::kLiteral:
      // An empty view may carry no pointer at all, which memmem must not get.
      return r.needle.empty() ||
             (!text.empty() && memmem(text.data(), text.size(), r.needle.data(), r.needle.size()) != nullptr);
    case ScannerForm::kAsciiCaseless:
      // The order goes from cheap to costly. A miss on pure ASCII text is final, but a non-ASCII
      // letter may fold onto an ASCII one: the Kelvin sign U+212A matches "k", which the byte
      // comparison cannot see.
      if (r.ascii_candidate_match(text)) return true;
      if (base::is_ascii(text)) return false;
      return r.fallback_match(scratch, text);
    case ScannerForm::kDatabase: {
      std::uint64_t hits = 0;
      // With an expression the scan must run to the end, since a later hit on a term under a not
      // can still reverse the answer. Hits on ids 0 and 2 give the mask 1 + 4 = 5.
      const bool stop_at_first = !r.expr;
      bool ok = r.db->scan(scratch.main, text, [&](unsigned id, unsigned long long, unsigned long long) {
        hits |= std::uint64_t{1} << (id % 64);
        return stop_at_first;
      });
      // A scan stopped by the callback still returns true, so false means that the library failed.
      if (!ok) return false;
      if (!r.expr) return hits != 0;
      return evaluate_expression(*r.expr, hits);
    }
    case ScannerForm::kMatchNothing:
      return false;
  }
  return false;
}

std::expected<NameScanner, Error> compile_name_scanner(std::string_view query, QueryMode mode,
                                                       const WildcardOptions& options, bool case_sensitive) {
  const unsigned flags = case_sensitive ? kNameFlagsCaseSensitive : kNameFlagsCaseless;
  // The entries' texts lose their marks under this option; the typed text must lose them too.
  std::string folded;
  // `query` may now view `folded`, so that buffer has to live as long as the function uses
  // `query`.
  if (options.match_diacritics) query = fold_diacritics(query, folded);
  NameScanner scanner;
  NameScanner::Rep& r = *scanner.rep_;
  if (mode == QueryMode::regex) {
    std::string pattern(query);
    auto set = PatternSet::compile(std::span<const std::string>(&pattern, 1), flags);
    if (!set) return std::unexpected(set.error());
    r.db.emplace(std::move(*set));
    r.form = ScannerForm::kDatabase;
    return scanner;
  }
  if (mode != QueryMode::wildcard) return std::unexpected(Error::unsupported_mode());

  ExpressionTree tree = parse_expression_tree(query);
  if (tree.empty()) return scanner;  // match nothing
  std::vector<std::string> terms = dedup_terms(tree);

  // The byte path applies when the query is its own single term and no option changes how it
  // matches. The explicit length 3 keeps the NUL in the searched set; without it the literal would
  // end at "*?".
  const bool fast =
      terms.size() == 1 && terms[0] == query && !query.empty() && query.size() <= kMaxFastQueryBytes &&
      query.find_first_of(std::string_view("*?\0", 3)) == std::string_view::npos && !any_option(options);
  // Case-sensitive words may hold any bytes, because they are compared exactly; a caseless
  // non-ASCII word needs Unicode folding and goes to the database.
  if (fast && (case_sensitive || base::is_ascii(query))) {
    r.needle = std::string(query);
    r.required_terms = {r.needle};
    auto letter = std::find_if(query.begin(), query.end(), [](char c) { return is_ascii_letter(c); });
    // A word such as "2024" has no case, so exact substring search serves caseless queries too.
    if (case_sensitive || letter == query.end()) {
      r.form = ScannerForm::kLiteral;
    } else {
      r.form = ScannerForm::kAsciiCaseless;
      r.first_letter = static_cast<std::size_t>(letter - query.begin());
      r.fallback_pattern = wildcard_to_regex(query, options);
    }
    return scanner;
  }

  std::vector<std::string> patterns;
  patterns.reserve(terms.size());
  // Patterns keep the order of `terms`, so pattern id i, hit bit i and terms[i] refer to the same
  // term. A lone "*" becomes ".+", which needs at least one character.
  for (const std::string& t : terms) patterns.push_back(t == "*" ? ".+" : wildcard_to_regex(t, options));
  auto set = PatternSet::compile(patterns, flags);
  if (!set) return std::unexpected(set.error());
  // Tested after the compile, so a pattern error is reported ahead of this limit; the scanner
  // returned here still has the match-nothing form.
  if (terms.size() > kMaxTerms) return scanner;  // the hit set would not fit one mask
  r.db.emplace(std::move(*set));
  r.expr = extract_scanner_atoms(tree, terms);
  r.required_terms = conjunction_terms(tree);
  r.form = ScannerForm::kDatabase;
  return scanner;
}

}  // namespace vandrelle::search::matcher
