// nameindex: walks the given roots into the file-name index and prints one of its sorted views,
// the walk counters, or what the index costs per entry.
//
//   nameindex --view path|name|size|mtime|ext [--long] [--serial] ROOT...
//   nameindex --stats [--serial] ROOT...
//   nameindex --resolve [--serial] ROOT...
//   nameindex --watch [--long] [--serial] ROOT...
//
// --resolve reads one path per line from standard input and prints, per line, the drive index
// and slot of the entry the path leads to followed by every known path of that entry, all
// tab-separated; a path that leads nowhere prints "no entry for path: " and the path. Paths are
// normalised as the index's keys are. The exit status is 1 when any line found nothing.
// A view prints one full path per line in view order; --long prefixes each with the size and the
// modification time in ticks. --stats prints one "key value" figure per line.
// --watch keeps the index live and reads words from standard input: "path", "name", "size",
// "mtime" or "ext" prints that view as it stands, followed by an empty line; "quiet" waits until
// no change has been applied for half a second, then prints an empty line. End of input ends it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>

#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/live/live_index.hpp"
#include "core/util/path/path.hpp"
#include "name_arena/name_arena.hpp"

namespace {

using vandrelle::ntfs_cache::CoreData;
using vandrelle::ntfs_cache::ViewKind;

int usage() {
  std::fprintf(stderr,
               "usage: nameindex --view path|name|size|mtime|ext [--long] [--serial] ROOT...\n"
               "       nameindex --stats [--serial] ROOT...\n"
               "       nameindex --resolve [--serial] ROOT...\n"
               "       nameindex --watch [--long] [--serial] ROOT...\n");
  return 2;
}

std::optional<ViewKind> parse_view(const std::string& s) {
  if (s == "path") return ViewKind::kFullPath;
  if (s == "name") return ViewKind::kName;
  if (s == "size") return ViewKind::kSize;
  if (s == "mtime") return ViewKind::kModified;
  if (s == "ext") return ViewKind::kExt;
  return std::nullopt;
}

long resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * sysconf(_SC_PAGESIZE) : 0;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void print_view(const CoreData& core, ViewKind kind, bool long_form) {
  const auto& view = core.view(kind);
  std::vector<std::string_view> parts;
  std::string path;
  fmt::memory_buffer out;
  for (std::size_t i = 0; i < view.size(); ++i) {
    const auto e = view.at(i);
    vandrelle::ntfs_cache::build_full_path(core.slots, e.drive, e.slot, parts, path);
    if (long_form) {
      const auto& fi = core.slots[e.drive][e.slot];
      fmt::format_to(std::back_inserter(out), "{}\t{}\t", fi.size, fi.modified);
    }
    out.append(path.data(), path.data() + path.size());
    out.push_back('\n');
    if (out.size() > (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// Resolves each line of standard input against every drive in turn.
int resolve_lines(const CoreData& core) {
  int status = 0;
  std::string line;
  fmt::memory_buffer out;
  char buf[65536];
  std::string pending;
  auto handle = [&](std::string_view raw) {
    const std::string path = vandrelle::path::normalize_path_owned(raw);
    for (std::size_t d = 0; d < core.drive_count(); ++d) {
      const auto r = core.unix_paths[d].resolve(core.slots[d], path);
      if (!r) continue;
      fmt::format_to(std::back_inserter(out), "{}\t{}", d, r->slot);
      for (const auto& p : core.unix_paths[d].entry_paths(core.slots[d], r->slot)) {
        out.push_back('\t');
        out.append(p.data(), p.data() + p.size());
      }
      out.push_back('\n');
      return;
    }
    status = 1;
    fmt::format_to(std::back_inserter(out), "no entry for path: {}\n", raw);
  };
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) {
    pending.append(buf, n);
    std::size_t at = 0;
    for (std::size_t end; (end = pending.find('\n', at)) != std::string::npos; at = end + 1) {
      handle(std::string_view(pending).substr(at, end - at));
    }
    pending.erase(0, at);
    if (out.size() > (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  if (!pending.empty()) handle(pending);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return status;
}

// Serves view requests from standard input while the index follows the disk.
int watch_loop(CoreData& core, bool long_form) {
  std::shared_mutex lock;
  vandrelle::ntfs_cache::live::LiveIndex live(lock, core);
  std::string word;
  while (std::getline(std::cin, word)) {
    if (word == "quiet") {
      std::uint64_t seen = live.applied();
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::uint64_t now = live.applied();
        if (now == seen) break;
        seen = now;
      }
    } else if (const auto kind = parse_view(word)) {
      std::shared_lock read(lock);
      print_view(core, *kind, long_form);
    } else if (!word.empty()) {
      std::fprintf(stderr, "unknown word: %s\n", word.c_str());
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  live.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Large blocks (views, slot vectors, hash tables) straight from mmap, so the memory the walk
  // and the view builds free goes back to the system instead of fragmenting the heap; setting
  // the threshold also stops glibc from raising it after the first large free.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::optional<ViewKind> view;
  bool stats = false, long_form = false, serial = false, resolve = false, watch = false;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--view" && i + 1 < argc) {
      view = parse_view(argv[++i]);
      if (!view) return usage();
    } else if (a == "--stats") {
      stats = true;
    } else if (a == "--resolve") {
      resolve = true;
    } else if (a == "--watch") {
      watch = true;
    } else if (a == "--long") {
      long_form = true;
    } else if (a == "--serial") {
      serial = true;
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      roots.push_back(a);
    }
  }
  if (roots.empty() || (!view && !stats && !resolve && !watch) || ((resolve || watch) && (view || stats)) ||
      (resolve && watch))
    return usage();
  if (auto cut = vandrelle::ntfs_cache::cap_local_roots(roots)) std::fprintf(stderr, "%s\n", cut->c_str());

  const auto t0 = std::chrono::steady_clock::now();
  CoreData core;
  std::uint64_t walk_errors = 0, busy_errors = 0, skipped = 0;
  for (const auto& root : roots) {
    auto scan = serial ? vandrelle::ntfs_cache::walk_drive(
                             root, vandrelle::ntfs_cache::dir_walker::Parallelism::serial())
                       : vandrelle::ntfs_cache::scan_drive(root);
    if (!scan) {
      std::fprintf(stderr, "scan failed: %s\n", scan.error().message.c_str());
      continue;
    }
    walk_errors += scan->walk_errors;
    busy_errors += scan->busy_errors;
    skipped += scan->skipped_entries;
    core.add_drive(std::move(*scan), root, "local", /*local=*/true);
  }
  const double walk_ms = ms_since(t0);
  long walk_resident = 0;
  if (stats) {
    malloc_trim(0);
    walk_resident = resident_bytes();
  }
  if (resolve) {
    const int status = resolve_lines(core);
    std::fflush(stdout);
    std::_Exit(status);
  }
  const auto t1 = std::chrono::steady_clock::now();
  core.build_views();
  const double views_ms = ms_since(t1);

  if (watch) {
    const int status = watch_loop(core, long_form);
    std::fflush(stdout);
    std::_Exit(status);
  }
  if (view) print_view(core, *view, long_form);
  if (stats) {
    malloc_trim(0);  // measure what the index keeps, not the walk's freed scratch
    const std::size_t entries = core.view(ViewKind::kName).size();
    const auto arena = vandrelle::name_arena::NameArena::global().stats();
    const std::size_t index_bytes = core.memory_bytes() + arena.block_bytes + arena.set_bytes;
    const double per = entries ? 1.0 / static_cast<double>(entries) : 0.0;
    fmt::print("drives {}\nentries {}\nwalk_errors {}\nbusy_errors {}\nskipped_entries {}\n",
               core.drive_count(), entries, walk_errors, busy_errors, skipped);
    fmt::print("distinct_names {}\nwalk_ms {:.1f}\nviews_ms {:.1f}\ntotal_ms {:.1f}\n", arena.names, walk_ms,
               views_ms, walk_ms + views_ms);
    fmt::print(
        "index_bytes_per_entry {:.1f}\nresident_bytes_per_entry {:.1f}\nresident_after_walk_bytes_per_entry "
        "{:.1f}\n",
        static_cast<double>(index_bytes) * per, static_cast<double>(resident_bytes()) * per,
        static_cast<double>(walk_resident) * per);
    fmt::print("arena_bytes_per_entry {:.1f}\nrecords_bytes_per_entry {:.1f}\n",
               static_cast<double>(arena.block_bytes + arena.set_bytes) * per,
               static_cast<double>(core.memory_bytes()) * per);
    // The arena's blocks are mapped by the arena itself, outside the allocator; its lookup set is not.
    fmt::print("arena_block_bytes_per_entry {:.1f}\narena_set_bytes_per_entry {:.1f}\n",
               static_cast<double>(arena.block_bytes) * per, static_cast<double>(arena.set_bytes) * per);
    // Where the records' bytes go.
    std::size_t slot_bytes = 0, slot_used_bytes = 0, inode_bytes = 0, path_bytes = 0, view_bytes = 0;
    for (std::size_t d = 0; d < core.slots.size(); ++d) {
      slot_bytes += core.slots[d].capacity() * sizeof(vandrelle::ntfs_cache::FileInfo);
      slot_used_bytes += core.slots[d].size() * sizeof(vandrelle::ntfs_cache::FileInfo);
      inode_bytes += core.inode_indexes[d].memory_bytes();
      path_bytes += core.unix_paths[d].memory_bytes();
    }
    for (const auto& v : core.views) view_bytes += v.memory_bytes();
    fmt::print(
        "entry_record_bytes {}\nslots_bytes_per_entry {:.1f}\ninode_index_bytes_per_entry {:.1f}\n"
        "path_resolver_bytes_per_entry {:.1f}\nviews_bytes_per_entry {:.1f}\n",
        sizeof(vandrelle::ntfs_cache::FileInfo), static_cast<double>(slot_bytes) * per,
        static_cast<double>(inode_bytes) * per, static_cast<double>(path_bytes) * per,
        static_cast<double>(view_bytes) * per);
    // The slots' headroom for later changes is reserved but not touched, so it is not resident yet.
    fmt::print("slots_used_bytes_per_entry {:.1f}\n", static_cast<double>(slot_used_bytes) * per);
  }
  // The index dies with the process; freeing a million records one by one would only add to the
  // run time the benchmark measures.
  std::fflush(stdout);
  std::_Exit(0);
}
