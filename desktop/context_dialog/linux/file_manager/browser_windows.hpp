// What GNOME Files and Dolphin tell of their own browsing windows over the session bus, for a key
// press's capture, which would otherwise read the same from the window's accessibility tree (a walk
// of some hundred nodes) and through the shell helper (a Python process):
//
// - how many browsing windows one process has: when that is every window the accessibility bus
//   shows of the process, none of them is a file dialog, and the capture need not walk them to
//   know;
// - the folder a GNOME Files window shows, by GNOME Files' own account of its windows' tabs;
// - whether a Dolphin window shows a folder, by Dolphin's own answer.
//
// Asked without starting either program, each call bounded by the caller's deadline. Blocking.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::desktop::context_dialog {

// The browsing windows of the file-manager process `pid` of `kind` ("nautilus" or "dolphin"):
// GNOME Files' FileManager1 windows when its well-known name belongs to that very process,
// Dolphin's main-window objects under its per-process name. None when the process does not
// answer by `deadline`, another process owns the name, or the kind is another.
std::optional<std::size_t> browser_window_count(std::string_view kind, std::uint32_t pid,
                                                std::chrono::steady_clock::time_point deadline);

// GNOME Files' own account of its windows, each window's object path with its tabs' locations,
// when its well-known name belongs to process `pid`; none otherwise or without an answer by
// `deadline`.
using NautilusWindows = std::map<std::string, std::vector<std::string>>;
std::optional<NautilusWindows> nautilus_windows_of(std::uint32_t pid,
                                                   std::chrono::steady_clock::time_point deadline);

// The folder a GNOME Files window titled `title` shows among `windows`: the one location of the
// only window's tabs, when they all show it; else, among windows of one tab each, the one local
// folder whose last component is the title, when `windows_titled_so` (the process's windows on the
// accessibility bus carrying that title) is 1. None when that does not tell it: tabs in different
// folders, a location that is no local folder, a title naming no folder or several.
std::optional<std::string> nautilus_folder_from_windows(const NautilusWindows& windows,
                                                        std::string_view title,
                                                        std::size_t windows_titled_so);

// True when the active main window of Dolphin process `pid` reports `folder` (an absolute path)
// open in one of its views. Dolphin compares whole URLs, so a view entered with a closing slash
// answers only to that form: both are asked.
bool dolphin_shows_folder(std::uint32_t pid, const std::string& folder,
                          std::chrono::steady_clock::time_point deadline);

}  // namespace vandrelle::desktop::context_dialog
