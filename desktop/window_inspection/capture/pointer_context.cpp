#include "desktop/window_inspection/capture/pointer_context.hpp"

#include <cstdlib>
#include <filesystem>

#include <gio/gio.h>

#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/capture/kwin_script.hpp"
#include "desktop/window_inspection/capture/x11_window.hpp"

namespace vandrelle::desktop::capture {

namespace {

constexpr int kBridgeTimeoutMs = 350;

// A private session-bus connection, closed when the holder ends.
struct PrivateBus {
  GDBusConnection* connection = nullptr;
  std::string error;
  PrivateBus() {
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (address) {
      connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &e);
      g_free(address);
    }
    if (e) {
      error = e->message;
      g_error_free(e);
    }
  }
  ~PrivateBus() {
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
};

// One bridge method answering a string; nothing when the call fails.
std::optional<std::string> call_bridge(GDBusConnection* connection, const char* method, GVariant* args) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.vandrelle.WindowBridge", "/org/vandrelle/WindowBridge", "org.vandrelle.WindowBridge",
      method, args, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kBridgeTimeoutMs, nullptr, nullptr);
  if (!reply) return std::nullopt;
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  std::string out = text;
  g_variant_unref(reply);
  return out;
}

}  // namespace

std::optional<PointerContext> parse_pointer_context(std::string_view text) {
  const auto pointer = parse_desktop_pointer(text);
  if (!pointer || pointer->version != 1 || pointer->pid == 0) return std::nullopt;
  return PointerContext{pointer->title, pointer->window_id, pointer->x,
                        pointer->y,     pointer->pid,       pointer->bounds};
}

std::optional<PointerContext> capture_pointer_context() {
  if (is_wayland_environment()) {
    {
      PrivateBus bus;
      if (!bus.connection) return std::nullopt;
      if (auto text = call_bridge(bus.connection, "CapturePointerContext", nullptr))
        if (auto context = parse_pointer_context(*text)) return context;
    }
    const auto text = run_kwin_pointer_script(kPointerScript);
    if (!text) return std::nullopt;
    return parse_pointer_context(*text);
  }
  const auto pointer = query_x11_pointer();
  if (!pointer) return std::nullopt;
  const auto active = query_x11_active_window();
  if (!active) return std::nullopt;
  return PointerContext{active->title, active->window_id, pointer->x, pointer->y, active->pid, std::nullopt};
}

std::string window_bridge_unavailable_message() {
  if (!is_gnome_session())
    return "Current window coordinates unavailable; update or enable the desktop bridge";
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    data = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    data = std::filesystem::path(home) / ".local/share";
  std::error_code ec;
  if (!data.empty() &&
      std::filesystem::exists(data / "gnome-shell/extensions/vandrelle-dialog@quellmark/extension.js", ec))
    return "GNOME has not loaded the Vandrelle window bridge yet. Log out and back in once (GNOME only loads "
           "new "
           "Shell extensions at login), and keep the \"Vandrelle Dialog Window Bridge\" extension enabled.";
  return "The Vandrelle GNOME Shell window bridge is not installed; restart Vandrelle, then log out and back "
         "in once.";
}

std::expected<DesktopGeometry, DesktopError> locate_window(const CapturedWindow& window) {
  if (!is_wayland_environment()) {
    auto rect = locate_x11_window(window.window_id ? std::optional<std::string_view>(*window.window_id)
                                                   : std::nullopt);
    if (!rect) return std::unexpected(rect.error());
    return DesktopGeometry{*rect, *rect, window.title};
  }
  std::optional<std::string> text;
  {
    PrivateBus bus;
    if (!bus.connection) return desktop_failure(DesktopError::Kind::display, bus.error);
    text = call_bridge(bus.connection, "LocateWindow",
                       g_variant_new("(sus)", window.window_id.value_or("").c_str(),
                                     static_cast<guint32>(window.pid & 0xffffffffu), window.title.c_str()));
  }
  if (!text) {
    const std::string target = kwin_locate_target(
        window.pid, window.title,
        window.window_id ? std::optional<std::string_view>(*window.window_id) : std::nullopt);
    text = run_kwin_pointer_script(kLocateScript, target);
    if (!text) return desktop_failure(DesktopError::Kind::not_found, window_bridge_unavailable_message());
  }
  const auto geometry = parse_desktop_geometry(*text);
  if (!geometry)
    return desktop_failure(DesktopError::Kind::not_found,
                           std::string("The original window is no longer available"));
  if (geometry->bounds.width < 2 || geometry->bounds.height < 2 || geometry->client_bounds.width < 2 ||
      geometry->client_bounds.height < 2)
    return desktop_failure(DesktopError::Kind::not_found, std::string("The original window is not visible"));
  return *geometry;
}

std::expected<ScreenRect, DesktopError> window_frame_bounds(const CapturedWindow& window) {
  auto located = locate_window(window);
  if (!located) return std::unexpected(located.error());
  return located->bounds;
}

std::expected<ScreenRect, DesktopError> relocate_snapshot_rect(const CapturedWindow& window,
                                                               const ScreenRect& rect) {
  auto located = locate_window(window);
  if (!located) return std::unexpected(located.error());
  const ScreenRect& reference = window.client_area ? located->client_bounds : located->bounds;
  if (reference.width != window.bounds.width || reference.height != window.bounds.height)
    return desktop_failure(
        DesktopError::Kind::display,
        std::string("The window was resized; press Alt+Q again to refresh OCR before locating text"));
  return ScreenRect{saturating_add(rect.x, saturating_sub(reference.x, window.bounds.x)),
                    saturating_add(rect.y, saturating_sub(reference.y, window.bounds.y)), rect.width,
                    rect.height};
}

}  // namespace vandrelle::desktop::capture
