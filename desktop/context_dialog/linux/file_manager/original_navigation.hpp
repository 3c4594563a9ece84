// Showing the folder or item picked in a context search in the very file-manager window (and tab)
// the search came from: the entry the session's item actions call, the checks made before the
// window is changed, and the route per file manager. GNOME Files is driven through its own
// accessible tool bar, location entry and file list, with no synthetic key.
//
// The window record is the one the capture made, after checking that the window's application and
// its process's executable agree; here the window must still belong to that very process, so a
// record that outlived its window never writes a path into whatever took its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/context_dialog/dialog_error.hpp"
#include "desktop/context_dialog/linux/dialog_runtime.hpp"
#include "desktop/core/context_session.hpp"
#include "desktop/window_inspection/atspi_call.hpp"

namespace vandrelle::desktop::context_dialog {

class DialogAccess;
class KeyInput;

inline constexpr std::string_view kInvalidLocalPath = "Invalid local file manager path";
inline constexpr std::string_view kOriginalNavigationTimedOut = "Original file manager navigation timed out";
inline constexpr std::string_view kFileManagerClosed = "The original file manager window has closed.";
inline constexpr std::string_view kNoParentDirectory = "The selection has no parent directory";
inline constexpr std::string_view kDirectoryGone = "The target directory no longer exists.";
inline constexpr std::string_view kFileManagerLostFocus =
    "The original file manager lost focus; navigation was stopped.";
inline constexpr std::string_view kFileManagerTabNotSelected =
    "The original file manager tab is no longer selected.";
inline constexpr std::string_view kFilesTooSlow = "Files did not finish navigation in time.";
inline constexpr std::string_view kUnsupportedOriginal =
    "The original file manager cannot be driven from here; only GNOME Files and Dolphin are supported.";

inline constexpr auto kOriginalNavigationBudget = std::chrono::seconds(60);
inline constexpr auto kFilesRouteLimit = std::chrono::seconds(6);

// The folder to show: `path` itself, or with `select_target` its parent ("/" for an item right
// under the root). The root has no parent; a parent that is no valid UTF-8 counts as none.
std::expected<std::string, DialogError> target_directory_of(std::string_view path, bool select_target);
// The item to select: the last component of `path`, valid UTF-8; "Invalid selection name" else.
std::expected<std::string, DialogError> selection_item_name(std::string_view path);

// The directory to show after checking that the window is still there and still served by the
// captured process, and that the directory exists (links followed). Changes nothing.
std::expected<std::string, DialogError> resolve_target_directory(atspi::Loop& loop, atspi::Connection& bus,
                                                                 DialogAccess& window,
                                                                 const FileManagerTarget& original,
                                                                 std::string_view path, bool select_target);
// Whether `tab` is the tab its window shows: SELECTED, or FOCUSED, which is how Qt 5 marks the
// current tab of a tab bar (it never reports SELECTED there, whatever has the keyboard focus).
bool tab_is_current(DialogAccess& window, const std::string& tab);
// The window is ACTIVE and, when a tab was recorded, that tab is current. Changes nothing.
std::expected<void, DialogError> verify_original_focus(DialogAccess& window,
                                                       const FileManagerTarget& original);

// A key to the file-manager window through the guard every key goes through: the window in front
// with its recorded tab (`verify_original_focus`), then the focus inside it (on `field` when given).
// A key the keyboard itself failed to send (not one the guard held back) sets `keyboard_failed`.
std::expected<void, DialogError> press_in_original(DialogAccess& window, KeyInput& keys,
                                                   const FileManagerTarget& original,
                                                   std::span<const std::uint32_t> chord,
                                                   const std::optional<std::string>& field,
                                                   bool& keyboard_failed);

// The route of the window's file manager for an already normalised local `path`, on the calling
// thread, within `deadline` (GNOME Files: at most 6 s from the start of its route; Dolphin: the
// caller's deadline, holding the process's keyboard session throughout). Blocking.
std::expected<void, DialogError> select_in_file_manager(Deadline deadline, const FileManagerTarget& original,
                                                        const std::string& path, bool select_target);

// The entry of the item actions: `path` a local absolute path or file URI; 60 s for the whole
// navigation. Blocks the calling thread (never the GTK main thread).
std::expected<void, DialogError> navigate_original_file_manager(const FileManagerTarget& original,
                                                                std::string_view path, bool select_target);

inline constexpr std::string_view kContextTargetFailed = "CONTEXT_TARGET_FAILED: ";
// The session's item actions (`open_with_file_manager` of the context session services): true when
// `path` was shown (and with `reveal` selected) in the GNOME Files or Dolphin window the capture recorded;
// false when the capture recorded no such window, so that the caller starts a file manager
// instead; a navigation failure as "CONTEXT_TARGET_FAILED: " and its text.
// Puts the hand-off of a picked item into the context session's services: the very window the
// search came from, when the capture recorded one; else a file manager started with the item.
void install_file_manager_handoff();

std::expected<bool, DialogError> show_in_original_file_manager(const ContextCapture& capture,
                                                               const std::string& path, bool reveal);

}  // namespace vandrelle::desktop::context_dialog
