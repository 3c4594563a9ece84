// Ranking of one server's bookmarks: the query compiler, the grouping of bookmarks by a normalised
// address, acceptance and scoring of each group, the hit order shared with the cross-server merge,
// and the small address and folder helpers that highlighting reuses.
//
// A compiled query is immutable and may be read by many threads; every rank_bookmarks call
// allocates its own scanner scratch. Nothing here keeps state between calls.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/bookmark_records.hpp"
#include "core/search/matcher/expression.hpp"
#include "core/search/matcher/pattern_set.hpp"
#include "core/search/query.hpp"

namespace vandrelle::com::bookmarks {

struct QueryOptions {
  records::BookmarkMatchMode mode = records::BookmarkMatchMode::kWildcard;
  bool case_sensitive = false;
  search::WildcardOptions wildcard;  // all off when the request has no "wildcard_param"
  records::BookmarkSearchBy search_by = records::BookmarkSearchBy::kAll;
};
QueryOptions query_options_of(const records::SearchRequest& request);

struct QueryTerm {
  std::string text;
  std::string pattern;
  std::uint64_t literal_chars = 0;
  bool has_wildcard = false;
  bool whole_word = false;
};

struct CompiledBookmarkQuery {
  std::vector<QueryTerm> terms;                               // 1..64; position = id = mask bit
  std::optional<search::matcher::ExpressionTree> expression;  // wildcard mode only
  std::shared_ptr<const search::matcher::PatternSet> match_set;
  std::shared_ptr<const search::matcher::PatternSet> start_set;  // none when it did not compile
  std::uint64_t wildcard_mask = 0;
  std::optional<search::WildcardOptions> normalise;
  bool case_sensitive = false;
  records::BookmarkSearchBy search_by = records::BookmarkSearchBy::kAll;
};

struct NoQuery {};
struct UnusableQuery {};
struct QueryCompileError {
  std::string message;
};
using CompileOutcome = std::variant<NoQuery, UnusableQuery, QueryCompileError, CompiledBookmarkQuery>;

inline constexpr std::size_t kMaxQueryTerms = 64;

// Blank text: NoQuery. No term or more than 64 distinct terms: UnusableQuery. A pattern the scanner
// refuses: QueryCompileError with its text. A wildcard term made only of '*' means "*", and runs of
// '*' collapse to one, so no ordinary query becomes a scanner error.
CompileOutcome compile_bookmark_query(std::string_view query, const QueryOptions& options);
inline bool has_terms(const CompileOutcome& c) { return std::holds_alternative<CompiledBookmarkQuery>(c); }

// Which renderings of a bookmark are matched ("content_plugin": "" plain, "pinyin",
// "pinyin_first_letter"; none of them or no list: plain alone).
struct MatchSets {
  bool plain = true;
  bool pinyin = false;
  bool pinyin_first_letter = false;
};
MatchSets match_sets_of(const std::optional<std::vector<std::string>>& content_plugin);

struct BookmarkHit {
  std::optional<std::int64_t> date_added_ms;
  std::optional<std::int64_t> last_used_ms;
  std::string server_name;
  std::string id;
  std::string title;
  std::string url;
  std::string domain;
  std::vector<records::BookmarkOccurrence> occurrences;
  std::vector<std::string> source_ids;
  std::string preferred_source_id;
  std::string folder_text;  // sort key of "folder"
  std::string sources_key;  // sort key of "sources"
  double score = 0;
  bool in_default_browser = false;

  bool operator==(const BookmarkHit&) const = default;
};

struct RankEntry {
  RankEntry() = default;
  RankEntry(records::BookmarkSource s, std::vector<records::BookmarkItem> owned)
      : source(std::move(s)), items(std::move(owned)) {}

  records::BookmarkSource source;
  std::vector<records::BookmarkItem> items;  // used when shared_items is not set
  std::shared_ptr<const std::vector<records::BookmarkItem>> shared_items;  // a cache file's items, not copied
  const std::vector<records::BookmarkItem>& view() const { return shared_items ? *shared_items : items; }
};

struct RankParams {
  MatchSets match_sets;
  std::map<std::string, std::string> root_labels;
  records::BookmarkSortBy sort_by = records::BookmarkSortBy::kRelevance;
  bool sort_asc = false;
  std::optional<records::BrowserKind> default_browser;
  std::int64_t now_ms = 0;
  // Only the first `keep` hits of the order are returned (the rest are ordered no further).
  std::size_t keep = static_cast<std::size_t>(-1);
};

// One hit per matching address group, in hit order, at most params.keep of them; `matched`, when
// given, receives the number of matching groups. A compile error or unusable query gives none; no
// query accepts every group with score 0.
std::vector<BookmarkHit> rank_bookmarks(const std::vector<RankEntry>& entries, const CompileOutcome& query,
                                        const RankParams& params, std::size_t* matched = nullptr);

// The hit order: negative puts `a` first.
int compare_bookmark_hits(const BookmarkHit& a, const BookmarkHit& b, records::BookmarkSortBy sort_by,
                          bool sort_asc, bool has_terms);
int compare_hits_by_url_and_id(const BookmarkHit& a, const BookmarkHit& b);

struct UrlParts {
  std::string scheme;  // ASCII lower case
  std::string host;    // Unicode lower case
  std::optional<std::string> port;
  std::string rest;
};
std::optional<UrlParts> split_url(std::string_view url);
std::string url_key(std::string_view url);
std::string bookmark_domain(std::string_view url);
std::string root_label(const std::map<std::string, std::string>& labels, records::FolderRoot root,
                       records::BrowserKind browser);
std::string make_folder_text(const std::map<std::string, std::string>& labels,
                             const std::optional<records::FolderRoot>& root, std::string_view folder_path,
                             records::BrowserKind browser);

}  // namespace vandrelle::com::bookmarks
