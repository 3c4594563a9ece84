// Reading every control of a window of 3000 buttons, and the scopes under the pointer on lists of 4000
// and 400 rows, beside a pyatspi script making the same reads in the same order (pyatspi_controls.py),
// on the GTK fixture window; one figure per line; not a test. Run inside a session bus and an X
// server (the fixture comes from the test build):
//   XDG_RUNTIME_DIR=$(mktemp -d) dbus-run-session -- xvfb-run -a -s '-screen 0 3840x2160x24'
//   build-bench/bench/inspect/inspect_controls_bench
//       build/desktop/window_inspection/tests/gtk_controls bench/inspect/pyatspi_controls.py
// The private XDG_RUNTIME_DIR keeps this session's accessibility bus socket apart from other
// sessions on the machine, which would otherwise share a fallback path under the home folder.
// A listener is registered on the registry first, as a screen reader would, so that the toolkit
// serves its accessibility cache and the cache route can run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/window_inspection/capture/control_scopes.hpp"
#include "desktop/window_inspection/capture/controls.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace wi = vandrelle::desktop::atspi;
namespace cap = vandrelle::desktop::capture;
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

pid_t spawn(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The peer's one line of figures.
std::string run_peer(const std::string& script, const std::vector<std::string>& args) {
  std::string command = "/usr/bin/python3 " + script;
  for (const auto& a : args) command += " " + a;
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<vandrelle::desktop::WindowScopeConnection> find_window(pid_t pid) {
  CapturedWindow window{"Report", std::nullopt, static_cast<std::uint64_t>(pid), {}, true};
  for (int i = 0; i < 80; ++i) {
    auto found = wi::connect_window_scope_blocking(window);
    if (found) return *found;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: inspect_controls_bench GTK_CONTROLS_FIXTURE PYATSPI_SCRIPT\n");
    return 2;
  }
  const std::string fixture = argv[1];
  const std::string script = argv[2];
  auto listener = wi::run_with_deadline<wi::ConnectionPtr>(
      std::chrono::seconds(10), "timed out",
      [](wi::Loop& loop) -> std::expected<wi::ConnectionPtr, vandrelle::desktop::DesktopError> {
        if (auto on = wi::ensure_accessibility_enabled(loop); !on) return std::unexpected(on.error());
        auto bus = wi::open_accessibility_bus(loop);
        if (!bus) return std::unexpected(bus.error());
        auto r = loop.call((*bus)->get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                           "org.a11y.atspi.Registry", "RegisterEvent",
                           g_variant_new("(s)", "object:children-changed"));
        loop.wait();
        if (!*r) return std::unexpected(r->error());
        return *bus;
      });
  if (!listener) {
    fmt::print(stderr, "no accessibility bus: {}\n", listener.error().message);
    return 1;
  }

  // (2) The controls of a window of about 3000 controls: 60 lines of 50 buttons.
  {
    pid_t pid = spawn({fixture, "--rows", "2", "--grid", "60"});
    auto found = find_window(pid);
    if (!found) {
      fmt::print(stderr, "fixture not found\n");
      kill(pid, SIGKILL);
      return 1;
    }
    // Rounds alternate ours and the peer, so that both see the same load on a busy machine.
    std::vector<double> cache_ms, live_ms, peer_ms;
    std::size_t cache_rows = 0, live_rows = 0;
    std::string peer;
    for (int round = 0; round < 5; ++round) {
      auto t = Clock::now();
      auto rows = cap::collect_control_rows(found->connection, found->application, found->window, {});
      cache_ms.push_back(ms_since(t));
      cache_rows = rows ? rows->size() : 0;
      t = Clock::now();
      auto live = cap::collect_live_control_rows(found->connection, found->window, {});
      live_ms.push_back(ms_since(t));
      live_rows = live ? live->size() : 0;
      peer = run_peer(script, {"controls", std::to_string(pid)});
      const auto at = peer.find(" ms=");
      if (at != std::string::npos) peer_ms.push_back(std::stod(peer.substr(at + 4)));
    }
    fmt::print("controls.ours_cache rows={} median_ms={:.1f}\n", cache_rows, median(cache_ms));
    fmt::print("controls.ours_live rows={} median_ms={:.1f}\n", live_rows, median(live_ms));
    fmt::print("controls.peer_pyatspi {} median_ms={:.1f}\n", peer, median(peer_ms));
    fmt::print("controls.ratio cache/peer={:.2f} live/peer={:.2f}\n", median(cache_ms) / median(peer_ms),
               median(live_ms) / median(peer_ms));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  // (3) The scope lookup with the pointer over the second row of a list of 4000 rows; then of 400
  // rows, which one walk reads whole, so that its second walk shows the reuse of the node cache.
  for (const int items : {4000, 400}) {
    pid_t pid = spawn({fixture, "--rows", "2", "--list-items", std::to_string(items)});
    auto found = find_window(pid);
    if (!found) {
      fmt::print(stderr, "fixture not found\n");
      kill(pid, SIGKILL);
      return 1;
    }
    CapturedWindow window{"Report", std::nullopt, static_cast<std::uint64_t>(pid), {}, true};
    // The toolkit makes the list's accessible objects on the first request for them, which can
    // outlast its 350 ms; a later walk finds them made.
    std::optional<vandrelle::desktop::PointerContext> pointer;
    for (int attempt = 0; attempt < 5 && !pointer; ++attempt) {
      auto rows = cap::collect_control_rows(found->connection, found->application, found->window, {});
      if (!rows) continue;
      for (const auto& r : *rows)
        if (r.name == "Item 1" && r.bounds)
          pointer = vandrelle::desktop::PointerContext{"Report",
                                                       std::nullopt,
                                                       r.bounds->x + r.bounds->width / 2,
                                                       r.bounds->y + r.bounds->height / 2,
                                                       static_cast<std::uint64_t>(pid),
                                                       std::nullopt};
    }
    if (!pointer) {
      fmt::print(stderr, "Item 1 not found\n");
      kill(pid, SIGKILL);
      return 1;
    }
    std::vector<double> first_ms, total_ms, rows_read, peer_first, peer_total, peer_rows, second_fetches,
        second_rows;
    std::string peer;
    for (int round = 0; round < 5; ++round) {
      const std::string session = fmt::format("bench-{}", round);
      const auto t = Clock::now();
      cap::start_scope_lookup(session, pointer, window);
      // The first scope is published before its rows are read: its container's element appears.
      double first = -1;
      while (first < 0 && ms_since(t) < 8000) {
        for (int id = 0; id < 64 && first < 0; ++id)
          if (cap::find_scope_element(session, fmt::format("scope-control-{}", id))) first = ms_since(t);
        if (first < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      auto reply = cap::wait_for_control_scope(session, std::nullopt);
      total_ms.push_back(ms_since(t));
      first_ms.push_back(first);
      rows_read.push_back(reply ? static_cast<double>(reply->rows.size()) : 0);
      // The same scope walked again: every node it needs is in the worker's cache already, unless
      // the first walk ran out of time before the row limit (then the second goes further).
      const std::size_t before = cap::scope_node_reads();
      if (cap::recollect_scope_rows(session, "pointer-scope-0")) {
        auto again = cap::wait_for_control_scope(session, "pointer-scope-0");
        second_fetches.push_back(static_cast<double>(cap::scope_node_reads() - before));
        second_rows.push_back(again ? static_cast<double>(again->rows.size()) : 0);
      }
      cap::clear_scope_state(session);
      peer = run_peer(script,
                      {"scope", std::to_string(pid), std::to_string(pointer->x), std::to_string(pointer->y)});
      const auto f = peer.find("first_scope_ms=");
      const auto at = peer.find(" ms=");
      if (f != std::string::npos) peer_first.push_back(std::stod(peer.substr(f + 15)));
      if (at != std::string::npos) peer_total.push_back(std::stod(peer.substr(at + 4)));
      if (const auto r = peer.find(" rows="); r != std::string::npos)
        peer_rows.push_back(std::stod(peer.substr(r + 6)));
    }
    fmt::print("scope{}.ours first_scope_median_ms={:.1f} rows_median={:.0f} to_rows_median_ms={:.1f}\n",
               items, median(first_ms), median(rows_read), median(total_ms));
    fmt::print("scope{}.peer_pyatspi {} first_scope_median_ms={:.1f} to_rows_median_ms={:.1f}\n", items, peer,
               median(peer_first), median(peer_total));
    fmt::print("scope{}.ratio first_scope ours/peer={:.2f}\n", items, median(first_ms) / median(peer_first));
    fmt::print(
        "scope{}.second_collect_rows node_fetches_max={:.0f} rows_median={:.0f} (first walk "
        "rows_median={:.0f})\n",
        items, second_fetches.empty() ? -1.0 : *std::ranges::max_element(second_fetches), median(second_rows),
        median(rows_read));
    // Ours stops at its 1.5 s budget before 3000 rows on a slow toolkit: compare the time per row.
    const double ours_per_row = (median(total_ms) - median(first_ms)) / std::max(median(rows_read), 1.0);
    const double peer_per_row = (median(peer_total) - median(peer_first)) / std::max(median(peer_rows), 1.0);
    fmt::print("scope{}.ms_per_row ours={:.3f} peer={:.3f} ratio={:.2f}\n", items, ours_per_row, peer_per_row,
               ours_per_row / peer_per_row);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return 0;
}
