#include "desktop/portal/portal_request.hpp"

#include <atomic>
#include <optional>

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

namespace vandrelle::desktop::portal {

namespace {

std::atomic<std::uint64_t> g_request_counter{1};

// A failed bus call as an error (the GError freed): its text, and the D-Bus error name when the
// other side sent one.
PortalError bus_call_error(GError* error, std::string method) {
  PortalError out =
      PortalError::of(PortalError::Kind::bus_call, std::move(method),
                      error != nullptr && error->message != nullptr ? error->message : "unknown D-Bus error");
  if (error != nullptr) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    if (remote != nullptr) out.bus_error = remote;
    g_free(remote);
    g_error_free(error);
  }
  return out;
}

// The state the Response subscription fills; lives on the requesting thread's stack.
struct ResponseWait {
  GMainContext* context = nullptr;
  std::optional<Variant> body;  // the signal's parameters
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer user_data) {
  auto* wait = static_cast<ResponseWait*>(user_data);
  if (!wait->body) wait->body = Variant(g_variant_ref(parameters));
}

gboolean on_deadline(gpointer user_data) {
  *static_cast<bool*>(user_data) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

// A floating reference is sunk; a full one is the caller's, handed over as it is.
Variant::Variant(GVariant* v) : v_(v != nullptr && g_variant_is_floating(v) ? g_variant_ref_sink(v) : v) {}
Variant::Variant(const Variant& o) : v_(o.v_ != nullptr ? g_variant_ref(o.v_) : nullptr) {}
Variant& Variant::operator=(Variant o) noexcept {
  std::swap(v_, o.v_);
  return *this;
}
Variant::~Variant() {
  if (v_ != nullptr) g_variant_unref(v_);
}

std::string handle_token(long pid, std::uint64_t counter) {
  return fmt::format("vandrelle_{}_{}", pid, counter);
}

std::string sender_part(std::string_view unique_name) {
  while (!unique_name.empty() && unique_name.front() == ':') unique_name.remove_prefix(1);
  std::string out(unique_name);
  for (char& c : out)
    if (c == '.') c = '_';
  return out;
}

std::string request_path(std::string_view unique_name, std::string_view token) {
  return fmt::format("{}/request/{}/{}", kPortalObjectPath, sender_part(unique_name), token);
}

std::uint64_t next_request_counter() { return g_request_counter.fetch_add(1); }

Variant complete_options(const Variant& options, std::string_view method, std::string_view token) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  if (options && g_variant_is_of_type(options.get(), G_VARIANT_TYPE_VARDICT)) {
    GVariantIter iter;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&iter, options.get());
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      const std::string_view k(key);
      if (k != "handle_token" && k != "session_handle_token")
        g_variant_builder_add(&builder, "{sv}", key, value);
      g_variant_unref(value);
    }
  }
  const std::string token_text(token);
  g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token_text.c_str()));
  if (method == "CreateSession") {
    const std::string session = fmt::format("{}_session", token);
    g_variant_builder_add(&builder, "{sv}", "session_handle_token", g_variant_new_string(session.c_str()));
  }
  return Variant(g_variant_builder_end(&builder));
}

std::expected<std::string, PortalError> name_owner(GDBusConnection* connection, std::string_view name) {
  GError* error = nullptr;
  const std::string n(name);
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", n.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  if (reply == nullptr) return std::unexpected(bus_call_error(error, ""));
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner;
  g_variant_unref(reply);
  return out;
}

std::expected<Variant, PortalError> portal_request(GDBusConnection* connection, const PortalCall& call,
                                                   std::chrono::steady_clock::time_point deadline) {
  const std::string token = handle_token(static_cast<long>(getpid()), next_request_counter());
  const gchar* unique = connection != nullptr ? g_dbus_connection_get_unique_name(connection) : nullptr;
  if (unique == nullptr) return std::unexpected(PortalError::of(PortalError::Kind::no_bus_name));
  const std::string path = request_path(unique, token);
  const std::string method(call.method);
  const std::string interface(call.interface);

  // The Response may only come from the portal's current owner: a signal of the same shape sent by
  // any other client of the bus is not an answer.
  auto owner = name_owner(connection, kPortalBusName);
  if (!owner) return std::unexpected(owner.error());

  // Subscribed before the call, so an answer that comes at once is not lost. Signals are delivered
  // in the thread-default context that is current at subscription time: ours.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  ResponseWait wait{context, std::nullopt};
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection, owner->c_str(), std::string(kRequestInterface).c_str(), "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);
  // Ends the request on every path: the subscription goes, pending callbacks are drained, the
  // context is released.
  auto finish = [&]() {
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  };

  const Variant options = complete_options(call.options, call.method, token);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
  for (std::size_t i = 0; i <= call.arguments.size(); ++i) {
    if (i == call.options_index) g_variant_builder_add_value(&args, options.get());
    if (i < call.arguments.size()) g_variant_builder_add_value(&args, call.arguments[i].get());
  }
  if (call.options_index > call.arguments.size()) g_variant_builder_add_value(&args, options.get());

  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, std::string(kPortalBusName).c_str(),
                                                std::string(kPortalObjectPath).c_str(), interface.c_str(),
                                                method.c_str(), g_variant_builder_end(&args), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    finish();
    return std::unexpected(bus_call_error(error, method));
  }
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(o)"))) {
    const std::string type = g_variant_get_type_string(reply);
    g_variant_unref(reply);
    finish();
    return std::unexpected(PortalError::of(PortalError::Kind::reply_type, method, type));
  }
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  const bool same_path = path == handle;
  g_variant_unref(reply);
  if (!same_path) {
    finish();
    return std::unexpected(PortalError::of(PortalError::Kind::unexpected_request, method));
  }

  // An answer already queued wins over a deadline that has also passed.
  while (!wait.body && g_main_context_iteration(context, FALSE)) {
  }
  if (!wait.body) {
    bool expired = false;
    const auto now = std::chrono::steady_clock::now();
    const auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                     : std::chrono::milliseconds(0);
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::min<long long>(left.count(), 0x7fffffff)));
    g_source_set_callback(timer, on_deadline, &expired, nullptr);
    g_source_attach(timer, context);
    while (!wait.body && !expired) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  if (!wait.body) {
    GVariant* closed = g_dbus_connection_call_sync(
        connection, std::string(kPortalBusName).c_str(), path.c_str(), std::string(kRequestInterface).c_str(),
        "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 300, nullptr, nullptr);
    if (closed != nullptr) g_variant_unref(closed);
    finish();
    return std::unexpected(PortalError::of(PortalError::Kind::timed_out, method));
  }
  finish();
  GVariant* body = wait.body->get();
  if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})")))
    return std::unexpected(
        PortalError::of(PortalError::Kind::response_type, method, g_variant_get_type_string(body)));
  guint32 code = 0;
  GVariant* results = nullptr;
  g_variant_get(body, "(u@a{sv})", &code, &results);
  Variant out(results);
  if (code != 0) return std::unexpected(PortalError::of(PortalError::Kind::refused, method, "", code));
  return out;
}

std::expected<std::string, PortalError> session_handle_from_results(const Variant& results) {
  GVariant* value = results ? g_variant_lookup_value(results.get(), "session_handle", nullptr) : nullptr;
  if (value == nullptr) return std::unexpected(PortalError::of(PortalError::Kind::session_handle_missing));
  const Variant held(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    return std::string(g_variant_get_string(value, nullptr));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    const gchar* text = g_variant_get_string(value, nullptr);
    if (g_variant_is_object_path(text)) return std::string(text);
    return std::unexpected(PortalError::of(PortalError::Kind::session_handle_invalid, "", text));
  }
  return std::unexpected(
      PortalError::of(PortalError::Kind::session_handle_type, "", g_variant_get_type_string(value)));
}

std::string PortalError::reason() const {
  switch (kind) {
    case Kind::no_bus_name:
      return "Portal connection has no bus name";
    case Kind::bus_call:
      return detail;
    case Kind::reply_type:
      return fmt::format("Method returned type '{}', expected '(o)'", detail);
    case Kind::unexpected_request:
      return "The desktop returned an unexpected portal request.";
    case Kind::timed_out:
      return fmt::format("{} authorization timed out.", method);
    case Kind::response_type:
      return fmt::format("Response signal had type '{}', expected '(ua{{sv}})'", detail);
    case Kind::refused:
      return fmt::format("The desktop did not authorize {} (response {}).", method, code);
    case Kind::session_handle_missing:
      return "Portal response omitted session_handle";
    case Kind::session_handle_invalid:
      return fmt::format("Invalid object path: {}", detail);
    case Kind::session_handle_type:
      return fmt::format("Expected an object path for session_handle, found type '{}'", detail);
  }
  return detail;
}

std::string PortalError::message() const {
  if ((kind == Kind::bus_call || kind == Kind::reply_type) && !method.empty())
    return fmt::format("{}: {}", method, reason());
  return reason();
}

bool PortalError::denied() const {
  return kind == Kind::refused || kind == Kind::timed_out ||
         bus_error == "org.freedesktop.portal.Error.NotAllowed";
}

}  // namespace vandrelle::desktop::portal
