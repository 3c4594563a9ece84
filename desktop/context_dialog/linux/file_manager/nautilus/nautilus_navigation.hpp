// Driving one GNOME Files window over the accessibility bus: its location entry opened through the
// tool bar, the folder written in and accepted, the arrival read back from the entry, the entry
// closed again and, when asked, one item selected in the file list. No key is synthesised, so
// nothing can land in another window; before every change the window is checked to still show the
// tab the context search came from.
//
// Blocking: every call goes out on the caller's `atspi::Loop` and is bounded by its deadline as
// well as the one passed in. Call from a worker thread, never the GTK main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/context_dialog/dialog_error.hpp"
#include "desktop/context_dialog/linux/dialog_runtime.hpp"
#include "desktop/window_inspection/atspi_call.hpp"

namespace vandrelle::desktop::context_dialog {

inline constexpr std::string_view kFilesNoToolbar = "Files did not expose a unique location toolbar.";
inline constexpr std::string_view kFilesManyEntries = "Files exposed multiple location entries.";
inline constexpr std::string_view kFilesEntryNotSet = "Could not set the Files location entry.";
inline constexpr std::string_view kFilesTabChanged =
    "The original Files tab has closed, changed, or is ambiguous.";
inline constexpr std::string_view kFilesNoFileView = "Files did not expose a unique file view.";
inline constexpr std::string_view kFilesNoFileList = "Files did not expose its file list.";
inline constexpr std::string_view kFilesNotCleared = "Files could not clear its previous selection.";
inline constexpr std::string_view kInvalidSelectionName = "Invalid selection name";
// "Files did not expose the {action} action." and "Files could not select {item} in the original tab."
std::string files_missing_action_text(std::string_view action);
std::string files_not_selected_text(std::string_view item);

// The window to drive: its node and the tab that was current at capture (keys: bus name, line
// feed, object path). A file chooser built from GNOME Files has no tab.
struct FilesWindow {
  std::string window;
  std::optional<std::string> tab;
  std::uint32_t pid = 0;  // the window's process, for raising it when it is behind another
};

// Action indices asked for a name: the reported count clamped to 3..128, since toolkits report
// too few actions (GTK 4 often none) while still answering the names.
int named_action_indices(std::int32_t reported_actions);

// The label of one row of the file list: in a table (role 55) the row's name cut before its first
// ". " (the size and date follow there); elsewhere the name of its first child when it has one.
std::string files_row_label(std::uint32_t list_role, std::string_view row_name,
                            const std::optional<std::string>& first_child_name);

// Shows `directory` (an absolute path as `file_uri_to_path` gives it) in the window and selects
// `item` there when given. Fails with one of the texts above, "File dialog operation timed out.
// Please try again." when `deadline` passes in a wait, or a failed call's own text.
std::expected<void, DialogError> navigate_nautilus(atspi::Loop& loop, atspi::Connection& bus,
                                                   Deadline deadline, const FilesWindow& target,
                                                   const std::string& directory,
                                                   const std::optional<std::string>& item);

}  // namespace vandrelle::desktop::context_dialog
