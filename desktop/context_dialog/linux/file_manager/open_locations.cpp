#include "desktop/context_dialog/linux/file_manager/open_locations.hpp"

#include <algorithm>
#include <memory>

#include "desktop/context_dialog/linux/file_manager/dolphin_locations.hpp"
#include "desktop/context_dialog/linux/file_manager/nautilus/file_manager1.hpp"
#include "desktop/context_dialog/linux/file_manager/session_bus.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using Clock = std::chrono::steady_clock;

// The Dolphin step; a failure it names is fatal to the step, not to the read.
std::expected<void, std::string> add_dolphin_locations(GDBusConnection* bus, Clock::time_point deadline,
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

  std::optional<std::vector<std::string>> folders;
  for (const std::string& service : services) {
    auto xml = bus_call(bus, service, "/dolphin", "org.freedesktop.DBus.Introspectable", "Introspect",
                        nullptr, "(s)", deadline, nullptr, kRequestTimedOut);
    if (!xml) continue;
    const gchar* text = nullptr;
    g_variant_get(xml->get(), "(&s)", &text);
    for (const std::string& node : dolphin_window_nodes(text)) {
      if (!folders) {
        auto read = recent ? recent() : read_dolphin_recent_locations(kRecentFolderRowsForAllWindows);
        if (!read) return std::unexpected(read.error());
        folders = std::move(*read);
      }
      for (const std::string& folder : *folders) {
        if (Clock::now() >= deadline) return std::unexpected(std::string(kRequestTimedOut));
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

std::expected<FileManagerLocations, std::string> list_file_manager_locations(Clock::time_point deadline,
                                                                             bool dolphin_needs_bus,
                                                                             RecentFolderReader recent) {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());

  FileManagerLocations out;
  auto nautilus = read_nautilus_open_locations(deadline);
  if (!nautilus) return std::unexpected(nautilus.error());
  out.folders = std::move(nautilus->locations);
  if (nautilus->message) out.warnings.push_back(std::move(*nautilus->message));
  if (dolphin_needs_bus) {
    if (auto added = add_dolphin_locations(bus->get(), deadline, recent, out.folders); !added)
      out.warnings.push_back(std::string(kDolphinLocationsUnreadable) + added.error());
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
