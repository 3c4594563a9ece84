// POST "/api/content_search": a search inside the indexed text of files.
//
// The handler reads a ContentSearchReqJson, checks the page bounds and drive scopes, runs the
// content query (or answers a repeated search from a one-entry cache of its hits), moves pinned
// files first, and answers one page of rows with snippets. The cache keeps the searcher the hits
// came from, so later pages read the same documents; an entry made before the content search
// caches were last cleared (every index commit clears them) is never served.
//
// Drives mounted from peers are searched by those peers; until peers are reachable a search
// over them answers the rows of this instance only (`PeerSearch` is where the fan-out plugs in).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/com/content/content_service.hpp"
#include "core/com/content_search/content_query.hpp"
#include "core/com/search/result_rows.hpp"
#include "core/com/search/search_routes.hpp"
#include "core/http/router.hpp"
#include "core/records/paged_reply.hpp"
#include "core/records/space_map_records.hpp"

namespace vandrelle::com::content_search {

inline constexpr std::uint64_t kDefaultSnippetRadius = 40;

// The rows of one instance for a search: its rows in the request's order, and whether it is this
// instance.
struct GatheredRows {
  std::vector<records::ContentSearchItemJson> rows;
  bool is_local = false;
};

// Asks the peers that own drives in the (normalised) request's scope; one list per peer asked.
// This is where peer content search plugs in once instances can reach each other.
using PeerContentSearch = std::function<std::vector<GatheredRows>(const records::ContentSearchReqJson&)>;

// The names of the peers this instance is logged in to now.
using PeerNames = std::function<std::vector<std::string>()>;

struct ContentSearchDeps {
  std::shared_ptr<content::ContentService> service;
  search::CoreSource core;
  search::AnnotationSource annotations;
  PeerContentSearch peers;  // none: drives of peers are not asked
  // With `peers`: logged-in peers that lend no drive here are asked by searches without a scope.
  PeerNames logged_in_peers = {};
};

// Whether `peers` is to be asked: the scope reaches a mounted drive of a peer, or the request has
// no drive scope and a logged-in peer lends no drive here.
bool search_asks_peers(const records::ContentSearchReqJson& request, const ntfs_cache::CoreData& core,
                       const PeerNames& logged_in_peers);

// Whether the scope reaches a drive mounted from a peer: with a scope, a listed drive (below the
// drive count) whose local flag is not set; without one, any such drive.
bool scope_has_remote_drive(const records::ContentSearchReqJson& request, const ntfs_cache::CoreData& core);

// The per-instance lists merged by the request's order ("score": by score; "file": by the
// condition's sort key in the condition's direction, the other way for a descending request;
// anything else: one list after the other). Lists are each in that order already; equal keys keep
// list order, then position.
std::vector<std::pair<records::ContentSearchItemJson, bool>> merge_gathered_rows(
    const std::vector<GatheredRows>& lists, const records::ContentSearchReqJson& request);

http::Handler content_search_handler(ContentSearchDeps deps);

// How many times the route has run the content query since the process started (a page served
// from the cache runs none). For tests and diagnostics.
std::uint64_t content_queries_run();

// Checks and normalises the request's drive scope, then the condition's (which takes the
// request's scope when it has none). The error is the scope check's message.
std::optional<std::string_view> validate_content_scope(records::ContentSearchReqJson& request,
                                                       std::size_t drive_count,
                                                       std::span<const std::uint8_t> local_flags);

// The (drive, slot) list of the name-search condition in its order (descending when its sort_asc is
// false), for the "file" ordering; the error (`name_search`) is the name search's.
std::expected<std::vector<std::pair<std::uint8_t, std::uint32_t>>, ContentQueryError> name_order(
    const records::SearchReqJson& condition, const ntfs_cache::CoreData& core, std::shared_mutex& lock);

// `run_content_query` with the name search of a "file" ordering (when the request has one and is
// not linear) run beside it on the task pool, joined once the query's documents are collected.
// `asked_at` as for run_content_query.
std::expected<std::vector<ContentHit>, ContentQueryError> run_content_search(
    const records::ContentSearchReqJson& request, const content::ContentIndex& index,
    const textrix::Searcher& searcher, const ntfs_cache::CoreData& core, std::shared_mutex& core_lock,
    std::vector<std::string>* warnings = nullptr, std::chrono::steady_clock::time_point asked_at = {});

// How many linear content searches run at once, on the daemon's pool for them; the others wait
// there, holding no worker, within their budget (kLinearScanBudget, counted from their arrival).
inline constexpr unsigned kLinearSearchesAtOnce = 2;

// True for a request of POST /api/content_search or /api/content_search_data_internal that asks for
// a linear search: its body reads as the request record with "linear" true; also for a body over
// 64 KiB, which is not read here (no search needs one). Cheap for the bodies that cannot ask for one
// (no "linear" member, no array form, no escape); thread-safe.
bool is_linear_content_search(const http::HttpRequest& request);

// The rows of `hits` (one page), in order. Rows whose file left the name index are skipped; with
// snippets, rows whose file was indexed again since the search are dropped.
std::vector<records::ContentSearchItemJson> build_content_rows(
    const std::vector<ContentHit>& hits, const records::ContentSearchReqJson& request,
    const ntfs_cache::CoreData& core, std::shared_mutex& core_lock, content::ContentService& service,
    const textrix::Searcher& searcher, const search::AnnotationFlags& flags);

// Positions s..min(e, n-1) of a list of n: (total, start, end, first, count). A page past the
// end reports the real total, with start and end at n.
struct PageCut {
  std::uint64_t total = 0, start = 0, end = 0, first = 0, count = 0;
};
PageCut cut_page(std::uint64_t n, std::uint64_t start, std::uint64_t end);

}  // namespace vandrelle::com::content_search
