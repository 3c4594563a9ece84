/*
 * Finds the parts of result names and paths that a query matched and returns them as flat start
 * and end pairs in UTF-16 units. A query is first built into term patterns or a compiled regex,
 * one entry for the search text and one for the path filter. For each text, every applicable entry
 * is matched against a rendering of it (plain, pinyin or initials), and each rendering carries a
 * map back to the original code points. The mapped spans are then merged, capped and converted.
 * Compiled regexes are shared through a locked cache, while the scratch for scanning belongs to
 * one run of rows.
 */
#include "core/search/highlight/highlighter.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "base/utf8.hpp"
#include "core/search/highlight/highlight_fold.hpp"
#include "core/search/matcher/expression.hpp"
#include "core/search/matcher/text_options.hpp"
#include "core/util/pinyin/pinyin.hpp"

namespace vandrelle::search::highlight {
namespace {

using search::matcher::ChildRef;
using search::matcher::ExpressionTree;
using search::matcher::Operator;

constexpr std::size_t kRegexCacheSize = 8;
constexpr std::size_t kParallelRows = 100;
// Limits how many combining marks a span may take in at its end, so a long run of marks cannot
// stretch it without bound.
constexpr int kMaxMarksExtended = 32;

// Word boundaries look at ASCII letters alone. Digits, underscores and non-ASCII letters count as
// boundaries, so a whole-word cat also matches in cat1.
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Decodes UTF-8; a malformed sequence counts as one U+FFFD, so indices stay aligned with the
// code points every other step sees.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  // No code point takes less than one byte, so the byte count is an upper limit and the vector
  // never has to grow.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

// The full lower-case mapping of one code point (several code points for İ).
std::vector<char32_t> lower_of(char32_t c) {
  if (c < 0x80) return {(c >= 'A' && c <= 'Z') ? c + 32 : c};
  UChar src[2];
  int32_t len = 0;
  UBool error = false;
  U16_APPEND(src, len, 2, static_cast<UChar32>(c), error);
  if (error) return {c};
  UChar dest[16];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects the root locale, which keeps the result independent of system
  // settings such as the Turkish rules for i.
  int32_t n = u_strToLower(dest, 16, src, len, "", &status);
  if (U_FAILURE(status)) return {c};
  std::vector<char32_t> out;
  for (int32_t i = 0; i < n;) {
    UChar32 d;
    U16_NEXT(dest, i, n, d);
    out.push_back(static_cast<char32_t>(d));
  }
  return out;
}

// ---- Term collection -------------------------------------------------------------------------

// Atoms in positive position, walking left before right and flipping at each not. False when a
// node without left operand is met (the collection is then empty).
bool collect_positive(const ExpressionTree& t, ChildRef c, bool positive, std::vector<std::uint32_t>& out,
                      int depth) {
  // A missing child is fine here, as with the right side of a not; a missing left operand is what
  // fails below. For a and not (b and not c), the walk collects a and c: b is under one not, c
  // under two.
  if (c.kind == ChildRef::Kind::kEmpty) return true;
  if (c.kind == ChildRef::Kind::kAtom) {
    if (positive) out.push_back(c.index);
    return true;
  }
  // Excessive depth and an index outside the tree fail like a missing operand. Atoms already
  // collected stay in out, so the caller clears it on failure.
  if (depth > 100000 || c.index >= t.nodes.size()) return false;
  const search::matcher::ExprNode& n = t.nodes[c.index];
  if (n.left.empty()) return false;
  const bool p = n.op == Operator::kNot ? !positive : positive;
  return collect_positive(t, n.left, p, out, depth + 1) && collect_positive(t, n.right, p, out, depth + 1);
}

// Splits a term at each * into segments that must occur in order, and keeps ? as a marker inside
// its segment. For *ab?c*d the result is leading_star and the segments ab?c and d. Repeated stars
// add no empty segments, and a term of stars alone gives none.
TermPattern make_term(const std::vector<char32_t>& cps, bool case_sensitive, const WildcardOptions& options) {
  TermPattern t;
  // Whole-word matching is dropped for a term with any non-ASCII character, since the boundary
  // test knows only ASCII letters.
  t.word_bounds =
      options.match_whole_word && std::all_of(cps.begin(), cps.end(), [](char32_t c) { return c < 0x80; });
  t.prefix = options.match_prefix;
  t.suffix = options.match_suffix;
  t.leading_star = !cps.empty() && cps.front() == '*';
  t.trailing_star = !cps.empty() && cps.back() == '*';
  std::vector<char32_t> seg;
  for (char32_t c : cps) {
    if (c == '\n') t.has_newline = true;
    if (c == '*' || c == '?') t.has_wildcard = true;
    if (c == '*') {
      if (!seg.empty()) t.segments.push_back(std::move(seg));
      // The segment may just have been moved from; clearing it gives it a known empty state before
      // it is filled again.
      seg.clear();
      continue;
    }
    if (c == '?') {
      seg.push_back(kWildcardMarker);
    } else {
      // The text gets the same fold in highlight_text_spans under the same case setting. The two
      // must stay in step, or equal letters would no longer compare equal.
      seg.push_back(case_sensitive ? c : fold_highlight_char(c));
    }
  }
  if (!seg.empty()) t.segments.push_back(std::move(seg));
  return t;
}

// ---- Term matching ---------------------------------------------------------------------------

class TermMatcher {
 public:
  TermMatcher(const TermPattern& term, const std::vector<char32_t>& text)
      : term_(term), t_(text), n_(text.size()) {}

  // Finds the matches of the term in [lo, hi) and appends spans of the transformed text.
  void match_in_range(std::size_t lo, std::size_t hi, HighlightMode range, std::vector<Span>& out,
                      std::size_t& count) const {
    // With a leading star, start_ok accepts any position, so the prefix rule is checked here: the
    // star can reach the start of the text only from the first range. The next line does the same
    // for a trailing star and the end.
    if (term_.leading_star && term_.prefix && lo != 0) return;
    if (term_.trailing_star && term_.suffix && !suffix_end_ok(hi)) return;
    const auto& segs = term_.segments;
    // There must be at least one segment: segs[0] and k - 1 below rely on it. highlight_text_spans
    // skips terms without segments.
    const std::size_t k = segs.size();
    std::vector<std::size_t> at(k);
    std::size_t pos = lo;
    while (count <= kMaxRanges - 1) {
      // The first segment is placed at the leftmost allowed start, then each later one at the
      // first place after its predecessor. If one cannot be placed, no later match exists in the
      // range either.
      auto first = find(segs[0], pos, hi, /*first=*/true);
      if (!first) return;
      at[0] = *first;
      for (std::size_t i = 1; i < k; ++i) {
        auto p = find(segs[i], at[i - 1] + segs[i - 1].size(), hi, false);
        if (!p) return;
        at[i] = *p;
      }
      const std::size_t last = k - 1;
      // The last segment moves right until the end rule holds. For a whole-word a*b on "a bc b", b
      // is first found at 2, where c follows, and then at 5, where the text ends. With a single
      // segment it is also the first, so the start rule is applied again.
      while (!end_ok(at[last] + segs[last].size())) {
        auto p = find(segs[last], at[last] + 1, hi, last == 0);
        if (!p) return;
        at[last] = *p;
      }
      // Pull the earlier segments as far right as they go, so the match is as short as possible.
      for (std::size_t i = last; i-- > 0;) {
        // The scan starts where the segment would touch the next one and goes down to its present
        // place, which is known to fit, so it always ends. For a*b on aab, a moves from 0 to 1 and
        // the match is [1, 3) instead of [0, 3).
        for (std::size_t p = at[i + 1] - segs[i].size();; --p) {
          if (agrees(segs[i], p) && (i > 0 || start_ok(p))) {
            at[i] = p;
            break;
          }
          if (p == at[i]) break;
        }
      }
      emit(at, range, out, count);
      // The search resumes behind the match, so matches of one term do not overlap: aa on aaaa
      // gives [0, 2) and [2, 4). Segments are never empty, so each round advances.
      pos = at[last] + segs[last].size();
    }
  }

 private:
  // The marker accepts any one code point. There is no bounds check, so callers must make sure
  // that the whole segment fits in the text at p.
  bool agrees(const std::vector<char32_t>& seg, std::size_t p) const {
    for (std::size_t i = 0; i < seg.size(); ++i) {
      if (seg[i] != kWildcardMarker && seg[i] != t_[p + i]) return false;
    }
    return true;
  }
  // With word bounds, the prefix rule also allows position 1, so one non-letter may come before
  // the word: for cat, a text that begins with a quote and then cat still counts. The line before
  // has already refused a letter at position 0.
  bool start_ok(std::size_t p) const {
    if (term_.leading_star) return true;
    if (term_.word_bounds && p > 0 && is_ascii_letter(t_[p - 1])) return false;
    if (term_.prefix && !(p == 0 || (term_.word_bounds && p == 1))) return false;
    return true;
  }
  // The end may be the end of the text or lie just before a final newline. With word bounds one
  // more character may follow, so for cat the end 3 is accepted in "cat", "cat\n", "cat." and
  // "cat.\n". end_ok has refused a following letter before it asks.
  bool suffix_end_ok(std::size_t e) const {
    const bool final_newline = n_ > 0 && t_[n_ - 1] == '\n';
    return e == n_ || (e + 1 == n_ && (final_newline || term_.word_bounds)) ||
           (term_.word_bounds && e + 2 == n_ && final_newline);
  }
  bool end_ok(std::size_t e) const {
    if (term_.trailing_star) return true;
    if (term_.word_bounds && e < n_ && is_ascii_letter(t_[e])) return false;
    if (term_.suffix && !suffix_end_ok(e)) return false;
    return true;
  }
  std::optional<std::size_t> find(const std::vector<char32_t>& seg, std::size_t from, std::size_t hi,
                                  bool first) const {
    if (seg.size() > hi) return std::nullopt;
    for (std::size_t p = from; p + seg.size() <= hi; ++p) {
      if (agrees(seg, p) && (!first || start_ok(p))) return p;
    }
    return std::nullopt;
  }
  // In match mode one span covers everything from the first segment to the last. Otherwise each
  // run of literal characters gets its own span and wildcards stay unmarked. For a?c*d on abcxd
  // that is [0, 5) against [0, 1), [2, 3) and [4, 5), and count grows by 3 instead of 1.
  void emit(const std::vector<std::size_t>& at, HighlightMode range, std::vector<Span>& out,
            std::size_t& count) const {
    const auto& segs = term_.segments;
    if (range == HighlightMode::match) {
      out.push_back({static_cast<std::uint32_t>(at.front()),
                     static_cast<std::uint32_t>(at.back() + segs.back().size())});
      ++count;
      return;
    }
    for (std::size_t i = 0; i < segs.size(); ++i) {
      std::size_t run = 0;
      // The index runs one step past the segment, so a run that reaches the end is closed by the
      // same code as one that stops at a marker.
      for (std::size_t j = 0; j <= segs[i].size(); ++j) {
        if (j < segs[i].size() && segs[i][j] != kWildcardMarker) {
          ++run;
          continue;
        }
        if (run > 0) {
          out.push_back({static_cast<std::uint32_t>(at[i] + j - run), static_cast<std::uint32_t>(at[i] + j)});
          ++count;
        }
        run = 0;
      }
    }
  }

  // Both members are references, so the term and the text must outlive the matcher. It is used as
  // a temporary within one call.
  const TermPattern& term_;
  const std::vector<char32_t>& t_;
  std::size_t n_;
};

bool term_allowed(const TermPattern& t, TermFilter f) {
  // With kLiteralOnly, terms without wildcards pass; with a filter that is neither this nor kAll,
  // terms with wildcards do.
  return f == TermFilter::kAll || (f == TermFilter::kLiteralOnly) == !t.has_wildcard;
}

void regex_spans(const search::matcher::PatternSet& db, search::matcher::PatternScratch& scratch,
                 const std::vector<char32_t>& cps, std::vector<Span>& out) {
  std::string utf8;
  std::vector<std::size_t> offsets;
  offsets.reserve(cps.size() + 1);
  for (char32_t c : cps) {
    offsets.push_back(utf8.size());
    // A value that is not a scalar value cannot come from decoding; it stands as U+FFFD.
    if (!base::append_utf8(utf8, c)) utf8 += "\xEF\xBF\xBD";
  }
  // The extra entry for the end of the text lets a match that ends there be converted too.
  offsets.push_back(utf8.size());
  // Turns a byte offset into a code point index by binary search. For "aé" the offsets are 0, 1,
  // 3, so bytes 1 to 3 become [1, 2). An offset inside a code point rounds up to the next one.
  auto cp_at = [&](unsigned long long byte) {
    return static_cast<std::uint32_t>(std::lower_bound(offsets.begin(), offsets.end(), byte) -
                                      offsets.begin());
  };
  std::size_t reports = 0;
  db.scan(scratch, utf8, [&](unsigned, unsigned long long from, unsigned long long to) {
    if (to > from) {
      std::uint32_t s = cp_at(from),
                    e = std::min<std::uint32_t>(cp_at(to), static_cast<std::uint32_t>(cps.size()));
      if (e > s) out.push_back({s, e});
    }
    // Empty matches count towards the limit as well, although they add no span.
    return ++reports >= kMaxRegexReports;
  });
}

// ---- Regex cache -----------------------------------------------------------------------------

struct CachedRegex {
  std::string pattern;
  bool case_sensitive;
  std::shared_ptr<const search::matcher::PatternSet> db;  // null: the pattern did not compile
};

// Guards the cache below. It is held during compilation too, so two threads asking for the same
// new pattern do not both compile it.
std::mutex g_regex_mu;
std::deque<CachedRegex> g_regex_cache;  // most recently used last

}  // namespace

// ---- Mapped texts ----------------------------------------------------------------------------

MappedText mapped_identity(std::string_view text) {
  MappedText m;
  m.cps = decode(text);
  m.map.resize(m.cps.size());
  // map[i] is the index of the original code point behind cps[i]. Every later step must keep the
  // two vectors equally long.
  for (std::size_t i = 0; i < m.map.size(); ++i) m.map[i] = static_cast<std::uint32_t>(i);
  return m;
}

MappedText lowercase_mapped(const MappedText& text) {
  // Code point by code point, so each result keeps its origin; the context rule of the final
  // sigma is the one mapping this does not apply.
  MappedText out;
  out.cps.reserve(text.cps.size());
  out.map.reserve(text.cps.size());
  for (std::size_t i = 0; i < text.cps.size(); ++i) {
    for (char32_t c : lower_of(text.cps[i])) {
      out.cps.push_back(c);
      // A letter that expands gives each of its parts the same origin, so a match on any part
      // marks the whole original letter.
      out.map.push_back(text.map[i]);
    }
  }
  return out;
}

MappedText normalize_mapped(const MappedText& text, const WildcardOptions& options) {
  MappedText cur = text;
  // ASCII text has no marks to remove, so the decomposition is skipped for it.
  if (options.match_diacritics &&
      std::any_of(cur.cps.begin(), cur.cps.end(), [](char32_t c) { return c >= 0x80; })) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_SUCCESS(status)) {
      MappedText next;
      for (std::size_t i = 0; i < cur.cps.size(); ++i) {
        const char32_t c = cur.cps[i];
        icu::UnicodeString d;
        if (c < 0x80 || !nfd->getDecomposition(static_cast<UChar32>(c), d))
          d = icu::UnicodeString(static_cast<UChar32>(c));
        for (int32_t j = 0; j < d.length();) {
          UChar32 x = d.char32At(j);
          j += U16_LENGTH(x);
          // Marks are dropped after decomposition: é becomes e plus an accent, and only the e is
          // kept, with the index of the é. A mark that stood alone in the text disappears as well.
          if (U_GET_GC_MASK(x) & U_GC_M_MASK) continue;
          next.cps.push_back(static_cast<char32_t>(x));
          next.map.push_back(cur.map[i]);
        }
      }
      cur = std::move(next);
    }
  }
  // Removes characters together with their map entries, so the remaining ones still point at their
  // places in the original.
  auto drop = [&](auto pred) {
    MappedText next;
    for (std::size_t i = 0; i < cur.cps.size(); ++i) {
      if (pred(static_cast<UChar32>(cur.cps[i]))) continue;
      next.cps.push_back(cur.cps[i]);
      next.map.push_back(cur.map[i]);
    }
    cur = std::move(next);
  };
  if (options.ignore_punctuation) drop([](UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0; });
  if (options.ignore_whitespace)
    drop([](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; });
  return cur;
}

// ---- Building --------------------------------------------------------------------------------

std::optional<Highlighter> build_term_highlighter(std::string_view query, bool case_sensitive,
                                                  const WildcardOptions& options, bool lowercase_terms) {
  ExpressionTree tree = search::matcher::parse_expression_tree(query);
  if (tree.empty()) return std::nullopt;
  std::vector<std::uint32_t> positive;
  // A failed walk may leave some atoms behind; they are discarded, and the query then yields no
  // highlighter.
  if (!collect_positive(tree, {ChildRef::Kind::kNode, tree.head}, true, positive, 0)) positive.clear();
  std::vector<std::string> seen;
  Highlighter h;
  h.case_sensitive = case_sensitive;
  for (std::uint32_t atom : positive) {
    const std::string& text = tree.atoms[atom];
    // Duplicates are found by exact text, so a and A remain two terms even when case is ignored.
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    seen.push_back(text);
    std::vector<char32_t> cps = decode(text);
    // lowercase_mapped reads one map entry per code point, so a map of zeros is supplied. Its
    // values do not matter, as only the letters are kept.
    if (lowercase_terms) cps = lowercase_mapped(MappedText{cps, std::vector<std::uint32_t>(cps.size())}).cps;
    // A term made of wildcards alone would mark everything, so it is left out; an empty one is as
    // well, since the test holds for an empty range. The terms that remain have at least one
    // segment.
    if (std::all_of(cps.begin(), cps.end(), [](char32_t c) { return c == '*' || c == '?'; })) continue;
    h.terms.push_back(make_term(cps, case_sensitive, options));
  }
  // A query whose atoms are all negated, such as not a, ends here, because it has no text to mark.
  if (h.terms.empty()) return std::nullopt;
  return h;
}

std::optional<Highlighter> build_regex_highlighter(std::string_view pattern, bool case_sensitive) {
  if (pattern.empty()) return std::nullopt;
  std::shared_ptr<const search::matcher::PatternSet> db;
  {
    std::lock_guard lock(g_regex_mu);
    auto it = std::find_if(g_regex_cache.begin(), g_regex_cache.end(), [&](const CachedRegex& c) {
      return c.pattern == pattern && c.case_sensitive == case_sensitive;
    });
    if (it != g_regex_cache.end()) {
      // The entry is moved to the back, which makes the front the least recently used. Both
      // branches leave the wanted entry last, where it is read below.
      CachedRegex hit = std::move(*it);
      g_regex_cache.erase(it);
      g_regex_cache.push_back(std::move(hit));
    } else {
      std::string p(pattern);
      auto set = search::matcher::PatternSet::compile(
          std::span<const std::string>(&p, 1), case_sensitive ? search::matcher::kHighlightFlagsCaseSensitive
                                                              : search::matcher::kHighlightFlagsCaseless);
      // A pattern that fails to compile is stored with a null pointer, so asking for it again does
      // not compile it again.
      g_regex_cache.push_back(
          {std::move(p), case_sensitive,
           set ? std::make_shared<const search::matcher::PatternSet>(std::move(*set)) : nullptr});
      if (g_regex_cache.size() > kRegexCacheSize) g_regex_cache.pop_front();
    }
    // The shared pointer keeps the compiled set alive for this highlighter even after the cache
    // drops the entry.
    db = g_regex_cache.back().db;
  }
  if (!db) return std::nullopt;
  Highlighter h;
  h.regex = std::move(db);
  h.case_sensitive = case_sensitive;
  return h;
}

std::optional<RequestHighlighter> build_request_highlighter(const SearchQuery& query, HighlightMode range,
                                                            bool force_name) {
  RequestHighlighter out;
  out.range = range;
  if (!query.text.empty()) {
    const WildcardOptions options = query.wildcard.value_or(WildcardOptions{});
    // The name loses its marks under match_diacritics before it is matched; so does the query, as
    // the matcher folds it.
    std::string folded;
    const std::string_view text =
        options.match_diacritics ? search::matcher::fold_diacritics(query.text, folded) : query.text;
    auto h = query.mode == QueryMode::regex
                 ? build_regex_highlighter(text, query.case_sensitive)
                 : build_term_highlighter(text, query.case_sensitive, options, false);
    if (h) {
      RequestHighlighter::Entry e;
      e.highlighter = std::move(*h);
      // Text options are stored only if they change the text; without them the normalizing step is
      // skipped for each row.
      if (query.wildcard && query.wildcard->rewrites_text()) e.text_options = options;
      // A full-path search marks the path, and the name as well only when force_name is set. Other
      // targets mark the name alone.
      e.apply_to_name = force_name || query.target != SearchTarget::full_path;
      e.apply_to_path = query.target == SearchTarget::full_path;
      e.targets = query.targets;
      out.entries.push_back(std::move(e));
    }
  }
  // The path filter becomes an entry of its own that ignores case and uses default wildcard
  // options, whatever the main query says.
  if (query.path && !query.path->empty()) {
    auto h = query.path_syntax == PathSyntax::regex
                 ? build_regex_highlighter(*query.path, false)
                 : build_term_highlighter(*query.path, false, WildcardOptions{}, false);
    if (h) {
      RequestHighlighter::Entry e;
      e.highlighter = std::move(*h);
      e.apply_to_path = true;
      e.targets = {true, false, false};
      out.entries.push_back(std::move(e));
    }
  }
  if (out.entries.empty()) return std::nullopt;
  return out;
}

HighlightScratch make_highlight_scratch(const RequestHighlighter& h) {
  // One slot per entry, matched by index. A slot stays empty if the entry has no regex or its
  // scratch could not be made; the regex is then skipped and nothing is marked for it.
  HighlightScratch s(h.entries.size());
  for (std::size_t i = 0; i < h.entries.size(); ++i) {
    if (!h.entries[i].highlighter.regex) continue;
    if (auto sc = h.entries[i].highlighter.regex->make_scratch("highlight scratch"))
      s[i].emplace(std::move(*sc));
  }
  return s;
}

// ---- Matching --------------------------------------------------------------------------------

void highlight_text_spans(const Highlighter& h, const MappedText& text, HighlightMode range,
                          TermFilter term_filter, search::matcher::PatternScratch* scratch,
                          std::vector<Span>& spans) {
  if (text.cps.empty()) return;
  std::vector<Span> found;
  if (!h.terms.empty()) {
    std::vector<char32_t> folded = text.cps;
    if (!h.case_sensitive) {
      // The fold gives one code point for one, so positions in the folded copy still fit text.map.
      for (char32_t& c : folded) c = fold_highlight_char(c);
    }
    const std::size_t n = folded.size();
    for (const TermPattern& term : h.terms) {
      if (!term_allowed(term, term_filter) || term.segments.empty()) continue;
      std::size_t count = 0;
      // A term that contains a newline has to see the whole text. Other terms are matched line by
      // line, which keeps * and ? from crossing a line break.
      if (term.has_newline) {
        TermMatcher(term, folded).match_in_range(0, n, range, found, count);
        continue;
      }
      for (std::size_t lo = 0; lo < n && count < kMaxRanges;) {
        std::size_t hi = lo;
        while (hi < n && folded[hi] != '\n') ++hi;
        if (hi > lo) TermMatcher(term, folded).match_in_range(lo, hi, range, found, count);
        // Skips the newline itself. The count carries over from line to line, so the limit applies
        // to the term and not to each line.
        lo = hi + 1;
      }
    }
  }
  if (h.regex && scratch && scratch->valid() && term_filter != TermFilter::kLiteralOnly) {
    regex_spans(*h.regex, *scratch, text.cps, found);
  }
  for (const Span& s : found) {
    if (s.end <= s.start || s.end > text.map.size()) continue;
    // The end comes from the last matched character plus one, because map[s.end] may not exist or
    // may lie beyond dropped characters. If two code points render as zhong and wen, the match
    // ongw at [2, 6) maps to 0 and 1 + 1, which marks both.
    spans.push_back({text.map[s.start], text.map[s.end - 1] + 1});
  }
}

void highlight_name(std::string_view text, const Highlighter& h, const MatchTargets& targets,
                    bool lowercase_plain, bool lowercase_converted,
                    const std::optional<WildcardOptions>& text_options, bool ascii_single_pass,
                    HighlightMode range, TermFilter term_filter, search::matcher::PatternScratch* scratch,
                    std::vector<Span>& spans) {
  const bool ascii = base::is_ascii(text);
  if (targets.plain) {
    MappedText m = mapped_identity(text);
    if (lowercase_plain) m = lowercase_mapped(m);
    if (text_options) m = normalize_mapped(m, *text_options);
    highlight_text_spans(h, m, range, term_filter, scratch, spans);
    // For ASCII text the plain pass is the whole job, and the converted renderings are not tried.
    if (ascii) return;
  }
  if (!targets.plain && ascii && !ascii_single_pass) return;
  // With plain matching off, ASCII text gets one converted pass at most: the first that is
  // enabled, pinyin before initials.
  const bool single = !targets.plain && ascii;
  const std::vector<char32_t> cps = decode(text);
  for (int pass = 0; pass < 2; ++pass) {
    const bool initials = pass == 1;
    if (!(initials ? targets.initials : targets.pinyin)) continue;
    MappedText m;
    for (std::size_t i = 0; i < cps.size(); ++i) {
      std::string_view reading = pinyin::reading_of(cps[i]);
      // A code point without a reading stands for itself, so mixed text stays searchable in the
      // converted form.
      if (reading.empty()) {
        m.cps.push_back(cps[i]);
        m.map.push_back(static_cast<std::uint32_t>(i));
        continue;
      }
      if (initials) reading = reading.substr(0, 1);
      // Each letter of a reading points to the same original code point, so matching part of a
      // reading marks the whole character. Initials keep the first letter alone.
      for (char r : reading) {
        m.cps.push_back(static_cast<unsigned char>(r));
        m.map.push_back(static_cast<std::uint32_t>(i));
      }
    }
    // Only a rendering that agrees with the matcher's whole-text conversion is marked.
    if (m.cps == decode(initials ? pinyin::to_pinyin_initials(text) : pinyin::to_pinyin(text))) {
      if (lowercase_converted) m = lowercase_mapped(m);
      if (text_options) m = normalize_mapped(m, *text_options);
      highlight_text_spans(h, m, range, term_filter, scratch, spans);
    }
    if (single) return;
  }
}

std::vector<std::uint32_t> merge_highlight_spans(std::string_view text, std::vector<Span> spans) {
  const std::vector<char32_t> cps = decode(text);
  for (Span& s : spans) {
    // Takes the combining marks after the match into the span, so a letter is not marked without
    // its accent: for e followed by U+0301, [0, 1) becomes [0, 2).
    for (int k = 0; k < kMaxMarksExtended && s.end < cps.size() &&
                    (U_GET_GC_MASK(static_cast<UChar32>(cps[s.end])) & U_GC_M_MASK);
         ++k) {
      ++s.end;
    }
  }
  std::erase_if(spans, [](const Span& s) { return s.start >= s.end; });
  // Merging compares each span with the last merged one alone, which works only if the spans are
  // sorted by start.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Span> merged;
  for (const Span& s : spans) {
    // Spans that merely touch are joined too: [0, 2) and [2, 4) become [0, 4).
    if (!merged.empty() && s.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  // The limit is applied after merging, so the ranges kept are the first ones in the text,
  // whichever entry found them.
  if (merged.size() > kMaxRanges) merged.resize(kMaxRanges);
  std::vector<std::uint32_t> utf16(cps.size() + 1, 0);
  // Running totals of UTF-16 units: a code point above U+FFFF takes two. For one emoji followed by
  // a the table is 0, 2, 3, so the span [1, 2) becomes the pair 2, 3.
  for (std::size_t i = 0; i < cps.size(); ++i) utf16[i + 1] = utf16[i] + (cps[i] > 0xFFFF ? 2 : 1);
  std::vector<std::uint32_t> out;
  out.reserve(merged.size() * 2);
  for (const Span& s : merged) {
    out.push_back(utf16[std::min<std::size_t>(s.start, cps.size())]);
    out.push_back(utf16[std::min<std::size_t>(s.end, cps.size())]);
  }
  return out;
}

std::vector<std::uint32_t> highlight_result_text(const RequestHighlighter& h, std::string_view text,
                                                 bool is_path, HighlightScratch& scratch) {
  if (text.empty() || text.size() > kMaxHighlightBytes) return {};
  std::size_t units = 0;
  for (unsigned char c : text) {
    // Counts UTF-16 units from lead bytes without decoding: continuation bytes add nothing and a
    // four-byte sequence adds two. For é and an emoji that is 1 + 2 = 3.
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  if (units > kMaxHighlightUtf16) return {};
  std::vector<Span> spans;
  for (std::size_t i = 0; i < h.entries.size(); ++i) {
    const auto& e = h.entries[i];
    if (!(is_path ? e.apply_to_path : e.apply_to_name)) continue;
    // A missing scratch is passed as null, and highlight_text_spans then leaves out the regex of
    // that entry.
    search::matcher::PatternScratch* s = i < scratch.size() && scratch[i] ? &*scratch[i] : nullptr;
    highlight_name(text, e.highlighter, e.targets, false, false, e.text_options, true, h.range,
                   TermFilter::kAll, s, spans);
  }
  return merge_highlight_spans(text, std::move(spans));
}

std::vector<std::optional<RowHighlight>> highlight_result_rows(const RequestHighlighter& h,
                                                               std::span<const RowTexts> rows) {
  std::vector<std::optional<RowHighlight>> out(rows.size());
  auto run = [&](std::size_t begin, std::size_t end) {
    // Scanning works on a mutable scratch, so each run makes its own and threads never share one.
    // Within a run it is reused from row to row.
    HighlightScratch scratch = make_highlight_scratch(h);
    for (std::size_t i = begin; i < end; ++i) {
      RowHighlight r{highlight_result_text(h, rows[i].name, false, scratch),
                     highlight_result_text(h, rows[i].full_path, true, scratch)};
      // A row without highlights stays empty, so the result keeps one slot per input row in the
      // same order. Each index belongs to one run, so the writes need no lock.
      if (!r.name.empty() || !r.full_path.empty()) out[i] = std::move(r);
    }
  };
  // Up to 100 rows are done on the calling thread; above that, blocks are split with a grain size
  // of 32, so that the cost of a scratch is spread over several rows.
  if (rows.size() <= kParallelRows) {
    run(0, rows.size());
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 32),
                      [&](const tbb::blocked_range<std::size_t>& r) { run(r.begin(), r.end()); });
  }
  return out;
}

}  // namespace vandrelle::search::highlight
