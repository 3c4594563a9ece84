// The folders open in file-manager windows, read over the session bus: the tab locations GNOME
// Files publishes, and the Dolphin windows' folders found by offering each folder their location
// bars name and each folder Dolphin used lately to the window's `isUrlOpen`. One file manager that is missing
// or silent adds a message, never a failure; only an unreachable session bus fails the whole read.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "desktop/context_dialog/dialog_error.hpp"
#include "desktop/context_dialog/linux/dialog_worker.hpp"

namespace vandrelle::desktop::context_dialog {

inline constexpr std::string_view kDolphinLocationsUnreadable = "Some Dolphin locations could not be read: ";
inline constexpr std::uint32_t kRecentFolderRowsForAllWindows = 256;

// The recent Dolphin folders: the activity database by default; tests hand in their own reader.
using RecentFolderReader = std::function<std::expected<std::vector<std::string>, DialogError>()>;

// GNOME Files' local locations as paths, then, when `dolphin_needs_bus`, every Dolphin window's open
// folders among the candidates (each folder once, skipped when already listed).
std::expected<FileManagerLocations, DialogError> list_file_manager_locations(
    std::chrono::steady_clock::time_point deadline, bool dolphin_needs_bus = true,
    RecentFolderReader recent = {});

// The read-open-folders operation of the file dialog worker, built on the reader above; installed
// by the desktop program at start.
void install_open_folder_reader();

}  // namespace vandrelle::desktop::context_dialog
