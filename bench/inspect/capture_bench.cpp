// Two figures of the context capture; one figure per line; not a test.
//
//   inspect_capture_bench capture BENCH_WINDOWS [ROUNDS]
//     Our capture of the active 1920x1080 window end to end (capture_active_window: the active
//     window's record, the screenshot tool, the PNG read back) beside the bare
//     `gnome-screenshot -w -f FILE` and `import -window ID FILE` of the same window, in rounds that
//     rotate the order of the three; medians. Starts openbox itself (the capture needs the window
//     manager's active window) and stops it at the end. Run under an X server larger than the
//     window:
//       XDG_RUNTIME_DIR=$(mktemp -d) dbus-run-session -- xvfb-run -a -s '-screen 0 2560x1600x24'
//           env -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE
//           build/bench/inspect/inspect_capture_bench capture build/bench/inspect/bench_windows
//
//   inspect_capture_bench scope-memory BENCH_WINDOWS
//     How high this process's resident memory goes while its scope worker fills its node cache: the
//     pointer on the innermost of five nested lists of 3000 items each, every list's rows walked
//     again until it has its 3000 rows or the cache refuses more. Run alone in its process (the
//     figure is the process's high-water mark):
//       XDG_RUNTIME_DIR=$(mktemp -d) dbus-run-session -- xvfb-run -a -s '-screen 0 2560x1600x24'
//           build/bench/inspect/inspect_capture_bench scope-memory build/bench/inspect/bench_windows
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/portal/screenshot_image.hpp"
#include "desktop/window_inspection/capture/active_capture.hpp"
#include "desktop/window_inspection/capture/control_scopes.hpp"
#include "desktop/window_inspection/capture/screenshot_tool.hpp"
#include "desktop/window_inspection/capture/x11_window.hpp"
#include "desktop/window_inspection/engine.hpp"

extern char** environ;

namespace wi = vandrelle::desktop::atspi;
namespace cap = vandrelle::desktop::capture;
namespace fs = std::filesystem;
using vandrelle::desktop::CapturedWindow;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0 : v[v.size() / 2];
}

// A child whose standard output is read line by line (the fixture's "ready" and "point").
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out) std::fclose(out);
  }
};

void spawn(Child& child, const std::vector<std::string>& args, bool read_output) {
  int pipe_fds[2] = {-1, -1};
  if (read_output && ::pipe(pipe_fds) != 0) return;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (read_output) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  }
  if (::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (read_output) {
    ::close(pipe_fds[1]);
    child.out = ::fdopen(pipe_fds[0], "r");
  }
}

std::string read_line(Child& child) {
  char buf[256];
  if (!child.out || !std::fgets(buf, sizeof buf, child.out)) return {};
  std::string line = buf;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// A program run to its end, as a shell would run it: spawned, then waited for without polling.
bool run(const std::vector<std::string>& args) {
  Child child;
  spawn(child, args, false);
  if (child.pid <= 0) return false;
  int status = 0;
  const pid_t done = ::waitpid(child.pid, &status, 0);
  child.pid = -1;
  return done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A kB figure of /proc/self/status ("VmHWM", "VmRSS").
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

// The picture shows the pattern where the client area lies: each quadrant's centre has its colour.
bool shows_pattern(const cap::WindowCapture& c) {
  if (!c.image) return false;
  const auto& img = *c.image;
  const int qx[2] = {c.bounds.width / 4, c.bounds.width * 3 / 4};
  const int qy[2] = {c.bounds.height / 4, c.bounds.height * 3 / 4};
  const std::uint8_t want[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  for (int q = 0; q < 4; ++q) {
    const std::int64_t x = std::int64_t{c.bounds.x} - c.image_bounds.x + qx[q % 2];
    const std::int64_t y = std::int64_t{c.bounds.y} - c.image_bounds.y + qy[q / 2];
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return false;
    const std::uint8_t* px = img.rgba.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
    for (int k = 0; k < 3; ++k)
      if (std::abs(int{px[k]} - int{want[q][k]}) > 8) return false;
  }
  return true;
}

int bench_capture(const std::string& fixture, int rounds) {
  Child wm;
  spawn(wm, {"openbox", "--sm-disable"}, false);
  Child window;
  spawn(window, {fixture, "pattern", "1920", "1080"}, true);
  if (read_line(window) != "ready") {
    fmt::print(stderr, "the pattern window did not start\n");
    return 1;
  }
  // The window manager gives the new window the focus; wait until it is the active window.
  std::optional<cap::X11ActiveWindow> active;
  for (int i = 0; i < 100; ++i) {
    active = cap::query_x11_active_window();
    if (active && active->pid == static_cast<std::uint64_t>(window.pid)) break;
    active.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!active) {
    fmt::print(stderr, "the pattern window never became active (is openbox installed?)\n");
    return 1;
  }
  const std::string id_hex = fmt::format("0x{:x}", std::stoul(active->window_id));
  fmt::print("capture.window id={} client={}x{} frame(l,r,t,b)={},{},{},{}\n", id_hex, active->width,
             active->height, active->frame[0], active->frame[1], active->frame[2], active->frame[3]);

  std::string folder_pattern = (fs::temp_directory_path() / "capture-bench-XXXXXX").string();
  if (!::mkdtemp(folder_pattern.data())) return 1;
  const fs::path folder = folder_pattern;
  const fs::path shot = folder / "gnome.png";
  const fs::path imported = folder / "import.png";

  std::vector<double> ours_ms, gnome_ms, import_ms, query_ms, decode_ms, widen_ms, paired;
  int pattern_ok = 0, pattern_checked = 0;
  std::string image_size;
  auto take_ours = [&] {
    const auto t = Clock::now();
    auto c = cap::capture_active_window(nullptr, Clock::now() + std::chrono::seconds(20), std::nullopt);
    ours_ms.push_back(ms_since(t));
    ++pattern_checked;
    if (c && c->backend == "x11" && shows_pattern(*c)) ++pattern_ok;
    if (c && c->image) image_size = fmt::format("{}x{}", c->image->width, c->image->height);
  };
  auto take_gnome = [&] {
    const auto t = Clock::now();
    const bool ok = run({"gnome-screenshot", "-w", "-f", shot.string()});
    if (ok) gnome_ms.push_back(ms_since(t));
    // Our share of the capture besides the tool: decoding the tool's file, then widening it to
    // 8-bit RGBA.
    if (ok) {
      const auto d = Clock::now();
      auto decoded = vandrelle::desktop::portal::load_screenshot_image(shot.string());
      if (decoded) {
        decode_ms.push_back(ms_since(d));
        const auto w = Clock::now();
        const auto rgba = cap::to_rgba(*decoded);
        widen_ms.push_back(ms_since(w));
      }
    }
    std::error_code ec;
    fs::remove(shot, ec);
  };
  auto take_import = [&] {
    const auto t = Clock::now();
    if (run({"import", "-window", id_hex, imported.string()})) import_ms.push_back(ms_since(t));
    std::error_code ec;
    fs::remove(imported, ec);
  };
  // One warm-up of each (first start of a program loads its libraries from disk).
  take_ours();
  take_gnome();
  take_import();
  ours_ms.clear(), gnome_ms.clear(), import_ms.clear(), decode_ms.clear(), widen_ms.clear();
  pattern_ok = pattern_checked = 0;
  for (int round = 0; round < rounds; ++round) {
    // The order rotates, so that none of the three always runs right after another.
    for (int k = 0; k < 3; ++k) switch ((round + k) % 3) {
        case 0:
          take_ours();
          break;
        case 1:
          take_gnome();
          break;
        default:
          take_import();
          break;
      }
    // Ours against the tool run just before or after it, so that both saw the same load.
    if (ours_ms.size() == gnome_ms.size() && !ours_ms.empty())
      paired.push_back(ours_ms.back() / gnome_ms.back());
    const auto q = Clock::now();
    cap::query_x11_active_window();
    query_ms.push_back(ms_since(q));
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  fmt::print("capture.ours rounds={} image={} pattern_ok={}/{} median_ms={:.1f}\n", rounds, image_size,
             pattern_ok, pattern_checked, median(ours_ms));
  fmt::print("capture.gnome_screenshot runs={} median_ms={:.1f}\n", gnome_ms.size(), median(gnome_ms));
  fmt::print("capture.import runs={} median_ms={:.1f}\n", import_ms.size(), median(import_ms));
  fmt::print(
      "capture.ours_parts active_window_query_median_ms={:.2f} png_decode_median_ms={:.1f} "
      "to_rgba_median_ms={:.1f}\n",
      median(query_ms), median(decode_ms), median(widen_ms));
  fmt::print("capture.ratio ours/gnome_screenshot={:.3f} ours/import={:.3f} (ours-gnome)/gnome={:.3f}\n",
             median(ours_ms) / median(gnome_ms), median(ours_ms) / median(import_ms),
             (median(ours_ms) - median(gnome_ms)) / median(gnome_ms));
  fmt::print("capture.paired_ratio ours/gnome_screenshot median={:.3f} rounds={}\n", median(paired),
             paired.size());
  return 0;
}

// The highest "scope-control-N" among rows: ids are given in order of first read, one per node
// kept in the worker's cache, so N + 1 nodes at least are cached.
long highest_id(const std::vector<vandrelle::desktop::ContextElement>& rows) {
  long top = -1;
  for (const auto& r : rows)
    if (r.id.starts_with("scope-control-")) top = std::max(top, std::strtol(r.id.c_str() + 14, nullptr, 10));
  return top;
}

int bench_scope_memory(const std::string& fixture) {
  constexpr int kLevels = 5;
  constexpr int kItems = 3000;
  auto on = wi::run_with_deadline<bool>(
      std::chrono::seconds(10), "timed out",
      [](wi::Loop& loop) -> std::expected<bool, vandrelle::desktop::DesktopError> {
        if (auto e = wi::ensure_accessibility_enabled(loop); !e) return std::unexpected(e.error());
        return true;
      });
  if (!on) {
    fmt::print(stderr, "no accessibility bus: {}\n", on.error().message);
    return 1;
  }
  Child window;
  spawn(window, {fixture, "nested", std::to_string(kLevels), std::to_string(kItems)}, true);
  if (read_line(window) != "ready") {
    fmt::print(stderr, "the nested window did not start\n");
    return 1;
  }
  int px = 0, py = 0;
  if (std::sscanf(read_line(window).c_str(), "point %d %d", &px, &py) != 2) return 1;
  CapturedWindow captured{"Nested", std::nullopt, static_cast<std::uint64_t>(window.pid), {}, true};
  for (int i = 0; i < 80 && !wi::connect_window_scope_blocking(captured); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const vandrelle::desktop::PointerContext pointer{
      "Nested", std::nullopt, px, py, static_cast<std::uint64_t>(window.pid), std::nullopt};

  const long hwm_before = status_kb("VmHWM");
  const long rss_before = status_kb("VmRSS");
  const long anon_before = status_kb("RssAnon");
  const long file_before = status_kb("RssFile");
  const std::string session = "scope-memory";
  const auto started = Clock::now();
  cap::start_scope_lookup(session, pointer, captured);
  auto first = cap::wait_for_control_scope(session, std::nullopt);
  if (!first || first->scopes.empty()) {
    fmt::print(stderr, "no scope: {}\n", first ? first->message.value_or("none") : first.error().message);
    return 1;
  }
  long top = highest_id(first->rows);
  std::size_t walks = 1;
  for (const auto& scope : first->scopes) {
    // A walk stops at its time budget long before 3000 rows on a busy machine; each further walk
    // reuses the nodes read and goes on, until the scope has its rows or a walk adds no node.
    long before = -2;
    for (int attempt = 0; attempt < 12; ++attempt) {
      if (attempt > 0 && !cap::recollect_scope_rows(session, scope.id)) break;
      auto reply = cap::wait_for_control_scope(session, scope.id);
      ++walks;
      if (!reply) break;
      const long now_top = std::max(top, highest_id(reply->rows));
      const bool stalled = now_top == before;
      before = top = now_top;
      fmt::print("scope_memory.walk scope={} rows={} highest_id={} node_reads={} rss_kb={}\n", scope.id,
                 reply->rows.size(), top, cap::scope_node_reads(), status_kb("VmRSS"));
      if (reply->rows.size() >= 3000 || stalled) break;
    }
  }
  // With the cache full, one more walk of the outermost scope: what it still reads from the
  // application.
  const std::size_t reads_before = cap::scope_node_reads();
  if (cap::recollect_scope_rows(session, first->scopes.back().id)) {
    auto reply = cap::wait_for_control_scope(session, first->scopes.back().id);
    // Its own items can no longer be cached: the rows show which list they came from.
    const bool any = reply && !reply->rows.empty();
    fmt::print("scope_memory.full_walk rows={} node_reads={} first_row=\"{}\" last_row=\"{}\"\n",
               reply ? reply->rows.size() : 0, cap::scope_node_reads() - reads_before,
               any ? reply->rows.front().name : "", any ? reply->rows.back().name : "");
  }
  const long hwm_after = status_kb("VmHWM");
  fmt::print(
      "scope_memory.cache scopes={} walks={} cached_nodes_at_least={} node_reads={} elapsed_ms={:.0f}\n",
      first->scopes.size(), walks, top + 1, cap::scope_node_reads(), ms_since(started));
  fmt::print(
      "scope_memory.rss peak_kb={} peak_mb={:.1f} before_lookup_hwm_kb={} before_lookup_rss_kb={} "
      "growth_kb={} per_node_bytes={:.0f}\n",
      hwm_after, hwm_after / 1024.0, hwm_before, rss_before, hwm_after - rss_before,
      1024.0 * static_cast<double>(hwm_after - rss_before) / std::max(1L, top + 1));
  fmt::print("scope_memory.rss_parts before_lookup anon_kb={} file_kb={}; cache_full anon_kb={} file_kb={}\n",
             anon_before, file_before, status_kb("RssAnon"), status_kb("RssFile"));
  // The session cleared: the worker ends and frees its caches and the published rows. What stays
  // resident then is the allocator's, not the cache's.
  cap::clear_scope_state(session);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long anon_cleared = status_kb("RssAnon");
  malloc_trim(0);
  fmt::print("scope_memory.after_clear anon_kb={} after_malloc_trim anon_kb={}\n", anon_cleared,
             status_kb("RssAnon"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: inspect_capture_bench capture|scope-memory BENCH_WINDOWS [ROUNDS]\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "capture") return bench_capture(argv[2], argc > 3 ? std::atoi(argv[3]) : 11);
  if (mode == "scope-memory") return bench_scope_memory(argv[2]);
  fmt::print(stderr, "unknown mode {}\n", mode);
  return 2;
}
