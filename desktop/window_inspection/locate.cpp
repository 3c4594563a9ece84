#include "desktop/window_inspection/locate.hpp"

#include <mutex>

#include <gio/gio.h>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/window_inspection.hpp"
#include "desktop/window_inspection/nautilus_list_geometry.hpp"
#include "desktop/window_inspection/scopes.hpp"

namespace vandrelle::desktop::atspi {

using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kRoleDialog = 16;
constexpr std::uint32_t kRoleFrame = 23;
constexpr std::uint32_t kRoleWindow = 69;
constexpr std::uint32_t kRoleApplication = 75;
constexpr std::string_view kChanged = "The original component has changed; press Alt+Q again";

struct Slot {
  std::mutex mutex;
  std::optional<std::pair<std::string, ConnectionPtr>> held;
  LocatedRectCorrection correction;
};
Slot& slot() {
  static Slot s;
  return s;
}

std::expected<std::uint32_t, DesktopError> role_of(Loop& loop, Connection& bus, const AccessibleRef& r) {
  auto role =
      loop.call(bus.get(), r.bus_name, r.path, kAccessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
  loop.wait();
  if (!*role) return std::unexpected(role->error());
  guint32 n = 0;
  g_variant_get(role->value().get(), "(u)", &n);
  return n;
}

// The inspection's connection: reused while the inspection is current, else opened and stored.
std::expected<ConnectionPtr, DesktopError> inspection_connection(Loop& loop, const std::string& id) {
  ConnectionPtr held;
  // The inspection's lock first, the slot's inside it; a stale inspection never reaches the bus.
  auto current = with_current_inspection(id, [&] {
    std::lock_guard lock(slot().mutex);
    if (slot().held && slot().held->first == id) held = slot().held->second;
  });
  if (!current) {
    forget_inspection_connection(id);
    return std::unexpected(current.error());
  }
  if (held && !held->closed()) return held;
  if (auto on = ensure_accessibility_enabled(loop); !on) return std::unexpected(on.error());
  auto bus = open_accessibility_bus(loop);
  if (!bus) return std::unexpected(bus.error());
  auto stored = with_current_inspection(id, [&] {
    std::lock_guard lock(slot().mutex);
    slot().held = std::pair{id, *bus};
  });
  if (!stored) return std::unexpected(stored.error());
  return *bus;
}

}  // namespace

void set_located_rect_correction(LocatedRectCorrection correction) {
  std::lock_guard lock(slot().mutex);
  slot().correction = std::move(correction);
}

void forget_inspection_connection(const std::string& inspection_id) {
  std::lock_guard lock(slot().mutex);
  if (slot().held && slot().held->first == inspection_id) slot().held.reset();
}

bool is_unique_bus_name(const std::string& name) { return g_dbus_is_unique_name(name.c_str()); }

std::expected<ScreenRect, DesktopError> locate_component(Loop& loop, const std::string& inspection_id,
                                                         const ContextElement& saved,
                                                         const std::optional<DesktopGeometry>& geometry,
                                                         const CapturedWindow& window) {
  auto conn = inspection_connection(loop, inspection_id);
  if (!conn) return std::unexpected(conn.error());
  Connection& bus = **conn;

  if (!saved.accessible_key || saved.accessible_key->find('\n') == std::string::npos) {
    return desktop_failure(DesktopError::Kind::display, std::string("Invalid original component reference"));
  }
  auto ref = *AccessibleRef::from_key(*saved.accessible_key);
  if (!is_unique_bus_name(ref.bus_name))
    return desktop_failure(DesktopError::Kind::display, "Invalid unique bus name '" + ref.bus_name + "'");
  if (!g_variant_is_object_path(ref.path.c_str()))
    return desktop_failure(DesktopError::Kind::display, "Invalid object path '" + ref.path + "'");

  // Identity: name, role, state and extents read together. A row of the window's controls holds
  // the toolkit's own role name (GetRoleName) and its trimmed name, a scope row the role list's name
  // and the name as read; either form names the same component, and comparing only one would call
  // an unchanged push button changed.
  auto name = loop.get_property(bus.get(), ref.bus_name, ref.path, kAccessible, "Name");
  auto role =
      loop.call(bus.get(), ref.bus_name, ref.path, kAccessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
  auto toolkit_role = loop.call(bus.get(), ref.bus_name, ref.path, kAccessible, "GetRoleName", nullptr,
                                G_VARIANT_TYPE("(s)"));
  auto state =
      loop.call(bus.get(), ref.bus_name, ref.path, kAccessible, "GetState", nullptr, G_VARIANT_TYPE("(au)"));
  auto extents_call =
      loop.call(bus.get(), ref.bus_name, ref.path, kComponent, "GetExtents",
                g_variant_new("(u)", wayland_session_active() ? 1u : 0u), G_VARIANT_TYPE("((iiii))"));
  loop.wait();
  if (!*name) return std::unexpected(name->error());
  if (const std::string now = string_of(*name); now != saved.name && trim_text(now) != saved.name)
    return desktop_failure(DesktopError::Kind::not_found, std::string(kChanged));
  if (!*role) return std::unexpected(role->error());
  guint32 role_number = 0;
  g_variant_get(role->value().get(), "(u)", &role_number);
  if (role_name(role_number) != saved.role &&
      !(*toolkit_role && trim_text(string_of(*toolkit_role)) == saved.role))
    return desktop_failure(DesktopError::Kind::not_found, std::string(kChanged));
  if (!*state) return std::unexpected(state->error());
  auto words = state_words(state->value().get());
  std::optional<ScreenRect> extents;
  if (*extents_call) {
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(extents_call->value().get(), "((iiii))", &x, &y, &w, &h);
    if (w >= 2 && h >= 2) extents = ScreenRect{x, y, w, h};
  }

  WindowOrigin origin;
  if (geometry) {
    AccessibleRef current = ref;
    std::optional<AccessibleRef> window_node;
    for (int examined = 0; examined < 64 && !window_node; ++examined) {
      auto r = role_of(loop, bus, current);
      if (!r) return std::unexpected(r.error());
      if (*r == kRoleDialog || *r == kRoleFrame || *r == kRoleWindow) {
        window_node = current;
        break;
      }
      auto parent = loop.get_property(bus.get(), current.bus_name, current.path, kAccessible, "Parent");
      loop.wait();
      if (!*parent) return std::unexpected(parent->error());
      auto p = ref_of(parent->value().get());
      if (!p || p->is_null())
        return desktop_failure(DesktopError::Kind::display,
                               std::string("Component ancestry could not be verified"));
      auto parent_role = role_of(loop, bus, *p);
      if (parent_role && *parent_role == kRoleApplication) {
        window_node = current;
        break;
      }
      current = *p;
    }
    if (!window_node)
      return desktop_failure(DesktopError::Kind::display,
                             std::string("Component ancestry could not be verified"));
    auto window_name =
        loop.get_property(bus.get(), window_node->bus_name, window_node->path, kAccessible, "Name");
    loop.wait();
    if (!*window_name) return std::unexpected(window_name->error());
    if (!titles_match(geometry->title, string_of(*window_name))) {
      return desktop_failure(DesktopError::Kind::not_found,
                             std::string("Component left the original window"));
    }
    auto window_extents = component_extents(loop, bus, *window_node);
    if (!window_extents)
      return desktop_failure(DesktopError::Kind::not_found, std::string("Window position unavailable"));
    auto picked = origin_from_geometry(*geometry, *window_extents);
    if (!picked) return std::unexpected(picked.error());
    origin = picked->first;
  }

  if (!has_state(words, State::showing)) {
    if (ref.is_null()) return desktop_failure(DesktopError::Kind::display, std::string("Missing AT-SPI bus"));
    auto scrolled = loop.call(bus.get(), ref.bus_name, ref.path, kComponent, "ScrollTo",
                              g_variant_new("(u)", 6u), G_VARIANT_TYPE("(b)"), 250ms);
    loop.wait();
    if (!*scrolled) {
      if (scrolled->error().message == kCallLimitPassed) {
        return desktop_failure(DesktopError::Kind::timed_out,
                               std::string("The component scroll request timed out"));
      }
      return desktop_failure(DesktopError::Kind::display,
                             "The component could not be scrolled into view: " + scrolled->error().message);
    }
    gboolean ok = FALSE;
    g_variant_get(scrolled->value().get(), "(b)", &ok);
    if (!ok)
      return desktop_failure(DesktopError::Kind::display,
                             std::string("AT-SPI rejected the component scroll request"));
    auto again = loop.call(bus.get(), ref.bus_name, ref.path, kAccessible, "GetState", nullptr,
                           G_VARIANT_TYPE("(au)"));
    loop.wait();
    if (!*again) return std::unexpected(again->error());
    if (!has_state(state_words(again->value().get()), State::showing)) {
      return desktop_failure(DesktopError::Kind::display,
                             std::string("The component is still offscreen after scrolling"));
    }
    extents = component_extents(loop, bus, ref);
  }
  if (!extents)
    return desktop_failure(DesktopError::Kind::not_found, std::string("Component position unavailable"));
  ScreenRect rect{saturating_add(extents->x, origin.dx), saturating_add(extents->y, origin.dy),
                  extents->width, extents->height};
  LocatedRectCorrection correction;
  {
    std::lock_guard lock(slot().mutex);
    correction = slot().correction;
  }
  if (correction) return correction(loop, bus, window, ref, rect);
  return read_nautilus_list_geometry(loop, bus, window, ref, rect);
}

std::expected<ScreenRect, DesktopError> locate_component_blocking(
    const std::string& inspection_id, const ContextElement& saved,
    const std::optional<DesktopGeometry>& geometry, const CapturedWindow& window) {
  return run_with_deadline<ScreenRect>(kRequestLimit, kRequestTimedOut, [&](Loop& loop) {
    return locate_component(loop, inspection_id, saved, geometry, window);
  });
}

}  // namespace vandrelle::desktop::atspi
