// walk_order_bench ROOT [THREADS]: lists every entry below ROOT in depth-first pre-order twice,
// once with the folder walker (its per-folder result slots) and once with the index-path
// ordering queue, both reading folders on THREADS threads (default 8) without metadata. Prints
// the entry count and best wall milliseconds of 3 runs of each, one "key value" figure per line.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/ntfs_cache/dir_walker/dir_walker.hpp"
#include "core/ntfs_cache/dir_walker/ordered_queue.hpp"

namespace {

using vandrelle::ntfs_cache::dir_walker::OrderedWalk;

struct Listing {
  std::vector<std::string> names;
};

// One folder's names, and the child folders to descend into in listing order.
std::pair<Listing, std::vector<std::string>> read_folder(std::string& dir) {
  Listing out;
  std::vector<std::string> kids;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {std::move(out), std::move(kids)};
  while (const dirent* e = readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.names.emplace_back(n);
    if (e->d_type == DT_DIR) kids.push_back(dir + "/" + std::string(n));
  }
  closedir(d);
  return {std::move(out), std::move(kids)};
}

double best_ms(const auto& run, std::size_t& count) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    count = run();
    best = std::min(best,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: walk_order_bench ROOT [THREADS]\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::size_t threads = argc > 2 ? std::stoul(argv[2]) : 8;
  const auto pool = vandrelle::ntfs_cache::dir_walker::Parallelism::new_pool(threads);

  std::size_t walker_count = 0, queue_count = 0;
  const double walker_ms = best_ms(
      [&] {
        vandrelle::ntfs_cache::dir_walker::WalkOptions o;
        o.root = root;
        o.parallelism = pool;
        o.read_metadata = false;
        o.keep_stat = false;
        auto walk = vandrelle::ntfs_cache::dir_walker::start_walk(std::move(o));
        std::size_t n = 0;
        while (walk.next_ref() != nullptr) ++n;
        return n;
      },
      walker_count);
  const double queue_ms = best_ms(
      [&] {
        OrderedWalk<std::string, Listing> walk(root, read_folder, threads);
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < threads; ++i) workers.emplace_back([&walk, i] { walk.work(i); });
        std::size_t n = 1;  // the root itself
        while (auto item = walk.next_result()) n += item->value.names.size();
        for (auto& t : workers) t.join();
        return n;
      },
      queue_count);
  fmt::print("threads {}\nwalker_entries {}\nqueue_entries {}\nwalker_ms {:.1f}\nqueue_ms {:.1f}\n", threads,
             walker_count, queue_count, walker_ms, queue_ms);
  return 0;
}
