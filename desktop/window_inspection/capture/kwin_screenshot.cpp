#include "desktop/window_inspection/capture/kwin_screenshot.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/capture/capture_replies.hpp"

namespace vandrelle::desktop::capture {

namespace {

using namespace std::chrono_literals;

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

void unpremultiply_rgba(std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c)
      rgba[i + c] = static_cast<std::uint8_t>(std::min(255u, (rgba[i + c] * 255u + a / 2) / a));
  }
}

std::expected<WindowCapture, DesktopError> capture_kwin_active_window(CaptureDeadline deadline) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address)
    return desktop_failure(DesktopError::Kind::display,
                           "Could not configure the desktop D-Bus: " + take_error(error));
  const auto left = time_left_capped(deadline, std::chrono::hours(24));
  if (!left) {
    g_free(address);
    return std::unexpected(left.error());
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection)
    return desktop_failure(DesktopError::Kind::display,
                           "Could not connect to the desktop D-Bus: " + take_error(error));
  struct Close {
    GDBusConnection* c;
    ~Close() {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
  } close{connection};
  const int timeout_ms = static_cast<int>(std::clamp<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(*left).count(), 1, INT32_MAX));

  GVariant* version_reply = g_dbus_connection_call_sync(
      connection, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.KWin.ScreenShot2", "Version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (!version_reply)
    return desktop_failure(DesktopError::Kind::display,
                           "Could not read the KWin screenshot version: " + take_error(error));
  GVariant* version_value = nullptr;
  g_variant_get(version_reply, "(v)", &version_value);
  g_variant_unref(version_reply);
  if (!g_variant_is_of_type(version_value, G_VARIANT_TYPE_UINT32)) {
    const std::string type = g_variant_get_type_string(version_value);
    g_variant_unref(version_value);
    return desktop_failure(
        DesktopError::Kind::display,
        "Could not read the KWin screenshot version: expected type 'u', found '" + type + "'");
  }
  const std::uint32_t version = g_variant_get_uint32(version_value);
  g_variant_unref(version_value);
  if (version < 4)
    return desktop_failure(
        DesktopError::Kind::display,
        fmt::format("KWin screenshot API version {} does not expose window identity and scale", version));

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return desktop_failure(
        DesktopError::Kind::file_system,
        fmt::format("Could not create the KWin screenshot pipe: {}", std::strerror(errno)));
  base::UniqueFd read_end(pair[0]);
  base::UniqueFd write_end(pair[1]);
  const auto receive = time_left_capped(deadline, 8s);
  if (!receive) return std::unexpected(receive.error());
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*receive).count();
  timeval tv{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  if (::setsockopt(read_end.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return desktop_failure(
        DesktopError::Kind::file_system,
        fmt::format("Could not configure the KWin screenshot pipe: {}", std::strerror(errno)));

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "include-decoration", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "include-shadow", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
  GUnixFDList* fds = g_unix_fd_list_new();
  const int handle = g_unix_fd_list_append(fds, write_end.get(), nullptr);
  GVariant* results = g_dbus_connection_call_with_unix_fd_list_sync(
      connection, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
      "CaptureActiveWindow", g_variant_new("(@a{sv}h)", g_variant_builder_end(&options), handle),
      G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, fds, nullptr, nullptr, &error);
  g_object_unref(fds);  // closes the list's duplicate of the write end
  write_end.reset();
  if (!results)
    return desktop_failure(DesktopError::Kind::display,
                           "KWin could not capture the active window: " + take_error(error));
  GVariant* dict = g_variant_get_child_value(results, 0);
  g_variant_unref(results);
  struct Unref {
    GVariant* v;
    ~Unref() { g_variant_unref(v); }
  } hold{dict};

  const auto width = variant_dict_get_u32(dict, "width");
  if (!width || *width == 0)
    return desktop_failure(DesktopError::Kind::display,
                           std::string("KWin returned an invalid screenshot width"));
  const auto height = variant_dict_get_u32(dict, "height");
  if (!height || *height == 0)
    return desktop_failure(DesktopError::Kind::display,
                           std::string("KWin returned an invalid screenshot height"));
  const std::uint64_t row = std::uint64_t{*width} * 4;
  const auto stride = variant_dict_get_u32(dict, "stride");
  if (!stride || (row > 0xffffffffu ? *stride != 0xffffffffu : *stride < row))
    return desktop_failure(DesktopError::Kind::display,
                           std::string("KWin returned an invalid screenshot stride"));
  const auto format = variant_dict_get_u32(dict, "format");
  if (!format)
    return desktop_failure(DesktopError::Kind::display,
                           std::string("KWin omitted the screenshot pixel format"));
  if (*format != 16 && *format != 17 && *format != 18)
    return desktop_failure(DesktopError::Kind::display,
                           fmt::format("KWin returned unsupported QImage format {}", *format));
  const auto scale = variant_dict_get_f64(dict);
  if (!scale || !(*scale > 0) || !std::isfinite(*scale))
    return desktop_failure(DesktopError::Kind::display,
                           std::string("KWin returned an invalid screenshot scale"));
  const auto window_id = variant_dict_get_str(dict, "windowId");
  if (!window_id || window_id->empty())
    return desktop_failure(DesktopError::Kind::display, std::string("KWin omitted the captured window id"));

  const std::uint64_t expected = std::uint64_t{*stride} * *height;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(expected);
  std::vector<std::uint8_t> chunk(1 << 16);
  for (;;) {
    const ssize_t n = ::read(read_end.get(), chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return desktop_failure(DesktopError::Kind::file_system,
                             fmt::format("Could not read the KWin screenshot: {}", std::strerror(errno)));
    }
    if (bytes.size() + static_cast<std::size_t>(n) > expected) {
      bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
      break;  // more than announced: the count check below fails
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  if (bytes.size() != expected)
    return desktop_failure(
        DesktopError::Kind::display,
        fmt::format("KWin screenshot byte count mismatch: expected {}, got {}", expected, bytes.size()));
  auto packed = pack_screenshot_rows(bytes, *width, *height, *stride);
  if (!packed) return std::unexpected(packed.error());
  if (packed->size() < row * *height)
    return desktop_failure(DesktopError::Kind::display,
                           std::string("Could not construct the KWin screenshot image"));
  // Straight alpha everywhere else in the program: a premultiplied picture would show its
  // translucent edges too dark.
  if (*format == 18) unpremultiply_rgba(*packed);

  GVariant* info_reply =
      g_dbus_connection_call_sync(connection, "org.kde.KWin", "/KWin", "org.kde.KWin", "getWindowInfo",
                                  g_variant_new("(s)", window_id->c_str()), G_VARIANT_TYPE("(a{sv})"),
                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (!info_reply)
    return desktop_failure(DesktopError::Kind::display,
                           "Could not read the captured KWin window: " + take_error(error));
  GVariant* info = g_variant_get_child_value(info_reply, 0);
  g_variant_unref(info_reply);
  Unref hold_info{info};
  const auto pid = variant_dict_get_pid(info);
  if (!pid || *pid == 0)
    return desktop_failure(DesktopError::Kind::display,
                           std::string("KWin returned an invalid active-window process id"));
  const auto size = [&](const char* key, std::uint32_t pixels) {
    const auto v = variant_dict_get_i32(info, key);
    if (v && *v >= 2) return *v;
    return round_to_i32(static_cast<double>(pixels) / *scale);
  };
  const ScreenRect bounds{variant_dict_get_i32(info, "x").value_or(0),
                          variant_dict_get_i32(info, "y").value_or(0), size("width", *width),
                          size("height", *height)};
  if (bounds.width < 2 || bounds.height < 2)
    return desktop_failure(
        DesktopError::Kind::display,
        fmt::format("KWin returned an invalid active window: pid={} bounds={}", *pid, debug_form(bounds)));

  WindowCapture capture;
  capture.image = RgbaImage{*width, *height, std::move(*packed)};
  capture.image_bounds = bounds;
  capture.bounds = bounds;
  capture.title = variant_dict_get_str(info, "caption").value_or("");
  capture.window_id = *window_id;
  capture.pid = *pid;
  capture.client_area = false;
  capture.backend = "kwin-wayland";
  return capture;
}

}  // namespace vandrelle::desktop::capture
