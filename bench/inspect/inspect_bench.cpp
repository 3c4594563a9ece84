// Walks the fixture window's accessible tree (a 10,000-row list and nested panels) node by node,
// reading name, role, states, children, description and extents: our walk sends the six requests of
// a node at once; the peer, a plain GDBus client, sends the same calls one after another in the same
// order. Then the pointer descent to a row, ours against a plain GetAccessibleAtPoint loop.
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/window_inspection/engine.hpp"
#include "desktop/window_inspection/scopes.hpp"

namespace wi = vandrelle::desktop::atspi;
using vandrelle::desktop::AccessibleRef;
using Clock = std::chrono::steady_clock;

namespace {

// VmHWM is the kernel's high-water mark for this process, so the figure never falls when memory is
// freed. Returns -1 when the line is missing.
long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is six characters long; stol skips the blanks after it and stops at the unit, so
    // "VmHWM:   20480 kB" gives 20480.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Blocks until the reply or 2000 ms have passed. No GError is asked for, so every failure comes
// back as a plain null. The call takes over a floating params; the caller owns the reply and must
// unref it.
GVariant* sync_call(GDBusConnection* bus, const AccessibleRef& r, const char* iface, const char* method,
                    GVariant* params) {
  return g_dbus_connection_call_sync(bus, r.bus_name.c_str(), r.path.c_str(), iface, method, params, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}
GVariant* sync_prop(GDBusConnection* bus, const AccessibleRef& r, const char* name) {
  return sync_call(bus, r, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", "org.a11y.atspi.Accessible", name));
}
// A failed sync_call gives null, which g_variant_unref does not accept.
void drop(GVariant* v) {
  if (v) g_variant_unref(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: inspect_bench GTK_CONTROLS_FIXTURE [ROWS]\n");
    return 2;
  }
  std::string rows = argc > 2 ? argv[2] : "10000";
  pid_t fixture = fork();
  if (fixture == 0) {
    // Returns only if the program could not be started; _exit then ends the child without flushing
    // stdio buffers or running exit handlers inherited from the parent.
    execl(argv[1], argv[1], "--rows", rows.c_str(), nullptr);
    _exit(127);
  }
  vandrelle::desktop::CapturedWindow window{
      "Report", std::nullopt, static_cast<std::uint64_t>(fixture), {}, true};
  // Starts as an error so that the loop below makes its first try; a default-constructed expected
  // would hold a value and skip it.
  std::expected<vandrelle::desktop::ScopeWindowContext, vandrelle::desktop::DesktopError> ctx =
      std::unexpected(vandrelle::desktop::DesktopError{.message = "not run"});
  // The fixture needs time to come up: up to 40 tries with 250 ms between them, so 10 s of pauses
  // plus the time of the tries.
  for (int i = 0; i < 40 && !ctx; ++i) {
    ctx = vandrelle::desktop::build_scope_window_context(window);
    if (!ctx) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (!ctx) {
    fmt::print(stderr, "fixture not found: {}\n", ctx.error().message);
    kill(fixture, SIGKILL);
    return 1;
  }

  // Ours: breadth first, every node read with its six requests at once.
  std::vector<AccessibleRef> order;
  auto start = Clock::now();
  // Stays 0 if the tree has fewer than 3000 nodes.
  double at_3000 = 0;
  // Taking from the front and adding children at the back gives the breadth-first order. Visited
  // nodes are not remembered, so the walk ends only on a tree without cycles, and a node listed
  // under two parents is read twice.
  std::deque<AccessibleRef> todo{ctx->window};
  while (!todo.empty()) {
    auto ref = todo.front();
    todo.pop_front();
    // The 10 s deadline is for one node, not for the whole walk.
    auto node = wi::run_with_deadline<wi::ScopeNode>(
        std::chrono::seconds(10), wi::kRequestTimedOut,
        [&](wi::Loop& loop) { return wi::read_scope_node(loop, *ctx->connection, ctx->origin, ref, true); });
    // Recorded even if the read failed, so that the peer is asked for the same nodes; a failed
    // node only adds no children.
    order.push_back(ref);
    if (order.size() == 3000) at_3000 = ms_since(start);
    if (node) todo.insert(todo.end(), node->children.begin(), node->children.end());
  }
  double ours_ms = ms_since(start);
  fmt::print("walk.ours nodes={} total_ms={:.1f} nodes_per_s={:.0f} ms_to_3000={:.1f}\n", order.size(),
             ours_ms, order.size() * 1000.0 / ours_ms, at_3000);

  // The peer: the same nodes in the same order, the same calls one after another.
  GDBusConnection* bus = ctx->connection->get();
  start = Clock::now();
  double peer_3000 = 0;
  std::size_t n = 0;
  // The recorded order drives this loop, so the GetChildren replies are fetched for their cost
  // alone and thrown away.
  for (const auto& ref : order) {
    drop(sync_prop(bus, ref, "Name"));
    drop(sync_call(bus, ref, "org.a11y.atspi.Accessible", "GetRole", nullptr));
    drop(sync_call(bus, ref, "org.a11y.atspi.Accessible", "GetState", nullptr));
    drop(sync_call(bus, ref, "org.a11y.atspi.Accessible", "GetChildren", nullptr));
    drop(sync_prop(bus, ref, "Description"));
    drop(sync_call(bus, ref, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u)));
    // Counted after the node's six calls, so the mark covers 3000 complete nodes, as ours does.
    if (++n == 3000) peer_3000 = ms_since(start);
  }
  double peer_ms = ms_since(start);
  fmt::print("walk.peer_sequential_gdbus nodes={} total_ms={:.1f} nodes_per_s={:.0f} ms_to_3000={:.1f}\n", n,
             peer_ms, n * 1000.0 / peer_ms, peer_3000);
  // Below 1 means ours was faster: 400 ms against 1000 ms prints 0.40.
  fmt::print("walk.ratio ours/peer={:.2f}\n", ours_ms / peer_ms);

  // Pointer descent to the third row's centre.
  std::optional<AccessibleRef> row;
  // Set together with row, so the check of row below covers both.
  std::optional<vandrelle::desktop::ScreenRect> row_rect;
  for (const auto& ref : order) {
    auto e = wi::read_scope_element(*ctx, ref);
    if (e && e->name == "Row 2" && e->bounds) {
      row = ref;
      row_rect = e->bounds;
      break;
    }
  }
  if (row) {
    std::int32_t x = row_rect->x + row_rect->width / 2, y = row_rect->y + row_rect->height / 2;
    const int rounds = 50;
    start = Clock::now();
    for (int i = 0; i < rounds; ++i) (void)wi::find_pointer_element(*ctx, x, y);
    double ours_point = ms_since(start) / rounds;
    start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      AccessibleRef at = ctx->window;
      // The descent ends when a reply fails, names no element or names the current one again; the
      // 32 steps bound it if the replies go round in a circle.
      for (int step = 0; step < 32; ++step) {
        GVariant* r = sync_call(bus, at, "org.a11y.atspi.Component", "GetAccessibleAtPoint",
                                g_variant_new("(iiu)", x, y, 0u));
        if (!r) break;
        auto next = wi::ref_of(r);
        g_variant_unref(r);
        if (!next || next->is_null() || *next == at) break;
        at = *next;
      }
    }
    double peer_point = ms_since(start) / rounds;
    fmt::print("pointer.ours ms_per_descent={:.2f}\npointer.peer_at_point_loop ms_per_descent={:.2f}\n",
               ours_point, peer_point);
  }
  // Covers the whole run, the peer's calls included, but not the fixture, which is a process of
  // its own.
  fmt::print("memory.peak_rss_mb={:.1f}\n", peak_rss_kb() / 1024.0);
  kill(fixture, SIGKILL);
  waitpid(fixture, nullptr, 0);
  return 0;
}
