// The tray icon: a StatusNotifierItem made by libayatana-appindicator3, loaded at run time so the
// program still starts (without a tray) on a desktop that lacks the library. Its menu has
// "Show/Hide" and "Exit"; the icon picture is the default window icon written as a PNG into a
// private folder of the user made with mkdtemp (never a predictable name in the shared /tmp).
// A double click on the icon shows or hides the main window: the desktop's tray host reports each
// primary click as the item's "Activate" call, which the library does not answer itself, so it is
// answered here, and two within the desktop's double-click time toggle the window. A single click
// does nothing (the host does not open the menu either, since the call is answered).
#include <dlfcn.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "desktop/core/app_context.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"
#include "desktop/shell/shell_internal.hpp"

namespace vandrelle::desktop {

namespace {

// The few entry points used, by their C signatures (the library's enums are plain ints).
struct IndicatorApi {
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

std::expected<IndicatorApi, DesktopError> load_api() {
  void* lib = ::dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib)
    return desktop_failure(DesktopError::Kind::display,
                           fmt::format("tray library not available: {}", ::dlerror()));
  IndicatorApi api;
  api.create = reinterpret_cast<decltype(api.create)>(::dlsym(lib, "app_indicator_new"));
  api.set_status = reinterpret_cast<decltype(api.set_status)>(::dlsym(lib, "app_indicator_set_status"));
  api.set_menu = reinterpret_cast<decltype(api.set_menu)>(::dlsym(lib, "app_indicator_set_menu"));
  api.set_icon_theme_path =
      reinterpret_cast<decltype(api.set_icon_theme_path)>(::dlsym(lib, "app_indicator_set_icon_theme_path"));
  api.set_title = reinterpret_cast<decltype(api.set_title)>(::dlsym(lib, "app_indicator_set_title"));
  if (!api.create || !api.set_status || !api.set_menu || !api.set_icon_theme_path || !api.set_title)
    return desktop_failure(DesktopError::Kind::display,
                           std::string("tray library lacks an expected function"));
  return api;
}

// A new private folder for the icon files; empty when none can be made.
std::string make_icon_folder() {
  const auto base = per_user_state_folder();
  if (base.empty()) return {};
  std::string pattern = (base / "tray-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

bool write_icon_png(const std::string& folder) {
  const auto pixels = default_window_icon_rgba();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                                               kIconSize, kIconSize * 4, nullptr, nullptr);
  const std::string path = folder + "/vandrelle-tray.png";
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

void on_show_hide(GtkMenuItem*, gpointer) { toggle_main_window(); }

constexpr const char* kItemPathPrefix = "/org/ayatana/NotificationItem/";

// Main thread; `at` is when the call arrived (monotonic microseconds), so a busy main loop does not
// pull two clicks apart or push them together.
void tray_icon_event_handler(gint64 at) {
  static gint64 previous = 0;
  gint double_click_ms = 400;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_get(settings, "gtk-double-click-time", &double_click_ms, nullptr);
  if (previous != 0 && at - previous <= static_cast<gint64>(double_click_ms) * 1000) {
    previous = 0;
    desktop_log("tray icon double click: toggling the main window");
    toggle_main_window();
    return;
  }
  previous = at;
}

// Runs on the bus connection's worker thread, before the library's object sees the call.
GDBusMessage* answer_activation(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                gpointer) {
  const char* path = g_dbus_message_get_path(message);
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0 || path == nullptr ||
      !g_str_has_prefix(path, kItemPathPrefix))
    return message;
  const gint64 at = g_get_monotonic_time();
  if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
  }
  g_object_unref(message);
  post_to_main([at] { tray_icon_event_handler(at); });
  return nullptr;
}
void on_quit(GtkMenuItem*, gpointer) { quit_from_tray(); }

}  // namespace

std::expected<void, DesktopError> create_tray() {
  auto api = load_api();
  if (!api) return std::unexpected(api.error());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show_hide = gtk_menu_item_new_with_label("Show/Hide");
  GtkWidget* quit = gtk_menu_item_new_with_label("Exit");
  g_signal_connect(show_hide, "activate", G_CALLBACK(on_show_hide), nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show_hide);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);

  const std::string folder = make_icon_folder();
  desktop_log(fmt::format("Linux tray icon temp dir: {}", folder.empty() ? "none" : folder));
  const bool have_icon = !folder.empty() && write_icon_png(folder);
  void* indicator = api->create("main-tray", have_icon ? "vandrelle-tray" : "application-x-executable",
                                kCategoryApplicationStatus);
  if (!indicator)
    return desktop_failure(DesktopError::Kind::display, std::string("the tray icon could not be created"));
  if (have_icon) api->set_icon_theme_path(indicator, folder.c_str());
  api->set_title(indicator, "Vandrelle");
  api->set_menu(indicator, GTK_MENU(menu));
  api->set_status(indicator, kStatusActive);
  // The library exports the item on the shared session connection, where its calls are seen first.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_add_filter(bus, answer_activation, nullptr, nullptr);
    g_object_unref(bus);  // the shared connection stays with the library
  }
  // The indicator lives as long as the process.
  return {};
}

}  // namespace vandrelle::desktop
