// Times the disk-space map of the query "*" over a walked tree: space_map_bench ROOT.
//
// Walks ROOT into a fresh index, gathers every match with the name search, then builds the map
// of all drives and the map below the root folder at depth 1 and 5 (best of 5 runs each).
// Prints one figure per line: "name value".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <string>

#include "core/com/search_space_map/space_map_tree.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/records/search_request.hpp"
#include "core/search/matcher/index_search.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

template <class F>
double best_ms(F&& f) {
  // Starts above any real duration, so the first run replaces it. The minimum is the run least
  // disturbed by other work on the machine.
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, ms_since(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandrelle;
  if (argc != 2) {
    std::fprintf(stderr, "usage: space_map_bench ROOT\n");
    return 2;
  }
  const std::string root = argv[1];
  ntfs_cache::CoreData core;
  std::shared_mutex lock;
  auto t0 = Clock::now();
  auto scan = ntfs_cache::scan_drive(root, [](std::string_view) {});
  if (!scan) {
    std::fprintf(stderr, "walk failed\n");
    return 1;
  }
  core.add_drive(std::move(*scan), root, "local", true);
  // The views are built inside the timed span, so index_build_ms covers the walk, the insertion of
  // the drive and this step together.
  core.build_views();
  std::printf("index_build_ms %.1f\n", ms_since(t0));

  records::SearchReqJson query;
  query.mode = "wildcard";
  query.search_content = "*";
  query.search_by = "name";
  query.sort_by = "name";
  std::vector<com::search_space_map::Match> matches;
  // Decoding the query is part of each timed run. The list is cleared every time so that five runs
  // do not pile up duplicates, and what the last run leaves is the input of all the map builds
  // below.
  const double search_ms = best_ms([&] {
    auto found = search::matcher::search_name_index(search::decode_search_query(query), core, lock);
    matches.clear();
    if (found) {
      for (const auto& e : *found) matches.push_back({e.drive, e.slot});
    }
  });
  std::printf("matches %zu\n", matches.size());
  std::printf("name_search_ms %.1f\n", search_ms);

  std::uint64_t bytes = 0;
  for (const std::uint8_t depth : {std::uint8_t{1}, std::uint8_t{5}}) {
    com::search_space_map::SpaceMapOptions all;
    all.depth = depth;
    std::printf("map_all_drives_depth%u_ms %.1f\n", depth, best_ms([&] {
                  // Taken inside the lambda, so the cost of the shared lock counts in the figure.
                  std::shared_lock read(lock);
                  bytes = com::search_space_map::build_space_map(core, matches, all)->total_bytes;
                }));
    com::search_space_map::SpaceMapOptions below;
    below.depth = depth;
    // Drive 0 is the one drive added above.
    below.parent = com::search_space_map::space_map_parent_of(core, 0, ntfs_cache::kRootSlot);
    std::size_t nodes = 0;
    std::printf("map_below_root_depth%u_ms %.1f\n", depth, best_ms([&] {
                  std::shared_lock read(lock);
                  auto m = com::search_space_map::build_space_map(core, matches, below);
                  nodes = m ? m->children.size() : 0;
                }));
    // Printed in a call of its own because nodes is set while best_ms runs, and the arguments of a
    // single printf have no fixed order of evaluation.
    std::printf("map_below_root_depth%u_first_level %zu\n", depth, nodes);
  }
  // Holds the total of the last all-drives build, the one at depth 5.
  std::printf("map_total_bytes %llu\n", static_cast<unsigned long long>(bytes));
  return 0;
}
