// The folder of the active Dolphin window: asked of Dolphin's own window objects on the session
// bus (the active one's current URL, else the recent folders it reports open, chosen by its
// title), under a time budget and a cancellation flag that the caller owns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/context_dialog/dialog_error.hpp"

namespace vandrelle::desktop::context_dialog {

inline constexpr std::string_view kNoActiveDolphinFolder = "No unambiguous active Dolphin folder";
inline constexpr std::string_view kDolphinLookupTimedOut = "Dolphin lookup timed out";
inline constexpr std::string_view kDolphinLookupCancelled = "Dolphin lookup cancelled";
inline constexpr std::uint32_t kRecentFolderRowsForActiveWindow = 64;

// The buttons of each location bar in the windows of the accessibility application of process
// `pid`: the run of named push buttons after a check box (the bar's edit switch) that follows an
// editable combo box among the same children, read under `deadline`. Menus, lists and tables are
// not entered. None when the application is not on the accessibility bus.
std::vector<std::vector<std::string>> dolphin_location_bars(std::uint32_t pid,
                                                            std::chrono::steady_clock::time_point deadline);
// The folders those bars may show (see `breadcrumb_folders`): the candidates that Dolphin's
// `isUrlOpen` is asked about when no activity database lists the folders it used lately.
std::vector<std::string> dolphin_view_folders(std::uint32_t pid,
                                              std::chrono::steady_clock::time_point deadline);

// The one folder among the active window's open ones that its title names: the only one, or the
// only one whose last component the title starts with ("Docs — Dolphin"). Several candidates and
// none or more than one named: no folder (never a guess that would point elsewhere).
std::expected<std::string, DialogError> pick_dolphin_folder_for_title(const std::vector<std::string>& open,
                                                                      std::string_view title);

// Asks the active window of the Dolphin process `pid` to select the file at the absolute `path`
// (its MainWindow `openFiles`, which selects in the tab already showing the file's folder and opens
// a tab for it otherwise, so the caller shows the folder first). Changes nothing when the process
// has no active window. Fails with the bus's text, or "No unambiguous active Dolphin folder" when
// no window of the process is active.
std::expected<void, DialogError> select_in_active_dolphin(std::uint32_t pid, const std::string& path,
                                                          std::chrono::steady_clock::time_point deadline);

std::expected<std::string, DialogError> active_dolphin_folder(
    std::chrono::steady_clock::duration budget, std::shared_ptr<std::atomic<bool>> cancel = nullptr);

}  // namespace vandrelle::desktop::context_dialog
