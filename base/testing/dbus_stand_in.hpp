// A D-Bus service of a test on its own connection to the session bus and its own thread: it owns
// names, exports objects whose methods a handler of the test answers (on the stand-in's thread),
// and emits signals from its own unique name. Header-only: the test that includes it links GIO.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include <gio/gio.h>

namespace vandrelle::base::testing {

// Gives a test a D-Bus peer whose GLib main loop runs on a thread of its own. The constructor
// returns once the connection attempt there is over; after that, own, serve and emit hand their
// GDBus calls to the thread through run() and block until they are done. Incoming method calls are
// dispatched by the same loop, where on_call picks the handler by object path, so a handler that
// blocks also holds up those three. The destructor stops the loop and joins.
class DbusStandIn {
 public:
  using Handler = std::function<void(const std::string& sender, const std::string& method, GVariant* params,
                                     GDBusMethodInvocation* invocation)>;
  DbusStandIn() {
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      context_ = g_main_context_new();
      // GDBus delivers an object's method calls to the context that was the thread default where
      // the object was registered. This push, and registering through run(), keep handlers on this
      // thread.
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      connection_ = g_dbus_connection_new_for_address_sync(
          g_getenv("DBUS_SESSION_BUS_ADDRESS"),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      // The context, loop and connection are set before this, so the constructor's thread sees
      // them once its wait ends.
      ready.set_value();
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    ready.get_future().wait();
  }
  ~DbusStandIn() {
    // The thread closes the connection and drops its references after the loop returns; the join
    // waits for that too.
    g_main_loop_quit(loop_);
    thread_.join();
  }
  DbusStandIn(const DbusStandIn&) = delete;
  DbusStandIn& operator=(const DbusStandIn&) = delete;

  // Runs `job` on the stand-in's thread and waits for it.
  void run(std::function<void()> job) {
    std::promise<void> done;
    // The callback frees the pair, but the promise stays on this stack, which the wait below keeps
    // alive. Called from a handler, the job runs directly inside g_main_context_invoke, since that
    // thread already owns the context, so the wait does not deadlock.
    auto* pair = new std::pair<std::function<void()>, std::promise<void>*>(std::move(job), &done);
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(data);
          p->first();
          p->second->set_value();
          delete p;
          return G_SOURCE_REMOVE;
        },
        pair);
    done.get_future().wait();
  }
  void own(const char* name) {
    run([&] {
      GVariant* r = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
    });
  }
  void serve(const char* path, const char* xml, Handler handler) {
    // Stored before registration because on_call looks the path up with at(), which throws when it
    // is absent. One handler answers for all interfaces in the XML.
    handlers_[path] = std::move(handler);
    run([&] {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      for (int i = 0; info->interfaces[i] != nullptr; ++i)
        g_dbus_connection_register_object(connection_, path, info->interfaces[i], &vtable, this, nullptr,
                                          nullptr);
      // Each registration holds its own reference to its interface description.
      g_dbus_node_info_unref(info);
    });
  }
  void emit(const std::string& to, const char* path, const char* interface, const char* member,
            GVariant* body) {
    run([&] {
      // Takes over a floating `body`. The signal is queued for the one peer `to`, so returning
      // does not mean it has arrived.
      g_dbus_connection_emit_signal(connection_, to.c_str(), path, interface, member, body, nullptr);
    });
  }
  GDBusConnection* connection() const { return connection_; }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<DbusStandIn*>(data);
    // The handler takes over the invocation and must finish it with one
    // g_dbus_method_invocation_return call; `params` is only borrowed.
    self->handlers_.at(path)(sender, method, params, invocation);
  }
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::map<std::string, Handler> handlers_;
};

}  // namespace vandrelle::base::testing
