/*
 * Asks the desktop's screenshot portal for one picture of the active window and turns the answer
 * into a ScreenshotCapture. Control runs through a chain of gates: connect to the session bus,
 * check the portal's version, check its targets, send the request, turn the returned URI into a
 * path, decode and fit. The first failing gate ends the capture with a DesktopError naming that
 * step. Pixel conversion, the PNG origin and the fitting come from the screenshot program route,
 * so both routes yield the same kind of result. Local guard objects close the connection and
 * delete the image on the ways out.
 */
#include "desktop/window_inspection/capture/portal_capture.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <gio/gio.h>

#include "desktop/core/desktop_error.hpp"
#include "desktop/portal/portal_request.hpp"
#include "desktop/portal/screenshot_image.hpp"
#include "desktop/window_inspection/capture/capture_replies.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop::capture {

namespace {

using namespace std::chrono_literals;

// One bit with two uses: the mask tested against AvailableTargets and the value sent as the
// request's "target". With targets 15, 15 & 8 is 8 and the capture goes on; with 7 the result is 0
// and it stops.
constexpr std::uint32_t kActiveWindowTarget = 8;
// Bounds each property read by itself, in milliseconds; the wait for the screenshot has its own
// limit, taken from the budget.
constexpr int kPropertyTimeoutMs = 3000;

// Takes ownership of the error: the text is copied out before g_error_free releases it, so callers
// must not touch the pointer again. A null error gives the fallback text.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

// Calls the standard Properties.Get, whose reply is a tuple holding one variant, and unwraps it. A
// D-Bus failure and a value of another type both come back as display errors, which the caller
// prefixes with the property it wanted.
std::expected<std::uint32_t, DesktopError> read_u32_property(GDBusConnection* connection, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.portal.Screenshot", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kPropertyTimeoutMs, nullptr, &error);
  if (!reply) return desktop_failure(DesktopError::Kind::display, take_error(error));
  GVariant* value = nullptr;
  // "(v)" hands out a new reference to the inner value, so the reply can be released here while
  // the value lives on until its own unref.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  // Starts out as the type mismatch and is overwritten when the type fits. The text has to be
  // built before the value is released, because the type string belongs to it.
  std::expected<std::uint32_t, DesktopError> out =
      desktop_failure(DesktopError::Kind::display,
                      fmt::format("expected type 'u', found '{}'", g_variant_get_type_string(value)));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(value);
  g_variant_unref(value);
  return out;
}

// The request helper's failures in this capture's own words.
std::string portal_failure(const portal::PortalError& error) {
  using Kind = portal::PortalError::Kind;
  // Only a refusal carries a number along. A wrong response type adds the helper's full message,
  // and kinds without a case here fall to the default, which adds its reason.
  switch (error.kind) {
    case Kind::refused:
      return fmt::format("Screenshot portal rejected the request with code {}.", error.code);
    case Kind::timed_out:
      return "Screenshot portal response timed out.";
    case Kind::unexpected_request:
      return "Screenshot portal returned an unexpected request path.";
    case Kind::no_bus_name:
      return "Screenshot portal connection has no unique bus name.";
    case Kind::response_type:
      return "Invalid screenshot portal response: " + error.message();
    default:
      return "Active-window portal request failed: " + error.reason();
  }
}

// Deletes the portal's file once it has been read, wherever the portal put it: it was written for
// this one request and nobody else reads it.
struct RemoveAfterRead {
  std::filesystem::path path;
  ~RemoveAfterRead() {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor; a file that is already gone is no problem either.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }
};

}  // namespace

std::expected<ScreenshotCapture, DesktopError> capture_via_screenshot_portal(
    const ScreenRect& window, std::chrono::nanoseconds budget) {
  // Shared by the two calls below. When the address lookup fails, the connect is skipped, so at
  // most one of them sets it and take_error frees exactly that one.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* connection = nullptr;
  if (address) {
    // A connection of its own rather than GLib's shared one, so closing it at the end disturbs no
    // other user of the bus. The message-bus flag makes GLib register with the bus and obtain a
    // unique name.
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (!connection)
    return desktop_failure(DesktopError::Kind::display,
                           "Could not connect to the screenshot portal: " + take_error(error));
  // Built only after the null check, so the destructor can use the pointer unconditionally.
  // Declared before the request's results, it is destroyed after them.
  struct Close {
    GDBusConnection* c;
    ~Close() {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
  } close{connection};

  const auto version = read_u32_property(connection, "version");
  if (!version)
    return desktop_failure(DesktopError::Kind::display,
                           "Could not read screenshot portal version: " + version.error().message);
  // Checked before AvailableTargets is read, so an older portal is reported by its version number
  // and not as a failed property read.
  if (*version < 3)
    return desktop_failure(DesktopError::Kind::display,
                           fmt::format("Screenshot portal version {} has no active-window target", *version));
  const auto targets = read_u32_property(connection, "AvailableTargets");
  if (!targets)
    return desktop_failure(DesktopError::Kind::display,
                           "Could not read screenshot portal targets: " + targets.error().message);
  if ((*targets & kActiveWindowTarget) == 0)
    return desktop_failure(DesktopError::Kind::display,
                           std::string("Screenshot portal does not support the active-window target."));

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "target", g_variant_new_uint32(kActiveWindowTarget));
  portal::PortalCall call;
  call.interface = "org.freedesktop.portal.Screenshot";
  call.method = "Screenshot";
  call.arguments.emplace_back(g_variant_new_string(""));
  // The options dictionary is kept apart from the plain arguments; index 1 puts it after the
  // single one added above.
  call.options_index = 1;
  call.options = portal::Variant(g_variant_builder_end(&options));
  // A budget already spent, and so negative, becomes 0, and a long one is cut: 45 s waits 10 s, 4
  // s waits 4 s. The deadline uses the steady clock, so changes to the wall clock do not move it.
  const auto wait = std::clamp<std::chrono::nanoseconds>(budget, 0ns, 10s);
  const auto results = portal::portal_request(connection, call, std::chrono::steady_clock::now() + wait);
  if (!results) return desktop_failure(DesktopError::Kind::display, portal_failure(results.error()));

  const auto uri = variant_dict_get_str(results->get(), "uri");
  if (!uri)
    return desktop_failure(DesktopError::Kind::file_system,
                           std::string("Screenshot portal response omitted the image URI."));
  const auto path = screenshot_uri_to_path(*uri);
  if (!path) return std::unexpected(path.error());
  // Armed as soon as the path is known, so an image that fails to decode is deleted as well. The
  // destructor runs after the return value is built, when the file has been read.
  RemoveAfterRead remove{*path};
  std::optional<std::pair<std::int32_t, std::int32_t>> origin;
  // Read from the file itself, since the text chunks are not among the decoded pixels. Outside
  // Wayland the origin stays empty and the fitting takes the image as the window unchanged.
  if (is_wayland_environment()) origin = read_png_logical_origin(*path);
  auto decoded = portal::decode_screenshot_portal_image(portal::load_screenshot_image(*path));
  if (!decoded) return desktop_failure(DesktopError::Kind::display, decoded.error().message);
  return fit_screenshot_to_window(to_rgba(*decoded), window, origin);
}

}  // namespace vandrelle::desktop::capture
