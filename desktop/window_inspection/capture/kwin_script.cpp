#include "desktop/window_inspection/capture/kwin_script.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::desktop::capture {

const std::string_view kPointerScript = R"js((function () {
  var w = workspace.activeWindow;
  var c = workspace.cursorPos;
  if (!w || !c) return;
  var g = w.clientGeometry;
  callDBus(VANDRELLE_DESTINATION, "/org/vandrelle/PointerCapture", "org.vandrelle.PointerCapture", "Capture",
    JSON.stringify({version: 1, x: Math.round(c.x), y: Math.round(c.y), pid: w.pid, title: w.caption,
      window_id: String(w.internalId),
      bounds: {x: Math.round(g.x), y: Math.round(g.y), width: Math.round(g.width), height: Math.round(g.height)}}));
})();
)js";

const std::string_view kLocateScript = R"js((function () {
  var target = VANDRELLE_TARGET;
  var byId = typeof target.window_id === "string" && target.window_id.length > 0;
  var found = [];
  var all = workspace.windowList();
  for (var i = 0; i < all.length; i++) {
    var w = all[i];
    if (w.pid !== target.process_id) continue;
    if (byId ? String(w.internalId) !== target.window_id : w.caption !== target.title) continue;
    found.push(w);
  }
  var r = function (g) {
    return {x: Math.round(g.x), y: Math.round(g.y), width: Math.round(g.width), height: Math.round(g.height)};
  };
  var answer = {};
  if (found.length === 1 && !found[0].minimized)
    answer = {bounds: r(found[0].frameGeometry), client_bounds: r(found[0].clientGeometry), title: found[0].caption};
  callDBus(VANDRELLE_DESTINATION, "/org/vandrelle/PointerCapture", "org.vandrelle.PointerCapture", "Capture",
    JSON.stringify(answer));
})();
)js";

std::string fill_kwin_script(std::string_view script, std::string_view unique_name,
                             std::optional<std::string_view> target) {
  const std::string destination = vandrelle::json::quote(unique_name);
  std::string out;
  out.reserve(script.size() + destination.size() + (target ? target->size() : 0));
  std::size_t at = 0;
  while (at < script.size()) {
    if (script.substr(at).starts_with(kDestinationPlaceholder)) {
      out += destination;
      at += kDestinationPlaceholder.size();
    } else if (target && script.substr(at).starts_with(kTargetPlaceholder)) {
      out += *target;
      at += kTargetPlaceholder.size();
    } else {
      out.push_back(script[at++]);
    }
  }
  return out;
}

std::string kwin_locate_target(std::uint64_t pid, std::string_view title,
                               std::optional<std::string_view> window_id) {
  return fmt::format(R"({{"process_id":{},"title":{},"window_id":{}}})", pid, vandrelle::json::quote(title),
                     window_id ? vandrelle::json::quote(*window_id) : std::string("null"));
}

namespace {

constexpr int kTimeoutMs = static_cast<int>(kKwinCallTimeout.count());

struct AnswerSlot {
  std::mutex lock;
  std::optional<std::string> answer;
  std::condition_variable changed;
};

const char* const kIntrospection = R"xml(<node>
  <interface name="org.vandrelle.PointerCapture">
    <method name="Capture"><arg name="json" type="s" direction="in"/></method>
  </interface>
</node>)xml";

// The Capture object and the context its calls are dispatched in, on a thread of its own so that
// the runner can block on the slot meanwhile.
class CaptureService {
 public:
  CaptureService() : context_(g_main_context_new()) {}
  ~CaptureService() {
    if (connection_) {
      if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (thread_.joinable()) {
      // A flag rather than g_main_loop_quit: a quit that comes before the thread entered its loop
      // would be lost and the join would wait forever.
      stop_ = true;
      g_main_context_wakeup(context_);
      thread_.join();
    }
    g_main_context_unref(context_);
  }
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  bool open() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (connection_) {
      g_dbus_connection_set_exit_on_close(connection_, FALSE);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&CaptureService::on_call, nullptr, nullptr, {}};
      registration_ = g_dbus_connection_register_object(connection_, kPointerCapturePath.data(),
                                                        node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
    }
    g_main_context_pop_thread_default(context_);
    if (error) g_error_free(error);
    if (!connection_ || !registration_) return false;
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      while (!stop_) g_main_context_iteration(context_, TRUE);
      g_main_context_pop_thread_default(context_);
    });
    return true;
  }

  GDBusConnection* connection() const { return connection_; }
  const std::shared_ptr<AnswerSlot>& slot() const { return slot_; }

 private:
  // Capture is taken only from the connection that owns org.kde.KWin right now: any other client
  // of the session bus could otherwise feed the program a forged pointer or window position.
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<CaptureService*>(data);
    if (g_strcmp0(method, "Capture") != 0 || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
      g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                    "No such method");
      return;
    }
    GVariant* owner = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", "org.kde.KWin"), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
    bool from_owner = false;
    if (owner) {
      const gchar* name = nullptr;
      g_variant_get(owner, "(&s)", &name);
      from_owner = sender && g_strcmp0(name, sender) == 0;
      g_variant_unref(owner);
    }
    if (!from_owner) {
      g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                                    "Capture is accepted only from the compositor");
      return;
    }
    const gchar* text = nullptr;
    g_variant_get(parameters, "(&s)", &text);
    {
      std::lock_guard hold(self->slot_->lock);
      self->slot_->answer = std::string(text);
    }
    self->slot_->changed.notify_all();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GMainContext* context_;
  std::atomic<bool> stop_{false};
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
  std::shared_ptr<AnswerSlot> slot_ = std::make_shared<AnswerSlot>();
};

GVariant* call_kwin(GDBusConnection* connection, const char* path, const char* interface, const char* method,
                    GVariant* args, const GVariantType* reply) {
  return g_dbus_connection_call_sync(connection, "org.kde.KWin", path, interface, method, args, reply,
                                     G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
}

// Runs the loaded script and waits for its answer.
std::optional<std::string> run_kwin_script(std::int32_t id, GDBusConnection* connection, AnswerSlot& slot) {
  const std::string path = fmt::format("/Scripting/Script{}", id);
  GVariant* ran = call_kwin(connection, path.c_str(), "org.kde.kwin.Script", "run", nullptr, nullptr);
  if (!ran) return std::nullopt;
  g_variant_unref(ran);
  std::unique_lock hold(slot.lock);
  if (!slot.changed.wait_for(hold, kKwinCallTimeout, [&] { return slot.answer.has_value(); }))
    return std::nullopt;
  return slot.answer;
}

// A new 0600 file "vandrelle-pointer-XXXXXX.js" in the temporary folder, created exclusively.
std::optional<std::filesystem::path> write_script_file(const std::string& text) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      (std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "vandrelle-pointer-XXXXXX.js").string();
  base::UniqueFd fd(::mkstemps(pattern.data(), 3));
  if (!fd) return std::nullopt;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  fd.reset();
  if (written != text.size()) {
    ::unlink(pattern.c_str());
    return std::nullopt;
  }
  return std::filesystem::path(pattern);
}

}  // namespace

std::optional<std::string> run_kwin_pointer_script(std::string_view script,
                                                   std::optional<std::string_view> target) {
  CaptureService service;
  if (!service.open()) return std::nullopt;
  const gchar* unique = g_dbus_connection_get_unique_name(service.connection());
  if (!unique) return std::nullopt;
  const auto file = write_script_file(fill_kwin_script(script, unique, target));
  if (!file) return std::nullopt;
  const std::string path = file->string();
  const std::string plugin = file->filename().string();
  std::optional<std::string> answer;
  if (g_utf8_validate(path.c_str(), -1, nullptr)) {
    GVariant* loaded = call_kwin(service.connection(), "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                                 g_variant_new("(ss)", path.c_str(), plugin.c_str()), G_VARIANT_TYPE("(i)"));
    if (loaded) {
      gint32 id = -1;
      g_variant_get(loaded, "(i)", &id);
      g_variant_unref(loaded);
      if (id >= 0) {
        answer = run_kwin_script(id, service.connection(), *service.slot());
        if (GVariant* unloaded = call_kwin(service.connection(), "/Scripting", "org.kde.kwin.Scripting",
                                           "unloadScript", g_variant_new("(s)", plugin.c_str()), nullptr))
          g_variant_unref(unloaded);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove(*file, ec);
  return answer;
}

}  // namespace vandrelle::desktop::capture
