// Driving the context-search window of a desktop program that runs in the calling process (its
// GTK main loop on the main thread, the caller on another): the page's state read through scripts
// run in its web view, the windows on the X screen, and the page logged in as the main window
// would have logged it in.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "app/tests/daemon_harness.hpp"
#include "core/settings/config_file.hpp"
#include "desktop/core/highlight_geometry.hpp"
#include "desktop/shell/shell_internal.hpp"

namespace vandrelle::testing {

namespace desktop = vandrelle::desktop;
using namespace std::chrono_literals;

// The X window `id` in root coordinates: its client area, or with `frame` its frame (decorations
// included); none when it is not there.
inline std::optional<desktop::ScreenRect> x_window_rect(const std::string& id, bool frame = false) {
  const std::string info =
      shell_output("xwininfo " + std::string(frame ? "-frame " : "") + "-id " + id + " 2>/dev/null");
  std::smatch x, y, w, h;
  if (!std::regex_search(info, x, std::regex("Absolute upper-left X: +(-?\\d+)")) ||
      !std::regex_search(info, y, std::regex("Absolute upper-left Y: +(-?\\d+)")) ||
      !std::regex_search(info, w, std::regex("Width: +(\\d+)")) ||
      !std::regex_search(info, h, std::regex("Height: +(\\d+)")))
    return std::nullopt;
  return desktop::ScreenRect{std::stoi(x[1]), std::stoi(y[1]), std::stoi(w[1]), std::stoi(h[1])};
}

// The frame of the visible window titled `title`; none when it is not mapped.
inline std::optional<desktop::ScreenRect> frame_of(const std::string& title) {
  const std::string id =
      shell_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n1");
  if (id.empty()) return std::nullopt;
  return x_window_rect(id.substr(0, id.find('\n')), true);
}

inline bool visible(const std::string& title) {
  return !shell_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null").empty();
}

// Runs `js` in the context window's page on the main thread and hands back its value as text ("" when
// the window or its page is not there, or the script failed).
inline std::string page_eval(const std::string& js) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  desktop::post_to_main([done, js] {
    GtkWidget* window = desktop::find_window("contextsearch");
    GtkWidget* view = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    if (!view || !WEBKIT_IS_WEB_VIEW(view)) return done->set_value("");
    auto* keep = new std::shared_ptr<std::promise<std::string>>(done);
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(view), js.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* promise = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          std::string text;
          if (value) {
            gchar* s = jsc_value_to_string(value);
            text = s ? s : "";
            g_free(s);
            g_object_unref(value);
          }
          (*promise)->set_value(text);
          delete promise;
        },
        keep);
  });
  if (answer.wait_for(10s) != std::future_status::ready) return "";
  return answer.get();
}

inline bool overlap(const desktop::ScreenRect& a, const desktop::ScreenRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Logs the context window's page in with `token` once the daemon's page has loaded there (a script
// run while the window still shows its boot page would log that page in), and reloads it.
inline void log_context_page_in(std::uint16_t port, const std::string& token) {
  const std::string loaded = "location.origin + location.pathname + ':' + document.readyState";
  const std::string wanted = "http://127.0.0.1:" + std::to_string(port) + "/context-search:complete";
  eventually([&] { return page_eval(loaded) == wanted; }, 60s, 200ms);
  page_eval("localStorage.setItem('vandrelle.token', '" + token +
            "'); localStorage.setItem('vandrelle.agreement-accepted', '1'); location.reload(); 'ok'");
}

// Whether the page shows its search box with the keyboard focus in it.
inline bool search_box_focused() {
  return page_eval(
             "document.querySelector('[aria-label=\"Search files and folders\"]') === document.activeElement "
             "? 'yes' : 'no'") == "yes";
}

// The launch folder of a desktop program run in this process beside its daemon: config/config.json
// (the password "test-pass", the drive dir/drive, two free ports, several instances allowed, no
// browser opened; `adjust` may change it before it is written), drive/ and home/. Answers the HTTP
// port, or 0 when the file could not be written.
inline std::uint16_t write_desktop_launch_folder(const std::filesystem::path& dir,
                                                 const std::function<void(settings::Config&)>& adjust = {}) {
  for (const char* sub : {"config", "drive", "home"}) std::filesystem::create_directories(dir / sub);
  auto config = settings::first_start_config("test-pass");
  config.port_http = free_port();
  config.port_https = free_port();
  config.drive_list = std::vector<std::string>{(dir / "drive").string()};
  config.open_link_after_boot = false;
  config.instance_policy.allow_multi_vandrelle = true;
  config.instance_policy.allow_multi_native = true;
  if (adjust) adjust(config);
  if (!settings::save_config_file(dir / "config/config.json", config, settings::ConfigLayout::kIndented))
    return 0;
  return config.port_http;
}

// This process as the desktop program started from `dir` on X11: its working folder, launch folder
// and home, no other state or config folders, and the web engine's sandbox off (the container may
// forbid its namespaces; only tests switch it off, never the program). False when `dir` cannot be
// entered.
inline bool enter_desktop_launch_folder(const std::filesystem::path& dir) {
  if (::chdir(dir.c_str()) != 0) return false;
  ::setenv("VANDRELLE_LAUNCH_CWD", dir.c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  for (const char* name : {"WAYLAND_DISPLAY", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    ::unsetenv(name);
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  return true;
}

}  // namespace vandrelle::testing
