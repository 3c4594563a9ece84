// A screenshot portal of ours on the test session bus (org.freedesktop.portal.Screenshot version 3
// by default): it writes a 6 × 4 green PNG into the folder it is given and answers with its URI, or
// misbehaves as `answer` says, and records what it got.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <png.h>

namespace vandrelle::desktop::capture::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every mode but kNever sends a response signal. kCode1, kNoUri and kWebUri still write a good
// picture first, so only the answer itself is at fault.
enum class Answer { kFile, kCode1, kNoUri, kWebUri, kNever, kWrongPath, kGarbageFile };

// Runs the portal on a thread of its own with a private main context, so that it can answer while
// the test thread blocks in the capture. The test steers it through the atomics, which may be
// changed between captures.
class ScreenshotPortal {
 public:
  // Returns once run() has set ready_, so a capture can follow at once. The thread starts in the
  // body, not in the initializer list, because run() uses loop_, mutex_ and ready_cv_, which are
  // declared after thread_ and would not be initialized yet.
  explicit ScreenshotPortal(fs::path folder) : folder_(std::move(folder)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  // loop_ is already set, since the constructor waited for ready_. The join has to finish before
  // the members go, because run() and its callbacks use them.
  ~ScreenshotPortal() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::atomic<std::uint32_t> version{3};
  // A bit mask, 11 by default; on_call accepts only requests for target 8.
  std::atomic<std::uint32_t> targets{1 | 2 | 8};
  std::atomic<Answer> answer{Answer::kFile};
  // Counts Screenshot calls only, not property reads or Close, and also numbers the files.
  std::atomic<int> requests{0};
  std::atomic<bool> closed{false};
  fs::path written;  // the file of the last answer

 private:
  // The order of the interfaces matters: run() registers the first by index, and on_call the
  // second.
  static constexpr const char* kXml = R"xml(<node>
    <interface name="org.freedesktop.portal.Screenshot">
      <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
        <arg type="o" direction="out"/></method>
      <property name="version" type="u" access="read"/>
      <property name="AvailableTargets" type="u" access="read"/>
    </interface>
    <interface name="org.freedesktop.portal.Request"><method name="Close"/></interface>
  </node>)xml";

  // Two properties are declared in kXml, so any name other than "version" is AvailableTargets. The
  // value is returned floating and GDBus takes it over.
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError**, gpointer data) {
    auto* self = static_cast<ScreenshotPortal*>(data);
    return g_variant_new_uint32(std::string_view(name) == "version" ? self->version.load()
                                                                    : self->targets.load());
  }

  // Handles the calls of both objects, the portal and the request, and tells them apart by method
  // name. It runs on the portal's thread, as do the replies and signals it sends.
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<ScreenshotPortal*>(data);
    if (std::string_view(method) == "Close") {
      self->closed = true;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    ++self->requests;
    GVariant* options = g_variant_get_child_value(parameters, 1);
    // These defaults stay when an option is absent or has another type, and they lead to the
    // refusal below: a client must ask for target 8 and for interactive false explicitly.
    const gchar* token = "";
    guint32 target = 0;
    gboolean interactive = TRUE;
    // "&s" lends a pointer into `options`, so the token has to be copied into `path` before
    // `options` is released.
    g_variant_lookup(options, "handle_token", "&s", &token);
    g_variant_lookup(options, "target", "u", &target);
    g_variant_lookup(options, "interactive", "b", &interactive);
    // Builds the request path that a client can work out beforehand: sender ":1.42" with token
    // "abc" gives ".../request/1_42/abc".
    std::string part = sender + 1;
    for (char& c : part)
      if (c == '.') c = '_';
    std::string path = "/org/freedesktop/portal/desktop/request/" + part + "/" + token;
    g_variant_unref(options);
    // Read once, so that one request keeps to one mode even if the test changes `answer`
    // meanwhile.
    const Answer mode = self->answer;
    if (mode == Answer::kWrongPath) path = "/org/freedesktop/portal/desktop/request/other/x";
    if (mode == Answer::kNever) {
      // The request object, so that the client can close it.
      static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable request = {on_call, nullptr, nullptr, {}};
      // Registered before the reply goes out, so a Close sent as soon as the client knows the path
      // finds its object.
      g_dbus_connection_register_object(connection, path.c_str(), info->interfaces[1], &request, data,
                                        nullptr, nullptr);
    }
    // The method reply carries only the request path; the result follows as a Response signal on
    // that path.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    if (mode == Answer::kNever) return;
    if (target != 8 || interactive) {
      // The type is spelled out because an empty dictionary gives the parser nothing to infer it
      // from.
      self->respond(connection, path, 2, "@a{sv} {}");
      return;
    }
    // The counter gives every request its own file. The space in the name becomes %20 in the URI,
    // so the client has to decode the URI to find the file.
    self->written = self->folder_ / ("Screenshot " + std::to_string(self->requests.load()) + ".png");
    if (mode == Answer::kGarbageFile) {
      std::ofstream(self->written) << "not a picture";
    } else {
      std::vector<std::uint8_t> green(6 * 4 * 4, 0);
      // Sets bytes 1 and 3 of each pixel, green and alpha, which makes the picture opaque green.
      for (std::size_t i = 0; i < green.size(); i += 4) green[i + 1] = green[i + 3] = 0xff;
      png_image out{};
      out.version = PNG_IMAGE_VERSION;
      out.width = 6;
      out.height = 4;
      out.format = PNG_FORMAT_RGBA;
      png_image_write_to_file(&out, self->written.c_str(), 0, green.data(), 0, nullptr);
    }
    gchar* uri = g_filename_to_uri(self->written.c_str(), nullptr, nullptr);
    // For kNoUri the key is present but holds a number, so a lookup for a string finds nothing.
    const std::string results = mode == Answer::kNoUri    ? "{'uri': <uint32 5>}"
                                : mode == Answer::kWebUri ? "{'uri': <'https://example.org/a.png'>}"
                                                          : std::string("{'uri': <'") + uri + "'>}";
    g_free(uri);
    self->respond(connection, path, mode == Answer::kCode1 ? 1 : 0, results);
  }

  // `results` is GVariant text for an a{sv} dictionary. Both variants are floating and are
  // consumed by the calls they are passed to, so nothing is released here.
  void respond(GDBusConnection* connection, const std::string& path, guint32 code,
               const std::string& results) {
    GVariant* dict = g_variant_new_parsed(results.c_str());
    g_dbus_connection_emit_signal(connection, nullptr, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(u@a{sv})", code, dict), nullptr);
  }

  void run() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default at registration, so
    // this must come before the objects are registered.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // A connection of its own, closed at the end: registrations on the shared one would outlive us.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, get_property, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name can already
    // call it.
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    const guint owner =
        g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_REPLACE,
                                     nullptr, nullptr, nullptr, nullptr);
    // Own the name before the test goes on.
    for (int i = 0; i < 200; ++i) {
      // Handles pending events without blocking, as the main loop is not running yet. With the 10
      // ms sleep, the 200 rounds wait about two seconds or more before going on regardless.
      while (g_main_context_iteration(context, FALSE)) {
      }
      GVariant* has = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
          g_variant_new("(s)", "org.freedesktop.portal.Desktop"), G_VARIANT_TYPE("(b)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      gboolean yes = FALSE;
      // A failed call leaves `yes` false and counts as one more round of waiting.
      if (has) g_variant_get(has, "(b)", &yes), g_variant_unref(has);
      if (yes) break;
      std::this_thread::sleep_for(10ms);
    }
    {
      // Set under the mutex so the constructor cannot miss the wake-up; the lock also makes loop_
      // visible to the thread that later destroys the portal.
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    // The name is given up while the connection is still open, and the context is released last
    // because the loop and the registrations depend on it.
    g_bus_unown_name(owner);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop_);
    g_main_context_unref(context);
  }

  fs::path folder_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
};

}  // namespace vandrelle::desktop::capture::testing
