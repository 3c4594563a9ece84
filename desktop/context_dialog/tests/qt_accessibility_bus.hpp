// The accessibility bus as Qt 5 programs find it under a test's own session: started, and its
// address published on the X root window. Needs gio; the tests that start Qt programs link it.
#pragma once

#include <expected>
#include <string>

#include <gio/gio.h>

#include "desktop/context_dialog/tests/gtk_file_dialog_driver.hpp"

namespace vandrelle::desktop::testing {

// The accessibility bus started and its address on the root window, as a desktop session's bus
// launcher leaves it. Qt 5 finds an already running bus only there: through the session bus it
// connects only when the bus appears after the program started.
inline void publish_accessibility_bus() {
  (void)on_accessibility_bus<bool>(
      [](atspi::Loop&, atspi::Connection&) { return std::expected<bool, std::string>(true); });
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session) return;
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(session);
  if (!reply) return;
  const char* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  const gchar* argv[] = {"xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", address, nullptr};
  (void)g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(reply);
}

}  // namespace vandrelle::desktop::testing
