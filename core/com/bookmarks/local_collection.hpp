// This machine's share of the bookmark features: the list of its bookmark sources (with the cache
// folder, tidied on the way), the items of chosen sources loaded through their cache files with a
// rebuild deadline, and the local search that answers one server's share of a bookmark search.
//
// Calls block and run on the caller's thread (a blocking worker of the server); the loads of one
// call run at the same time on threads of their own. A rebuild that outlives its deadline runs to
// its end on its own thread and still writes its cache file, which the next load then finds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/com/bookmarks/ranking.hpp"
#include "core/com/bookmarks/source_cache.hpp"
#include "core/records/bookmark_records.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::bookmarks {

// One server's share of a search: the nine query keys plus the server's own selection.
struct BookmarkShardRequest {
  records::SearchRequest query;
  std::optional<std::vector<std::string>> sources;  // none: every source; empty: none
  bool refresh = false;
  std::uint64_t limit = 0;
  std::int64_t now_ms = 0;
};
// limit and now_ms are required; a repeated key is an error; unknown keys are ignored.
json::Status read_json(json::Reader& r, BookmarkShardRequest& out);
void write_json(json::Writer& w, const BookmarkShardRequest& v);
// The nine query keys into an open object, in their fixed order.
void write_query_fields(json::Writer& w, const records::SearchRequest& q);

struct ShardAnswer {
  std::vector<BookmarkHit> hits;  // hit order, at most limit
  std::vector<records::BookmarkSource> sources;
  std::vector<records::BookmarkSourceError> errors;  // server_name left empty
  std::string error_code;                            // "" or "invalid_regex"
  std::string error_message;
  std::uint64_t total = 0;  // matches before the cut to limit
};

struct SourceLoad {
  records::BookmarkSource source;
  std::shared_ptr<const CacheFile>
      cache;  // the record whose items count, fresh or old; shared, never changed
  std::optional<records::BookmarkSourceError> error;
};

// Where the local collection looks; tests point it at fixture folders.
struct LocalEnvironment {
  // Sources and whether a home folder was found (the cache is pruned only then, so a passing
  // failure to find the user does not wipe every cache file).
  std::function<std::pair<std::vector<records::BookmarkSource>, bool>()> discover;
  std::filesystem::path cache_dir;
  std::function<std::optional<records::BrowserKind>()> default_browser;
};
// The daemon's: the desktop user's profiles, "bookmarks" in the working folder, xdg-settings.
LocalEnvironment default_local_environment();

struct LocalSources {
  std::vector<records::BookmarkSource> sources;
  std::filesystem::path cache_dir;
};
LocalSources list_local_bookmark_sources(const LocalEnvironment& env);

std::chrono::milliseconds rebuild_deadline(records::BrowserKind browser);  // firefox 3 s, else 2 s
SourceLoad load_source_through_cache(const records::BookmarkSource& source,
                                     const std::filesystem::path& cache_dir,
                                     std::chrono::milliseconds deadline, bool refresh);
// One load per source, run at the same time, results in source order.
std::vector<SourceLoad> load_bookmark_sources(const std::vector<records::BookmarkSource>& sources,
                                              const std::filesystem::path& cache_dir, bool refresh);

// Never fails: a query that does not compile answers error_code "invalid_regex" with nothing listed.
ShardAnswer search_local_bookmarks(const BookmarkShardRequest& request, const std::string& server_name,
                                   const LocalEnvironment& env);

}  // namespace vandrelle::com::bookmarks
