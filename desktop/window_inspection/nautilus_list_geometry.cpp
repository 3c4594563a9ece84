#include "desktop/window_inspection/nautilus_list_geometry.hpp"

#include <atomic>
#include <charconv>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "core/platform/command.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::atspi {

using namespace std::chrono_literals;

namespace {

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

template <class F>
void split(std::string_view text, char sep, F&& f) {
  while (true) {
    auto cut = text.find(sep);
    f(text.substr(0, cut));
    if (cut == std::string_view::npos) return;
    text.remove_prefix(cut + 1);
  }
}

}  // namespace

std::optional<std::int32_t> find_css_property(std::string_view css, std::string_view selector,
                                              std::string_view property) {
  std::optional<std::int32_t> answer;
  bool ended = false;
  split(css, '}', [&](std::string_view rule) {
    if (ended) return;
    auto brace = rule.find('{');
    if (brace == std::string_view::npos) return;
    std::string_view selectors = rule.substr(0, brace);
    if (auto comment = selectors.rfind("*/"); comment != std::string_view::npos) {
      selectors.remove_prefix(comment + 2);
    }
    bool matches = false;
    split(selectors, ',',
          [&](std::string_view piece) { matches = matches || trim_ascii(piece) == selector; });
    if (!matches) return;
    split(rule.substr(brace + 1), ';', [&](std::string_view declaration) {
      if (ended) return;
      auto colon = declaration.find(':');
      if (colon == std::string_view::npos) return;
      if (trim_ascii(declaration.substr(0, colon)) != property) return;
      std::string_view value = trim_ascii(declaration.substr(colon + 1));
      if (value.size() < 2 || !value.ends_with("px")) {
        answer.reset();
        ended = true;
        return;
      }
      std::string_view number = value.substr(0, value.size() - 2);
      if (!number.empty() && number.front() == '+') number.remove_prefix(1);
      std::int32_t v = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
      bool digits_only = !number.empty() && (number.front() != '-' || number.size() > 1);
      if (ec == std::errc() && end == number.data() + number.size() && digits_only && v >= 0 && v <= 128) {
        answer = v;
      } else {
        answer.reset();
      }
    });
  });
  return answer;
}

std::optional<NautilusListStyle> parse_nautilus_list_style(std::string_view css) {
  if (!g_utf8_validate(css.data(), static_cast<gssize>(css.size()), nullptr)) return std::nullopt;
  auto left = find_css_property(css, ".nautilus-list-view columnview", "padding-left");
  auto top = find_css_property(css, ".nautilus-list-view columnview > listview", "padding-top");
  if (!left || !top) return std::nullopt;
  NautilusListStyle style;
  style.column_view_padding_left = *left;
  style.list_view_padding_top = *top;
  style.cell_padding = find_css_property(css, ".nautilus-list-view .nautilus-view-cell", "padding");
  style.compact_cell_padding_top =
      find_css_property(css, ".nautilus-list-view.compact .nautilus-view-cell", "padding-top");
  return style;
}

namespace {

struct StyleCache {
  std::mutex mutex;
  std::optional<std::pair<std::pair<dev_t, ino_t>, std::optional<NautilusListStyle>>> entry;
};
StyleCache& cache() {
  static StyleCache c;
  return c;
}
std::atomic<int> g_runs{0};

enum class RunEnd { finished, failed_start, timed_out };
struct RunResult {
  RunEnd end = RunEnd::failed_start;
  int status = -1;
  std::string out;
};

// Runs the program by its absolute path without LD_LIBRARY_PATH, for at most `limit`.
RunResult run_gresource(const std::string& executable) {
  RunResult result;
  platform::Command command(std::string(kGresourceProgram),
                            {"extract", executable, "/org/gnome/nautilus/style.css"});
  command.remove("LD_LIBRARY_PATH");
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::null;
  const auto child = platform::start_command_errno(command);
  if (!child) return result;
  const pid_t pid = child->pid;
  base::UniqueFd out(child->stdout_fd);
  g_runs += 1;
  auto until = std::chrono::steady_clock::now() + kExtractionLimit;
  bool open = true;
  while (open) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      result.end = RunEnd::timed_out;
      return result;
    }
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    auto n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) {
      open = false;
    } else {
      result.out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Closed before the wait: a program still writing gets SIGPIPE instead of blocking on a full pipe.
  out.reset();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    result.end = RunEnd::failed_start;
    return result;
  }
  result.end = RunEnd::finished;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

int nautilus_extractions_run() { return g_runs.load(); }

std::optional<NautilusListStyle> extract_nautilus_style(std::uint64_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || exe.filename() != "nautilus") return std::nullopt;
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return std::nullopt;
  std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  {
    std::lock_guard lock(cache().mutex);
    if (cache().entry && cache().entry->first == key) return cache().entry->second;
  }
  // The program runs outside the lock: a stalled run must not hold up other callers.
  RunResult run = run_gresource(exe.string());
  if (run.end != RunEnd::finished) return std::nullopt;  // tried again next time
  std::optional<NautilusListStyle> style;
  if (run.status == 0) style = parse_nautilus_list_style(run.out);
  std::lock_guard lock(cache().mutex);
  cache().entry = std::pair{key, style};
  return style;
}

namespace {

constexpr std::uint32_t kDialog = 16, kFrame = 23, kList = 31, kPanel = 39, kTableCell = 56, kTreeTable = 66,
                        kWindow = 69, kApplicationRole = 75, kTableRow = 90;

ScreenRect shifted(const ScreenRect& r, std::int32_t dx, std::int32_t dy) {
  return {saturating_add(r.x, dx), saturating_add(r.y, dy), r.width, r.height};
}

std::pair<std::optional<ScreenRect>, std::optional<ScreenRect>> two_extents(Loop& loop, Connection& bus,
                                                                            const AccessibleRef& a,
                                                                            const AccessibleRef& b) {
  guint32 type = wayland_session_active() ? 1 : 0;
  auto ra = loop.call(bus.get(), a.bus_name, a.path, kComponent, "GetExtents", g_variant_new("(u)", type),
                      G_VARIANT_TYPE("((iiii))"));
  auto rb = loop.call(bus.get(), b.bus_name, b.path, kComponent, "GetExtents", g_variant_new("(u)", type),
                      G_VARIANT_TYPE("((iiii))"));
  loop.wait();
  auto read = [](const CallResult& r) -> std::optional<ScreenRect> {
    if (!r) return std::nullopt;
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(r->get(), "((iiii))", &x, &y, &w, &h);
    if (w < 2 || h < 2) return std::nullopt;
    return ScreenRect{x, y, w, h};
  };
  return {read(*ra), read(*rb)};
}

}  // namespace

ScreenRect read_nautilus_list_geometry(Loop& outer, Connection& bus, const CapturedWindow& window,
                                       const AccessibleRef& component, const ScreenRect& rect) {
  if (!wayland_session_active() || !is_gnome_session() ||
      !component.path.starts_with("/org/gnome/Nautilus/a11y/")) {
    return rect;
  }
  // A loop of its own bounds the correction by 150 ms inside the caller's limit.
  Loop loop(std::min(outer.deadline(), Loop::Clock::now() + 150ms));
  std::vector<std::pair<std::uint32_t, AccessibleRef>> chain;
  AccessibleRef current = component;
  for (int i = 0; i < 32; ++i) {
    auto role = loop.call(bus.get(), current.bus_name, current.path, kAccessible, "GetRole", nullptr,
                          G_VARIANT_TYPE("(u)"));
    if (!loop.wait() || !*role) return rect;
    guint32 r = 0;
    g_variant_get(role->value().get(), "(u)", &r);
    if (r == kDialog || r == kFrame || r == kWindow || r == kApplicationRole) return rect;
    chain.emplace_back(r, current);
    if (r == kTreeTable) break;
    auto parent = loop.get_property(bus.get(), current.bus_name, current.path, kAccessible, "Parent");
    if (!loop.wait() || !*parent) return rect;
    auto p = ref_of(parent->value().get());
    if (!p || p->is_null()) return rect;
    current = *p;
  }
  std::size_t n = chain.size();
  if (n < 3 || chain[n - 1].first != kTreeTable || chain[n - 2].first != kList ||
      chain[n - 3].first != kTableRow) {
    return rect;
  }
  auto [column, list] = two_extents(loop, bus, chain[n - 1].second, chain[n - 2].second);
  if (loop.expired() || !column || !list) return rect;

  // The extraction may outlast this limit; it then finishes (and fills the cache) on its own.
  auto pid = window.pid;
  auto pending = std::make_shared<std::promise<std::optional<NautilusListStyle>>>();
  auto style_future = pending->get_future();
  std::thread([pending, pid] { pending->set_value(extract_nautilus_style(pid)); }).detach();
  if (style_future.wait_until(loop.deadline()) != std::future_status::ready) return rect;
  auto style = style_future.get();
  if (!style) return rect;
  std::int64_t gap = std::int64_t{column->x} - list->x;
  if (style->column_view_padding_left <= 0 || column->width != list->width ||
      gap != style->column_view_padding_left) {
    return rect;
  }
  std::int32_t dx = style->column_view_padding_left;
  std::int32_t dy = style->list_view_padding_top;
  // Below the row: a cell, then a panel; each step that cannot proceed keeps what was reached.
  if (n < 5 || chain[n - 4].first != kTableCell || chain[n - 5].first != kPanel) return shifted(rect, dx, dy);
  auto [cell, panel] = two_extents(loop, bus, chain[n - 4].second, chain[n - 5].second);
  if (loop.expired() || !cell || !panel) return shifted(rect, dx, dy);
  if (panel->x == cell->x && std::int64_t{panel->width} == std::int64_t{cell->width} - 1)
    dx = saturating_add(dx, 1);
  if (n < 6 || !style->cell_padding) return shifted(rect, dx, dy);
  auto inner = component_extents(loop, bus, chain[n - 6].second);
  if (loop.expired() || !inner) return shifted(rect, dx, dy);
  std::int32_t gap_x = (panel->width - inner->width) / 2;
  std::int32_t gap_y = (panel->height - inner->height) / 2;
  std::int32_t a = saturating_sub(gap_x, saturating_sub(inner->x, panel->x));
  std::int32_t b = saturating_sub(gap_y, saturating_sub(inner->y, panel->y));
  if (a == *style->cell_padding &&
      (b == a || (style->compact_cell_padding_top && b == *style->compact_cell_padding_top))) {
    dx = saturating_add(dx, a);
    dy = saturating_add(dy, b);
  }
  return shifted(rect, dx, dy);
}

std::expected<ScreenRect, DesktopError> nautilus_geometry_request(Connection& bus,
                                                                  const CapturedWindow& window,
                                                                  const AccessibleRef& component,
                                                                  const ScreenRect& rect) {
  return run_with_deadline<ScreenRect>(
      kRequestLimit, kRequestTimedOut, [&](Loop& loop) -> std::expected<ScreenRect, DesktopError> {
        return read_nautilus_list_geometry(loop, bus, window, component, rect);
      });
}

}  // namespace vandrelle::desktop::atspi
