// Highlighting of name-search results: the character ranges of a row's name and full path that
// match the request's query and path filter, so a client can mark them.
//
// The ranges mirror the name matcher: the same wildcard terms (terms under a negation are not
// marked), case rule, wildcard options, text options and match targets; ranges found in a pinyin
// rendering are mapped back onto the characters they came from. Output lists hold start and end
// of each range in turn, in UTF-16 code units, end exclusive, ascending, not overlapping, at
// most 256 ranges.
//
// Highlighters are immutable after building and may be shared between threads; every thread
// uses its own HighlightScratch. Nothing here fails: a query that does not compile, an empty
// query or a term of wildcard characters only simply gives no ranges.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/search/matcher/pattern_set.hpp"
#include "core/search/matcher/text_options.hpp"
#include "core/search/query.hpp"

namespace vandrelle::search::highlight {

// Stands for `?` inside a segment; agrees with every code point. Not a code point itself.
inline constexpr char32_t kWildcardMarker = 0xFFFFFFFF;

// Texts longer than these get no ranges.
inline constexpr std::size_t kMaxHighlightBytes = 24576;
inline constexpr std::size_t kMaxHighlightUtf16 = 8192;
inline constexpr std::size_t kMaxRanges = 256;
inline constexpr std::size_t kMaxRegexReports = 1024;

// One wildcard term, cut at every `*` into non-empty segments.
struct TermPattern {
  std::vector<std::vector<char32_t>> segments;
  bool word_bounds = false;  // match_whole_word and an all-ASCII term
  bool prefix = false;
  bool suffix = false;
  bool leading_star = false;
  bool trailing_star = false;
  bool has_newline = false;
  bool has_wildcard = false;
};

// Either terms (a wildcard query) or a compiled regex (a regex query).
struct Highlighter {
  std::vector<TermPattern> terms;
  std::shared_ptr<const search::matcher::PatternSet> regex;
  bool case_sensitive = false;
};

// Code points and, for each, the index of the input code point it came from.
struct MappedText {
  std::vector<char32_t> cps;
  std::vector<std::uint32_t> map;
};

// A range of input code points, end exclusive.
struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const Span&) const = default;
};

struct RequestHighlighter {
  struct Entry {
    Highlighter highlighter;
    std::optional<WildcardOptions> text_options;
    bool apply_to_name = false;
    bool apply_to_path = false;
    MatchTargets targets;
  };
  HighlightMode range = HighlightMode::match;
  std::vector<Entry> entries;
};

// Scratch spaces of one thread, one slot per entry of a RequestHighlighter (empty for entries
// without a regex, or whose allocation failed).
using HighlightScratch = std::vector<std::optional<search::matcher::PatternScratch>>;
HighlightScratch make_highlight_scratch(const RequestHighlighter& h);

// Builds the highlighter of a search request (`force_name`: mark the name even for a full-path
// search, as the quick launcher does). None when neither the query nor the path filter gives one.
std::optional<RequestHighlighter> build_request_highlighter(const SearchQuery& query, HighlightMode range,
                                                            bool force_name);

std::optional<Highlighter> build_term_highlighter(std::string_view query, bool case_sensitive,
                                                  const WildcardOptions& options, bool lowercase_terms);

// Regex highlighters come from a process-wide cache of the 8 most recently used patterns
// (thread-safe); a pattern that fails to compile is cached as a failure and gives none.
std::optional<Highlighter> build_regex_highlighter(std::string_view pattern, bool case_sensitive);

// The output list of one text of a row (its name, or its full path when `is_path`).
std::vector<std::uint32_t> highlight_result_text(const RequestHighlighter& h, std::string_view text,
                                                 bool is_path, HighlightScratch& scratch);

// The two lists of one result row; a row without any range has no RowHighlight at all.
struct RowHighlight {
  std::vector<std::uint32_t> name;
  std::vector<std::uint32_t> full_path;
};
struct RowTexts {
  std::string_view name;
  std::string_view full_path;
};
// One result per row, in row order; rows above 100 are processed in parallel.
std::vector<std::optional<RowHighlight>> highlight_result_rows(const RequestHighlighter& h,
                                                               std::span<const RowTexts> rows);

// Term filter of highlight_text_spans: every term, only terms without `?`/`*` (regex not run),
// only terms with them.
enum class TermFilter : std::uint8_t { kAll = 0, kLiteralOnly = 1, kWildcardOnly = 2 };

// Appends the spans of one text for one highlighter (plain, pinyin and initials passes).
void highlight_name(std::string_view text, const Highlighter& h, const MatchTargets& targets,
                    bool lowercase_plain, bool lowercase_converted,
                    const std::optional<WildcardOptions>& text_options, bool ascii_single_pass,
                    HighlightMode range, TermFilter term_filter, search::matcher::PatternScratch* scratch,
                    std::vector<Span>& spans);

// Appends the spans found in one mapped text, already mapped back to input code points.
void highlight_text_spans(const Highlighter& h, const MappedText& text, HighlightMode range,
                          TermFilter term_filter, search::matcher::PatternScratch* scratch,
                          std::vector<Span>& spans);

MappedText mapped_identity(std::string_view text);
MappedText lowercase_mapped(const MappedText& text);
MappedText normalize_mapped(const MappedText& text, const WildcardOptions& options);

// Extends spans over following combining marks, merges overlapping and touching ones, keeps the
// first 256 and converts them to the UTF-16 output list of `text`.
std::vector<std::uint32_t> merge_highlight_spans(std::string_view text, std::vector<Span> spans);

}  // namespace vandrelle::search::highlight
