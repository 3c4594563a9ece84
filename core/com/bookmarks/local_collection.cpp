#include "core/com/bookmarks/local_collection.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/com/bookmarks/discovery.hpp"

namespace vandrelle::com::bookmarks {

namespace fs = std::filesystem;
using records::BookmarkSource;
using records::BookmarkSourceError;
using records::SourceErrorCode;

json::Status read_json(json::Reader& r, BookmarkShardRequest& out) {
  json::RawMembers rest;
  if (auto s = json::read_record(r, json::RecordOptions{.name = "BookmarkShardRequest", .rest = &rest},
                                 std::initializer_list<json::Member>{json::optional("sources", out.sources),
                                                                     json::defaulted("refresh", out.refresh),
                                                                     json::required("limit", out.limit),
                                                                     json::required("now_ms", out.now_ms)});
      !s)
    return s;
  auto query = records::read_bookmark_search_request(rest);
  if (!query) return std::unexpected(r.fix(std::move(query.error())));
  out.query = std::move(*query);
  return {};
}

void write_query_fields(json::Writer& w, const records::SearchRequest& q) {
  static constexpr std::string_view kSortNames[] = {"relevance", "title", "url", "folder", "sources", "time"};
  static constexpr std::string_view kSearchBy[] = {"all", "title", "url", "folder"};
  w.member("query", q.query);
  w.member("content_plugin", q.content_plugin);
  w.key("root_labels");
  w.begin_object();
  for (const auto& [k, v] : q.root_labels) w.member(k, v);
  w.end_object();
  w.member("sort_by", kSortNames[static_cast<int>(q.sort_by)]);
  w.member("sort_asc", q.sort_asc);
  w.member("mode", q.mode == records::BookmarkMatchMode::kRegex ? "regex" : "wildcard");
  w.member("search_by", kSearchBy[static_cast<int>(q.search_by)]);
  w.member("case_sensitive", q.case_sensitive);
  w.key("wildcard_param");
  if (!q.wildcard_param) {
    w.null();
  } else {
    const auto& p = *q.wildcard_param;
    w.begin_object();
    w.member("match_prefix", p.match_prefix);
    w.member("match_suffix", p.match_suffix);
    w.member("match_whole_word", p.match_whole_word);
    w.member("match_diacritics", p.match_diacritics);
    w.member("ignore_punctuation", p.ignore_punctuation);
    w.member("ignore_whitespace", p.ignore_whitespace);
    w.end_object();
  }
}

void write_json(json::Writer& w, const BookmarkShardRequest& v) {
  w.begin_object();
  write_query_fields(w, v.query);
  w.member("sources", v.sources);
  w.member("refresh", v.refresh);
  w.member("limit", v.limit);
  w.member("now_ms", v.now_ms);
  w.end_object();
}

LocalEnvironment default_local_environment() {
  LocalEnvironment env;
  env.discover = [] {
    const auto home = discover_user_home();
    return std::make_pair(discover_browser_profiles(home), home.has_value());
  };
  env.cache_dir = bookmark_cache_dir();
  env.default_browser = [] { return find_default_browser(); };
  return env;
}

LocalSources list_local_bookmark_sources(const LocalEnvironment& env) {
  LocalSources out;
  out.cache_dir = env.cache_dir;
  try {
    auto [sources, home_found] = env.discover();
    (void)ensure_cache_dir(env.cache_dir);
    if (home_found) {
      std::vector<std::string> ids;
      for (const auto& s : sources) ids.push_back(s.id);
      prune_bookmark_cache(env.cache_dir, ids);
    }
    out.sources = std::move(sources);
  } catch (const std::exception&) {
    out.sources.clear();
  }
  return out;
}

std::chrono::milliseconds rebuild_deadline(records::BrowserKind browser) {
  return browser == records::BrowserKind::kFirefox ? std::chrono::milliseconds(3000)
                                                   : std::chrono::milliseconds(2000);
}

SourceLoad load_source_through_cache(const BookmarkSource& source, const fs::path& cache_dir,
                                     std::chrono::milliseconds deadline, bool refresh) {
  SourceLoad load{source, nullptr, std::nullopt};
  auto error = [&](std::string message, SourceErrorCode code) {
    load.error = BookmarkSourceError{source.id, code, std::move(message), load.cache != nullptr, {}};
  };
  std::shared_ptr<const CacheFile> cached;
  std::expected<std::vector<records::FingerprintEntry>, ReaderFailure> current;
  try {
    cached = read_cache_file_shared(cache_dir, source.id);
    current = fingerprint_source_files(source);
  } catch (const std::exception& e) {
    error(fmt::format("cache check failed: {}", e.what()), SourceErrorCode::kReadFailed);
    return load;
  }
  load.cache = std::move(cached);
  if (!current) {
    error(current.error().message, current.error().code);
    return load;
  }
  if (load.cache && !refresh && load.cache->fingerprint == *current) return load;

  // The rebuild runs on a thread of its own so that a slow store costs the search at most the
  // deadline; the thread finishes (and writes the cache file) even when nobody waits any more.
  using Outcome = std::expected<CacheFile, ReaderFailure>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  try {
    std::thread([promise, src = source, fp = std::move(*current), dir = cache_dir]() mutable {
      try {
        promise->set_value(load_bookmark_source(src, std::move(fp), dir));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::exception& e) {
    error(fmt::format("rebuild failed to start: {}", e.what()), SourceErrorCode::kReadFailed);
    return load;
  }
  if (future.wait_for(deadline) != std::future_status::ready) {
    error(fmt::format("rebuild exceeded {} ms", deadline.count()), SourceErrorCode::kTimeout);
    return load;
  }
  try {
    Outcome outcome = future.get();
    if (!outcome) {
      error(outcome.error().message, outcome.error().code);
      return load;
    }
    load.cache = std::make_shared<const CacheFile>(std::move(*outcome));
  } catch (const std::exception& e) {
    error(fmt::format("rebuild failed: {}", e.what()), SourceErrorCode::kReadFailed);
  }
  return load;
}

std::vector<SourceLoad> load_bookmark_sources(const std::vector<BookmarkSource>& sources,
                                              const fs::path& cache_dir, bool refresh) {
  std::vector<std::future<SourceLoad>> running;
  running.reserve(sources.size());
  for (const auto& s : sources)
    running.push_back(std::async(std::launch::async, [&s, &cache_dir, refresh] {
      return load_source_through_cache(s, cache_dir, rebuild_deadline(s.browser), refresh);
    }));
  std::vector<SourceLoad> out;
  out.reserve(sources.size());
  for (std::size_t i = 0; i < running.size(); ++i) {
    try {
      out.push_back(running[i].get());
    } catch (const std::exception& e) {
      out.push_back({sources[i], nullptr,
                     BookmarkSourceError{sources[i].id,
                                         SourceErrorCode::kReadFailed,
                                         fmt::format("load failed: {}", e.what()),
                                         false,
                                         {}}});
    }
  }
  return out;
}

ShardAnswer search_local_bookmarks(const BookmarkShardRequest& request, const std::string& server_name,
                                   const LocalEnvironment& env) {
  ShardAnswer answer;
  const CompileOutcome query = compile_bookmark_query(request.query.query, query_options_of(request.query));
  if (const auto* bad = std::get_if<QueryCompileError>(&query)) {
    answer.error_code = "invalid_regex";
    answer.error_message = bad->message;
    return answer;
  }
  LocalSources local = list_local_bookmark_sources(env);
  std::vector<BookmarkSource> selected;
  for (const auto& s : local.sources)
    if (!request.sources ||
        std::find(request.sources->begin(), request.sources->end(), s.id) != request.sources->end())
      selected.push_back(s);
  auto loads = load_bookmark_sources(selected, local.cache_dir, request.refresh);

  std::vector<RankEntry> groups;
  for (auto& load : loads) {
    if (load.error) answer.errors.push_back(*load.error);
    if (load.cache) {
      RankEntry entry;
      entry.source = std::move(load.source);
      entry.shared_items =
          std::shared_ptr<const std::vector<records::BookmarkItem>>(load.cache, &load.cache->items);
      groups.push_back(std::move(entry));
    }
  }
  RankParams params;
  params.match_sets = match_sets_of(request.query.content_plugin);
  params.root_labels = request.query.root_labels;
  params.sort_by = request.query.sort_by;
  params.sort_asc = request.query.sort_asc;
  params.default_browser = env.default_browser ? env.default_browser() : std::nullopt;
  params.now_ms = request.now_ms;
  params.keep =
      static_cast<std::size_t>(std::min<std::uint64_t>(request.limit, static_cast<std::size_t>(-1)));
  try {
    std::size_t matched = 0;
    auto hits = rank_bookmarks(groups, query, params, &matched);
    answer.total = matched;
    for (auto& h : hits) h.server_name = server_name;
    answer.hits = std::move(hits);
  } catch (const std::exception&) {
    answer.hits.clear();
    answer.total = 0;
  }
  answer.sources = std::move(local.sources);
  return answer;
}

}  // namespace vandrelle::com::bookmarks
