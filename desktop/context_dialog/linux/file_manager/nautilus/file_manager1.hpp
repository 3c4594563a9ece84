// GNOME Files over its session-bus object "/org/freedesktop/FileManager1" on "org.gnome.Nautilus":
// the locations its windows show, and showing a folder or an item there with the arrival confirmed
// by the locations it then reports. Every call is bounded by the caller's deadline.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/context_dialog/dialog_error.hpp"

namespace vandrelle::desktop::context_dialog {

inline constexpr std::string_view kNautilusLocationsUnreadable =
    "GNOME Files did not expose its open tab locations.";
inline constexpr std::string_view kNautilusNotArrived = "Files did not reach the requested directory.";

struct NautilusLocations {
  std::vector<std::string> locations;  // the URIs as GNOME Files reports them
  std::optional<std::string> message;
};

// Not running (or its name has no owner): nothing and no message. An unreadable property: the
// message above. A session bus that cannot be reached: its error text.
std::expected<NautilusLocations, DialogError> read_nautilus_open_locations(
    std::chrono::steady_clock::time_point deadline);
// Each window's object path with the locations of its tabs.
std::expected<std::map<std::string, std::vector<std::string>>, DialogError> read_nautilus_window_locations(
    std::chrono::steady_clock::time_point deadline);

// Shows `path` in GNOME Files: a folder opened, or, with `select`, the item selected in its folder;
// succeeds once the folder is among the locations GNOME Files reports, before the deadline.
std::expected<void, DialogError> show_in_nautilus(const std::string& path, bool select,
                                                  std::chrono::steady_clock::time_point deadline);

}  // namespace vandrelle::desktop::context_dialog
