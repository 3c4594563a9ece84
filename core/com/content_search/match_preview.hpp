// POST "/api/content_match_preview": one file of a content search result with every hit of the
// query marked in its indexed text (files are never read from disk here). The file is named by
// its full path and the modification value the result row carried; a file indexed again since
// then, or gone, is answered as "stale" so the page can ask for a fresh search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/com/content_search/content_search_route.hpp"
#include "core/com/content_search/snippets.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::content_search {

inline constexpr std::size_t kPreviewHitLimit = 250'000;

struct ContentMatchPreviewReqJson {
  std::string path;
  std::uint64_t modified = 0;
  std::string search_content;
  std::string mode;
  std::optional<bool> linear;
  std::optional<std::uint8_t> fuzzy_distance;
};
json::Status read_json(json::Reader& r, ContentMatchPreviewReqJson& out);

struct ContentMatchPreviewReply {
  std::string kind;  // "text", "stale", "unsupported"
  std::optional<std::string> html;
  std::optional<std::uint64_t> match_count;
  std::optional<std::uint64_t> char_count;
  std::optional<bool> truncated;
  std::optional<std::string> message;
};
std::string write_preview_reply(const ContentMatchPreviewReply& reply);

// The hits of the query in `text`, at most `limit` (a pattern's matches count once per start, with
// their longest end); the error is the search's bound or the scanner's refusal of a pattern
// (`request`), or a scanner that could not be made (`index`).
std::expected<std::vector<TextHit>, ContentQueryError> derive_highlight_hits(
    std::string_view text, const ContentMatchPreviewReqJson& request, std::size_t limit);

// The answer for one request whose body was read (the handler adds the 400s of reading).
ContentMatchPreviewReply build_match_preview(const ContentMatchPreviewReqJson& request,
                                             content::ContentService& service,
                                             const ntfs_cache::CoreData& core, std::shared_mutex& core_lock);

http::Handler content_match_preview_handler(ContentSearchDeps deps);

}  // namespace vandrelle::com::content_search
