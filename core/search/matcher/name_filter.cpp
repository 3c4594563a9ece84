#include "core/search/matcher/name_filter.hpp"

#include <algorithm>

#include "base/text_case.hpp"
#include "core/search/matcher/contains_text.hpp"
#include "core/search/matcher/expression.hpp"
#include "core/search/matcher/regex_word.hpp"
#include "core/util/pinyin/pinyin.hpp"

namespace vandrelle::search::matcher {
namespace {

constexpr std::size_t kMaxPathTerms = 64;

enum class PathKind : std::uint8_t { kNone, kRegex, kWildcard };

}  // namespace

struct NameFilter::Rep {
  std::optional<std::bitset<256>> drives;
  EntryKind kind = EntryKind::any;
  std::optional<std::uint64_t> size_min, size_max, modified_min, modified_max;
  std::unordered_set<std::string> extensions;

  PathKind path_kind = PathKind::kNone;
  std::optional<PatternSet> path_db;  // absent in the one-character form after a failed compile
  std::optional<ScannerExpression> path_expr;
  std::uint64_t full_mask = 0;

  std::optional<NameScanner> scanner;  // absent in the one-character form
  bool single_char = false;
  std::string single_query;

  SearchTarget target = SearchTarget::name;
  MatchTargets targets;
  WildcardOptions options;
  bool case_sensitive = false;
  std::string regex_word;  // regex_required_word of a case-sensitive regular expression
};

NameFilter::NameFilter() : rep_(std::make_unique<Rep>()) {}
NameFilter::NameFilter(NameFilter&&) noexcept = default;
NameFilter& NameFilter::operator=(NameFilter&&) noexcept = default;
NameFilter::~NameFilter() = default;

namespace {

// The request fields every form shares. False when the drive scope lists no drive.
bool fill_common(SearchTarget& target, std::optional<std::bitset<256>>& drives,
                 std::unordered_set<std::string>& extensions, const SearchQuery& query) {
  for (const std::string& e : query.extensions) extensions.insert(base::unicode_lower(e));
  if (query.drives) {
    drives.emplace();
    for (std::uint8_t d : *query.drives) drives->set(d);
    if (drives->none()) return false;
  }
  target = query.target;
  return true;
}

}  // namespace

std::expected<std::optional<NameFilter>, Error> NameFilter::compile(const SearchQuery& req) {
  NameFilter f;
  Rep& r = *f.rep_;
  if (req.path) {
    if (req.path_syntax == PathSyntax::regex) {
      auto set = PatternSet::compile(std::span<const std::string>(&*req.path, 1), kNameFlagsCaseless);
      if (!set) return std::unexpected(set.error());
      r.path_db.emplace(std::move(*set));
      r.path_kind = PathKind::kRegex;
    } else {
      ExpressionTree tree = parse_expression_tree(*req.path);
      if (tree.empty()) return std::nullopt;
      std::vector<std::string> terms = dedup_terms(tree);
      if (terms.size() <= kMaxPathTerms) {
        std::vector<std::string> patterns;
        for (const std::string& t : terms) patterns.push_back(wildcard_to_regex(t, {}));
        auto set = PatternSet::compile(patterns, kNameFlagsCaseless);
        if (!set) return std::unexpected(set.error());
        r.path_db.emplace(std::move(*set));
        r.path_expr = extract_scanner_atoms(tree, terms);
        r.full_mask = terms.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << terms.size()) - 1;
        r.path_kind = PathKind::kWildcard;
      }
      // More than 64 distinct terms: the filter is dropped and every entry passes it.
    }
  }
  auto scanner =
      compile_name_scanner(req.text, req.mode, req.wildcard.value_or(WildcardOptions{}), req.case_sensitive);
  if (!scanner) return std::unexpected(scanner.error());
  if (scanner->form() == ScannerForm::kMatchNothing) return std::nullopt;
  r.scanner.emplace(std::move(*scanner));
  if (!fill_common(r.target, r.drives, r.extensions, req)) return std::nullopt;
  r.kind = req.kind;
  r.size_min = req.size_min;
  r.size_max = req.size_max;
  r.modified_min = req.modified_min;
  r.modified_max = req.modified_max;
  r.targets = req.targets;
  r.options = req.wildcard.value_or(WildcardOptions{});
  r.case_sensitive = req.case_sensitive;
  if (req.mode == QueryMode::regex && req.case_sensitive) r.regex_word = regex_required_word(req.text);
  return std::optional<NameFilter>(std::move(f));
}

std::optional<NameFilter> NameFilter::compile_single_char(const SearchQuery& req) {
  NameFilter f;
  Rep& r = *f.rep_;
  r.single_char = true;
  r.single_query = req.text;
  if (!fill_common(r.target, r.drives, r.extensions, req)) return std::nullopt;
  if (r.target == SearchTarget::other) {
    // Any other search target tests the name alone.
    r.target = SearchTarget::name;
    r.targets = {true, false, false};
  } else {
    r.targets = req.targets;
  }
  if (req.path) {
    ExpressionTree tree = parse_expression_tree(*req.path);
    std::vector<std::string> terms = dedup_terms(tree);
    if (!tree.empty() && terms.size() <= kMaxPathTerms) {
      std::vector<std::string> patterns;
      for (const std::string& t : terms) patterns.push_back(wildcard_to_regex(t, {}));
      // A failed compile is tolerated here: the expression then sees no term found.
      if (auto set = PatternSet::compile(patterns, kNameFlagsCaseless)) r.path_db.emplace(std::move(*set));
      r.path_expr = extract_scanner_atoms(tree, terms);
      r.full_mask = terms.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << terms.size()) - 1;
      r.path_kind = PathKind::kWildcard;
    }
  }
  r.kind = req.kind;
  r.size_min = req.size_min;
  r.size_max = req.size_max;
  r.modified_min = req.modified_min;
  r.modified_max = req.modified_max;
  r.case_sensitive = req.case_sensitive;
  return std::optional<NameFilter>(std::move(f));
}

std::expected<MatchScratch, Error> NameFilter::make_scratch() const {
  MatchScratch s;
  if (rep_->scanner) {
    auto sc = rep_->scanner->make_scratch();
    if (!sc) return std::unexpected(sc.error());
    s.scanner = std::move(*sc);
  }
  if (rep_->path_db) {
    auto p = rep_->path_db->make_scratch(rep_->single_char ? kCreatePathScannerSingle : kCreatePathScanner);
    if (!p) return std::unexpected(p.error());
    s.path.emplace(std::move(*p));
  }
  return s;
}

bool NameFilter::drive_allowed(std::uint8_t drive) const {
  return !rep_->drives || rep_->drives->test(drive);
}

bool NameFilter::attributes_pass(const EntryView& e) const {
  const Rep& r = *rep_;
  if (r.kind == EntryKind::folders && !e.is_dir) return false;
  if (r.kind == EntryKind::files) {
    if (e.is_dir) return false;
    if (!r.extensions.empty() && !extension_in_set(e.name, r.extensions)) return false;
  }
  if (r.size_min && e.size < *r.size_min) return false;
  if (r.size_max && e.size > *r.size_max) return false;
  if (r.modified_min && e.modified < *r.modified_min) return false;
  if (r.modified_max && e.modified > *r.modified_max) return false;
  return true;
}

bool NameFilter::needs_full_path() const {
  return rep_->path_kind != PathKind::kNone || rep_->target == SearchTarget::full_path;
}

SearchTarget NameFilter::target() const { return rep_->target; }

namespace {

// The text is tested as it is: no pinyin renderings and no option that rewrites it.
bool plain_text_only(const MatchTargets& targets, const WildcardOptions& options) {
  return targets == MatchTargets{true, false, false} && !options.rewrites_text();
}

}  // namespace

NameFilter::DistinctForm NameFilter::distinct_form() const {
  const Rep& r = *rep_;
  if (r.target == SearchTarget::name) return DistinctForm::kPerName;
  if (r.target != SearchTarget::full_path || r.single_char || !r.scanner) return DistinctForm::kNone;
  // A word without '/' and '\\' cannot cover the separator between two names (whichever of the
  // two the path uses), nor the separators a name loses at a seam; a non-empty word never
  // matches the empty path of an entry whose chain is broken.
  const std::string_view word = r.scanner->word();
  if (word.empty() || word.find_first_of("/\\") != std::string_view::npos) return DistinctForm::kNone;
  return plain_text_only(r.targets, r.options) ? DistinctForm::kPerComponent : DistinctForm::kNone;
}

std::string_view NameFilter::required_word() const {
  const Rep& r = *rep_;
  if (r.single_char || !r.scanner || !plain_text_only(r.targets, r.options)) return {};
  return r.scanner->word();
}

std::string_view NameFilter::path_regex_word() const {
  const Rep& r = *rep_;
  if (r.target != SearchTarget::full_path || r.single_char || !r.scanner ||
      !plain_text_only(r.targets, r.options))
    return {};
  // The word lies inside one name only when it holds no separator of either form.
  if (r.regex_word.find_first_of("/\\") != std::string::npos) return {};
  return r.regex_word;
}

NameFilter::PathWords NameFilter::path_words() const {
  const Rep& r = *rep_;
  PathWords out;
  if (r.target != SearchTarget::full_path || r.single_char || !r.scanner ||
      !plain_text_only(r.targets, r.options) || distinct_form() != DistinctForm::kNone)
    return out;
  out.caseless = !r.case_sensitive;
  for (const std::string& term : r.scanner->required_terms()) {
    // A piece ends at a separator of either form and at a wildcard; under caseless matching also
    // at a non-ASCII byte, whose case partners the ASCII folding of the names' pass does not know.
    std::string_view best;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= term.size(); ++i) {
      const bool cut = i == term.size() || term[i] == '/' || term[i] == '\\' || term[i] == '*' ||
                       term[i] == '?' || (out.caseless && static_cast<unsigned char>(term[i]) >= 0x80);
      if (!cut) continue;
      if (i - start > best.size()) best = std::string_view(term).substr(start, i - start);
      start = i + 1;
    }
    if (!best.empty() && std::find(out.words.begin(), out.words.end(), best) == out.words.end())
      out.words.emplace_back(best);
  }
  return out;
}

std::vector<NameFilter::PathTerm> NameFilter::exact_path_terms() const {
  const Rep& r = *rep_;
  if (r.target != SearchTarget::full_path || r.single_char || !r.scanner ||
      r.targets != MatchTargets{true, false, false} || r.options != WildcardOptions{} || !r.case_sensitive ||
      distinct_form() != DistinctForm::kNone)
    return {};
  std::vector<PathTerm> out;
  for (const std::string& term : r.scanner->required_terms()) {
    PathTerm t{term, 0};
    if (!t.word.empty() && (t.word.back() == '/' || t.word.back() == '\\')) {
      t.sep = t.word.back();
      t.word.pop_back();
    }
    // Bytes outside printable ASCII, separators and wildcards make the term a pattern over the
    // whole path (or one whose bytes the scanner may read as characters).
    const bool plain = !t.word.empty() && std::all_of(t.word.begin(), t.word.end(), [](char c) {
      return c >= 0x20 && c <= 0x7E && c != '/' && c != '\\' && c != '*' && c != '?';
    });
    if (!plain) return {};
    out.push_back(std::move(t));
  }
  return out;
}

bool NameFilter::word_is_caseless() const {
  return rep_->scanner && rep_->scanner->form() == ScannerForm::kAsciiCaseless;
}

bool NameFilter::has_attribute_conditions() const {
  const Rep& r = *rep_;
  return r.kind != EntryKind::any || r.size_min || r.size_max || r.modified_min || r.modified_max;
}

bool NameFilter::has_path_filter() const { return rep_->path_kind != PathKind::kNone; }

bool NameFilter::path_passes(MatchScratch& scratch, std::string_view full_path) const {
  const Rep& r = *rep_;
  switch (r.path_kind) {
    case PathKind::kNone:
      return true;
    case PathKind::kRegex: {
      bool hit = false;
      r.path_db->scan(*scratch.path, full_path, [&](unsigned, unsigned long long, unsigned long long) {
        hit = true;
        return true;
      });
      return hit;
    }
    case PathKind::kWildcard: {
      std::uint64_t hits = 0;
      if (r.path_db) {
        r.path_db->scan(*scratch.path, full_path, [&](unsigned id, unsigned long long, unsigned long long) {
          hits |= std::uint64_t{1} << (id % 64);
          return (hits & r.full_mask) == r.full_mask;
        });
      }
      return evaluate_expression(*r.path_expr, hits);
    }
  }
  return false;
}

std::expected<bool, Error> NameFilter::text_matches(MatchScratch& scratch, std::string_view text) const {
  const Rep& r = *rep_;
  if (r.single_char) {
    if (r.single_query == "?" || r.single_query == "*") return true;
    if (r.targets.plain && contains_text(text, r.single_query, r.case_sensitive)) return true;
    if (r.targets.pinyin && contains_text(pinyin::to_pinyin(text), r.single_query, r.case_sensitive))
      return true;
    if (r.targets.initials &&
        contains_text(pinyin::to_pinyin_initials(text), r.single_query, r.case_sensitive)) {
      return true;
    }
    return false;
  }
  auto test = [&](std::string_view t) {
    return r.scanner->is_match(scratch.scanner, normalize_for_match(t, r.options, scratch.text_buffer));
  };
  if (r.targets.plain) {
    auto m = test(text);
    if (!m || *m) return m;
  }
  if (r.targets.pinyin) {
    scratch.convert_buffer = pinyin::to_pinyin(text);
    auto m = test(scratch.convert_buffer);
    if (!m || *m) return m;
  }
  if (r.targets.initials) {
    scratch.convert_buffer = pinyin::to_pinyin_initials(text);
    auto m = test(scratch.convert_buffer);
    if (!m || *m) return m;
  }
  return false;
}

std::optional<Error> NameFilter::deferred_error() const {
  return rep_->scanner ? rep_->scanner->fallback_error() : std::nullopt;
}

}  // namespace vandrelle::search::matcher
