// The two start-up steps that make the program known to the desktop: the desktop entry with its
// icon (and, on KDE Plasma, a refresh of the application cache), and in a GNOME session the
// program's Shell extension, the window bridge. Both only log; neither stops the start. Also the
// two ways a window comes to the front where the program may not raise it itself: the Wayland
// activation token and the bridge's Activate.
#include "desktop/shell/desktop_integration.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "base/atomic_file.hpp"
#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "core/platform/command.hpp"
#include "desktop/core/activation_token.hpp"
#include "desktop/core/app_context.hpp"
#include "desktop/core/desktop_entry.hpp"
#include "desktop/core/desktop_log.hpp"

namespace vandrelle::desktop {

extern const std::string_view kBridgeExtensionScript;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppId = "vandrelle-desktop";
constexpr auto kKdeRefreshLimit = std::chrono::milliseconds(3000);

std::string icon_png_128() {
  const std::vector<std::uint8_t> pixels = logo_rgba(128);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 128, 128, 128 * 4,
                                               nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string png;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) png.assign(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

bool env_contains(const char* name, std::initializer_list<std::string_view> words) {
  const char* value = std::getenv(name);
  if (!value) return false;
  const std::string lower = base::ascii_lower(value);
  for (const std::string_view word : words) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool is_kde_session() {
  for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION"}) {
    if (env_contains(name, {"kde", "plasma"})) return true;
  }
  return std::getenv("KDE_FULL_SESSION") != nullptr;
}

std::expected<std::string, std::string> run_kbuildsycoca() {
  for (const char* program : {"kbuildsycoca6", "kbuildsycoca5"}) {
    gchar* found = g_find_program_in_path(program);
    if (!found) continue;
    g_free(found);
    platform::Command command(program);
    // The null device as all three streams: the refresh has nothing to read and nothing to tell.
    command.in = command.out = command.err = platform::Stdio::null;
    const auto child = platform::start_command_errno(command);
    if (!child) return std::unexpected(fmt::format("failed to start {}", program));
    const pid_t pid = child->pid;
    const auto deadline = std::chrono::steady_clock::now() + kKdeRefreshLimit;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string(program);
        return std::unexpected(
            fmt::format("{} exited with status {}", program, WIFEXITED(status) ? WEXITSTATUS(status) : -1));
      }
      if (done < 0) return std::unexpected(fmt::format("failed to wait for {}", program));
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::unexpected(fmt::format("stopped {} after {}ms desktop cache refresh timeout", program,
                                           kKdeRefreshLimit.count()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  return std::unexpected(
      std::string("neither kbuildsycoca6 nor kbuildsycoca5 is available in this KDE session"));
}

bool mtime_not_older(const fs::path& marker, const fs::path& other) {
  std::error_code ec1, ec2;
  const auto m = fs::last_write_time(marker, ec1);
  const auto o = fs::last_write_time(other, ec2);
  return !ec1 && !ec2 && m >= o;
}

void refresh_kde_cache(const fs::path& apps, const fs::path& entry, const fs::path& icon,
                       const std::string& text, bool changed) {
  const fs::path marker = apps / ".vandrelle-desktop-kde-cache-ready";
  const auto current = base::read_file(marker);
  if (!changed && current && *current == text && mtime_not_older(marker, entry) &&
      mtime_not_older(marker, icon))
    return;
  if (auto pending = base::write_file_atomic(marker, "pending\n", {.new_file_mode = 0644}); !pending)
    desktop_log(fmt::format("failed to mark Linux desktop cache refresh pending path={}: {}", marker.string(),
                            pending.error().message()));
  auto ran = run_kbuildsycoca();
  if (!ran) {
    desktop_log(fmt::format("failed to refresh Linux desktop cache app_id={}; will retry next launch: {}",
                            kAppId, ran.error()));
    return;
  }
  if (auto done = base::write_file_atomic(marker, text, {.new_file_mode = 0644}); !done) {
    desktop_log(fmt::format("failed to record successful Linux desktop cache refresh path={}: {}",
                            marker.string(), done.error().message()));
    return;
  }
  desktop_log(fmt::format("Linux desktop cache refreshed command={} app_id={}", *ran, kAppId));
}

std::expected<void, std::string> register_entry_steps() {
  auto exe = standalone_executable();
  if (!exe)
    return std::unexpected("failed to resolve the standalone desktop executable: " + exe.error().message());
  std::error_code ec;
  const fs::path canonical = fs::canonical(*exe, ec);
  if (ec) return std::unexpected("failed to canonicalize the standalone desktop executable: " + ec.message());
  auto data = xdg_data_home();
  if (!data) return std::unexpected(data.error().message());
  const fs::path apps = *data / "applications";
  const fs::path icons = *data / "icons/hicolor/128x128/apps";
  if (fs::create_directories(apps, ec); ec)
    return std::unexpected(
        fmt::format("failed to create desktop entry directory {}: {}", apps.string(), ec.message()));
  if (fs::create_directories(icons, ec); ec)
    return std::unexpected(
        fmt::format("failed to create icon directory {}: {}", icons.string(), ec.message()));
  const std::string png = icon_png_128();
  const fs::path icon = icons / icon_file_name(png);
  auto icon_changed = write_if_changed(icon, png);
  if (!icon_changed) return std::unexpected(icon_changed.error().message());
  auto text = desktop_entry_text(canonical, icon);
  if (!text) return std::unexpected(text.error().message());
  const fs::path entry = apps / kDesktopEntryName;
  auto desktop_changed = write_if_changed(entry, *text);
  if (!desktop_changed) return std::unexpected(desktop_changed.error().message());
  desktop_log(
      fmt::format("Linux desktop entry ready path={} icon={} app_id={} desktop_changed={} icon_changed={}",
                  entry.string(), icon.string(), kAppId, *desktop_changed, *icon_changed));
  if (std::getenv("APPIMAGE") || std::getenv("APPDIR")) return {};
  if (is_kde_session()) refresh_kde_cache(apps, entry, icon, *text, *desktop_changed || *icon_changed);
  return {};
}

// Why gsettings gave no answer: it could not be started, or it ended with this wait status.
struct GsettingsFailure {
  bool not_started = false;
  int status = 0;
  std::string message() const {
    return not_started ? "failed to run gsettings" : fmt::format("status {}", status);
  }
};

// gsettings with the bundle's and the daemon's GIO switches removed, so it reads the user's own
// settings backend.
std::expected<std::string, GsettingsFailure> run_gsettings(const std::vector<std::string>& args) {
  platform::Command command("gsettings", args);
  for (const char* name : {"LD_LIBRARY_PATH", "GIO_MODULE_DIR", "GIO_EXTRA_MODULES", "GSETTINGS_BACKEND",
                           "GSETTINGS_SCHEMA_DIR"})
    command.remove(name);
  // Only its answer is read: nothing on its input, its complaints dropped.
  command.in = command.err = platform::Stdio::null;
  command.out = platform::Stdio::pipe;
  const auto child = platform::start_command_errno(command);
  if (!child) return std::unexpected(GsettingsFailure{true, 0});
  // Read to the end, then waited for without a limit, as the settings tool always ends.
  std::string text;
  {
    const base::UniqueFd out(child->stdout_fd);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The raw wait status, as the failure message shows it.
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(GsettingsFailure{false, status});
  return text;
}

std::expected<std::vector<std::string>, std::string> read_gnome_shell_list(const std::string& key) {
  auto out = run_gsettings({"get", "org.gnome.shell", key});
  if (!out) {
    if (out.error().not_started) return std::unexpected(out.error().message());
    return std::unexpected(fmt::format("gsettings could not read org.gnome.shell {}", key));
  }
  if (!g_utf8_validate(out->c_str(), static_cast<gssize>(out->size()), nullptr))
    return std::unexpected(std::string("gsettings returned invalid UTF-8"));
  gchar* trimmed = g_strstrip(g_strdup(out->c_str()));
  GError* error = nullptr;
  GVariant* value = g_variant_parse(G_VARIANT_TYPE("as"), trimmed, nullptr, nullptr, &error);
  g_free(trimmed);
  if (!value) {
    std::string message = fmt::format("unexpected gsettings value for {}: {}", key, error->message);
    g_clear_error(&error);
    return std::unexpected(message);
  }
  std::vector<std::string> list;
  gsize n = 0;
  const gchar** items = g_variant_get_strv(value, &n);
  for (gsize i = 0; i < n; ++i) list.emplace_back(items[i]);
  g_free(items);
  g_variant_unref(value);
  return list;
}

std::string bridge_script(const fs::path& program) {
  std::string script(kBridgeExtensionScript);
  // The program path sits in a single-quoted JS string: quotes and backslashes are escaped.
  std::string quoted;
  for (const char c : program.string()) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  const std::string_view placeholder = "__VANDRELLE_PROGRAM__";
  if (const std::size_t at = script.find(placeholder); at != std::string::npos)
    script.replace(at, placeholder.size(), quoted);
  return script;
}

std::string bridge_metadata() {
  return fmt::format(
      "{{\n  \"uuid\": \"{}\",\n  \"name\": \"Vandrelle Dialog Window Bridge\",\n  \"description\": "
      "\"Provide the "
      "active window and pointer context for Vandrelle and restore the original file picker.\",\n  "
      "\"shell-version\": [\"45\", \"46\", \"47\", \"48\", \"49\", \"50\"],\n  \"version\": 5\n}}\n",
      kBridgeUuid);
}

bool bridge_loaded() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.vandrelle.WindowBridge"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, &error);
  bool owned = false;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return owned;
}

std::expected<void, std::string> install_bridge_steps() {
  auto data = xdg_data_home();
  if (!data) return std::unexpected(data.error().message());
  const fs::path folder = *data / "gnome-shell/extensions" / kBridgeUuid;
  std::error_code ec;
  if (fs::create_directories(folder, ec); ec)
    return std::unexpected(fmt::format("failed to create {}: {}", folder.string(), ec.message()));
  auto exe = standalone_executable();
  const fs::path program = exe ? fs::canonical(*exe, ec) : fs::path();
  auto script_changed = write_if_changed(folder / "extension.js", bridge_script(program));
  if (!script_changed) return std::unexpected(script_changed.error().message());
  auto metadata_changed = write_if_changed(folder / "metadata.json", bridge_metadata());
  if (!metadata_changed) return std::unexpected(metadata_changed.error().message());
  const bool files_changed = *script_changed || *metadata_changed;
  auto disabled = read_gnome_shell_list("disabled-extensions");
  if (!disabled) return std::unexpected(disabled.error());
  if (std::find(disabled->begin(), disabled->end(), kBridgeUuid) != disabled->end()) {
    desktop_log("GNOME window bridge was disabled by the user; leaving it disabled");
  } else {
    auto enabled = read_gnome_shell_list("enabled-extensions");
    if (!enabled) return std::unexpected(enabled.error());
    if (std::find(enabled->begin(), enabled->end(), kBridgeUuid) == enabled->end()) {
      enabled->emplace_back(kBridgeUuid);
      std::vector<const char*> items;
      for (const std::string& s : *enabled) items.push_back(s.c_str());
      GVariant* value =
          g_variant_ref_sink(g_variant_new_strv(items.data(), static_cast<gssize>(items.size())));
      gchar* text = g_variant_print(value, TRUE);
      const std::string printed = text;
      g_free(text);
      g_variant_unref(value);
      auto set = run_gsettings({"set", "org.gnome.shell", "enabled-extensions", printed});
      if (!set) {
        if (set.error().not_started) return std::unexpected(set.error().message());
        return std::unexpected("gsettings could not enable the extension: " + set.error().message());
      }
      desktop_log(
          fmt::format("GNOME window bridge {} added to org.gnome.shell enabled-extensions", kBridgeUuid));
    }
  }
  desktop_log(fmt::format("GNOME window bridge ready uuid={} files_changed={} loaded={}", kBridgeUuid,
                          files_changed, bridge_loaded()));
  return {};
}

}  // namespace

// is_gnome_session() lives with the window inspection records (one definition for the program).

void register_linux_desktop_entry() {
  if (auto done = register_entry_steps(); !done)
    desktop_log(fmt::format("failed to register Linux desktop entry app_id={}: {}", kAppId, done.error()));
}

void install_gnome_bridge() {
  if (!is_gnome_session()) return;
  if (auto done = install_bridge_steps(); !done)
    desktop_log(
        fmt::format("failed to install the GNOME window bridge uuid={}: {}", kBridgeUuid, done.error()));
}

bool set_wayland_activation_token() {
  // Taken whatever follows: a token is for one presentation.
  const auto token = take_fresh_activation_token();
  if (!token || token->find('\0') != std::string::npos) return false;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || std::string_view(G_OBJECT_TYPE_NAME(display)).find("Wayland") == std::string_view::npos)
    return false;
#ifdef GDK_WINDOWING_WAYLAND
  gdk_wayland_display_set_startup_notification_id(display, token->c_str());
  return true;
#else
  return false;
#endif
}

void activate_via_window_bridge(const std::string& title) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                       address,
                                       GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                       nullptr, nullptr, &error)
                                 : nullptr;
  g_free(address);
  if (bus) {
    // The answer (whether exactly one window matched) changes nothing here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.vandrelle.WindowBridge", "/org/vandrelle/WindowBridge", "org.vandrelle.WindowBridge",
        "Activate", g_variant_new("(us)", static_cast<guint32>(::getpid()), title.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  if (error) {
    desktop_log(fmt::format("GNOME window bridge could not activate title={}: {}", debug_quoted(title),
                            error->message));
    g_error_free(error);
  }
}

void activate_via_window_bridge_later(std::string title) {
  // After the toolkit's own present has reached the Shell, which may have refused it.
  std::thread([title = std::move(title)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    activate_via_window_bridge(title);
  }).detach();
}

}  // namespace vandrelle::desktop
