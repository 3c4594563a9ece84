// Times the duplicate finder over a walked tree: duplicate_bench ROOT [full|fast]...
//
// Walks ROOT into a fresh index, then runs one job per mode given (default: full, then fast) over
// every file, as the route would start it. Prints one figure per line: "name value". Memory is the
// growth of the resident set during the job, per size-sharing candidate (the index itself is
// already resident before the job starts).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include "core/com/duplicate/duplicate_job.hpp"
#include "core/ntfs_cache/drive_walk.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

long peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  using namespace vandrelle;
  if (argc < 2) {
    std::fprintf(stderr, "usage: duplicate_bench ROOT [full|fast]...\n");
    return 2;
  }
  const std::string root = argv[1];
  auto core = std::make_shared<ntfs_cache::SharedCore>();
  core->data = std::make_unique<ntfs_cache::CoreData>();
  auto t0 = Clock::now();
  auto scan = ntfs_cache::scan_drive(root, [](std::string_view) {});
  if (!scan) {
    std::fprintf(stderr, "walk failed\n");
    return 1;
  }
  core->data->add_drive(std::move(*scan), root, "", true);
  core->data->build_views();
  std::printf("index_build_ms %.1f\n", ms_since(t0));

  records::SearchReqJson filter;
  filter.mode = "wildcard";
  filter.search_content = "*";
  filter.search_by = "name";
  filter.sort_by = "size";
  filter.sort_asc = false;
  filter.kind = 2;

  // The candidates of a job over every file: files whose size another file shares.
  std::map<std::uint64_t, std::uint64_t> per_size;
  for (const auto& slots : core->data->slots)
    for (std::size_t i = vandrelle::ntfs_cache::kFirstEntrySlot; i < slots.size(); ++i)
      if (slots[i].is_live() && !slots[i].is_dir) ++per_size[slots[i].size];
  std::uint64_t candidates = 0;
  for (const auto& [size, n] : per_size) candidates += n >= 2 ? n : 0;
  std::printf("candidates %llu\n", static_cast<unsigned long long>(candidates));

  std::vector<std::string> modes;
  for (int i = 2; i < argc; ++i) modes.emplace_back(argv[i]);
  if (modes.empty()) modes = {"full", "fast"};
  for (const std::string& mode : modes) {
    com::duplicate::DuplicateState state;
    com::duplicate::DuplicateJobParams params;
    params.fast_mode = mode == "fast";
    state.running = true;
    reset_peak();
    const long before = rss_kib();
    t0 = Clock::now();
    com::duplicate::run_duplicate_job({filter, params, core, &state, {}, /*as_real_user=*/false});
    const double ms = ms_since(t0);
    std::uint64_t members = 0;
    for (const auto& g : state.groups) members += g.count;
    std::printf("%s_wall_ms %.1f\n", mode.c_str(), ms);
    std::printf("%s_groups %zu\n", mode.c_str(), state.groups.size());
    std::printf("%s_files_in_groups %llu\n", mode.c_str(), static_cast<unsigned long long>(members));
    const long growth = peak_kib() - before;
    std::printf("%s_peak_growth_kib %ld\n", mode.c_str(), growth);
    std::printf("%s_growth_bytes_per_candidate %.1f\n", mode.c_str(),
                candidates ? growth * 1024.0 / static_cast<double>(candidates) : 0.0);
    std::uint64_t empty_groups = 0;
    for (const auto& g : state.groups) empty_groups += g.size == 0 ? 1 : 0;
    std::printf("%s_nonempty_groups %llu\n", mode.c_str(),
                static_cast<unsigned long long>(state.groups.size() - empty_groups));
  }
  return 0;
}
