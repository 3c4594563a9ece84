// resolver_bench ROOT: walks ROOT into the name index, then measures, one "key value" figure per
// line, the path resolver against a std::unordered_map<std::string, uint32_t> holding every path
// of the same entries: heap bytes per entry of each (measured as the heap growth of a fresh copy
// and of the map's build) and nanoseconds per resolved path (every path once, shuffled).
//
// Make a tree with bench/nameindex's generator first:
//   nameindex_gen_tree /tmp/tree 1000000 42 && resolver_bench /tmp/tree
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>

#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/unix_paths.hpp"

namespace {

std::size_t heap_in_use() {
  malloc_trim(0);
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

double ns_per(std::chrono::steady_clock::time_point t0, std::size_t n) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: resolver_bench ROOT\n");
    return 2;
  }
  auto scan = vandrelle::ntfs_cache::walk_drive(
      argv[1], vandrelle::ntfs_cache::dir_walker::Parallelism::new_pool(8), [](std::string_view) {});
  if (!scan) {
    std::fprintf(stderr, "scan failed: %s\n", scan.error().message.c_str());
    return 1;
  }
  const auto& slots = scan->slots;
  std::vector<std::pair<std::string, std::uint32_t>> paths;
  std::size_t entries = 0;
  for (std::uint32_t s = vandrelle::ntfs_cache::kRootSlot; s < slots.size(); ++s) {
    if (!slots[s].is_live()) continue;
    ++entries;
    for (auto& p : scan->unix_paths.entry_paths(slots, s)) paths.emplace_back(std::move(p), s);
  }
  std::mt19937_64 rng(42);
  std::shuffle(paths.begin(), paths.end(), rng);

  std::size_t before = heap_in_use();
  const vandrelle::ntfs_cache::UnixPaths copy = scan->unix_paths;
  const std::size_t resolver_bytes = heap_in_use() - before;

  before = heap_in_use();
  std::unordered_map<std::string, std::uint32_t> map;
  map.reserve(paths.size());
  for (const auto& [p, s] : paths) map.emplace(p, s);
  const std::size_t map_bytes = heap_in_use() - before;

  std::size_t misses = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& [p, s] : paths) {
    const auto r = copy.resolve(slots, p);
    misses += (!r || r->slot != s) ? 1 : 0;
  }
  const double resolver_ns = ns_per(t0, paths.size());
  t0 = std::chrono::steady_clock::now();
  for (const auto& [p, s] : paths) {
    const auto it = map.find(p);
    misses += (it == map.end() || it->second != s) ? 1 : 0;
  }
  const double map_ns = ns_per(t0, paths.size());
  t0 = std::chrono::steady_clock::now();
  std::size_t total_len = 0;
  for (const auto& [p, s] : paths) total_len += copy.path_of(slots, s).value_or("").size();
  const double path_of_ns = ns_per(t0, paths.size());

  // Listing what lies below a folder (as a folder deletion does) for 20 random folders.
  std::vector<std::uint32_t> dirs;
  for (std::uint32_t s = vandrelle::ntfs_cache::kFirstEntrySlot; s < slots.size(); ++s) {
    if (slots[s].is_live() && slots[s].is_dir) dirs.push_back(s);
  }
  std::size_t listed = 0;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20 && !dirs.empty(); ++i) {
    const std::uint32_t d = dirs[rng() % dirs.size()];
    listed += copy.subtree_slots(slots, copy.path_of(slots, d).value_or("")).size();
  }
  const double subtree_ms = ns_per(t0, 20) / 1e6;

  const double per = 1.0 / static_cast<double>(entries);
  fmt::print("entries {}\npaths {}\nmisses {}\n", entries, paths.size(), misses);
  fmt::print("resolver_bytes_per_entry {:.1f}\nmap_bytes_per_entry {:.1f}\n",
             static_cast<double>(resolver_bytes) * per, static_cast<double>(map_bytes) * per);
  fmt::print("resolver_ns_per_path {:.0f}\nmap_ns_per_path {:.0f}\npath_of_ns_per_path {:.0f}\n", resolver_ns,
             map_ns, path_of_ns);
  fmt::print("mean_path_bytes {:.1f}\n", static_cast<double>(total_len) / static_cast<double>(paths.size()));
  fmt::print("subtree_ms_per_folder {:.2f}\nsubtree_mean_entries {:.1f}\n", subtree_ms,
             static_cast<double>(listed) / 20.0);
  std::fflush(stdout);
  std::_Exit(misses == 0 ? 0 : 1);
}
