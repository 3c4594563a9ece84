#include "desktop/window_inspection/engine.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include "base/text_case.hpp"
#include "desktop/core/accessibility_mark.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"

namespace vandrelle::desktop::atspi {

using namespace std::chrono_literals;

namespace {

constexpr const char* kBusName = "org.a11y.Bus";
constexpr const char* kBusPath = "/org/a11y/bus";
constexpr const char* kStatus = "org.a11y.Status";
constexpr std::string_view kDBusName = "org.freedesktop.DBus";
constexpr std::string_view kDBusPath = "/org/freedesktop/DBus";

std::string service_error(std::string_view details) {
  return std::string(kServicePrefix) + std::string(details);
}

// Whether this process switched accessibility on; guarded so the restore runs once.
std::mutex g_enabled_mutex;
bool g_enabled_by_us = false;
bool g_enable_logged = false;
// Set by the restore at the program's end. An inspection still running then (a context search
// the exit interrupted) must not switch accessibility on again behind it: nothing would switch it
// off.
bool g_restored_for_good = false;

constexpr std::string_view kEnding = "the program is ending; accessibility stays off";

std::expected<void, DesktopError> set_enabled(Loop& loop, GDBusConnection* bus, bool on) {
  auto set =
      loop.call(bus, kBusName, kBusPath, "org.freedesktop.DBus.Properties", "Set",
                g_variant_new("(ssv)", kStatus, "IsEnabled", g_variant_new_boolean(on ? TRUE : FALSE)));
  loop.wait();
  if (!*set) return desktop_failure(set->error().kind, service_error(set->error().message));
  return {};
}

}  // namespace

bool has_state(const std::vector<std::uint32_t>& words, State state) {
  auto n = static_cast<unsigned>(state);
  return n / 32 < words.size() && (words[n / 32] >> (n % 32) & 1u) != 0;
}

// --- Small readers ------------------------------------------------------------------------------

std::vector<AccessibleRef> refs_of(GVariant* v) {
  std::vector<AccessibleRef> out;
  if (v == nullptr) return out;
  GVariant* array = v;
  bool unwrap = g_variant_is_of_type(v, G_VARIANT_TYPE("(a(so))"));
  if (unwrap) array = g_variant_get_child_value(v, 0);
  if (g_variant_is_of_type(array, G_VARIANT_TYPE("a(so)"))) {
    GVariantIter it;
    g_variant_iter_init(&it, array);
    const char* name = nullptr;
    const char* path = nullptr;
    while (g_variant_iter_next(&it, "(&s&o)", &name, &path)) out.push_back({name, path});
  }
  if (unwrap) g_variant_unref(array);
  return out;
}

std::optional<AccessibleRef> ref_of(GVariant* v) {
  if (v == nullptr) return std::nullopt;
  const char* name = nullptr;
  const char* path = nullptr;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("((so))"))) {
    g_variant_get(v, "((&s&o))", &name, &path);
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE("(so)"))) {
    g_variant_get(v, "(&s&o)", &name, &path);
  } else {
    return std::nullopt;
  }
  return AccessibleRef{name, path};
}

std::vector<std::uint32_t> state_words(GVariant* v) {
  std::vector<std::uint32_t> out;
  if (v == nullptr || !g_variant_is_of_type(v, G_VARIANT_TYPE("(au)"))) return out;
  GVariant* array = g_variant_get_child_value(v, 0);
  gsize n = 0;
  const auto* words = static_cast<const guint32*>(g_variant_get_fixed_array(array, &n, sizeof(guint32)));
  out.assign(words, words + n);
  g_variant_unref(array);
  return out;
}

std::string trim_text(std::string_view text) {
  std::string s(text);
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_prev_char(end);
    if (!g_unichar_isspace(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

std::string string_of(const CallResult& r) {
  if (!r || !r->get()) return {};
  GVariant* v = r->get();
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("(s)"))) {
    const char* s = nullptr;
    g_variant_get(v, "(&s)", &s);
    return s;
  }
  return {};
}

std::optional<std::uint32_t> u32_of(const CallResult& r) {
  if (!r || !r->get() || !g_variant_is_of_type(r->get(), G_VARIANT_TYPE("(u)"))) return std::nullopt;
  guint32 v = 0;
  g_variant_get(r->get(), "(u)", &v);
  return v;
}
std::optional<bool> bool_of(const CallResult& r) {
  if (!r || !r->get()) return std::nullopt;
  GVariant* v = r->get();
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(v) != 0;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("(b)"))) {
    gboolean b = FALSE;
    g_variant_get(v, "(b)", &b);
    return b != 0;
  }
  return std::nullopt;
}

namespace {
std::string error_of(const CallResult& r, std::string_view otherwise = "unexpected reply") {
  return r ? std::string(otherwise) : r.error().message;
}
}  // namespace

// --- Enablement --------------------------------------------------------------------------------

std::expected<void, DesktopError> ensure_accessibility_enabled(Loop& loop) {
  auto session = loop.session_bus();
  loop.wait();
  if (!*session) return desktop_failure(session->error().kind, service_error(session->error().message));
  GDBusConnection* bus = **session;
  auto enabled = loop.get_property(bus, kBusName, kBusPath, kStatus, "IsEnabled");
  loop.wait();
  auto value = bool_of(*enabled);
  if (!value) return desktop_failure(DesktopError::Kind::display, service_error(error_of(*enabled)));
  if (*value) return {};
  {
    std::lock_guard lock(g_enabled_mutex);
    if (g_restored_for_good) return desktop_failure(DesktopError::Kind::cancelled, std::string(kEnding));
  }
  if (auto on = set_enabled(loop, bus, true); !on) return on;
  bool log = false;
  bool ending = false;
  {
    std::lock_guard lock(g_enabled_mutex);
    ending = g_restored_for_good;
    if (!ending) {
      g_enabled_by_us = true;
      log = !std::exchange(g_enable_logged, true);
    }
  }
  // A crash from here on leaves the switch on: the mark lets the next start switch it off.
  if (!ending) (void)write_accessibility_mark(accessibility_mark_path());
  if (ending) {
    // The restore ran while the switch was on its way, found nothing to undo, and is gone.
    (void)set_enabled(loop, bus, false);
    return desktop_failure(DesktopError::Kind::cancelled, std::string(kEnding));
  }
  if (log) {
    desktop_log(
        "[CTX-INSPECT] accessibility was off; switched it on for window inspection until the program exits "
        "setting=org.a11y.Status.IsEnabled");
  }
  return {};
}

bool accessibility_enabled_by_us() {
  std::lock_guard lock(g_enabled_mutex);
  return g_enabled_by_us;
}

void restore_accessibility_setting(bool for_good) {
  {
    std::lock_guard lock(g_enabled_mutex);
    if (for_good) g_restored_for_good = true;
    if (!g_enabled_by_us) return;
    g_enabled_by_us = false;
  }
  auto done =
      run_with_deadline<bool>(1s, kRequestTimedOut, [](Loop& loop) -> std::expected<bool, DesktopError> {
        auto session = loop.session_bus();
        loop.wait();
        if (!*session) return std::unexpected(session->error());
        if (auto off = set_enabled(loop, **session, false); !off) return std::unexpected(off.error());
        return true;
      });
  if (done) clear_accessibility_mark(accessibility_mark_path());
  desktop_log(done ? std::string("[CTX-INSPECT] accessibility switched off again at exit")
                   : "[CTX-INSPECT] accessibility could not be switched off at exit error=" +
                         done.error().message);
}

void restore_accessibility_left_on_by_earlier_run() {
  const auto mark = accessibility_mark_path();
  if (!accessibility_left_on_by_earlier_run(mark)) return;
  auto done =
      run_with_deadline<bool>(1s, kRequestTimedOut, [](Loop& loop) -> std::expected<bool, DesktopError> {
        auto session = loop.session_bus();
        loop.wait();
        if (!*session) return std::unexpected(session->error());
        auto enabled = loop.get_property(**session, kBusName, kBusPath, kStatus, "IsEnabled");
        loop.wait();
        const auto value = bool_of(*enabled);
        if (!value) return desktop_failure(DesktopError::Kind::display, service_error(error_of(*enabled)));
        if (!*value) return false;
        if (auto off = set_enabled(loop, **session, false); !off) return std::unexpected(off.error());
        return true;
      });
  if (!done) {
    // The mark stays: the next start tries again.
    desktop_log("[CTX-INSPECT] accessibility left on by an earlier run could not be switched off error=" +
                done.error().message);
    return;
  }
  remove_stale_accessibility_mark(mark);
  if (*done)
    desktop_log("[CTX-INSPECT] accessibility left on by an earlier run of this program; switched it off");
}

namespace {

// The process's latest connection to the accessibility bus and the address it was opened for: a
// key press's capture opens the bus several times within a fraction of a second, and each new
// connection costs its own handshake. A connection the bus has closed, or one to another address
// (the bus was started again), is replaced. Never destroyed: detached capture threads may still
// reach for it while the process exits.
struct SharedAccessibilityBus {
  std::mutex mu;
  std::string address;       // guarded by mu
  ConnectionPtr connection;  // guarded by mu
};
SharedAccessibilityBus& shared_accessibility_bus() {
  static auto* shared = new SharedAccessibilityBus;
  return *shared;
}

}  // namespace

std::expected<std::string, DesktopError> accessibility_bus_address(Loop& loop) {
  auto session = loop.session_bus();
  loop.wait();
  if (!*session) return std::unexpected(session->error());
  auto address =
      loop.call(**session, kBusName, kBusPath, "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
  loop.wait();
  if (!*address) return std::unexpected(address->error());
  return string_of(*address);
}

std::expected<ConnectionPtr, DesktopError> open_accessibility_bus(Loop& loop) {
  auto address = accessibility_bus_address(loop);
  if (!address) return std::unexpected(address.error());
  const std::string& text = *address;
  SharedAccessibilityBus& shared = shared_accessibility_bus();
  {
    std::lock_guard hold(shared.mu);
    if (shared.connection && !shared.connection->closed() && shared.address == text) return shared.connection;
  }
  auto opened = loop.open_bus(text);
  loop.wait();
  if (!*opened) return std::unexpected(opened->error());
  std::lock_guard hold(shared.mu);
  shared.connection = **opened;
  shared.address = text;
  return **opened;
}

// --- Extents and points -------------------------------------------------------------------------

std::optional<ScreenRect> component_extents(Loop& loop, Connection& bus, const AccessibleRef& ref) {
  if (ref.is_null()) return std::nullopt;
  guint32 coord_type = wayland_session_active() ? 1 : 0;
  auto r = loop.call(bus.get(), ref.bus_name, ref.path, kComponent, "GetExtents",
                     g_variant_new("(u)", coord_type), G_VARIANT_TYPE("((iiii))"));
  loop.wait();
  if (!*r) return std::nullopt;
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_get(r->value().get(), "((iiii))", &x, &y, &w, &h);
  if (w < 2 || h < 2) return std::nullopt;
  return ScreenRect{x, y, w, h};
}

std::expected<ScreenRect, DesktopError> read_window_extents(Loop& loop, Connection& bus,
                                                            const AccessibleRef& window) {
  auto e = component_extents(loop, bus, window);
  if (!e)
    return desktop_failure(DesktopError::Kind::not_found, std::string("Window coordinates unavailable"));
  return *e;
}

std::expected<AccessibleRef, DesktopError> accessible_at_point(Loop& loop, Connection& bus,
                                                               const AccessibleRef& component, std::int32_t x,
                                                               std::int32_t y, bool window_mode,
                                                               std::int32_t window_x, std::int32_t window_y) {
  if (component.is_null())
    return desktop_failure(DesktopError::Kind::display, std::string("Missing AT-SPI bus"));
  guint32 coord_type = 0;
  if (window_mode) {
    x = saturating_sub(x, window_x);
    y = saturating_sub(y, window_y);
    coord_type = 1;
  }
  auto r = loop.call(bus.get(), component.bus_name, component.path, kComponent, "GetAccessibleAtPoint",
                     g_variant_new("(iiu)", x, y, coord_type), G_VARIANT_TYPE("((so))"));
  loop.wait();
  if (!*r) return std::unexpected(r->error());
  return *ref_of(r->value().get());
}

// --- Lookup -------------------------------------------------------------------------------------

bool titles_match(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.empty() || b.empty()) return false;
  std::string_view longer = a.size() > b.size() ? a : b;
  std::string_view shorter = a.size() > b.size() ? b : a;
  if (!longer.starts_with(shorter)) return false;
  std::string_view rest = longer.substr(shorter.size());
  return rest.starts_with(" \u2014 ") || rest.starts_with(" \u2013 ") || rest.starts_with(" - ");
}

double overlap_ratio(const ScreenRect& c, const ScreenRect& t) {
  std::int64_t ix =
      static_cast<std::int64_t>(std::min(saturating_add(c.x, c.width), saturating_add(t.x, t.width))) -
      std::max(t.x, c.x);
  std::int64_t iy =
      static_cast<std::int64_t>(std::min(saturating_add(c.y, c.height), saturating_add(t.y, t.height))) -
      std::max(t.y, c.y);
  std::int64_t inter = std::max<std::int64_t>(ix, 0) * std::max<std::int64_t>(iy, 0);
  std::int64_t uni = std::int64_t{std::max(t.width, 0)} * std::max(t.height, 0) +
                     std::int64_t{std::max(c.width, 0)} * std::max(c.height, 0) - inter;
  if (uni < 1) return 0;
  return static_cast<double>(inter) / static_cast<double>(uni);
}

std::optional<std::size_t> pick_by_overlap(const std::vector<std::optional<ScreenRect>>& candidates,
                                           const ScreenRect& captured) {
  if (candidates.size() == 1) return 0;
  std::optional<std::size_t> best;
  double best_ratio = -1;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i]) continue;
    double ratio = overlap_ratio(*candidates[i], captured);
    if (ratio >= best_ratio) {  // the later of equal ratios wins
      best_ratio = ratio;
      best = i;
    }
  }
  if (best && best_ratio >= 0.35) return best;
  return std::nullopt;
}

std::expected<AccessibleRef, DesktopError> find_original_window(Loop& loop, Connection& bus,
                                                                const std::vector<AccessibleRef>& children,
                                                                const CapturedWindow& window) {
  if (children.empty()) {
    return desktop_failure(DesktopError::Kind::not_found,
                           std::string("The active application did not expose a window through AT-SPI."));
  }
  struct Candidate {
    AccessibleRef ref;
    std::optional<ScreenRect> extents;
  };
  std::vector<Candidate> candidates;
  for (const auto& child : children) {
    if (child.is_null() || !g_dbus_is_name(child.bus_name.c_str()) ||
        !g_variant_is_object_path(child.path.c_str())) {
      continue;
    }
    auto name = loop.get_property(bus.get(), child.bus_name, child.path, kAccessible, "Name");
    loop.wait();
    if (titles_match(string_of(*name), window.title)) return child;
    candidates.push_back({child, component_extents(loop, bus, child)});
  }
  std::vector<std::optional<ScreenRect>> rects;
  for (const auto& c : candidates) rects.push_back(c.extents);
  if (auto i = pick_by_overlap(rects, window.bounds)) return candidates[*i].ref;
  return desktop_failure(DesktopError::Kind::not_found,
                         std::string("The original window is no longer available through AT-SPI."));
}

namespace {
// The registry's applications, or the service error.
std::expected<std::vector<AccessibleRef>, DesktopError> registry_children(Loop& loop, Connection& bus) {
  auto r = loop.call(bus.get(), std::string(kRegistryName), std::string(kRootPath), kAccessible,
                     "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"));
  loop.wait();
  if (!*r) return desktop_failure(r->error().kind, service_error(r->error().message));
  return refs_of(r->value().get());
}

std::optional<std::uint32_t> pid_of(Loop& loop, Connection& bus, const std::string& name,
                                    std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  auto r = loop.call(bus.get(), std::string(kDBusName), std::string(kDBusPath), "org.freedesktop.DBus",
                     "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                     limit);
  loop.wait();
  return u32_of(*r);
}

std::vector<AccessibleRef> children_of(Loop& loop, Connection& bus, const AccessibleRef& node,
                                       std::string* error = nullptr) {
  auto r = loop.call(bus.get(), node.bus_name, node.path, kAccessible, "GetChildren", nullptr,
                     G_VARIANT_TYPE("(a(so))"));
  loop.wait();
  if (!*r) {
    if (error) *error = r->error().message;
    return {};
  }
  return refs_of(r->value().get());
}
}  // namespace

std::expected<WindowScopeConnection, DesktopError> connect_window_scope(Loop& loop,
                                                                        const CapturedWindow& window) {
  if (auto on = ensure_accessibility_enabled(loop); !on) return std::unexpected(on.error());
  auto bus = open_accessibility_bus(loop);
  if (!bus) return std::unexpected(bus.error());
  Connection& conn = **bus;
  std::optional<AccessibleRef> app;
  while (!app) {
    auto apps = registry_children(loop, conn);
    if (!apps) return std::unexpected(apps.error());
    for (const auto& a : *apps) {
      if (a.is_null()) continue;
      auto pid = pid_of(loop, conn, a.bus_name);
      if (pid && std::uint64_t{*pid} == window.pid) {
        app = a;
        break;
      }
    }
    if (!app && !loop.pause(50ms))
      return desktop_failure(DesktopError::Kind::timed_out, std::string(kConnectionTimedOut));
  }
  auto toolkit = loop.get_property(conn.get(), app->bus_name, app->path, kApplication, "ToolkitName");
  auto app_name = loop.get_property(conn.get(), app->bus_name, app->path, kAccessible, "Name");
  loop.wait();
  std::string children_error;
  auto windows = children_of(loop, conn, *app, &children_error);
  if (!children_error.empty()) return desktop_failure(DesktopError::Kind::display, children_error);
  auto picked = find_original_window(loop, conn, windows, window);
  if (!picked) return std::unexpected(picked.error());
  auto extents = component_extents(loop, conn, *picked);
  if (!extents)
    return desktop_failure(DesktopError::Kind::not_found, std::string("scope_coordinates_unavailable"));
  return WindowScopeConnection{*picked, *bus, *extents, string_of(*toolkit), *app, string_of(*app_name)};
}

std::expected<WindowScopeConnection, DesktopError> connect_window_scope_blocking(
    const CapturedWindow& window) {
  return run_with_deadline<WindowScopeConnection>(
      kLookupLimit, kConnectionTimedOut, [&](Loop& loop) { return connect_window_scope(loop, window); });
}

// --- Focus --------------------------------------------------------------------------------------

std::expected<void, DesktopError> focus_component(Loop& loop, const CapturedWindow& window,
                                                  const std::string& bus_name, const std::string& path,
                                                  bool focusable) {
  if (auto on = ensure_accessibility_enabled(loop); !on) return std::unexpected(on.error());
  auto bus = open_accessibility_bus(loop);
  if (!bus) return desktop_failure(bus.error().kind, service_error(bus.error().message));
  Connection& conn = **bus;
  if (!g_dbus_is_name(bus_name.c_str())) {
    return desktop_failure(DesktopError::Kind::display,
                           fmt::format("Invalid AT-SPI bus name: Invalid bus name: '{}'", bus_name));
  }
  if (!g_variant_is_object_path(path.c_str())) {
    return desktop_failure(DesktopError::Kind::display,
                           fmt::format("Invalid AT-SPI object path: Invalid object path: '{}'", path));
  }
  // Scrolling only helps; its answer, failure or silence does not matter.
  auto scrolled =
      loop.call(conn.get(), bus_name, path, kComponent, "ScrollTo", g_variant_new("(u)", 6u), nullptr, 500ms);
  loop.wait();
  if (focusable) {
    auto grab =
        loop.call(conn.get(), bus_name, path, kComponent, "GrabFocus", nullptr, G_VARIANT_TYPE("(b)"), 750ms);
    loop.wait();
    if (!*grab) {
      if (grab->error().message == kCallLimitPassed)
        return desktop_failure(DesktopError::Kind::timed_out,
                               std::string("The component focus request timed out."));
      return desktop_failure(DesktopError::Kind::display,
                             "The component could not receive focus: " + grab->error().message);
    }
    if (!bool_of(*grab).value_or(false)) {
      return desktop_failure(DesktopError::Kind::display,
                             std::string("AT-SPI rejected the component focus request."));
    }
    return {};
  }
  auto app_reply =
      loop.call(conn.get(), bus_name, path, kAccessible, "GetApplication", nullptr, G_VARIANT_TYPE("((so))"));
  loop.wait();
  if (!*app_reply) return std::unexpected(app_reply->error());
  auto app = ref_of(app_reply->value().get());
  if (!app || app->is_null() || !g_dbus_is_name(app->bus_name.c_str())) {
    return desktop_failure(
        DesktopError::Kind::failed,
        std::string("Failed to activate the target application: the application is not reachable"));
  }
  auto windows = children_of(loop, conn, *app);
  auto picked = find_original_window(loop, conn, windows, window);
  if (!picked) return std::unexpected(picked.error());
  if (!g_variant_is_object_path(picked->path.c_str())) {
    return desktop_failure(DesktopError::Kind::display, "Invalid AT-SPI window path: " + picked->path);
  }
  // Activating the window is best effort: a refusal or silence still counts as done.
  auto grab =
      loop.call(conn.get(), picked->bus_name, picked->path, kComponent, "GrabFocus", nullptr, nullptr, 750ms);
  loop.wait();
  return {};
}

std::expected<void, DesktopError> focus_component_blocking(const CapturedWindow& window,
                                                           const std::string& bus_name,
                                                           const std::string& path, bool focusable) {
  auto r = run_with_deadline<bool>(kFocusLimit, kFocusTimedOut,
                                   [&](Loop& loop) -> std::expected<bool, DesktopError> {
                                     auto f = focus_component(loop, window, bus_name, path, focusable);
                                     if (!f) return std::unexpected(f.error());
                                     return true;
                                   });
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, DesktopError> focus_saved_control(const CapturedWindow& window,
                                                      const ContextElement& control) {
  if (!control.accessible_key)
    return desktop_failure(DesktopError::Kind::not_found,
                           std::string("This component has no AT-SPI object path."));
  auto ref = AccessibleRef::from_key(*control.accessible_key);
  if (!ref)
    return desktop_failure(DesktopError::Kind::display,
                           std::string("The saved AT-SPI object reference is invalid."));
  return focus_component_blocking(window, ref->bus_name, ref->path, control.focusable);
}

// --- Active window ------------------------------------------------------------------------------

std::expected<CapturedWindow, DesktopError> find_active_window(Loop& loop, std::uint64_t own_pid) {
  if (auto on = ensure_accessibility_enabled(loop); !on) return std::unexpected(on.error());
  auto bus = open_accessibility_bus(loop);
  if (!bus) return desktop_failure(bus.error().kind, service_error(bus.error().message));
  Connection& conn = **bus;
  auto deadline = Loop::Clock::now() + 2s;
  while (true) {
    auto apps = registry_children(loop, conn);
    if (!apps) return std::unexpected(apps.error());
    std::optional<CapturedWindow> fallback;
    for (const auto& app : *apps) {
      if (app.is_null()) continue;
      auto pid = pid_of(loop, conn, app.bus_name);
      if (!pid || *pid == 0 || *pid == own_pid) continue;
      auto name = loop.get_property(conn.get(), app.bus_name, app.path, kAccessible, "Name", 200ms);
      loop.wait();
      if (*name && string_of(*name) == "gnome-shell") continue;
      for (const auto& w : children_of(loop, conn, app)) {
        if (w.is_null()) continue;
        auto state = loop.call(conn.get(), w.bus_name, w.path, kAccessible, "GetState", nullptr,
                               G_VARIANT_TYPE("(au)"), 200ms);
        loop.wait();
        if (!*state) continue;
        auto words = state_words(state->value().get());
        bool active = has_state(words, State::active);
        bool focused = has_state(words, State::focused);
        if (!active && !(focused && !fallback)) continue;
        auto extents = component_extents(loop, conn, w);
        if (!extents) continue;
        auto title = loop.get_property(conn.get(), w.bus_name, w.path, kAccessible, "Name");
        loop.wait();
        if (extents->width <= 1 || extents->height <= 1) continue;
        CapturedWindow found{trim_text(string_of(*title)), std::nullopt, *pid, *extents, true};
        if (active) return found;
        fallback = std::move(found);
      }
    }
    if (fallback) return *fallback;
    if (Loop::Clock::now() >= deadline) break;
    if (!loop.pause(50ms)) break;
  }
  return desktop_failure(
      DesktopError::Kind::not_found,
      std::string("No active window was exposed by AT-SPI after accessibility was enabled."));
}

std::expected<CapturedWindow, DesktopError> resolve_active_window_atspi(std::chrono::milliseconds limit) {
  auto own = static_cast<std::uint64_t>(getpid());
  return run_with_deadline<CapturedWindow>(
      limit, "Timed out while resolving the active Wayland window through AT-SPI.",
      [&](Loop& loop) { return find_active_window(loop, own); });
}

// --- Node details -------------------------------------------------------------------------------

std::optional<NodeDetails> read_node_details(Loop& loop, Connection& bus, const AccessibleRef& node,
                                             WindowOrigin origin) {
  if (node.is_null() || !g_dbus_is_name(node.bus_name.c_str()) ||
      !g_variant_is_object_path(node.path.c_str())) {
    return std::nullopt;
  }
  NodeDetails d;
  auto name = loop.get_property(bus.get(), node.bus_name, node.path, kAccessible, "Name");
  loop.wait();
  // A node whose application is gone cannot answer its first read: it counts as gone.
  if (!*name && name->error().message != kCallLimitPassed) {
    const std::string& e = name->error().message;
    if (e.find("ServiceUnknown") != std::string::npos || e.find("was not provided") != std::string::npos ||
        e.find("UnknownObject") != std::string::npos || e.find("Unknown object") != std::string::npos ||
        e.find("does not exist") != std::string::npos) {
      return std::nullopt;
    }
  }
  d.name = trim_text(string_of(*name));
  auto role = loop.call(bus.get(), node.bus_name, node.path, kAccessible, "GetRoleName", nullptr,
                        G_VARIANT_TYPE("(s)"));
  loop.wait();
  d.role_name = trim_text(string_of(*role));
  auto state = loop.call(bus.get(), node.bus_name, node.path, kAccessible, "GetState", nullptr,
                         G_VARIANT_TYPE("(au)"));
  loop.wait();
  auto words = *state ? state_words(state->value().get()) : std::vector<std::uint32_t>{};
  auto ifaces = loop.call(bus.get(), node.bus_name, node.path, kAccessible, "GetInterfaces", nullptr,
                          G_VARIANT_TYPE("(as)"));
  loop.wait();
  bool component = false;
  if (*ifaces) {
    GVariant* list = g_variant_get_child_value(ifaces->value().get(), 0);
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const char* iface = nullptr;
    while (g_variant_iter_next(&it, "&s", &iface))
      component = component || std::string_view(iface) == kComponent;
    g_variant_unref(list);
  }
  d.children = children_of(loop, bus, node);
  if (component) {
    if (auto e = component_extents(loop, bus, node)) {
      e->x = saturating_add(e->x, origin.dx);
      e->y = saturating_add(e->y, origin.dy);
      d.extents = e;
    }
  }
  d.focusable = has_state(words, State::focusable);
  d.showing = has_state(words, State::showing) && has_state(words, State::visible);
  const std::string lower = base::ascii_lower(d.role_name);
  bool container =
      lower == "panel" || lower == "frame" || lower == "filler" || lower == "window" || lower == "section";
  if (d.showing && d.extents && (d.focusable || !(container && d.name.empty()))) {
    auto desc = loop.get_property(bus.get(), node.bus_name, node.path, kAccessible, "Description");
    loop.wait();
    d.description = trim_text(string_of(*desc));
  }
  return d;
}

}  // namespace vandrelle::desktop::atspi

namespace vandrelle::desktop {

std::expected<ScopeWindowContext, DesktopError> build_scope_window_context(const CapturedWindow& window) {
  auto found = atspi::connect_window_scope_blocking(window);
  if (!found) return std::unexpected(found.error());
  ScopeWindowContext ctx;
  ctx.window = found->window;
  ctx.captured_window = window;
  ctx.connection = found->connection;
  ctx.wayland = wayland_session_active();
  ctx.gtk_toolkit = base::ascii_iequals(found->toolkit_name, "gtk");
  if (ctx.gtk_toolkit) ctx.class_prefix = widget_class_prefix(found->application_name);
  // On X11 the extents are screen coordinates already; on Wayland they are relative to the window,
  // whose screen position the capture knows.
  if (ctx.wayland) {
    ctx.window_rect = {window.bounds.x, window.bounds.y, found->extents.width, found->extents.height};
    ctx.origin = {window.bounds.x, window.bounds.y};
  } else if (reports_window_coordinates(found->extents, window.bounds)) {
    // GTK 4 on X11: placed like a Wayland window, through the X server's rectangle of it.
    ctx.wayland = true;
    ctx.x11_window_coordinates = true;
    ctx.window_rect = window_relative_placement(found->extents, window.bounds);
    ctx.origin = {ctx.window_rect.x, ctx.window_rect.y};
  } else {
    ctx.window_rect = found->extents;
    ctx.origin = {0, 0};
  }
  return ctx;
}

}  // namespace vandrelle::desktop
