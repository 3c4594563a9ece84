// Where a bookmark search's query matches in each hit of the page: its title (also through the
// title's pinyin forms), its address (the host piece like the domain, the rest for terms without
// wildcards, the whole address for terms with them), its domain and its folder text.
//
// Span lists are flat pairs of start and end in UTF-16 code units, end exclusive, sorted, merged,
// at most 256 spans. A highlighter is built per search and read by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/com/bookmarks/ranking.hpp"
#include "core/search/highlight/highlighter.hpp"

namespace vandrelle::com::bookmarks {

struct BookmarkHighlight {
  std::vector<std::uint32_t> title, url, domain, folder;
  std::string folder_text;  // the text `folder` refers to; empty when `folder` is
  bool empty() const { return title.empty() && url.empty() && domain.empty() && folder.empty(); }
};

struct BookmarkHighlighter {
  search::highlight::Highlighter terms;
  std::optional<search::WildcardOptions> normalise;
  QueryOptions options;
  MatchSets match_sets;
  search::HighlightMode flag = search::HighlightMode::match;  // true: literal; regex: always match
};

// None when the query gives no term highlighter (blank, unbalanced, a regex that does not compile).
std::optional<BookmarkHighlighter> build_bookmark_highlighter(
    std::string_view query, const QueryOptions& options,
    const std::optional<std::vector<std::string>>& content_plugin, bool flag);

// The page's highlights in page order; none for a hit without any span. `sources_by_server` gives
// each server's sources (for root labels of the folder text).
std::vector<std::optional<BookmarkHighlight>> highlight_bookmarks(
    const std::vector<BookmarkHit>& page, const BookmarkHighlighter& h,
    const std::map<std::string, std::vector<records::BookmarkSource>>& sources_by_server,
    const std::map<std::string, std::string>& root_labels);

}  // namespace vandrelle::com::bookmarks
