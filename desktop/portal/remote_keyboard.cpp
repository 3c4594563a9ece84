#include "desktop/portal/remote_keyboard.hpp"

#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>

#include "desktop/portal/portal_request.hpp"

namespace vandrelle::desktop::portal {

namespace {

constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr std::int32_t kPressed = 1, kReleased = 0;

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown D-Bus error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// One NotifyKeyboardKeysym call; the client's error text on failure.
std::expected<void, std::string> notify(GDBusConnection* connection, const std::string& session,
                                        std::int32_t key, std::int32_t state, int timeout_ms = -1) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, std::string(kPortalBusName).c_str(), std::string(kPortalObjectPath).c_str(), kRemoteDesktop,
      "NotifyKeyboardKeysym",
      g_variant_new("(o@a{sv}iu)", session.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                    key, static_cast<guint32>(state)),
      G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (reply == nullptr) return std::unexpected(take_error(error));
  g_variant_unref(reply);
  return {};
}

void release_pressed_keys(std::string session, SharedConnection connection, std::vector<std::int32_t> keys) {
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    (void)notify(connection.get(), session, *it, kReleased, 500);
}

// Keys pressed and not yet released; whatever is left when it goes away is released in the
// background.
class PressedKeyGuard {
 public:
  PressedKeyGuard(std::string session, SharedConnection connection)
      : session_(std::move(session)), connection_(std::move(connection)) {}
  PressedKeyGuard(const PressedKeyGuard&) = delete;
  PressedKeyGuard& operator=(const PressedKeyGuard&) = delete;
  ~PressedKeyGuard() {
    if (pressed_.empty()) return;
    try {
      std::thread(release_pressed_keys, session_, connection_, std::move(pressed_)).detach();
    } catch (const std::system_error&) {
      // No thread: release here, bounded per key all the same.
      release_pressed_keys(session_, connection_, pressed_);
    }
  }
  std::expected<void, std::string> press(std::int32_t key) {
    pressed_.push_back(key);
    return notify(connection_.get(), session_, key, kPressed);
  }
  std::expected<void, std::string> release_last() {
    auto released = notify(connection_.get(), session_, pressed_.back(), kReleased);
    if (released) pressed_.pop_back();
    return released;
  }
  bool empty() const { return pressed_.empty(); }

 private:
  std::string session_;
  SharedConnection connection_;
  std::vector<std::int32_t> pressed_;
};

SharedConnection open_connection(std::string* error_text) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    *error_text = take_error(error);
    return nullptr;
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) {
    *error_text = take_error(error);
    return nullptr;
  }
  return SharedConnection(connection, [](GDBusConnection* c) {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  });
}

Variant vardict(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries) g_variant_builder_add(&b, "{sv}", key, value);
  return Variant(g_variant_builder_end(&b));
}

KeyboardError portal_failed(PortalError error) { return {KeyboardError::Kind::portal, {}, std::move(error)}; }

}  // namespace

std::int32_t keysym_of(char32_t c) {
  // Tab and line feed are keys of their own; their character codes are no key symbols.
  if (c == U'\t') return kKeysymTab;
  if (c == U'\n') return kKeysymReturn;
  if (c < 0x80) return static_cast<std::int32_t>(c);
  return static_cast<std::int32_t>(0x01000000u + static_cast<std::uint32_t>(c));
}

std::string KeyboardError::message() const {
  switch (kind) {
    case Kind::bus:
      return detail;
    case Kind::portal:
      return portal ? portal->message() : detail;
    case Kind::not_granted:
      return "The desktop did not grant keyboard access for file dialog navigation.";
    case Kind::press:
      return fmt::format("Keyboard permission is unavailable: {}", detail);
    case Kind::release:
      return fmt::format("Could not release the navigation key: {}", detail);
    case Kind::type:
      return fmt::format("Keyboard type error: {}", detail);
    case Kind::type_release:
      return fmt::format("Keyboard release error: {}", detail);
  }
  return detail;
}

bool KeyboardError::portal_missing() const {
  // Every request of the session goes to the portal's name, so a name without an owner, or one no
  // service provides, is the portal missing.
  return kind == Kind::portal && portal &&
         (portal->bus_error == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
          portal->bus_error == "org.freedesktop.DBus.Error.ServiceUnknown");
}

std::expected<RemoteDesktopSession, KeyboardError> remote_desktop_keyboard(
    std::chrono::steady_clock::time_point deadline) {
  std::string error_text;
  SharedConnection connection = open_connection(&error_text);
  if (!connection) return std::unexpected(KeyboardError{KeyboardError::Kind::bus, error_text, std::nullopt});
  auto created = portal_request(connection.get(),
                                PortalCall{kRemoteDesktop, "CreateSession", {}, 0, Variant()}, deadline);
  if (!created) return std::unexpected(portal_failed(created.error()));
  auto handle = session_handle_from_results(*created);
  if (!handle) return std::unexpected(portal_failed(handle.error()));
  const Variant session_path(g_variant_new_object_path(handle->c_str()));
  auto selected = portal_request(
      connection.get(),
      PortalCall{kRemoteDesktop,
                 "SelectDevices",
                 {session_path},
                 1,
                 vardict({{"types", g_variant_new_uint32(1)}, {"persist_mode", g_variant_new_uint32(1)}})},
      deadline);
  if (!selected) return std::unexpected(portal_failed(selected.error()));
  auto started = portal_request(
      connection.get(),
      PortalCall{kRemoteDesktop, "Start", {session_path, Variant(g_variant_new_string(""))}, 2, Variant()},
      deadline);
  if (!started) return std::unexpected(portal_failed(started.error()));
  guint32 devices = 0;
  if (!g_variant_lookup(started->get(), "devices", "u", &devices) || (devices & 1u) == 0)
    return std::unexpected(KeyboardError{KeyboardError::Kind::not_granted, {}, std::nullopt});
  return RemoteDesktopSession{*handle, connection};
}

std::expected<void, KeyboardError> press_navigation_key(const RemoteDesktopSession& session,
                                                        const std::vector<std::int32_t>& keys) {
  PressedKeyGuard guard(session.session_handle, session.connection);
  std::optional<KeyboardError> failure;
  for (const std::int32_t key : keys) {
    if (auto pressed = guard.press(key); !pressed) {
      failure = KeyboardError{KeyboardError::Kind::press, pressed.error(), std::nullopt};
      break;
    }
  }
  while (!guard.empty()) {
    if (auto released = guard.release_last(); !released) {
      failure = KeyboardError{KeyboardError::Kind::release, released.error(), std::nullopt};
      break;
    }
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

std::expected<void, KeyboardError> send_portal_keysyms(const RemoteDesktopSession& session,
                                                       std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gunichar* chars = g_utf8_to_ucs4_fast(valid, -1, nullptr);
  g_free(valid);
  std::expected<void, KeyboardError> result;
  for (gunichar* c = chars; *c != 0; ++c) {
    // The same guard as chords: a key whose release fails is released again in the background.
    PressedKeyGuard guard(session.session_handle, session.connection);
    const std::int32_t key = keysym_of(*c);
    if (auto pressed = guard.press(key); !pressed) {
      result = std::unexpected(KeyboardError{KeyboardError::Kind::type, pressed.error(), std::nullopt});
      break;
    }
    if (auto released = guard.release_last(); !released) {
      result =
          std::unexpected(KeyboardError{KeyboardError::Kind::type_release, released.error(), std::nullopt});
      break;
    }
  }
  g_free(chars);
  return result;
}

RemoteDesktopSlot& remote_desktop_session_slot() {
  static RemoteDesktopSlot slot;
  return slot;
}

}  // namespace vandrelle::desktop::portal
