#include "desktop/window_inspection/atspi_call.hpp"

#include <limits>
#include <mutex>

#include <gio/gio.h>

#include "desktop/core/desktop_error.hpp"

namespace vandrelle::desktop::atspi {

Variant::Variant(const Variant& other) : v_(other.v_ ? g_variant_ref(other.v_) : nullptr) {}
Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    GVariant* keep = other.v_ ? g_variant_ref(other.v_) : nullptr;
    if (v_) g_variant_unref(v_);
    v_ = keep;
  }
  return *this;
}
Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    if (v_) g_variant_unref(v_);
    v_ = std::exchange(other.v_, nullptr);
  }
  return *this;
}
Variant::~Variant() {
  if (v_) g_variant_unref(v_);
}

Connection::Connection(GDBusConnection* owned) : bus_(owned) {}
Connection::~Connection() {
  if (bus_ != nullptr) {
    // A private connection would otherwise stay open, with its worker's reference, for good.
    g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
    g_object_unref(bus_);
  }
}
bool Connection::closed() const { return bus_ == nullptr || g_dbus_connection_is_closed(bus_); }

std::string error_text(const void* gerror) {
  const auto* e = static_cast<const GError*>(gerror);
  if (e == nullptr) return "unknown error";
  if (g_dbus_error_is_remote_error(e)) {
    GError* copy = g_error_copy(e);
    g_dbus_error_strip_remote_error(copy);
    std::string text = copy->message != nullptr ? copy->message : "";
    g_error_free(copy);
    return text;
  }
  return e->message != nullptr ? e->message : "unknown error";
}

// One call in flight: owned by GDBus's callback, which always runs (a cancelled call reports the
// cancellation), so the loop's count of pending calls stays exact.
struct CallRecord {
  std::shared_ptr<int> pending;
  std::shared_ptr<CallResult> slot;
  bool unbox;
};

namespace {

void on_reply(GObject* source, GAsyncResult* res, gpointer data) {
  auto* rec = static_cast<CallRecord*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (reply == nullptr) {
    bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
    *rec->slot = desktop_failure(timed_out ? DesktopError::Kind::timed_out : DesktopError::Kind::display,
                                 timed_out ? std::string(kCallLimitPassed) : error_text(error));
    g_error_free(error);
  } else if (rec->unbox) {
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    *rec->slot = Variant(boxed);
    g_variant_unref(reply);
  } else {
    *rec->slot = Variant(reply);
  }
  *rec->pending -= 1;
  delete rec;
}

int remaining_ms(Loop::Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Loop::Clock::now()).count();
  // A call never outlives its loop's deadline by much; the loop cancels it at the deadline anyway.
  if (left < 1) return 1;
  if (left > std::numeric_limits<int>::max() - 1000) return G_MAXINT;
  return static_cast<int>(left) + 50;
}

gboolean wake(gpointer) { return G_SOURCE_REMOVE; }

}  // namespace

Loop::Loop(Clock::time_point deadline)
    : deadline_(deadline),
      context_(g_main_context_new()),
      cancellable_(g_cancellable_new()),
      pending_(std::make_shared<int>(0)) {
  g_main_context_push_thread_default(context_);
}

Loop::~Loop() {
  detail::finish_loop(*this);
  g_main_context_pop_thread_default(context_);
  g_object_unref(cancellable_);
  g_main_context_unref(context_);
}

std::shared_ptr<CallResult> Loop::call(GDBusConnection* bus, const std::string& destination,
                                       const std::string& path, const char* interface, const char* method,
                                       GVariant* params, const GVariantType* reply_type,
                                       std::optional<std::chrono::milliseconds> limit) {
  return start(bus, destination, path, interface, method, params, reply_type, false, limit);
}

std::shared_ptr<CallResult> Loop::start(GDBusConnection* bus, const std::string& destination,
                                        const std::string& path, const char* interface, const char* method,
                                        GVariant* params, const GVariantType* reply_type, bool unbox,
                                        std::optional<std::chrono::milliseconds> limit) {
  auto slot =
      std::make_shared<CallResult>(desktop_failure(DesktopError::Kind::not_found, std::string("no answer")));
  if (bus == nullptr || expired_) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    *slot = desktop_failure(DesktopError::Kind::not_found,
                            std::string(bus == nullptr ? "No accessibility bus connection" : "expired"));
    return slot;
  }
  if (!g_dbus_is_name(destination.c_str())) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    *slot = desktop_failure(DesktopError::Kind::display, "Invalid bus name: " + destination);
    return slot;
  }
  if (!g_variant_is_object_path(path.c_str())) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    *slot = desktop_failure(DesktopError::Kind::display, "Invalid object path: " + path);
    return slot;
  }
  auto* rec = new CallRecord{pending_, slot, unbox};
  *pending_ += 1;
  int timeout = remaining_ms(deadline_);
  if (limit && limit->count() < timeout) timeout = static_cast<int>(std::max<long long>(limit->count(), 1));
  g_dbus_connection_call(bus, destination.c_str(), path.c_str(), interface, method, params, reply_type,
                         G_DBUS_CALL_FLAGS_NONE, timeout, cancellable_, on_reply, rec);
  return slot;
}

std::shared_ptr<CallResult> Loop::get_property(GDBusConnection* bus, const std::string& destination,
                                               const std::string& path, const char* interface,
                                               const char* property,
                                               std::optional<std::chrono::milliseconds> limit) {
  return start(bus, destination, path, "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"), true, limit);
}

namespace {
std::mutex g_session_mutex;
GDBusConnection* g_session = nullptr;

struct BusRecord {
  std::shared_ptr<int> pending;
  std::shared_ptr<std::expected<GDBusConnection*, DesktopError>> session;
  std::shared_ptr<std::expected<ConnectionPtr, DesktopError>> opened;
};

void on_session_bus(GObject*, GAsyncResult* res, gpointer data) {
  auto* rec = static_cast<BusRecord*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &error);
  if (bus == nullptr) {
    *rec->session = desktop_failure(DesktopError::Kind::display, error_text(error));
    g_error_free(error);
  } else {
    // The process keeps one shared session connection, alive only while someone holds it: keep
    // one reference for the life of the process.
    std::lock_guard lock(g_session_mutex);
    if (g_session == nullptr || g_dbus_connection_is_closed(g_session)) {
      g_session = bus;
    } else {
      g_object_unref(bus);
    }
    *rec->session = g_session;
  }
  *rec->pending -= 1;
  delete rec;
}

void on_bus_opened(GObject*, GAsyncResult* res, gpointer data) {
  auto* rec = static_cast<BusRecord*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(res, &error);
  if (bus == nullptr) {
    *rec->opened = desktop_failure(DesktopError::Kind::display, error_text(error));
    g_error_free(error);
  } else {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    *rec->opened = std::make_shared<Connection>(bus);
  }
  *rec->pending -= 1;
  delete rec;
}
}  // namespace

std::shared_ptr<std::expected<GDBusConnection*, DesktopError>> Loop::session_bus() {
  auto slot = std::make_shared<std::expected<GDBusConnection*, DesktopError>>(
      desktop_failure(DesktopError::Kind::not_found, std::string("no answer")));
  if (expired_) return slot;
  {
    std::lock_guard lock(g_session_mutex);
    if (g_session != nullptr && !g_dbus_connection_is_closed(g_session)) {
      *slot = g_session;
      return slot;
    }
  }
  *pending_ += 1;
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, on_session_bus, new BusRecord{pending_, slot, nullptr});
  return slot;
}

std::shared_ptr<std::expected<ConnectionPtr, DesktopError>> Loop::open_bus(const std::string& address) {
  auto slot = std::make_shared<std::expected<ConnectionPtr, DesktopError>>(
      desktop_failure(DesktopError::Kind::not_found, std::string("no answer")));
  if (expired_) return slot;
  *pending_ += 1;
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable_, on_bus_opened, new BusRecord{pending_, nullptr, slot});
  return slot;
}

bool Loop::pause(std::chrono::milliseconds pause) {
  auto until = Clock::now() + pause;
  if (until >= deadline_) {
    wait_until([] { return false; });
    return false;
  }
  bool done = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(pause.count(), 0)));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &done, nullptr);
  g_source_attach(timer, context_);
  bool ok = wait_until([&] { return done; });
  g_source_destroy(timer);
  g_source_unref(timer);
  return ok;
}

bool Loop::wait() {
  return wait_until([this] { return *pending_ == 0; });
}

bool Loop::wait_until(const std::function<bool()>& ready) {
  while (!ready()) {
    if (expired_) return false;
    auto now = Clock::now();
    if (now >= deadline_) {
      expired_ = true;
      g_cancellable_cancel(cancellable_);
      return false;
    }
    // Sleep until an answer arrives or the deadline passes.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count() + 1;
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::min<long long>(left, G_MAXUINT)));
    g_source_set_callback(timer, wake, nullptr, nullptr);
    g_source_attach(timer, context_);
    g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  return true;
}

namespace detail {

Loop::Clock::time_point deadline_after(Loop::Clock::duration limit) {
  auto now = Loop::Clock::now();
  if (limit > Loop::Clock::time_point::max() - now) return Loop::Clock::time_point::max();
  return now + limit;
}

void finish_loop(Loop& loop) {
  if (loop.pending() == 0) return;
  g_cancellable_cancel(loop.cancellable());
  // Cancelled calls report at once; bound the drain all the same.
  auto until = Loop::Clock::now() + std::chrono::seconds(2);
  while (loop.pending() > 0 && Loop::Clock::now() < until) {
    if (!g_main_context_iteration(loop.context(), FALSE)) g_usleep(1000);
  }
}

}  // namespace detail
}  // namespace vandrelle::desktop::atspi
