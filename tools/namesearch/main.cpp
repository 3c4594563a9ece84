// namesearch: indexes the given roots and runs one name search over them, printing the full path
// of every match (in the order of the chosen view), optional highlight ranges, and "total N".
//
//   namesearch --search QUERY [--mode wildcard|regex] [--by name|path] [--case] [--sort KEY]
//              [--path FILTER] [--highlight [match|literal]] ROOT...
//
// A wildcard QUERY is in the operator-token form ("a<and><not>b"). Exit status: 0 after a search
// (even without matches), 1 when the search failed, 2 on a usage error.
#include <cstdio>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/records/search_request.hpp"
#include "core/search/highlight/highlighter.hpp"
#include "core/search/matcher/index_search.hpp"

namespace {

using namespace vandrelle;

// Returns the usage status 2 itself, so a caller can leave main with "return usage(...)". Both
// messages go to standard error, which keeps standard output to search results.
int usage(std::string_view why) {
  fmt::print(stderr, "namesearch: {}\n", why);
  fmt::print(
      stderr,
      "usage: namesearch --search QUERY [--mode wildcard|regex] [--by name|path] [--case] [--sort KEY]\n"
      "                  [--path FILTER] [--highlight [match|literal]] ROOT...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  records::SearchReqJson req;
  req.mode = "wildcard";
  req.search_by = "name";
  req.sort_by = "name";
  // Kept apart from the query text, so an explicitly given empty QUERY still counts as present.
  bool have_query = false;
  std::optional<search::HighlightMode> hl;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next argument by advancing i, so the loop does not see it again as an option or a
    // root. At the end of the list it returns null and leaves i alone.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--search") {
      const char* v = value();
      if (!v) return usage("--search needs a value");
      req.search_content = v;
      have_query = true;
    } else if (a == "--mode" || a == "--by" || a == "--sort" || a == "--path") {
      const char* v = value();
      if (!v) return usage(fmt::format("{} needs a value", a));
      // The mode and sort key go into the request unchecked; a value the search refuses shows up
      // later as status 1, not as a usage error.
      if (a == "--mode") req.mode = v;
      if (a == "--sort") req.sort_by = v;
      if (a == "--path") req.path = v;
      if (a == "--by") {
        std::string_view by = v;
        if (by != "name" && by != "path") return usage("--by takes name or path");
        req.search_by = by == "path" ? "full_path" : "name";
      }
    } else if (a == "--case") {
      req.case_sensitive = true;
    } else if (a == "--highlight") {
      // The mode after --highlight is optional, so the next argument is consumed only when it is
      // exactly "match" or "literal". In "--highlight /data" the path stays a root; a root folder
      // called match has to be written ./match in that position.
      hl = search::HighlightMode::match;
      if (i + 1 < argc &&
          (std::string_view(argv[i + 1]) == "match" || std::string_view(argv[i + 1]) == "literal")) {
        hl = std::string_view(argv[++i]) == "literal" ? search::HighlightMode::literal
                                                      : search::HighlightMode::match;
      }
    } else if (a.starts_with("--")) {
      return usage(fmt::format("unknown option {}", a));
    } else {
      roots.emplace_back(a);
    }
  }
  if (!have_query) return usage("--search is required");
  if (roots.empty()) return usage("at least one ROOT is required");

  ntfs_cache::CoreData core;
  for (const std::string& root : roots) {
    auto scan = ntfs_cache::scan_drive(root);
    if (!scan) {
      fmt::print(stderr, "namesearch: cannot index {}\n", root);
      return 1;
    }
    core.add_drive(std::move(*scan), root, "local", true);
  }
  // Built once, after the last drive has been added, because the search runs over the finished
  // index.
  core.build_views();
  std::shared_mutex lock;
  auto found = search::matcher::search_name_index(search::decode_search_query(req), core, lock);
  if (!found) {
    fmt::print(stderr, "namesearch: {}\n", found.error().message());
    return 1;
  }
  std::optional<search::highlight::RequestHighlighter> highlighter;
  if (hl)
    highlighter = search::highlight::build_request_highlighter(search::decode_search_query(req), *hl, false);
  // One scratch serves the name and the path of all results. Without a highlighter it stays in its
  // default state and is not used, since the loop then prints the bare path and continues.
  search::highlight::HighlightScratch scratch;
  if (highlighter) scratch = search::highlight::make_highlight_scratch(*highlighter);

  std::string path;
  std::vector<std::string_view> parts;
  // An entry only identifies a record by drive and slot, so path and name are looked up in
  // core.slots. parts and path are declared outside the loop to reuse their storage.
  for (const ntfs_cache::ViewEntry& e : *found) {
    ntfs_cache::build_full_path(core.slots, e.drive, e.slot, parts, path);
    if (!highlighter) {
      fmt::print("{}\n", path);
      continue;
    }
    std::string_view name = name_arena::interned_name_bytes(core.slots[e.drive][e.slot].name);
    auto name_hl = search::highlight::highlight_result_text(*highlighter, name, false, scratch);
    auto path_hl = search::highlight::highlight_result_text(*highlighter, path, true, scratch);
    std::string line = path;
    // A text without ranges gets no field at all, so a line may carry name, full_path, both or
    // neither after the path.
    if (!name_hl.empty()) line += fmt::format("\tname=[{}]", fmt::join(name_hl, ","));
    if (!path_hl.empty()) line += fmt::format("\tfull_path=[{}]", fmt::join(path_hl, ","));
    fmt::print("{}\n", line);
  }
  fmt::print("total {}\n", found->size());
  return 0;
}
