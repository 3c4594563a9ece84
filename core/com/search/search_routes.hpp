// The HTTP handlers of the name search:
//   POST "/api/search"                 search_handler
//   POST "/api/search_cache/reset"     reset_handler
//   GET  "/api/search_scope_targets"   search_scope_targets_handler
//   GET  "/api/search_live_status"     live_status_handler
//
// Handlers run on the server's blocking workers (the daemon gives the search a pool of its own) and
// reach the index through a CoreSource, so this module does not depend on how the daemon holds it.
// The index lock is taken for reading only, and only for one step at a time.
//
// A search query past the matcher's bounds (query_limits.hpp) is refused with 400 {"error": reason}
// before anything compiles, and a scan stops after 10 s with 400 {"error": "Search took longer than
// its budget of 10000 ms"}; every other refusal is the bare status. When the last running scan ends,
// freed memory goes back to the system (base::release_free_memory).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/com/search/result_rows.hpp"
#include "core/http/router.hpp"
#include "core/records/search_request.hpp"

namespace vandrelle::ntfs_cache {
struct CoreData;
class WatchStatus;
}  // namespace vandrelle::ntfs_cache

namespace vandrelle::com::search {

// The index of one request: `lock` guards `data` (which may hold no index yet). `owner` keeps both
// alive for the request.
struct CoreHandle {
  std::shared_ptr<const void> owner;
  std::shared_mutex* lock = nullptr;
  const std::unique_ptr<ntfs_cache::CoreData>* data = nullptr;
};
// Finds the index for a request (normally from its route state); a handle without a lock means
// the route has no index and the request fails with 500.
using CoreSource = std::function<CoreHandle(http::RequestContext&)>;

// `annotations` gives the pins and groups in force; without one every row is unpinned and ungrouped.
http::Handler search_handler(CoreSource core, AnnotationSource annotations = {});
// `clear_content` empties the content search caches for the scope "content_search" (none: nothing
// to clear there).
http::Handler reset_handler(std::function<void()> clear_content = {});
http::Handler search_scope_targets_handler(CoreSource core);
// How the local drives are followed for changes: {"partial": true when any drive misses changes,
// "drives": [{"root", "mode" ("starting", "whole_file_system", "per_folder" or "none"), "partial",
// "reason"}]}.
http::Handler live_status_handler(std::shared_ptr<const ntfs_cache::WatchStatus> status);

// A fair (first come, first served) counting semaphore: the quick launcher runs at most two
// searches at once and the rest wait in arrival order.
class FairPermits {
 public:
  explicit FairPermits(int permits) : free_(permits) {}
  void acquire();
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;                       // GUARDED_BY(mu_)
  std::uint64_t next_ticket_ = 0;  // GUARDED_BY(mu_)
  std::uint64_t serving_ = 0;      // GUARDED_BY(mu_): the ticket whose turn it is
};

class PermitGuard {
 public:
  explicit PermitGuard(FairPermits& p) : p_(p) { p_.acquire(); }
  ~PermitGuard() { p_.release(); }
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;

 private:
  FairPermits& p_;
};

// What sets the quick launcher's search apart from the name search's: the ranked scan and its own
// result cache ("quick_launcher"), a bare 400 for every refusal, names highlighted for full-path
// searches too, and an optional limit on searches running at once.
struct SearchFlavor {
  bool ranked = false;
  FairPermits* permits = nullptr;
  // Rows that come before the scan's hits, in their order, for the request as checked (the quick
  // launcher's installed programs found by their menu names, which need not be indexed). The page
  // runs over both lists; a scan hit of the same path as a leading row is left out of the page.
  std::function<std::vector<records::SearchResultItem>(const records::SearchReqJson&)> leading_rows;
};

// The whole name-search request (read, check, cache, scan, page, rows, highlights, inline icons,
// reply, store) in the given flavour; the one implementation behind both routes.
void serve_name_search(const CoreSource& core, const AnnotationSource& annotations,
                       http::RequestContext& context, const SearchFlavor& flavor);

// The debug text of a duration as the console line shows it: "1.234567ms", "12.5µs", "2s", "0ns".
std::string duration_debug_text(std::chrono::nanoseconds elapsed);

}  // namespace vandrelle::com::search
