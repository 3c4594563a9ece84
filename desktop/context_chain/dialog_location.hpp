// Putting a chosen folder or file back into the captured file dialog over the accessibility bus:
// the file chooser GNOME Files builds for the desktop portal is driven like a GNOME Files window; a
// GTK chooser that offers "show_location" gets the folder typed into its location entry and
// activated until it has moved there, read back as the full path of its path bar, then the file's
// name in the entry, or, for a folder, the name the user had typed there before. The dialog stays
// open for the user to confirm.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/context_dialog/dialog_error.hpp"
#include "desktop/context_dialog/linux/dialog_recognition.hpp"
#include "desktop/context_dialog/linux/dialog_worker.hpp"

namespace vandrelle::desktop::context_chain {

inline constexpr std::string_view kNautilusChooserId = "NautilusFileChooser";
inline constexpr std::string_view kChooserNameField = "filename_entry";
inline constexpr std::string_view kChooserClosed = "The original file dialog has closed.";
inline constexpr std::string_view kFolderGone = "The target directory no longer exists.";
inline constexpr std::string_view kChooserNameNotFilled = "Could not fill the file dialog name.";
inline constexpr std::string_view kNoParent = "The selection has no parent directory";
inline constexpr std::string_view kFolderNotEntered = "Could not enter the folder in the file dialog.";
inline constexpr std::string_view kClosedDuringNavigation =
    "The file dialog closed unexpectedly during navigation.";
inline constexpr std::string_view kEntryChanged = "The file dialog location entry changed before navigation.";
inline constexpr std::string_view kInvalidFileName = "Invalid file name";
inline constexpr std::string_view kNameNotFilled = "Could not fill the file name in the file dialog.";
inline constexpr std::string_view kEntryRefused = "The file dialog refused to show its location entry.";

// Whether a path bar shows `folder`: read back from the checked button towards the first, every
// button names the folder's components from the last one up (the bar may begin lower, at the home
// folder); when the components run out, only the root's own button may be left. The last
// component alone is not enough: a folder of the same name elsewhere must not count as arrival.
bool is_root_button(std::string_view name);
bool path_bar_shows(const std::vector<std::string>& buttons, std::size_t checked_index,
                    std::string_view folder);

// Drives the captured dialog to `path` (a file: its folder, then its name).
std::expected<void, context_dialog::DialogError> set_dialog_location(
    context_dialog::Deadline deadline, const context_dialog::CapturedFileDialog& dialog,
    const std::string& path);

// The worker's navigation operation.
void install_dialog_location();

}  // namespace vandrelle::desktop::context_chain
