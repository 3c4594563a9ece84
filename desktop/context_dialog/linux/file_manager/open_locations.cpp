#include "desktop/context_dialog/linux/file_manager/open_locations.hpp"

#include <algorithm>
#include <memory>

#include "desktop/context_dialog/linux/file_manager/active_dolphin.hpp"
#include "desktop/context_dialog/linux/file_manager/dolphin_locations.hpp"
#include "desktop/context_dialog/linux/file_manager/nautilus/file_manager1.hpp"
#include "desktop/context_dialog/linux/file_manager/session_bus.hpp"
#include "desktop/core/desktop_entry.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using Clock = std::chrono::steady_clock;

// The Dolphin step; a failure it names is fatal to the step, not to the read.
std::expected<void, DialogError> add_dolphin_locations(GDBusConnection* bus, Clock::time_point deadline,
                                                       const RecentFolderReader& recent,
                                                       std::vector<std::string>& locations) {
  auto names = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "ListNames", nullptr, "(as)", deadline, nullptr, kRequestTimedOut);
  if (!names) return std::unexpected(names.error());
  GVariantIter* iter = nullptr;
  g_variant_get(names->get(), "(as)", &iter);
  std::vector<std::string> services;
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name))
    if (is_dolphin_service(name)) services.emplace_back(name);
  g_variant_iter_free(iter);

  std::optional<std::vector<std::string>> recent_folders;
  std::optional<DialogError> recent_error;
  for (const std::string& service : services) {
    auto xml = bus_call(bus, service, "/dolphin", "org.freedesktop.DBus.Introspectable", "Introspect",
                        nullptr, "(s)", deadline, nullptr, kRequestTimedOut);
    if (!xml) continue;
    const gchar* text = nullptr;
    g_variant_get(xml->get(), "(&s)", &text);
    const std::vector<std::string> nodes = dolphin_window_nodes(text);
    if (nodes.empty()) continue;
    // The folders its windows may show: those their location bars name, then the ones the
    // activity database lists (only a Plasma session keeps it).
    std::vector<std::string> folders;
    auto pid = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", g_variant_new("(s)", service.c_str()), "(u)", deadline,
                        nullptr, kRequestTimedOut);
    if (pid) {
      guint32 number = 0;
      g_variant_get(pid->get(), "(u)", &number);
      folders = dolphin_view_folders(number, deadline);
    }
    if (!recent_folders && !recent_error) {
      auto read = recent ? recent() : read_dolphin_recent_locations(kRecentFolderRowsForAllWindows);
      if (read)
        recent_folders = std::move(*read);
      else
        recent_error = read.error();
    }
    if (recent_folders)
      for (const std::string& folder : *recent_folders)
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    if (folders.empty() && recent_error) return std::unexpected(*recent_error);
    for (const std::string& node : nodes) {
      for (const std::string& folder : folders) {
        if (Clock::now() >= deadline) return dialog_failure(DialogFailure::timed_out, kRequestTimedOut);
        if (std::find(locations.begin(), locations.end(), folder) != locations.end()) continue;
        auto open = bus_call(bus, service, "/dolphin/" + node, "org.kde.dolphin.MainWindow", "isUrlOpen",
                             g_variant_new("(s)", dolphin_folder_url(folder).c_str()), "(b)", deadline,
                             nullptr, kRequestTimedOut);
        if (!open) continue;
        gboolean yes = FALSE;
        g_variant_get(open->get(), "(b)", &yes);
        if (yes) locations.push_back(folder);
      }
    }
  }
  return {};
}

}  // namespace

std::expected<FileManagerLocations, DialogError> list_file_manager_locations(Clock::time_point deadline,
                                                                             bool dolphin_needs_bus,
                                                                             RecentFolderReader recent) {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());

  FileManagerLocations out;
  auto nautilus = read_nautilus_open_locations(deadline);
  if (!nautilus) return std::unexpected(nautilus.error());
  // Shown and handed on as paths, as the other folders are; a location that is no local folder
  // (a network share, the trash) cannot be searched or shown here.
  for (const std::string& location : nautilus->locations) {
    auto path = file_uri_to_path(location);
    if (!path || !path->starts_with('/')) continue;
    while (path->size() > 1 && path->back() == '/') path->pop_back();
    if (std::find(out.folders.begin(), out.folders.end(), *path) == out.folders.end())
      out.folders.push_back(std::move(*path));
  }
  if (nautilus->message) out.warnings.push_back(std::move(*nautilus->message));
  if (dolphin_needs_bus) {
    if (auto added = add_dolphin_locations(bus->get(), deadline, recent, out.folders); !added)
      out.warnings.push_back(std::string(kDolphinLocationsUnreadable) + added.error().message);
  }
  return out;
}

void install_open_folder_reader() {
  DialogOperations ops = dialog_operations();
  ops.read_open_folders = [](Deadline deadline) -> Awaited<FileManagerLocations> {
    co_return list_file_manager_locations(deadline);
  };
  set_dialog_operations(std::move(ops));
}

}  // namespace vandrelle::desktop::context_dialog
