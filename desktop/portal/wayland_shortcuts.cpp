#include "desktop/portal/wayland_shortcuts.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include "base/text_case.hpp"
#include "desktop/portal/portal_request.hpp"

namespace vandrelle::desktop::portal {

namespace {

constexpr const char* kBridgeName = "org.vandrelle.WindowBridge";
constexpr const char* kBridgePath = "/org/vandrelle/WindowBridge";
constexpr const char* kBridgeInterface = "org.vandrelle.WindowBridge";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown D-Bus error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find('+', start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

GDBusConnection* open_private_session_bus(std::string* error_text) {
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
  if (connection == nullptr) *error_text = take_error(error);
  return connection;
}

// A listening loop on this thread: signals of one owner, until the owner leaves the bus or a
// handler ends the loop with an error text.
struct Listener {
  GMainContext* context = g_main_context_new();
  std::optional<std::string> ended;
  Listener() { g_main_context_push_thread_default(context); }
  ~Listener() {
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  std::string run() {
    while (!ended) g_main_context_iteration(context, TRUE);
    return *ended;
  }
};

struct OwnerWatch {
  Listener* listener;
  std::string owner;
  std::string when_gone;
};

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
  auto* watch = static_cast<OwnerWatch*>(data);
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (watch->owner == old_owner && !watch->listener->ended) watch->listener->ended = watch->when_gone;
}

guint watch_owner(GDBusConnection* connection, const char* name, OwnerWatch* watch) {
  return g_dbus_connection_signal_subscribe(connection, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                            "NameOwnerChanged", "/org/freedesktop/DBus", name,
                                            G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, watch, nullptr);
}

struct PortalActivation {
  Listener* listener;
  std::string session;
  const WaylandShortcutHooks* hooks;
};

void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant* parameters, gpointer data) {
  auto* state = static_cast<PortalActivation*>(data);
  if (state->listener->ended) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
    state->listener->ended = fmt::format("Activated signal had type '{}', expected '(osta{{sv}})'",
                                         g_variant_get_type_string(parameters));
    return;
  }
  const gchar *session = nullptr, *id = nullptr;
  guint64 timestamp = 0;
  GVariant* options = nullptr;
  g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
  if (state->session == session) {
    GVariant* token = g_variant_lookup_value(options, "activation_token", G_VARIANT_TYPE_STRING);
    if (token != nullptr) {
      const gchar* text = g_variant_get_string(token, nullptr);
      if (text[0] != '\0' && state->hooks->activation_token) state->hooks->activation_token(text);
      g_variant_unref(token);
    }
    state->hooks->activated(id);
  }
  g_variant_unref(options);
}

struct BridgeActivation {
  Listener* listener;
  const WaylandShortcutHooks* hooks;
};

void on_bridge_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
  auto* state = static_cast<BridgeActivation*>(data);
  if (state->listener->ended) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
    state->listener->ended = fmt::format("ShortcutActivated signal had type '{}', expected '(s)'",
                                         g_variant_get_type_string(parameters));
    return;
  }
  const gchar* id = nullptr;
  g_variant_get(parameters, "(&s)", &id);
  state->hooks->activated(id);
}

GVariant* portal_shortcut_list(const std::vector<ShortcutPair>& pairs) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const ShortcutPair& pair : pairs) {
    GVariantBuilder fields;
    g_variant_builder_init(&fields, G_VARIANT_TYPE_VARDICT);
    const std::string description = fmt::format("Vandrelle: {}", pair.hot_key);
    const std::string trigger = portal_trigger(pair.hot_key);
    g_variant_builder_add(&fields, "{sv}", "description", g_variant_new_string(description.c_str()));
    g_variant_builder_add(&fields, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
    g_variant_builder_add(&list, "(sa{sv})", pair.id.c_str(), &fields);
  }
  return g_variant_builder_end(&list);
}

std::string bind_bridge_shortcuts(const std::vector<ShortcutPair>& pairs, const WaylandShortcutHooks& hooks,
                                  const std::string& portal_error) {
  std::string error_text;
  GDBusConnection* connection = open_private_session_bus(&error_text);
  if (connection == nullptr) return error_text;
  Listener listener;
  // The shell extension is whoever owns the bridge's name now; only it is called and heard.
  auto owner = name_owner(connection, kBridgeName);
  if (!owner) {
    g_object_unref(connection);
    return fmt::format("{}; GNOME shortcut bridge unavailable: {}", portal_error, owner.error().message());
  }
  OwnerWatch watch{&listener, *owner, "The GNOME shortcut bridge disconnected."};
  const guint owner_sub = watch_owner(connection, kBridgeName, &watch);
  BridgeActivation activation{&listener, &hooks};
  const guint sub = g_dbus_connection_signal_subscribe(
      connection, owner->c_str(), kBridgeInterface, "ShortcutActivated", kBridgePath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_bridge_activated, &activation, nullptr);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(ss)"));
  for (const ShortcutPair& pair : pairs) {
    const std::string accelerator = bridge_accelerator(pair.hot_key);
    g_variant_builder_add(&list, "(ss)", pair.id.c_str(), accelerator.c_str());
  }
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, owner->c_str(), kBridgePath, kBridgeInterface, "BindShortcuts",
                                  g_variant_new("(@a(ss))", g_variant_builder_end(&list)),
                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &error);
  std::string result;
  if (reply == nullptr) {
    result = fmt::format("{}; GNOME shortcut bridge unavailable: {}", portal_error, take_error(error));
  } else {
    std::vector<std::string> bound;
    GVariantIter* iter = nullptr;
    const gchar* id = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &id)) bound.emplace_back(id);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    hooks.bound(std::move(bound));
    result = listener.run();
  }
  g_dbus_connection_signal_unsubscribe(connection, sub);
  g_dbus_connection_signal_unsubscribe(connection, owner_sub);
  g_object_unref(connection);
  return result;
}

}  // namespace

std::string normalize_shortcut_token(std::string_view piece) {
  const std::string lower = base::ascii_lower(piece);
  if (lower == "alt" || lower == "option") return "ALT";
  if (lower == "ctrl" || lower == "control" || lower == "cmdorctrl") return "CTRL";
  if (lower == "shift") return "SHIFT";
  if (lower == "super" || lower == "meta" || lower == "win" || lower == "cmd" || lower == "command")
    return "LOGO";
  if (lower == "`" || lower == "backquote") return "grave";
  if (piece.starts_with("Key")) return std::string(piece.substr(3));
  return std::string(piece);
}

std::string portal_trigger(std::string_view hot_key) {
  std::string out;
  bool first = true;
  for (std::string_view piece : split_plus(hot_key)) {
    if (!first) out += '+';
    first = false;
    out += normalize_shortcut_token(piece);
  }
  return out;
}

std::string bridge_accelerator(std::string_view hot_key) {
  const std::string trigger = portal_trigger(hot_key);
  const auto pieces = split_plus(trigger);
  std::string modifiers;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i] == "ALT")
      modifiers += "<Alt>";
    else if (pieces[i] == "CTRL")
      modifiers += "<Control>";
    else if (pieces[i] == "LOGO")
      modifiers += "<Super>";
    else if (pieces[i] == "SHIFT")
      modifiers += "<Shift>";
  }
  std::string key(pieces.back());
  if (key.size() == 1) key[0] = base::ascii_lower(key[0]);
  return modifiers + key;
}

namespace {

// How the portal's route ended: the text, and whether the user or the desktop refused (then the
// GNOME bridge is not tried).
struct PortalEnd {
  std::string text;
  bool denied = false;
};

PortalEnd portal_end(const PortalError& error) { return {error.message(), error.denied()}; }

PortalEnd portal_shortcuts(const std::vector<ShortcutPair>& pairs, const WaylandShortcutHooks& hooks) {
  std::string error_text;
  GDBusConnection* connection = open_private_session_bus(&error_text);
  if (connection == nullptr) return {error_text};
  GError* error = nullptr;
  GVariant* registered = g_dbus_connection_call_sync(
      connection, std::string(kPortalBusName).c_str(), std::string(kPortalObjectPath).c_str(),
      "org.freedesktop.host.portal.Registry", "Register",
      g_variant_new("(s@a{sv})", std::string(kPortalAppId).c_str(),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &error);
  if (registered != nullptr) {
    g_variant_unref(registered);
  } else {
    gchar* remote = g_dbus_error_get_remote_error(error);
    const std::string name = remote != nullptr ? remote : "";
    g_free(remote);
    // A portal without the host registry serves all the same.
    if (name != "org.freedesktop.DBus.Error.UnknownMethod" &&
        name != "org.freedesktop.DBus.Error.UnknownInterface") {
      g_object_unref(connection);
      return {fmt::format("Register Vandrelle portal application identity: {}", take_error(error)),
              name == "org.freedesktop.portal.Error.NotAllowed"};
    }
    g_error_free(error);
  }
  const auto deadline = std::chrono::steady_clock::now() + kShortcutAuthorizationLimit;
  auto created = portal_request(connection,
                                PortalCall{kShortcutsInterface, "CreateSession", {}, 0, Variant()}, deadline);
  if (!created) {
    g_object_unref(connection);
    return portal_end(created.error());
  }
  auto session = session_handle_from_results(*created);
  if (!session) {
    g_object_unref(connection);
    return portal_end(session.error());
  }
  auto owner = name_owner(connection, kPortalBusName);
  if (!owner) {
    g_object_unref(connection);
    return portal_end(owner.error());
  }
  Listener listener;
  OwnerWatch watch{&listener, *owner, "The desktop global-shortcut session ended."};
  const guint owner_sub = watch_owner(connection, std::string(kPortalBusName).c_str(), &watch);
  PortalActivation activation{&listener, *session, &hooks};
  // Subscribed before binding, so no activation after the bind is missed.
  const guint sub = g_dbus_connection_signal_subscribe(
      connection, owner->c_str(), kShortcutsInterface, "Activated", std::string(kPortalObjectPath).c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_activated, &activation, nullptr);
  // The listener's context collects the signals; the bind request waits in a context of its own.
  g_main_context_pop_thread_default(listener.context);
  PortalCall bind{kShortcutsInterface,
                  "BindShortcuts",
                  {Variant(g_variant_new_object_path(session->c_str())), Variant(portal_shortcut_list(pairs)),
                   Variant(g_variant_new_string(""))},
                  3,
                  Variant()};
  auto bound = portal_request(connection, bind, deadline);
  g_main_context_push_thread_default(listener.context);
  PortalEnd result;
  if (!bound) {
    result = portal_end(bound.error());
  } else {
    std::vector<std::string> ids;
    GVariant* shortcuts = g_variant_lookup_value(bound->get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (shortcuts != nullptr) {
      GVariantIter iter;
      const gchar* id = nullptr;
      GVariant* fields = nullptr;
      g_variant_iter_init(&iter, shortcuts);
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &fields)) {
        const gchar* description = nullptr;
        if (g_variant_lookup(fields, "trigger_description", "&s", &description) && description[0] != '\0')
          ids.emplace_back(id);
        g_variant_unref(fields);
      }
      g_variant_unref(shortcuts);
    }
    hooks.bound(std::move(ids));
    result.text = listener.run();
  }
  g_dbus_connection_signal_unsubscribe(connection, sub);
  g_dbus_connection_signal_unsubscribe(connection, owner_sub);
  g_object_unref(connection);
  return result;
}

}  // namespace

std::string run_portal_shortcuts(const std::vector<ShortcutPair>& pairs, const WaylandShortcutHooks& hooks) {
  return portal_shortcuts(pairs, hooks).text;
}

std::string run_wayland_shortcuts(const std::vector<ShortcutPair>& pairs, const WaylandShortcutHooks& hooks) {
  const PortalEnd portal = portal_shortcuts(pairs, hooks);
  if (portal.denied) return portal.text;
  return bind_bridge_shortcuts(pairs, hooks, portal.text);
}

std::string wayland_failure_message(std::string_view final_error) {
  return fmt::format("Wayland global shortcuts unavailable: {}; X11 fallback disabled.", final_error);
}

}  // namespace vandrelle::desktop::portal
