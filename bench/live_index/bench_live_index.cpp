// Live name index figures, one "name value unit" per line on standard output:
//
//   1. burst: a small tree is indexed and kept live, then N files (default 100,000) are created
//      in a new folder as fast as one writer can; the clock runs from the first create until
//      every file resolves as a live entry. Also the events the index applied meanwhile, the
//      overflow / reconcile lines the live index wrote (an overflowed kernel queue is caught up
//      by a reconcile of the drive, which shows here), and the writer's pace with nothing
//      watching.
//   2. touch: a tree of FOLDERS x FILES empty files (default 1,000 x 1,000) is indexed (walk and
//      views timed) and kept live (time until the first probe file shows up); then TOUCHES times
//      a new file is created in a random folder and the index is polled every 50 us until the
//      file resolves. Median, p90, p99 and max of that delay in microseconds, and the first
//      touch's delay on its own (the first changes after the start-up build grow the index's
//      tables, which holds the write lock for a while).
//   3. set-up of the watches on the same tree: our watcher against `inotifywait -m -r` (time
//      from spawning it until it prints "Watches established."), median of 3 rounds each.
//
// Usage: bench_live_index [--work DIR] [--burst N] [--folders F] [--files M] [--touches K]
//                         [--seed S] [--keep]
// Everything is made in DIR/vandrelle-live-bench (DIR defaults to $TMPDIR or /tmp), which is
// removed at the end. With --keep the big tree stays, and a later run with the same sizes reuses
// it instead of creating it again. Diagnostics (the live index's own lines) go to standard error.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/live/live_index.hpp"
#include "core/util/path/path.hpp"
#include "watcher/watcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vandrelle::ntfs_cache::CoreData;
using vandrelle::ntfs_cache::live::LiveHooks;
using vandrelle::ntfs_cache::live::LiveIndex;

struct Options {
  std::string work;
  long burst = 100'000;
  long folders = 1'000;
  long files = 1'000;
  long touches = 200;
  unsigned seed = 1;
  bool keep = false;
};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}
double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

void print(const char* name, double value, const char* unit) {
  std::printf("%s %.1f %s\n", name, value, unit);
}
void print(const char* name, long value, const char* unit) { std::printf("%s %ld %s\n", name, value, unit); }

bool create_at(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool create_file(const std::string& path) { return create_at(AT_FDCWD, path.c_str()); }

std::string folder_name(long i) {
  char b[32];
  std::snprintf(b, sizeof b, "d%05ld", i);
  return b;
}

std::string file_name(long i) {
  char b[32];
  std::snprintf(b, sizeof b, "f%06ld", i);
  return b;
}

// Runs fn(i) for i in [0, n) on `threads` threads, each taking every threads-th index.
template <class Fn>
void parallel_for(long n, unsigned threads, Fn fn) {
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([=, &fn] {
      for (long i = t; i < n; i += threads) fn(i);
    });
  }
  for (auto& th : pool) th.join();
}

unsigned worker_count() { return std::max(1u, std::min(16u, std::thread::hardware_concurrency())); }

// Entries in a folder other than "." and ".."; -1 when it cannot be read.
long count_entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  return n;
}

// Removes a tree of one level of folders quickly (one thread per share of the folders), then
// whatever is left with remove_all.
void remove_tree(const std::string& root) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return;
  std::vector<std::string> dirs;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) dirs.push_back(e.path().string());
  }
  parallel_for(static_cast<long>(dirs.size()), worker_count(), [&](long i) {
    const int fd = ::open(dirs[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(::dup(fd))) {
      while (const dirent* e = ::readdir(d)) {
        if (e->d_type == DT_REG) names.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    for (const auto& n : names) ::unlinkat(fd, n.c_str(), 0);
    ::close(fd);
  });
  fs::remove_all(root, ec);
}

// The live index, its lock, and the counters of what it wrote.
struct LiveRun {
  std::shared_mutex lock;
  CoreData core;
  std::atomic<long> overflow_lines{0};
  std::atomic<long> reconcile_lines{0};
  std::optional<LiveIndex> live;

  void start() {
    LiveHooks hooks;
    hooks.log = [this](std::string_view line) {
      if (line.find("overflow") != std::string_view::npos) overflow_lines.fetch_add(1);
      if (line.find("reconcile") != std::string_view::npos) reconcile_lines.fetch_add(1);
      std::fprintf(stderr, "live: %.*s\n", static_cast<int>(line.size()), line.data());
    };
    live.emplace(lock, core, std::move(hooks));
  }

  // Whether `path` (normal form) resolves to a live entry of drive 0. Takes the read lock.
  bool visible(const std::string& path) {
    std::shared_lock read(lock);
    return visible_locked(path);
  }
  bool visible_locked(const std::string& path) const {
    const auto r = core.unix_paths[0].resolve(core.slots[0], path);
    return r && vandrelle::ntfs_cache::is_live_slot(core, 0, r->slot).has_value();
  }

  // Waits until the watcher follows `dir`: creates a new probe file in it every millisecond
  // until one of them resolves (a file made before the watch was set is not reported, so one
  // probe is not enough). Returns the milliseconds taken, or none after `limit`.
  std::optional<double> wait_live(const std::string& dir, std::chrono::seconds limit) {
    const auto start = Clock::now();
    std::vector<std::string> probes;
    std::optional<double> result;
    while (Clock::now() - start < limit && !result) {
      probes.push_back(dir + "/live-probe-" + std::to_string(probes.size()));
      create_file(probes.back());
      const auto until = Clock::now() + std::chrono::milliseconds(1);
      while (Clock::now() < until && !result) {
        {
          std::shared_lock read(lock);
          for (const auto& p : probes) {
            if (visible_locked(p)) {
              result = ms_since(start);
              break;
            }
          }
        }
        if (!result) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    for (const auto& p : probes) ::unlink(p.c_str());
    return result;
  }
};

// Creates files f000000.. in the folder; returns how many creates failed. One writer: creates
// in one folder serialise on the folder's lock, and more writers only contend for it (on ext4
// here 4 writers take a quarter longer than one).
long create_burst(int dir_fd, long n) {
  long failed = 0;
  for (long i = 0; i < n; ++i) failed += create_at(dir_fd, file_name(i).c_str()) ? 0 : 1;
  return failed;
}

bool index_root(LiveRun& run, const std::string& root, double* walk_ms, double* views_ms) {
  const auto t0 = Clock::now();
  auto scan = vandrelle::ntfs_cache::scan_drive(root, [](std::string_view) {});
  if (!scan) {
    std::fprintf(stderr, "scan of %s failed: %s\n", root.c_str(), scan.error().message.c_str());
    return false;
  }
  run.core.add_drive(std::move(*scan), root, "local", /*local=*/true);
  if (walk_ms != nullptr) *walk_ms = ms_since(t0);
  const auto t1 = Clock::now();
  run.core.build_views();
  if (views_ms != nullptr) *views_ms = ms_since(t1);
  return true;
}

// 1. How fast a burst of creates in a new folder becomes visible in the index.
bool bench_burst(const Options& o, const std::string& base) {
  const std::string root = base + "/burst";
  remove_tree(root);
  ::mkdir(root.c_str(), 0755);
  for (long d = 0; d < 10; ++d) {
    const std::string dir = root + "/" + folder_name(d);
    ::mkdir(dir.c_str(), 0755);
    for (long f = 0; f < 10; ++f) create_file(dir + "/" + file_name(f));
  }
  // The writer's own pace, with nothing watching, for comparison.
  {
    const std::string alone = base + "/unwatched";
    std::error_code ec;
    fs::remove_all(alone, ec);
    ::mkdir(alone.c_str(), 0755);
    const int fd = ::open(alone.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto t = Clock::now();
    create_burst(fd, o.burst);
    print("burst_unwatched_create_ms", ms_since(t), "ms");
    ::close(fd);
    fs::remove_all(alone, ec);
  }
  LiveRun run;
  if (!index_root(run, root, nullptr, nullptr)) return false;
  run.start();
  if (!run.wait_live(root, std::chrono::seconds(30))) {
    std::fprintf(stderr, "burst: the live index did not follow %s within 30 s\n", root.c_str());
    return false;
  }
  // The new folder is made first and waited for, so that the burst measures file events only.
  const std::string dir = root + "/burst";
  ::mkdir(dir.c_str(), 0755);
  for (const auto start = Clock::now(); !run.visible(dir);) {
    if (Clock::now() - start > std::chrono::seconds(30)) {
      std::fprintf(stderr, "burst: folder %s never showed up\n", dir.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  std::vector<std::string> paths;
  paths.reserve(static_cast<std::size_t>(o.burst));
  for (long i = 0; i < o.burst; ++i) paths.push_back(dir + "/" + file_name(i));

  const std::uint64_t applied_before = run.live->applied();
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    std::fprintf(stderr, "burst: cannot open %s: %s\n", dir.c_str(), std::strerror(errno));
    return false;
  }
  std::atomic<long> failed_creates{0};
  std::atomic<double> create_ms{0};
  const auto start = Clock::now();
  std::thread writers([&] {
    failed_creates = create_burst(dir_fd, o.burst);
    create_ms = ms_since(start);
  });
  // Every file in turn must resolve; the read lock is taken for short stretches so that the
  // consumer applying the events is not held up by the polling.
  long next = 0;
  const auto deadline = start + std::chrono::seconds(300);
  while (next < o.burst && Clock::now() < deadline) {
    {
      std::shared_lock read(run.lock);
      for (long checked = 0; next < o.burst && checked < 4096 && run.visible_locked(paths[next]); ++checked)
        ++next;
    }
    if (next < o.burst) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double visible_ms = ms_since(start);
  writers.join();
  ::close(dir_fd);
  const std::uint64_t applied = run.live->applied() - applied_before;
  long missing = 0;
  if (next < o.burst) {
    std::shared_lock read(run.lock);
    for (long i = next; i < o.burst; ++i) missing += run.visible_locked(paths[i]) ? 0 : 1;
  }
  run.live->stop();

  print("burst_files", o.burst, "files");
  print("burst_create_ms", create_ms.load(), "ms");
  print("burst_visible_ms", visible_ms, "ms");
  print("burst_lag_after_last_create_ms", visible_ms - create_ms.load(), "ms");
  print("burst_files_per_s", missing == 0 ? static_cast<double>(o.burst) / (visible_ms / 1000.0) : 0.0,
        "files/s");
  print("burst_events_applied", static_cast<long>(applied), "events");
  print("burst_events_applied_per_s", static_cast<double>(applied) / (visible_ms / 1000.0), "events/s");
  print("burst_missing", missing, "files");
  print("burst_failed_creates", failed_creates.load(), "files");
  print("burst_overflow_lines", run.overflow_lines.load(), "lines");
  print("burst_reconcile_lines", run.reconcile_lines.load(), "lines");
  print("burst_reconciles", static_cast<long>(run.live->reconciles()), "reconciles");
  print("burst_overflow", run.overflow_lines.load() > 0 ? 1L : 0L, "bool");
  std::fflush(stdout);
  remove_tree(root);
  return missing == 0;
}

// Makes (or reuses) FOLDERS folders of FILES empty files each under `root`. Returns the entries
// below the root, or none on failure.
std::optional<long> make_big_tree(const Options& o, const std::string& root, bool* reused) {
  const long expected = o.folders * (o.files + 1);
  *reused = false;
  if (fs::is_directory(root)) {
    std::atomic<long> wrong{0};
    if (count_entries(root) == o.folders) {
      parallel_for(o.folders, worker_count(), [&](long i) {
        if (count_entries(root + "/" + folder_name(i)) != o.files) wrong.fetch_add(1);
      });
    } else {
      wrong = 1;
    }
    if (wrong.load() == 0) {
      *reused = true;
      return expected;
    }
    remove_tree(root);
  }
  if (::mkdir(root.c_str(), 0755) != 0) {
    std::fprintf(stderr, "cannot make %s: %s\n", root.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  std::atomic<long> failures{0};
  parallel_for(o.folders, worker_count(), [&](long i) {
    const std::string dir = root + "/" + folder_name(i);
    ::mkdir(dir.c_str(), 0755);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      failures.fetch_add(1);
      return;
    }
    for (long f = 0; f < o.files; ++f) {
      if (!create_at(fd, file_name(f).c_str())) failures.fetch_add(1);
    }
    ::close(fd);
  });
  if (failures.load() != 0) {
    std::fprintf(stderr, "%ld creates failed in %s\n", failures.load(), root.c_str());
    return std::nullopt;
  }
  return expected;
}

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return percentile(v, 0.5);
}

// Starts inotifywait on `root` and returns the milliseconds until it says its watches are set,
// or none when it cannot be run.
std::optional<double> inotifywait_setup_ms(const std::string& root) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::dup2(err_pipe[1], 2);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execlp("inotifywait", "inotifywait", "-m", "-r", "--format", "%w%f", root.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  std::optional<double> result;
  std::string seen;
  char buf[512];
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) {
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

// 2 and 3, on the big tree.
bool bench_big_tree(const Options& o, const std::string& base) {
  const std::string root = base + "/tree";
  bool reused = false;
  const auto t0 = Clock::now();
  const auto entries = make_big_tree(o, root, &reused);
  if (!entries) return false;
  print(reused ? "tree_reused_ms" : "tree_create_ms", ms_since(t0), "ms");
  print("tree_entries", *entries, "entries");

  LiveRun run;
  double walk_ms = 0, views_ms = 0;
  if (!index_root(run, root, &walk_ms, &views_ms)) return false;
  print("index_entries", static_cast<long>(run.core.view(vandrelle::ntfs_cache::ViewKind::kName).size()),
        "entries");
  print("index_walk_ms", walk_ms, "ms");
  print("index_views_ms", views_ms, "ms");
  print("index_build_ms", walk_ms + views_ms, "ms");
  std::fflush(stdout);

  // The constructor returns once the watches are set, so the start counts from before it.
  const auto start_at = Clock::now();
  run.start();
  const double construct_ms = ms_since(start_at);
  const auto live_ms = run.wait_live(root, std::chrono::seconds(60));
  if (!live_ms) {
    std::fprintf(stderr, "touch: the live index did not follow %s within 60 s\n", root.c_str());
    return false;
  }
  print("live_start_ms", construct_ms + *live_ms, "ms");
  std::fflush(stdout);

  std::mt19937 rng(o.seed);
  std::uniform_int_distribution<long> pick(0, o.folders - 1);
  std::vector<double> delays;
  std::vector<std::string> made;
  long timed_out = 0;
  double first_delay = 0;
  for (long i = 0; i < o.touches; ++i) {
    const std::string path = root + "/" + folder_name(pick(rng)) + "/touch-" + std::to_string(i);
    const auto start = Clock::now();
    if (!create_file(path)) {
      std::fprintf(stderr, "touch: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    made.push_back(path);
    bool seen = false;
    while (!(seen = run.visible(path)) && Clock::now() - start < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (seen) {
      delays.push_back(us_since(start));
      if (i == 0) first_delay = delays.back();
      if (delays.back() > 10'000)
        std::fprintf(stderr, "touch %ld: %.0f us until visible\n", i, delays.back());
    } else {
      ++timed_out;
    }
  }
  run.live->stop();
  for (const auto& p : made) ::unlink(p.c_str());
  std::sort(delays.begin(), delays.end());
  std::printf("touch_seed %u seed\n", o.seed);
  print("touch_count", static_cast<long>(delays.size()), "files");
  print("touch_timed_out", timed_out, "files");
  print("touch_first_visible_us", first_delay, "us");
  print("touch_visible_median_us", percentile(delays, 0.5), "us");
  print("touch_visible_p90_us", percentile(delays, 0.9), "us");
  print("touch_visible_p99_us", percentile(delays, 0.99), "us");
  print("touch_visible_max_us", delays.empty() ? 0.0 : delays.back(), "us");
  std::fflush(stdout);

  // 3. Watch set-up on the same tree, the live index stopped so that nothing else runs.
  std::vector<double> ours;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    auto w = vandrelle::watcher::Watcher::open(root, [](const vandrelle::watcher::Event&) {});
    const double ms = ms_since(start);
    if (!w) {
      std::fprintf(stderr, "watcher: %s\n", w.error().message().c_str());
      return false;
    }
    w->close();
    ours.push_back(ms);
  }
  print("watcher_setup_ms", median(ours), "ms");
  std::vector<double> peer;
  for (int round = 0; round < 3; ++round) {
    if (const auto ms = inotifywait_setup_ms(root)) peer.push_back(*ms);
  }
  if (peer.empty()) {
    std::printf("inotifywait_setup_ms unavailable ms\n");
  } else {
    print("inotifywait_setup_ms", median(peer), "ms");
  }
  std::fflush(stdout);
  if (!o.keep) remove_tree(root);
  return timed_out == 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_live_index [--work DIR] [--burst N] [--folders F] [--files M] [--touches K] "
               "[--seed S] [--keep]\n");
  return 2;
}

std::optional<long> positive(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const char* tmp = std::getenv("TMPDIR");
  o.work = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep") {
      o.keep = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--work") {
      o.work = v;
      continue;
    }
    const auto n = positive(v);
    if (!n) return usage();
    if (a == "--burst") {
      o.burst = *n;
    } else if (a == "--folders") {
      o.folders = *n;
    } else if (a == "--files") {
      o.files = *n;
    } else if (a == "--touches") {
      o.touches = *n;
    } else if (a == "--seed") {
      o.seed = static_cast<unsigned>(*n);
    } else {
      return usage();
    }
  }
  std::error_code ec;
  const std::string work = fs::absolute(o.work, ec).string();
  const std::string base = vandrelle::path::normalize_path_owned(work + "/vandrelle-live-bench");
  fs::create_directories(base, ec);
  if (ec) {
    std::fprintf(stderr, "cannot make %s: %s\n", base.c_str(), ec.message().c_str());
    return 1;
  }
  const bool burst_ok = bench_burst(o, base);
  const bool tree_ok = bench_big_tree(o, base);
  remove_tree(base + "/burst");
  if (!o.keep) remove_tree(base);
  std::fflush(stdout);
  // The indexes die with the process; freeing a million records one by one adds nothing here.
  std::_Exit(burst_ok && tree_ok ? 0 : 1);
}
