// Which GNOME Files or Dolphin window, and which tab in it, the user was looking at when the
// context-search key was pressed, so that a folder or item picked later is shown in that very
// window. Only a window whose application name and process executable agree on the file manager
// is taken (see identity.hpp); windows of this program and file dialogs are never taken.
//
// Blocking: call from a worker thread. Nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/context_dialog/context_capture.hpp"
#include "desktop/context_dialog/dialog_error.hpp"
#include "desktop/context_dialog/linux/dialog_worker.hpp"
#include "desktop/core/context_session.hpp"
#include "desktop/window_inspection/atspi_call.hpp"

namespace vandrelle::desktop::context_dialog {

inline constexpr std::string_view kManyFileManagerWindows =
    "More than one file manager window reports itself active.";
inline constexpr std::string_view kFileManagerTabAmbiguous = "The original file manager tab is ambiguous.";
inline constexpr std::string_view kFileManagerCaptureTimedOut =
    "Capturing the original file manager timed out";
inline constexpr std::string_view kNoActiveFileManager = "No file manager window is active.";
inline constexpr auto kApplicationProbeLimit = std::chrono::milliseconds(250);

// One page tab of a walked window: its node (key form), name and whether it reports SELECTED
// and FOCUSED.
struct WalkedTab {
  std::string node;
  std::string name;
  bool selected = false;
  bool focused = false;
};
// The current tab: for Dolphin the one reporting SELECTED or FOCUSED (Qt 5 marks the current tab
// of a tab bar FOCUSED only; the same rule as `tab_is_current` at navigation time); for GNOME
// Files the one reporting SELECTED, else, as it does not always report it, the one named like the
// window when there are several. Then a lone tab; none without tabs. Several candidates, or
// several tabs and none chosen: the ambiguity text.
std::expected<std::optional<std::string>, DialogError> current_file_manager_tab(
    std::span<const WalkedTab> tabs, std::string_view window_name, bool nautilus);

// The active file-manager window on an open accessibility connection, with the folder it shows
// when the file manager's own account tells it (see below); none when no file-manager window is
// active. `own_pid` is this program's process, whose windows are skipped.
//
// The window is walked to tell a file dialog of the file manager from its browsing windows and to
// find its current tab, except where neither can come of the walk: a frame of GNOME Files built
// with GTK 4 (which marks no tab current) when every frame of the process is a browsing window
// by GNOME Files' own count. The folder: GNOME Files' account of its windows' tabs
// (`nautilus_folder_from_windows`); for Dolphin the current tab's tooltip, which holds its folder,
// once Dolphin confirms that folder open in its active window. With `trace`, the time of each step
// (the survey, the file manager's window count, its toolkit, the walk, the folder).
std::expected<std::optional<FileManagerCapture>, DialogError> capture_file_manager_window(
    atspi::Loop& loop, atspi::Connection& bus, Deadline deadline, std::uint32_t own_pid,
    CaptureTrace* trace = nullptr);
// The same for a plain thread, on a loop and connection of its own, stopped at `deadline` with
// "Capturing the original file manager timed out"; logs its steps' times in one line.
std::expected<std::optional<FileManagerCapture>, DialogError> capture_file_manager_window(Deadline deadline);
// The window alone.
std::expected<std::optional<FileManagerTarget>, DialogError> capture_original_file_manager(Deadline deadline);

// The capture in the form the context capture installs (its `capture_original_file_manager`
// service): run on a thread of its own so that the dialog run time is never blocked; no active
// window is the failure "No file manager window is active.", which the capture only logs.
Awaited<FileManagerCapture> capture_original_file_manager_operation(Deadline deadline);

}  // namespace vandrelle::desktop::context_dialog
