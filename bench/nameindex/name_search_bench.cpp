// Name searches over a walked tree, in process: each case is timed with the distinct-name scan
// (what the daemon runs) and with the entry-by-entry scan it replaced, best of RUNS runs, and the
// number of matches is printed so a peer's count can be checked against it. One line per case:
//   <case> new_ms=<ms> old_ms=<ms> matches=<n> median_ms=<ms>
// followed by the prefilter's figures (build time, chunks, bytes against the arena's bytes).
//
//   name_search_bench ROOT [RUNS] [new [CASE]]   ("new": time only the distinct-name scan, for
//   profiling, of every case or of the one named)
//
// median_ms is the distinct-name scan's median. VANDRELLE_BENCH_GAP_MS=N waits N ms before every
// search, as a user's keystrokes come: after a pause the same call runs slower, since idle cores
// have to be woken and their caches refilled.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/records/search_request.hpp"
#include "core/search/matcher/index_search.hpp"
#include "core/search/matcher/name_grams.hpp"

namespace {

using namespace vandrelle;

struct Case {
  const char* label;
  const char* mode;
  const char* text;
  const char* by;
  bool case_sensitive;
};

// The rows of the comparison table; the peer runs the same search with grep (see run_table.sh).
constexpr Case kCases[] = {
    {"word_in_names", "wildcard", "report", "name", true},
    {"word_in_paths", "wildcard", "report", "full_path", true},
    {"caseless_in_paths", "wildcard", "REPORT", "full_path", false},
    {"rare_in_paths", "wildcard", "budget_final", "full_path", true},
    {"regex_in_paths", "regex", "rep.*t\\.pdf$", "full_path", true},
    {"common_regex_in_paths", "regex", "report.*\\.pdf$", "full_path", true},
    {"words_across_folders", "wildcard", "meeting-1/<and>budget", "full_path", true},
    {"rare_folder_path", "wildcard", "summary_meeting-87/", "full_path", true},
    {"rare_words_across_folders", "wildcard", "budget_final<and>release", "full_path", true},
};

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: name_search_bench ROOT [RUNS]\n");
    return 2;
  }
  const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 7);
  const char* gap_text = std::getenv("VANDRELLE_BENCH_GAP_MS");
  const int gap_ms = gap_text ? std::atoi(gap_text) : 0;
  const bool only_new = argc > 3 && std::string_view(argv[3]) == "new";
  const std::string_view only_case = argc > 4 ? std::string_view(argv[4]) : std::string_view();
  ntfs_cache::CoreData core;
  auto scan = ntfs_cache::scan_drive(argv[1]);
  if (!scan) {
    fmt::print(stderr, "scan failed: {}\n", scan.error().message);
    return 1;
  }
  core.add_drive(std::move(*scan), argv[1], "local", /*local=*/true);
  core.build_views();
  auto t = std::chrono::steady_clock::now();
  search::matcher::NameGrams::global().catch_up();
  const double prefilter_ms = ms_since(t);
  std::shared_mutex lock;
  for (const Case& c : kCases) {
    if (!only_case.empty() && only_case != c.label) continue;
    records::SearchReqJson r;
    r.mode = c.mode;
    r.search_content = c.text;
    r.search_by = c.by;
    r.sort_by = "name";
    r.case_sensitive = c.case_sensitive;
    const search::SearchQuery query = search::decode_search_query(r);
    double best[2] = {1e300, 1e300};
    std::vector<double> times;
    std::size_t matches[2] = {0, 0};
    for (int method = 0; method < (only_new ? 1 : 2); ++method) {
      const auto how =
          method == 0 ? search::matcher::ScanMethod::automatic : search::matcher::ScanMethod::entry_by_entry;
      for (int i = 0; i < runs; ++i) {
        if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        t = std::chrono::steady_clock::now();
        auto found = search::matcher::search_name_index(query, core, lock, std::nullopt, nullptr, how);
        const double ms = ms_since(t);
        best[method] = std::min(best[method], ms);
        if (method == 0) times.push_back(ms);
        if (!found) {
          fmt::print(stderr, "{}: {}\n", c.label, found.error().message());
          return 1;
        }
        matches[method] = found->size();
      }
    }
    if (!only_new && matches[0] != matches[1]) fmt::print(stderr, "{}: the two scans disagree\n", c.label);
    const std::string old_ms = only_new ? "-" : fmt::format("{:.2f}", best[1]);
    std::sort(times.begin(), times.end());
    fmt::print("{} new_ms={:.2f} old_ms={} matches={} median_ms={:.2f}\n", c.label, best[0], old_ms,
               matches[0], times[times.size() / 2]);
  }
  const auto grams = search::matcher::NameGrams::global().stats();
  const auto arena = name_arena::NameArena::global().stats();
  fmt::print("prefilter_build_ms {:.1f}\nprefilter_chunks {}\nprefilter_bytes {}\narena_name_bytes {}\n",
             prefilter_ms, grams.chunks, grams.signature_bytes, arena.name_bytes);
  fmt::print("prefilter_share_of_arena {:.3f}\nentries {}\n",
             static_cast<double>(grams.signature_bytes) / static_cast<double>(arena.name_bytes),
             core.view(ntfs_cache::ViewKind::kName).size());
  std::fflush(stdout);
  std::_Exit(0);
}
