/*
 * Asks GNOME Files and Dolphin about their own windows through blocking session bus calls, and
 * works out a folder from the answers. For GNOME Files the process is checked first, then the
 * window map is read, and `nautilus_folder_from_windows` decides from that map without touching
 * the bus. For Dolphin the introspected window paths are either counted or called one after
 * another. A caller's deadline is a fixed point in time passed along unchanged, so successive
 * calls share one budget. A step that fails ends in no value or false, never in an error.
 */
#include "desktop/context_dialog/linux/file_manager/browser_windows.hpp"

#include <algorithm>

#include <gio/gio.h>

#include "desktop/context_dialog/linux/file_manager/dolphin_locations.hpp"
#include "desktop/context_dialog/linux/file_manager/nautilus/file_manager1.hpp"
#include "desktop/context_dialog/linux/file_manager/session_bus.hpp"
#include "desktop/core/desktop_entry.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::uint32_t> owner_pid(GDBusConnection* bus, const std::string& name,
                                       Clock::time_point deadline) {
  auto reply = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)", deadline);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply->get(), "(u)", &pid);
  return pid;
}

// Failure, a reply of another type and a plain "no" all read as false. The type is checked first
// because `g_variant_get` requires a value matching its format.
bool answered_true(const std::expected<OwnedVariant, DialogError>& reply) {
  if (!reply || !g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(b)"))) return false;
  gboolean yes = FALSE;
  g_variant_get(reply->get(), "(b)", &yes);
  return yes == TRUE;
}

// Dolphin's main-window object paths under its per-process name.
std::optional<std::vector<std::string>> dolphin_windows(GDBusConnection* bus, std::uint32_t pid,
                                                        Clock::time_point deadline) {
  auto xml = bus_call(bus, "org.kde.dolphin-" + std::to_string(pid), "/dolphin",
                      "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)", deadline);
  if (!xml) return std::nullopt;
  const gchar* text = nullptr;
  // `&s` borrows the text from the reply, so it is valid only while `xml` lives; the paths built
  // below are copies.
  g_variant_get(xml->get(), "(&s)", &text);
  std::vector<std::string> paths;
  // Introspection names children relative to the queried object, so a node `Main_1` becomes
  // `/dolphin/Main_1`. An empty list means Dolphin answered without such nodes, unlike no value.
  for (const std::string& node : dolphin_window_nodes(text)) paths.push_back("/dolphin/" + node);
  return paths;
}

// Closing slashes go so that `last_component` finds a name: `/home/a/` becomes `/home/a`, while
// the root stays `/`.
std::optional<std::string> local_folder(std::string_view location) {
  auto path = file_uri_to_path(location);
  if (!path || !path->starts_with('/')) return std::nullopt;
  while (path->size() > 1 && path->back() == '/') path->pop_back();
  return path;
}

// The result points into `path`, which must outlive it. `/home/a/Docs` gives `Docs`, and `/` gives
// an empty view.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<NautilusWindows> nautilus_windows_of(std::uint32_t pid, Clock::time_point deadline) {
  auto bus = session_bus();
  // An unanswered owner lookup compares unequal to any pid, so it is refused here too.
  if (!bus || pid == 0 || owner_pid(bus->get(), "org.gnome.Nautilus", deadline) != pid) return std::nullopt;
  auto windows = read_nautilus_window_locations(deadline);
  if (!windows) return std::nullopt;
  return std::move(*windows);
}

std::optional<std::size_t> browser_window_count(std::string_view kind, std::uint32_t pid,
                                                Clock::time_point deadline) {
  if (kind == "nautilus") {
    auto windows = nautilus_windows_of(pid, deadline);
    if (!windows) return std::nullopt;
    return windows->size();
  }
  auto bus = session_bus();
  // The pid is part of Dolphin's bus name, so no separate owner check is needed.
  if (kind != "dolphin" || !bus || pid == 0) return std::nullopt;
  auto windows = dolphin_windows(bus->get(), pid, deadline);
  if (!windows) return std::nullopt;
  return windows->size();
}

std::optional<std::string> nautilus_folder_from_windows(const NautilusWindows& windows,
                                                        std::string_view title,
                                                        std::size_t windows_titled_so) {
  if (windows.empty()) return std::nullopt;
  // The only window: its tabs all in one folder (a new tab opens where the window is) tell it
  // whichever tab is current.
  if (windows.size() == 1) {
    const auto& tabs = windows.begin()->second;
    // Locations are compared as raw strings, so one folder written with and without a closing
    // slash counts as two.
    if (tabs.empty() ||
        std::any_of(tabs.begin(), tabs.end(), [&](const auto& t) { return t != tabs.front(); }))
      return std::nullopt;
    return local_folder(tabs.front());
  }
  // This also guarantees that `tabs.front()` exists in the loop below.
  for (const auto& [window, tabs] : windows)
    if (tabs.size() != 1) return std::nullopt;
  // Several windows: the one whose folder the title names. Titles are only folder names, so two
  // windows of the same title, or two folders of the same name, leave it untold.
  if (title.empty() || windows_titled_so != 1) return std::nullopt;
  std::optional<std::string> named;
  for (const auto& [window, tabs] : windows) {
    auto folder = local_folder(tabs.front());
    // With title `Docs`, `/home/a/Music` is passed over and `/home/a/Docs` is kept; a further
    // `/srv/Docs` then leaves no answer. Locations that are not local are skipped without spoiling
    // the match.
    if (!folder || last_component(*folder) != title) continue;
    if (named) return std::nullopt;
    named = std::move(folder);
  }
  return named;
}

bool dolphin_shows_folder(std::uint32_t pid, const std::string& folder, Clock::time_point deadline) {
  auto bus = session_bus();
  if (!bus || pid == 0 || !folder.starts_with('/')) return false;
  const std::string service = "org.kde.dolphin-" + std::to_string(pid);
  auto windows = dolphin_windows(bus->get(), pid, deadline);
  if (!windows) return false;
  const std::string url = dolphin_folder_url(folder);
  for (const std::string& window : *windows) {
    if (!answered_true(bus_call(bus->get(), service, window, "org.kde.dolphin.MainWindow", "isActiveWindow",
                                nullptr, "(b)", deadline)))
      continue;
    for (const std::string& form : {url, url.ends_with('/') ? url : url + "/"})
      if (answered_true(bus_call(bus->get(), service, window, "org.kde.dolphin.MainWindow", "isUrlOpen",
                                 g_variant_new("(s)", form.c_str()), "(b)", deadline)))
        return true;
    // The first window reporting itself active settles the answer; later ones are not asked.
    return false;
  }
  return false;
}

}  // namespace vandrelle::desktop::context_dialog
