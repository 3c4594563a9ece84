// Name matcher benchmark: builds an in-memory index of N generated files (default 1,000,000),
// writes the same full paths to a file, and times six searches over the index next to GNU grep
// over that file. Prints one figure per line:
//   <case> matcher_ms=<ms> matches=<n> grep_ms=<ms> grep_matches=<n>
// The matcher searches names (what the search route does); grep sees whole paths, so its
// patterns are written to look at the last path component where that matters.
//
//   matcher_bench [N] [WORKDIR]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/records/search_request.hpp"
#include "core/search/matcher/index_search.hpp"

namespace {

using namespace vandrelle;

// The draws below use a literal % 16, so the list and that number must change together. "report"
// and "REPORT" both occur so that caseless cases differ from exact ones, and "über" feeds the
// non_ascii case.
const char* kWords[] = {"report",  "invoice", "photo", "summary", "notes", "backup", "draft",  "main",
                        "meeting", "budget",  "über",  "straße",  "中文",  "café",   "Résumé", "REPORT"};
// Drawn with a literal % 8, so the length must stay in step with it.
const char* kExts[] = {"pdf", "txt", "jpg", "cpp", "tmp", "md", "png", "docx"};
const char* kTopDirs[] = {"photos", "projects", "docs", "music", "archive", "tmp", "2023", "2024"};

// The parent is a slot number in the same drive. The name is interned, so the entry doesn't rely
// on the caller's buffer, and the time is derived from the size, which saves a further random
// draw.
ntfs_cache::FileInfo make(std::string_view name, std::uint32_t parent, bool dir, std::uint64_t size) {
  ntfs_cache::FileInfo f;
  f.name = name_arena::intern_name(name);
  f.parent = parent;
  f.is_dir = dir ? 1 : 0;
  f.executable = 0;
  f.size = size;
  f.modified = ntfs_cache::kUnixEpochTicks + size * 1000;
  return f;
}

// One drive: root "/bench", 8 top folders, 1000 folders below them, the files spread over those.
ntfs_cache::DriveSlots generate(std::size_t files, std::mt19937_64& rng) {
  // The slots below kFirstEntrySlot exist from the start and are set by index; everything pushed
  // afterwards lands at kFirstEntrySlot or above, which is where main starts its walk.
  ntfs_cache::DriveSlots slots(ntfs_cache::kFirstEntrySlot);
  slots[0] = make("/", 0, true, 0);
  slots[ntfs_cache::kRootSlot] = make("bench", 0, true, 0);
  std::vector<std::uint32_t> dirs;
  for (const char* top : kTopDirs) {
    slots.push_back(make(top, ntfs_cache::kRootSlot, true, 0));
    // A parent is pushed before its children because they need its slot number, which is simply
    // its position in the vector.
    auto top_slot = static_cast<std::uint32_t>(slots.size() - 1);
    for (int i = 0; i < 125; ++i) {
      slots.push_back(make(fmt::format("{}-{}", kWords[rng() % 16], i), top_slot, true, 0));
      dirs.push_back(static_cast<std::uint32_t>(slots.size() - 1));
    }
  }
  for (std::size_t i = 0; i < files; ++i) {
    // About a third of the names get the "2024_" part, when the draw % 3 is 0. Draws of 0, 0, 6,
    // 17 and 0 in argument order give "report_2024_draft-17.pdf".
    std::string name = fmt::format("{}_{}{}-{}.{}", kWords[rng() % 16], rng() % 3 ? "" : "2024_",
                                   kWords[rng() % 16], rng() % 1000, kExts[rng() % 8]);
    slots.push_back(make(name, dirs[rng() % dirs.size()], false, rng() % 100000));
  }
  return slots;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct GrepRun {
  double ms;
  long matches;
};

// Keeps the fastest of three runs and the count from the last one. The arguments go to a shell as
// they are, so each pattern must bring its own quotes. The time includes starting the shell and
// grep; a failed popen gives -1 for both figures.
GrepRun run_grep(const std::string& args, const std::string& file) {
  const std::string cmd = fmt::format("LC_ALL=C.UTF-8 grep -c {} {}", args, file);
  double best = 1e18;
  long count = -1;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, -1};
    char buf[64] = {0};
    // With no output the buffer becomes an empty string, which atol turns into 0.
    if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
    pclose(p);
    best = std::min(best, ms_since(t0));
    count = std::atol(buf);
  }
  return {best, count};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::string work = argc > 2 ? argv[2] : "/tmp";
  std::mt19937_64 rng(42);
  ntfs_cache::CoreData core;
  // The drive is put together by hand: slots, server_names and local_flags each get one element
  // for it, and build_views must come after them.
  core.slots.push_back(generate(n, rng));
  core.server_names.push_back("local");
  core.local_flags.push_back(1);
  auto t0 = std::chrono::steady_clock::now();
  core.build_views();
  fmt::print("setup entries={} views_ms={:.0f}\n", core.slots[0].size(), ms_since(t0));

  const std::string paths_file = work + "/matcher_bench_paths.txt";
  {
    // The stream lives only in this block, so the file is flushed and closed before grep reads it.
    std::ofstream out(paths_file);
    std::string path;
    std::vector<std::string_view> parts;
    for (std::uint32_t s = ntfs_cache::kFirstEntrySlot; s < core.slots[0].size(); ++s) {
      // Folders get no line of their own, so grep counts files only, though folder names still
      // appear inside the paths.
      if (core.slots[0][s].is_dir) continue;
      ntfs_cache::build_full_path(core.slots, 0, s, parts, path);
      out << path << '\n';
    }
  }

  struct Case {
    const char* label;
    std::string query;
    std::string mode;
    bool case_sensitive;
    std::optional<std::string> path;
    std::string grep_args;
    std::string grep_name_args;  // the same restricted to the last component, to cross-check counts
  };
  // A plain pattern also hits folder names: a path ending in "/invoice-3/draft_main-7.md" counts
  // for -F 'invoice' but not for the name-only pattern. The boolean cases use lookaheads to
  // express "and" and "not" in one grep pattern.
  const Case cases[] = {
      {"one_word", "invoice", "wildcard", true, {}, "-F 'invoice'", "-P '/[^/]*invoice[^/]*$'"},
      {"ascii_caseless", "report", "wildcard", false, {}, "-i -F 'report'", "-i -P '/[^/]*report[^/]*$'"},
      {"non_ascii", "über", "wildcard", false, {}, "-i -F 'über'", "-i -P '/[^/]*über[^/]*$'"},
      {"three_term_boolean",
       "report<and>2024<and><not>.tmp",
       "wildcard",
       false,
       {},
       "-i -P '^(?=.*/[^/]*report[^/]*$)(?=.*/[^/]*2024[^/]*$)(?!.*\\.tmp$)'",
       ""},
      {"regex",
       "^photo_.*-[0-9]{3}\\.(jpg|png)$",
       "regex",
       false,
       {},
       "-i -P '/photo_[^/]*-[0-9]{3}\\.(jpg|png)$'",
       ""},
      {"path_filter", "*.pdf", "wildcard", false, std::string("photos<and>budget"),
       "-i -P '^(?=.*photos)(?=.*budget).*\\.pdf$'", ""},
  };
  std::shared_mutex lock;
  for (const Case& c : cases) {
    records::SearchReqJson req;
    req.mode = c.mode;
    req.search_content = c.query;
    req.case_sensitive = c.case_sensitive;
    req.search_by = "name";
    req.sort_by = "name";
    req.kind = 2;
    req.path = c.path;
    double best = 1e18;
    std::size_t matches = 0;
    for (int rep = 0; rep < 3; ++rep) {
      auto t = std::chrono::steady_clock::now();
      // Decoding the query is part of the measured time.
      auto r = search::matcher::search_name_index(search::decode_search_query(req), core, lock);
      best = std::min(best, ms_since(t));
      if (!r) {
        // An error ends only the repeats; the case still prints its usual line, with 0 matches if
        // the first run failed.
        fmt::print("{} error={}\n", c.label, r.error().message());
        break;
      }
      matches = r->size();
    }
    double single = 1e18;
    // An arena of one slot keeps the search's TBB work on the calling thread, so this figure set
    // against the first shows what parallel running gains.
    tbb::task_arena one(1);
    one.execute([&] {
      for (int rep = 0; rep < 3; ++rep) {
        auto t = std::chrono::steady_clock::now();
        auto r = search::matcher::search_name_index(search::decode_search_query(req), core, lock);
        single = std::min(single, ms_since(t));
      }
    });
    GrepRun g = run_grep(c.grep_args, paths_file);
    fmt::print("{} matcher_ms={:.1f} matcher_1thread_ms={:.1f} matches={} grep_ms={:.1f} grep_matches={}",
               c.label, best, single, matches, g.ms, g.matches);
    if (!c.grep_name_args.empty()) {
      GrepRun gn = run_grep(c.grep_name_args, paths_file);
      fmt::print(" grep_name_only_ms={:.1f} grep_name_only_matches={}", gn.ms, gn.matches);
    }
    fmt::print("\n");
  }
  std::remove(paths_file.c_str());
  return 0;
}
