// Watcher figures, one per line ("name value unit"):
//   - set-up time of a watcher on a generated tree of about 200,000 entries, and the same for
//     `inotifywait -m -r` when it is on the PATH (time until it prints "Watches established.");
//   - a burst of 100,000 file creates by 4 writer threads: how long until every create was
//     delivered, the delivered rate (bounded by how fast the writers can create files), the
//     watcher thread's own CPU time for the burst and the rate that CPU time allows, and how many
//     creates were lost. The same burst without a watcher gives the writers' own pace.
//   - for the choice of backend: what a fanotify filesystem mark (FAN_MARK_FILESYSTEM with
//     FAN_REPORT_DFID_NAME, root only) costs to set up, and what turning its events back into
//     paths costs per event (open_by_handle_at + readlink of the folder), over the same burst.
// Usage: watcher_bench [work-folder] (default: $TMPDIR or /tmp). The generated trees are removed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "watcher/watcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vandrelle::watcher::EffectType;
using vandrelle::watcher::Event;
using vandrelle::watcher::Watcher;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// 20 top folders x 1,000 folders x 9 files: 20,020 folders and 180,000 files.
std::size_t make_tree(const std::string& root) {
  std::size_t entries = 0;
  for (int top = 0; top < 20; ++top) {
    std::string t = root + "/t" + std::to_string(top);
    ::mkdir(t.c_str(), 0755);
    ++entries;
    for (int sub = 0; sub < 1000; ++sub) {
      std::string s = t + "/s" + std::to_string(sub);
      ::mkdir(s.c_str(), 0755);
      ++entries;
      for (int f = 0; f < 9; ++f) {
        touch(s + "/file" + std::to_string(f) + ".txt");
        ++entries;
      }
    }
  }
  return entries;
}

// Starts inotifywait on `root` and returns the milliseconds until it reports its watches set, or
// -1 when it cannot be run.
double inotifywait_setup_ms(const std::string& root) {
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return -1;
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_pipe[1], 2);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::close(err_pipe[0]);
    ::execlp("inotifywait", "inotifywait", "-m", "-r", root.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  double result = -1;
  std::string seen;
  char buf[512];
  ssize_t n;
  while ((n = ::read(err_pipe[0], buf, sizeof buf)) > 0) {
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("Watches established.") != std::string::npos) {
      result = ms_since(start);
      break;
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(err_pipe[0]);
  return result;
}

void bench_setup(const std::string& work) {
  std::string root = work + "/vandrelle-watch-bench-tree";
  fs::remove_all(root);
  ::mkdir(root.c_str(), 0755);
  std::size_t entries = make_tree(root);
  std::printf("tree_entries %zu\n", entries);
  // Warm the dentry cache so both tools see the same conditions.
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(root)) {
  }
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    auto w = Watcher::open(root, [](const Event&) {});
    double setup = ms_since(start);
    if (!w) {
      std::printf("watcher_setup_error %s\n", w.error().message().c_str());
      break;
    }
    auto close_start = Clock::now();
    w->close();
    std::printf("watcher_setup_ms %.1f\nwatcher_close_ms %.1f\n", setup, ms_since(close_start));
  }
  for (int round = 0; round < 3; ++round) {
    double peer = inotifywait_setup_ms(root);
    if (peer < 0) {
      std::printf("inotifywait_setup_ms unavailable\n");
      break;
    }
    std::printf("inotifywait_setup_ms %.1f\n", peer);
  }
  fs::remove_all(root);
}

constexpr int kFolders = 100;
constexpr int kFiles = 100'000;
constexpr int kWriters = 4;

std::string make_burst_root(const std::string& work) {
  std::string root = work + "/vandrelle-watch-bench-burst";
  fs::remove_all(root);
  ::mkdir(root.c_str(), 0755);
  for (int d = 0; d < kFolders; ++d) ::mkdir((root + "/d" + std::to_string(d)).c_str(), 0755);
  return root;
}

// Creates the burst's files with kWriters threads; returns the milliseconds taken.
double write_burst(const std::string& root) {
  auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&root, t] {
      for (int i = t; i < kFiles; i += kWriters) {
        touch(root + "/d" + std::to_string(i % kFolders) + "/n" + std::to_string(i));
      }
    });
  }
  for (auto& w : writers) w.join();
  return ms_since(start);
}

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void bench_burst(const std::string& work) {
  std::string root = make_burst_root(work);
  std::printf("burst_unwatched_write_ms %.1f\n", write_burst(root));
  root = make_burst_root(work);
  std::atomic<int> creates{0};
  std::atomic<bool> overflow{false};
  std::atomic<long long> last_ns{0};
  double cpu_first_ms = 0;
  std::atomic<double> cpu_last_ms{0};
  auto start = Clock::now();
  auto w = Watcher::open(root, [&](const Event& e) {
    if (e.effect == EffectType::create) {
      if (creates.fetch_add(1) == 0) cpu_first_ms = thread_cpu_ms();
      last_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      cpu_last_ms = thread_cpu_ms();
    }
    if (e.path.find("/overflow@") != std::string::npos) overflow = true;
  });
  if (!w) {
    std::printf("burst_error %s\n", w.error().message().c_str());
    return;
  }
  auto burst_start = Clock::now();
  auto burst_offset_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(burst_start - start).count();
  double write_ms = write_burst(root);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (creates.load() < kFiles && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double deliver_ms = static_cast<double>(last_ns.load() - burst_offset_ns) / 1e6;
  w->close();
  double cpu_ms = cpu_last_ms.load() - cpu_first_ms;
  std::printf("burst_files %d\nburst_write_ms %.1f\nburst_delivered_ms %.1f\n", kFiles, write_ms, deliver_ms);
  std::printf("burst_events_per_s %.0f\nburst_watcher_cpu_ms %.1f\nburst_events_per_cpu_s %.0f\n",
              creates.load() / (deliver_ms / 1000.0), cpu_ms, creates.load() / (cpu_ms / 1000.0));
  std::printf("burst_lost_creates %d\nburst_overflow %d\n", kFiles - creates.load(), overflow.load() ? 1 : 0);
  fs::remove_all(root);
}

// The fanotify side of the backend choice. Not a watcher: it only marks the file system, reads
// the events of the burst and resolves each event's folder to a path, which a fanotify backend
// would have to do for every event (the file system mark also delivers every other writer's
// events on the same file system, which are resolved and dropped).
void bench_fanotify(const std::string& work) {
  int fan = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY);
  if (fan < 0) {
    std::printf("fanotify_unavailable %s\n", std::strerror(errno));
    return;
  }
  std::string root = make_burst_root(work);
  int mount_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto mark_start = Clock::now();
  int marked =
      ::fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                      FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_MODIFY | FAN_ONDIR,
                      AT_FDCWD, root.c_str());
  double mark_ms = ms_since(mark_start);
  if (marked != 0) {
    std::printf("fanotify_mark_error %s\n", std::strerror(errno));
    ::close(fan);
    ::close(mount_fd);
    return;
  }
  std::printf("fanotify_fs_mark_ms %.3f\n", mark_ms);
  std::atomic<bool> writing{true};
  long events = 0, in_root = 0, unresolved = 0;
  double cpu_ms = 0;
  std::thread reader([&] {
    std::vector<char> buf(256 * 1024);
    std::string prefix = root + "/";
    double cpu_start = thread_cpu_ms();
    auto idle_since = Clock::now();
    for (;;) {
      ssize_t n = ::read(fan, buf.data(), buf.size());
      if (n <= 0) {
        if (!writing.load() && Clock::now() - idle_since > std::chrono::milliseconds(200)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      idle_since = Clock::now();
      for (auto* meta = reinterpret_cast<fanotify_event_metadata*>(buf.data()); FAN_EVENT_OK(meta, n);
           meta = FAN_EVENT_NEXT(meta, n)) {
        ++events;
        auto* info = reinterpret_cast<fanotify_event_info_fid*>(meta + 1);
        if (info->hdr.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME) continue;
        auto* handle = reinterpret_cast<file_handle*>(info->handle);
        const char* name = reinterpret_cast<const char*>(handle->f_handle + handle->handle_bytes);
        int dir = ::open_by_handle_at(mount_fd, handle, O_PATH | O_CLOEXEC);
        if (dir < 0) {
          ++unresolved;  // the folder is gone already: its path is lost
          continue;
        }
        char link[32], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
        ssize_t len = ::readlink(link, target, sizeof target - 1);
        ::close(dir);
        if (len <= 0) continue;
        std::string path(target, static_cast<std::size_t>(len));
        path += '/';
        path += name;
        if (path.compare(0, prefix.size(), prefix) == 0 && (meta->mask & FAN_CREATE) != 0) ++in_root;
      }
    }
    cpu_ms = thread_cpu_ms() - cpu_start;
  });
  double write_ms = write_burst(root);
  writing = false;
  reader.join();
  std::printf("fanotify_burst_write_ms %.1f\nfanotify_events_read %ld\nfanotify_creates_in_root %ld\n",
              write_ms, events, in_root);
  std::printf("fanotify_unresolved %ld\nfanotify_reader_cpu_ms %.1f\nfanotify_events_per_cpu_s %.0f\n",
              unresolved, cpu_ms, static_cast<double>(events) / (cpu_ms / 1000.0));
  ::close(fan);
  ::close(mount_fd);
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string work = argc > 1 ? argv[1] : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  bench_setup(work);
  bench_burst(work);
  bench_fanotify(work);
  return 0;
}
