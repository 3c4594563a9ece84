/*
 * Makes blocking GDBus calls on the session bus and turns GLib's raw results and errors into owned
 * pointers or a DialogError. A property read goes through the same call helper as a method call,
 * so both share its deadline check, cancellation and error handling. No state is kept here between
 * calls; the caller passes in the connection and the deadline.
 */
#include "desktop/context_dialog/linux/file_manager/session_bus.hpp"

#include <algorithm>

namespace vandrelle::desktop::context_dialog {

namespace {

int time_left_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  // The milliseconds are truncated, so 0.4 ms left counts as 0 and is raised to 1; a negative
  // value must not reach GDBus, where -1 selects its default timeout. The upper bound of ten
  // minutes also keeps the cast to int from overflowing.
  return static_cast<int>(std::clamp<long long>(left, 1, 600'000));
}

}  // namespace

std::expected<OwnedBus, DialogError> session_bus() {
  GError* raw = nullptr;
  OwnedBus bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  std::unique_ptr<GError, GUnref> error(raw);
  if (!bus)
    return dialog_failure(DialogFailure::bus, error ? error->message : "The session bus is unavailable");
  return bus;
}

std::expected<OwnedVariant, DialogError> bus_call(GDBusConnection* bus, const std::string& dest,
                                                  const std::string& path, const char* interface,
                                                  const char* method, GVariant* args, const char* reply_type,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  GCancellable* cancel, std::string_view late) {
  if (std::chrono::steady_clock::now() >= deadline) {
    // GDBus would have consumed a floating `args`; on this early return, sinking and then
    // unreferencing it frees it just the same.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return dialog_failure(DialogFailure::timed_out, late);
  }
  GError* raw = nullptr;
  // With NO_AUTO_START a destination that is not running gives an error instead of being launched.
  // A reply that does not match `reply_type` also comes back as an error, so callers can unpack it
  // without checking its type.
  GVariant* out =
      g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), interface, method, args,
                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, time_left_ms(deadline), cancel, &raw);
  std::unique_ptr<GError, GUnref> error(raw);
  if (!out) return dialog_failure(DialogFailure::bus, error ? error->message : "D-Bus call failed");
  return OwnedVariant(out);
}

std::expected<OwnedVariant, DialogError> bus_property(GDBusConnection* bus, const std::string& dest,
                                                      const std::string& path, const char* interface,
                                                      const char* name,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      GCancellable* cancel) {
  auto value = bus_call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", interface, name), "(v)", deadline, cancel);
  if (!value) return std::unexpected(value.error());
  // Unpacking "v" yields a new reference, so the inner value outlives the reply tuple released on
  // return.
  GVariant* inner = nullptr;
  g_variant_get(value->get(), "(v)", &inner);
  return OwnedVariant(inner);
}

}  // namespace vandrelle::desktop::context_dialog
