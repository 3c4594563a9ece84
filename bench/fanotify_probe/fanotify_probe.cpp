// fanotify_bench [--folders N] [--files M] [--burst K] [--dir D]
//
// Builds a tree of N folders with M files each under D, then measures for both ways of watching
// it: the time until watching starts, and how fast a burst of K file creations in a new folder is
// turned into full paths (the form the index needs).
//   inotify   the watcher library: one watch per folder, paths kept in memory per watch
//   fanotify  one mark for the whole file system, events naming (folder handle, name); the
//             folder's path is read back per event through open_by_handle_at and /proc/self/fd
// Output: one "name value unit" figure per line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "watcher/watcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void touch(const std::string& p) {
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

void build_tree(const fs::path& root, int folders, int files) {
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = root / std::string(1, 'd').append(std::to_string(d / 100)) /
                            std::string(1, 'e').append(std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < files; ++f) touch((folder / std::string(1, 'f').append(std::to_string(f))).string());
  }
}

void burst(const fs::path& folder, int count) {
  fs::create_directories(folder);
  const std::string base = folder.string() + "/b";
  for (int i = 0; i < count; ++i) touch(base + std::to_string(i));
}

void run_inotify(const fs::path& root, int burst_count) {
  std::atomic<int> seen{0};
  const auto t0 = Clock::now();
  auto watcher = vandrelle::watcher::Watcher::open(root.string(), [&](const vandrelle::watcher::Event& e) {
    if (e.effect == vandrelle::watcher::EffectType::create && e.path.find("/burst-i/b") != std::string::npos)
      seen.fetch_add(1);
  });
  if (!watcher) {
    std::printf("inotify_error %s\n", watcher.error().message().c_str());
    return;
  }
  std::printf("inotify_setup %.1f ms\n", ms_since(t0));
  const auto t1 = Clock::now();
  burst(root / "burst-i", burst_count);
  while (seen.load() < burst_count && ms_since(t1) < 60000)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double ms = ms_since(t1);
  std::printf("inotify_burst_paths %d count\ninotify_burst_rate %.0f paths/s\n", seen.load(),
              seen.load() / (ms / 1000.0));
}

void run_fanotify(const fs::path& root, int burst_count) {
  const auto t0 = Clock::now();
  const int fan = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_NONBLOCK, O_RDONLY);
  if (fan < 0) {
    std::printf("fanotify skipped %s\n", std::strerror(errno));
    return;
  }
  if (::fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                      FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ONDIR, AT_FDCWD,
                      root.c_str()) != 0) {
    std::printf("fanotify skipped %s\n", std::strerror(errno));
    ::close(fan);
    return;
  }
  std::printf("fanotify_setup %.3f ms\n", ms_since(t0));
  const int mount_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::atomic<bool> done{false};
  int resolved = 0, foreign = 0, failed = 0;
  const std::string prefix = root.string() + "/";
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    char link[64], target[4096];
    while (!done.load()) {
      ssize_t n = ::read(fan, buf.data(), buf.size());
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf.data()); FAN_EVENT_OK(m, n);
           m = FAN_EVENT_NEXT(m, n)) {
        auto* info = reinterpret_cast<fanotify_event_info_fid*>(m + 1);
        auto* handle = reinterpret_cast<file_handle*>(info->handle);
        const char* name = reinterpret_cast<const char*>(handle->f_handle + handle->handle_bytes);
        const int dir = ::open_by_handle_at(mount_fd, handle, O_RDONLY | O_PATH);
        if (dir < 0) {
          ++failed;
          continue;
        }
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
        const ssize_t len = ::readlink(link, target, sizeof target - 1);
        ::close(dir);
        if (len <= 0) {
          ++failed;
          continue;
        }
        const std::string_view folder(target, static_cast<std::size_t>(len));
        std::string path;
        path.reserve(folder.size() + 1 + std::strlen(name));
        path.append(folder).append("/").append(name);
        // A file-system mark sees every folder of the device, the tree's or not.
        if (path.compare(0, prefix.size(), prefix) == 0) {
          ++resolved;
        } else {
          ++foreign;
        }
      }
    }
  });
  const auto t1 = Clock::now();
  burst(root / "burst-f", burst_count);
  while (resolved < burst_count + 1 && ms_since(t1) < 60000)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double ms = ms_since(t1);
  done.store(true);
  reader.join();
  std::printf(
      "fanotify_burst_paths %d count\nfanotify_burst_rate %.0f paths/s\nfanotify_foreign_events %d "
      "count\nfanotify_unresolved %d count\n",
      resolved, resolved / (ms / 1000.0), foreign, failed);
  ::close(mount_fd);
  ::close(fan);
}

}  // namespace

int main(int argc, char** argv) {
  int folders = 20000, files = 10, burst_count = 100000;
  fs::path dir = fs::temp_directory_path() / "vandrelle-fanotify-probe";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--folders") folders = std::stoi(argv[i + 1]);
    if (a == "--files") files = std::stoi(argv[i + 1]);
    if (a == "--burst") burst_count = std::stoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
  }
  fs::remove_all(dir);
  const auto t0 = Clock::now();
  build_tree(dir / "tree", folders, files);
  std::printf("tree_folders %d count\ntree_files %d count\ntree_build %.0f ms\n", folders + folders / 100,
              folders * files, ms_since(t0));
  run_inotify(dir / "tree", burst_count);
  run_fanotify(dir / "tree", burst_count);
  fs::remove_all(dir);
  return 0;
}
