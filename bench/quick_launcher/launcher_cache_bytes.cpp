// The bytes the result cache keeps per hit, in process over a walked tree: for each word of
// "r, re, rep, repo, repor, report", one search through the route's own handler (quick launcher,
// then the name search) after a cache reset, then the heap in use while the cache holds that search
// minus the heap in use once the cache is cleared, over the search's hit count. The heap figure is
// malloc's own count over all its arenas, so memory that the allocator keeps after a free does not
// hide the difference; the tool runs itself again with malloc's per-thread caches off, since a small
// block freed into one of them still counts as in use. One figure per line:
//   cache_<scope>_<word>_hits <n>
//   cache_<scope>_<word>_held_bytes <bytes>
//   cache_<scope>_<word>_bytes_per_hit <bytes>
//   cache_<scope>_<word>_beyond_list_bytes <bytes>   (held bytes less one list entry per hit)
//
//   launcher_cache_bytes ROOT
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include "base/log.hpp"
#include "core/com/launcher/launcher_routes.hpp"
#include "core/com/search/search_cache.hpp"
#include "core/com/search/search_routes.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/drive_walk.hpp"

namespace {

using namespace vandrelle;

// Bytes handed out by malloc and not yet freed: small blocks from the arenas plus mmap'ed blocks.
std::int64_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// The request the benchmark script sends for the scope; the page is the first 20 rows.
std::string request_body(std::string_view scope, std::string_view word) {
  const bool launcher = scope == "quick_launcher";
  return fmt::format(R"({{"mode":"wildcard","search_content":"{}","case_sensitive":false,"search_by":"{}",)"
                     R"("sort_by":"{}","sort_asc":{},"start":0,"end":19,"kind":0}})",
                     word, launcher ? "full_path" : "name", launcher ? "modified" : "name",
                     launcher ? "false" : "true");
}

// The "total" member of a page reply, or -1.
std::int64_t total_of(std::string_view reply) {
  const std::size_t at = reply.find("\"total\":");
  if (at == std::string_view::npos) return -1;
  return std::strtoll(std::string(reply.substr(at + 8, 24)).c_str(), nullptr, 10);
}

// One search through `handler`; the reply is gone when this returns, so only the cache holds
// anything of the search.
std::int64_t run_search(const http::Handler& handler, const std::string& body) {
  http::HttpRequest request;
  request.method = http::Method::post;
  request.headers.set("content-type", "application/json");
  request.body = body;
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  handler(context);
  if (reply.status != 200) return -1;
  return total_of(reply.body());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: launcher_cache_bytes ROOT\n");
    return 2;
  }
  constexpr const char* kNoThreadCaches = "glibc.malloc.tcache_count=0";
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (!tunables || !std::strstr(tunables, kNoThreadCaches)) {
    ::setenv("GLIBC_TUNABLES", kNoThreadCaches, 1);
    ::execv("/proc/self/exe", argv);
    fmt::print(stderr, "could not run again without malloc's thread caches: {}\n", std::strerror(errno));
    return 1;
  }
  base::set_log_hook({});  // the routes' "Time Cost" lines would mix with the figures
  std::shared_mutex lock;
  auto data = std::make_unique<ntfs_cache::CoreData>();
  auto scan = ntfs_cache::scan_drive(argv[1]);
  if (!scan) {
    fmt::print(stderr, "scan failed: {}\n", scan.error().message);
    return 1;
  }
  data->add_drive(std::move(*scan), argv[1], "local", /*local=*/true);
  data->build_views();
  const com::search::CoreSource source = [&](http::RequestContext&) {
    return com::search::CoreHandle{nullptr, &lock, &data};
  };
  const std::pair<std::string_view, http::Handler> scopes[] = {
      {"quick_launcher", com::launcher::quick_launcher_handler(source)},
      {"search", com::search::search_handler(source)},
  };
  for (const auto& [scope, handler] : scopes) {
    com::search::SearchResultCache& cache = *com::search::cache_for(scope);
    // A first search warms what lives for the whole process (thread pools, lazily built tables),
    // so the differences below hold the cache's entry alone.
    run_search(handler, request_body(scope, "warm"));
    for (const char* word : {"r", "re", "rep", "repo", "repor", "report"}) {
      cache.clear_results();
      const std::int64_t hits = run_search(handler, request_body(scope, word));
      const std::int64_t held = heap_in_use();
      cache.clear_results();
      const std::int64_t bytes = held - heap_in_use();
      fmt::print("cache_{}_{}_hits {}\n", scope, word, hits);
      fmt::print("cache_{}_{}_held_bytes {}\n", scope, word, bytes);
      fmt::print("cache_{}_{}_bytes_per_hit {:.3f}\n", scope, word,
                 hits > 0 ? static_cast<double>(bytes) / static_cast<double>(hits) : 0.0);
      fmt::print("cache_{}_{}_beyond_list_bytes {}\n", scope, word,
                 bytes - hits * static_cast<std::int64_t>(sizeof(ntfs_cache::ViewEntry)));
    }
  }
  return 0;
}
