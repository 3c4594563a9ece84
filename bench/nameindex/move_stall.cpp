// How long a folder move holds searches up: move_stall ROOT [FILES] [ROUNDS]
//
// Walks ROOT into the index (as the daemon does), keeps it live, then makes a folder of FILES
// empty files (default 10,000) below ROOT and moves it ROUNDS times (default 5) between two
// names. Meanwhile a reader thread takes the read side of the index lock over and over, as a
// search does, and records how long each take waited. Per round: the longest wait while the move
// was applied, and the time until the moved folder's last file resolves at its new path.
// Output: one "name value unit" figure per line; the median over the rounds at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/live/live_index.hpp"
#include "core/util/path/path.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vandrelle::ntfs_cache::CoreData;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool resolves(std::shared_mutex& lock, const CoreData& core, const std::string& path) {
  std::shared_lock read(lock);
  const auto r = core.unix_paths[0].resolve(core.slots[0], vandrelle::path::normalize_path_owned(path));
  return r && vandrelle::ntfs_cache::is_live_slot(core, 0, r->slot);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: move_stall ROOT [FILES] [ROUNDS]\n");
    return 2;
  }
  const std::string root = fs::absolute(argv[1]).lexically_normal().string();
  const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string a = root + "/move-stall-a";
  const std::string b = root + "/move-stall-b";
  fs::remove_all(a);
  fs::remove_all(b);

  std::shared_mutex lock;
  CoreData core;
  auto scan = vandrelle::ntfs_cache::scan_drive(root, [](std::string_view) {});
  if (!scan) {
    std::fprintf(stderr, "walk failed\n");
    return 1;
  }
  core.add_drive(std::move(*scan), root, "local", true);
  core.build_views();
  std::printf("entries %zu count\n", core.slots[0].size());
  vandrelle::ntfs_cache::live::LiveHooks hooks;
  hooks.log = [](std::string_view) {};
  vandrelle::ntfs_cache::live::LiveIndex live(lock, core, std::move(hooks));

  fs::create_directories(a);
  for (int i = 0; i < files; ++i) {
    const int fd =
        ::open((a + "/file-" + std::to_string(i) + ".txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  const std::string last = "/file-" + std::to_string(files - 1) + ".txt";
  while (!resolves(lock, core, a + last)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> worst_ns{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const auto t0 = Clock::now();
      { std::shared_lock read(lock); }
      const std::int64_t waited =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      std::int64_t seen = worst_ns.load();
      while (waited > seen && !worst_ns.compare_exchange_weak(seen, waited)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::vector<double> stalls, visible;
  for (int r = 0; r < rounds; ++r) {
    const std::string& from = r % 2 == 0 ? a : b;
    const std::string& to = r % 2 == 0 ? b : a;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    worst_ns.store(0);
    const auto t0 = Clock::now();
    fs::rename(from, to);
    while (!resolves(lock, core, to + last)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    visible.push_back(ms(Clock::now() - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stalls.push_back(static_cast<double>(worst_ns.load()) / 1e6);
    std::printf("round%d_longest_search_wait %.2f ms\nround%d_visible %.2f ms\n", r, stalls.back(), r,
                visible.back());
  }
  stop.store(true);
  reader.join();
  live.stop();
  std::sort(stalls.begin(), stalls.end());
  std::sort(visible.begin(), visible.end());
  std::printf("median_longest_search_wait %.2f ms\nmedian_visible %.2f ms\n", stalls[stalls.size() / 2],
              visible[visible.size() / 2]);
  fs::remove_all(a);
  fs::remove_all(b);
  return 0;
}
