// The typed name-search query: a search request decoded once, at the route, into enums and values.
// The matcher, the highlighter and the space map take this type and never look at the request's
// texts again; the request record (core/records) stays the wire form.
//
// Plain values; copy freely. decode_search_query is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vandrelle::records {
struct SearchReqJson;
enum class HighlightMode : std::uint8_t;
}  // namespace vandrelle::records

namespace vandrelle::search {

// "regex", "wildcard"; any other text is kept as `unsupported`, which the scanner refuses.
enum class QueryMode : std::uint8_t { regex, wildcard, unsupported };

// What the query text is tested against ("search_by"): the name, the full path, or anything else
// (which matches nothing in the main path and the name in the one-character path).
enum class SearchTarget : std::uint8_t { name, full_path, other };

// The sorted view the search walks ("sort_by"); `other` walks the name view but is refused where
// the sort key must be known (the fast path, the space map).
enum class SortKey : std::uint8_t { name, ext, size, modified, full_path, other };

// The kind filter ("kind"): 1 folders only, 2 files only (then the extension list applies), any
// other number everything.
enum class EntryKind : std::uint8_t { any, folders, files };

// How the path filter ("path") is written ("path_mode"): absent or "wildcard", "regex", or another
// text, which is read as wildcard terms too but keeps a one-character query off its fast path.
enum class PathSyntax : std::uint8_t { wildcard, regex, other };

// How highlight ranges are computed: "match" or "literal".
enum class HighlightMode : std::uint8_t { match, literal };

// The wildcard options ("wildcard_param"). The first three shape the pattern, the last three
// rewrite the text before it is tested.
struct WildcardOptions {
  bool match_prefix = false;
  bool match_suffix = false;
  bool match_whole_word = false;
  bool match_diacritics = false;
  bool ignore_punctuation = false;
  bool ignore_whitespace = false;

  // True when any of the three text options is set.
  bool rewrites_text() const { return match_diacritics || ignore_punctuation || ignore_whitespace; }
  bool operator==(const WildcardOptions&) const = default;
};

// Which renderings of an entry's text are tested: the text itself, its full pinyin, its pinyin
// initials.
struct MatchTargets {
  bool plain = false;
  bool pinyin = false;
  bool initials = false;
  bool any() const { return plain || pinyin || initials; }
  bool operator==(const MatchTargets&) const = default;
};

struct SearchQuery {
  QueryMode mode = QueryMode::wildcard;
  std::string text;  // the query as typed ("search_content")
  bool case_sensitive = false;
  SearchTarget target = SearchTarget::name;
  SortKey sort = SortKey::name;
  bool ascending = true;
  EntryKind kind = EntryKind::any;
  std::vector<std::string> extensions;  // as sent; compared without regard to case
  std::optional<std::uint64_t> size_min, size_max;
  std::optional<std::uint64_t> modified_min, modified_max;
  std::optional<std::string> path;
  PathSyntax path_syntax = PathSyntax::wildcard;
  // None when the request had no options at all: the one-character path is taken only then.
  std::optional<WildcardOptions> wildcard;
  // From "content_plugin": "" plain, "pinyin", "pinyin_first_letter"; other names ignored. No
  // list means plain only; a list without any of the three means no target at all.
  MatchTargets targets{true, false, false};
  // The drive scope's drives after the route's check; none searches every drive, an empty list
  // none at all.
  std::optional<std::vector<std::uint8_t>> drives;

  bool operator==(const SearchQuery&) const = default;
};

// The query of a request record. Nothing is refused here: texts that name nothing known decode to
// the `unsupported`/`other` values, and each user decides what those mean.
SearchQuery decode_search_query(const records::SearchReqJson& request);

HighlightMode decode_highlight_mode(records::HighlightMode mode);

}  // namespace vandrelle::search
