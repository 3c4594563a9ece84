// Stand-ins for the desktop's services on the test's session bus: a service of our own on a thread
// of its own, and the remote-desktop portal that grants the keyboard and injects every key it is
// sent with XTest (xdotool), as a compositor would, so that keys really reach the window in front.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>

namespace vandrelle::desktop::testing {

inline constexpr const char* kRemoteXml =
    "<node><interface name='org.freedesktop.portal.RemoteDesktop'>"
    "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='SelectDevices'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='NotifyKeyboardKeysym'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='in'/></method>"
    "</interface></node>";

// A service of the desktop on the test bus, on a thread of its own: it owns `name` and answers
// the calls to the objects it serves through `handler`.
class BusStandIn {
 public:
  using Handler = std::function<void(const std::string& sender, const std::string& path,
                                     const std::string& method, GVariant* params, GDBusMethodInvocation*)>;
  BusStandIn(const char* name, std::vector<std::pair<std::string, std::string>> objects, Handler handler)
      : handler_(std::move(handler)) {
    std::promise<void> ready;
    thread_ = std::thread([&, name] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      bus_ = g_dbus_connection_new_for_address_sync(
          g_getenv("DBUS_SESSION_BUS_ADDRESS"),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      for (const auto& [path, xml] : objects) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
        g_dbus_connection_register_object(bus_, path.c_str(), info->interfaces[0], &vtable, this, nullptr,
                                          nullptr);
        g_dbus_node_info_unref(info);
      }
      GVariant* owned = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
      ready.set_value();
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    ready.get_future().wait();
  }
  ~BusStandIn() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), FALSE; },
        loop_);
    thread_.join();
  }
  BusStandIn(const BusStandIn&) = delete;
  BusStandIn& operator=(const BusStandIn&) = delete;
  GDBusConnection* bus() const { return bus_; }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    static_cast<BusStandIn*>(data)->handler_(sender, path, method, params, inv);
  }
  Handler handler_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
};

// Raises the window of that caption as a window manager would (xdotool, an argument vector).
inline bool activate_window(const std::string& caption) {
  const std::string pattern = "^" + caption + "$";
  const gchar* argv[] = {"xdotool",       "search",         "--onlyvisible", "--name",
                         pattern.c_str(), "windowactivate", nullptr};
  return g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr) != FALSE;
}

// The desktop's remote-desktop portal: grants the keyboard, records every key and injects it with
// XTest before answering, as a compositor would.
class RemoteDesktopPortal {
 public:
  RemoteDesktopPortal()
      : bus_("org.freedesktop.portal.Desktop", {{"/org/freedesktop/portal/desktop", kRemoteXml}},
             [this](const std::string& sender, const std::string&, const std::string& method,
                    GVariant* params, GDBusMethodInvocation* inv) { answer(sender, method, params, inv); }) {}
  // Key symbols pressed so far (releases left out), and the sessions made.
  std::vector<std::int32_t> pressed() {
    std::lock_guard lock(mu_);
    return pressed_;
  }
  int sessions() {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    pressed_.clear();
  }

 private:
  void answer(const std::string& sender, const std::string& method, GVariant* params,
              GDBusMethodInvocation* inv) {
    if (method == "NotifyKeyboardKeysym") {
      std::int32_t key = 0;
      std::uint32_t state = 0;
      g_variant_get(params, "(&o@a{sv}iu)", nullptr, nullptr, &key, &state);
      {
        std::lock_guard lock(mu_);
        if (state == 1) pressed_.push_back(key);
      }
      char symbol[16];
      std::snprintf(symbol, sizeof symbol, "0x%x", static_cast<unsigned>(key));
      (void)std::system((std::string("xdotool ") + (state == 1 ? "keydown " : "keyup ") + symbol).c_str());
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    const std::size_t at = method == "CreateSession" ? 0 : method == "SelectDevices" ? 1 : 2;
    GVariant* options = g_variant_get_child_value(params, at);
    const char* token = "";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string part = sender.substr(1);
    for (char& c : part)
      if (c == '.') c = '_';
    const std::string path = "/org/freedesktop/portal/desktop/request/" + part + "/" + token;
    g_variant_unref(options);
    if (method == "CreateSession") {
      std::lock_guard lock(mu_);
      ++sessions_;
    }
    GVariant* results =
        method == "CreateSession"
            ? g_variant_new_parsed(
                  "(uint32 0, {'session_handle': <'/org/freedesktop/portal/desktop/session/rd'>})")
        : method == "Start" ? g_variant_new_parsed("(uint32 0, {'devices': <uint32 1>})")
                            : g_variant_new_parsed("(uint32 0, @a{sv} {})");
    g_dbus_connection_emit_signal(bus_.bus(), sender.c_str(), path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", results, nullptr);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
  }

  std::mutex mu_;
  std::vector<std::int32_t> pressed_;
  int sessions_ = 0;
  BusStandIn bus_;  // last: its thread calls into the members above
};

}  // namespace vandrelle::desktop::testing
